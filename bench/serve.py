#!/usr/bin/env python3
"""Figures of `modelhost serve` for BENCHMARKS.md (measured here, never asserted by a test).

    /usr/bin/python3 bench/serve.py [--program build/native/bin/modelhost] [--library build/native/bin/libBrenvik.so]
                                    [--seconds 30] [--rounds 2] [--priority N]

1. tick to chart at 100 Hz: the page stamps each drawn frame against the server's stamp of
   the tick's completion (both the machine's wall clock), median and p99;
2. the real-time lateness p99 with no browser and with four browsers watching, side by side;
3. ticks per second as fast as possible with one page watching (a decimated view);
4. the server's peak memory (VmHWM) while a recording of about a second as fast as possible
   is downloaded, against the file's size (the download is sent from the file).
"""
import argparse
import os
import re
import tempfile
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "serve"))
import test_serve as serve  # noqa: E402


def quantile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


def browsers(server, count):
    drivers = []
    for _ in range(count):
        options = serve.Options()
        options.binary_location = serve.CHROMIUM
        for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                         "--window-size=1400,1000"):
            options.add_argument(argument)
        driver = serve.webdriver.Chrome(service=serve.Service(serve.CHROMEDRIVER), options=options)
        driver.get(server.url)
        serve.wait_until(lambda: driver.execute_script("return !!(window.modelhost && window.modelhost.description)"))
        drivers.append(driver)
    return drivers


def realtime_p99(count, seconds, extra):
    server = serve.Serve("--set", "Singal=sine(1,0.5)", *extra)
    drivers = browsers(server, count)
    time.sleep(1)
    ws = serve.RawSocket(server)
    ws.send_text('{"op":"start"}')
    time.sleep(seconds)
    status = server.status()
    for driver in drivers:
        driver.quit()
    ws.close()
    server.stop()
    return status["lateness"]


def download_peak(seconds):
    """(file size, the server's peak before the download, its peak after), in bytes."""
    with tempfile.TemporaryDirectory() as scratch:
        server = serve.Serve("--fast", "--start", env={"TMPDIR": scratch})
        ws = serve.RawSocket(server)
        ws.send_text('{"op":"record","on":true}')
        time.sleep(seconds)
        ws.send_text('{"op":"record","on":false}')
        serve.wait_until(lambda: server.status()["lastRecording"] is not None, timeout=120)
        ws.send_text('{"op":"pause"}')
        status = f"/proc/{server.process.pid}/status"
        peak = lambda: int(re.search(r"VmHWM:\s+(\d+) kB", open(status).read()).group(1)) * 1024  # noqa: E731
        before, size = peak(), 0
        with serve.urllib.request.urlopen(server.url + "recording.csv", timeout=120) as response:
            while chunk := response.read(1 << 20):
                size += len(chunk)
        after = peak()
        ws.close()
        server.stop()
    return size, before, after


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", default=serve.PROGRAM)
    parser.add_argument("--library", default=serve.LIBRARY)
    parser.add_argument("--seconds", type=float, default=30)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--priority", help="run the ticks under SCHED_FIFO at this priority (root)")
    arguments = parser.parse_args()
    serve.PROGRAM, serve.LIBRARY = arguments.program, arguments.library
    extra = ["--priority", arguments.priority] if arguments.priority else []

    # 1. tick to chart
    server = serve.Serve("--set", "Singal=sine(1,0.5)", "--start", *extra)
    (driver,) = browsers(server, 1)
    driver.execute_script("window.modelhost.latencies.length = 0")
    time.sleep(arguments.seconds)
    latencies = driver.execute_script("return window.modelhost.latencies")
    driver.quit()
    server.stop()
    print(f"tick to chart at 100 Hz: {len(latencies)} draws, median {statistics.median(latencies):.1f} ms, "
          f"p99 {quantile(latencies, 0.99):.1f} ms, max {max(latencies):.1f} ms")

    # 2. lateness with and without browsers, alternating
    for round_ in range(arguments.rounds):
        for count in (0, 4):
            lateness = realtime_p99(count, arguments.seconds, extra)
            print(f"round {round_ + 1}, {count} browsers: lateness over {lateness['count']} ticks: median "
                  f"{lateness['medianNs'] / 1e3:.1f} us, p99 {lateness['p99Ns'] / 1e3:.1f} us, "
                  f"max {lateness['maxNs'] / 1e3:.1f} us")

    # 3. as fast as possible, watched
    server = serve.Serve("--fast", "--set", "Singal=sine(1,0.5)")
    (driver,) = browsers(server, 1)
    ws = serve.RawSocket(server)
    ws.send_text('{"op":"start"}')
    time.sleep(min(arguments.seconds, 10))
    status = server.status()
    frames = driver.execute_script("return window.modelhost.frames")
    driver.quit()
    ws.close()
    server.stop()
    print(f"as fast as possible with a page watching: {status['ticksPerSecond'] / 1e6:.1f} M ticks/s "
          f"({status['tick']} ticks; the page drew {frames} frames)")

    # 4. a large recording's download
    size, before, after = download_peak(1.0)
    print(f"download of recording.csv of {size / 1e6:.0f} MB: the server's peak {before / 1e6:.1f} MB before, "
          f"{after / 1e6:.1f} MB after")


if __name__ == "__main__":
    main()
