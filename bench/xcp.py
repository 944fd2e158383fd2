#!/usr/bin/env python3
"""Figures of `modelhost xcp` for BENCHMARKS.md (measured here, never asserted by a test).

    /usr/bin/python3 bench/xcp.py [--program build/native/bin/modelhost] [--library build/native/bin/libBrenvik.so]
                                  [--seconds 60]

1. SHORT_UPLOAD round trips on loopback (a session in real time), median and p99;
2. DAQ of the four outputs and signals on the 10 ms event for --seconds at real time x 1 over
   TCP and over UDP, and at x 100 over TCP: samples per event and gaps in their ticks;
3. the real-time lateness p99 of a session with no master and with a master running that DAQ.
"""
import argparse
import os
import re
import statistics
import struct
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import test_modelhost as base  # noqa: E402
import test_xcp as xcp  # noqa: E402

MEASURED = [4, 5, 6, 7]  # FilteredSignal, regulator, Model/Discrete Filter, Model1/Sum


def quantile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


def lateness(err):
    found = re.findall(r"lateness median ([\d.]+) us, p99 ([\d.]+) us, max ([\d.]+) us", err)
    return tuple(float(v) for v in found[-1]) if found else None


def daq(host, library, factor, udp, seconds):
    server = xcp.Server(host, library, f"--realtime={factor}", "--set", "Singal=sine(1,0.5)")
    master = xcp.Master(server.port, udp)
    master.connect()
    master.start_daq(MEASURED)
    master.pump(seconds)
    master.ok(0xDD, 0)
    master.ok(0xFE)
    master.close()
    _, err = server.stop()
    ticks = [tick for tick, _ in master.samples()]
    gaps = sum(1 for a, b in zip(ticks, ticks[1:]) if b != a + 1)
    return len(ticks), gaps, lateness(err)


def main():
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", default=os.path.join(root, "build", "native", "bin", "modelhost"))
    parser.add_argument("--library", default=os.path.join(root, "build", "native", "bin", "libBrenvik.so"))
    parser.add_argument("--seconds", type=float, default=60.0)
    args = parser.parse_args()
    base.CONFIG = argparse.Namespace(emulator="", program=os.path.abspath(args.program))
    host = base.Host(tempfile.mkdtemp(prefix="xcp-bench-"))
    library = os.path.abspath(args.library)

    server = xcp.Server(host, library, "--realtime")
    master = xcp.Master(server.port)
    master.connect()
    times = []
    for _ in range(20000):
        start = time.perf_counter_ns()
        master.ok(0xF4, 4, 0, 0, *struct.pack("<I", xcp.BASE + 4 * 5))
        times.append((time.perf_counter_ns() - start) / 1e3)
    master.ok(0xFE)
    master.close()
    server.stop()
    print(f"SHORT_UPLOAD round trip, 20000: median {statistics.median(times):.1f} us, "
          f"p99 {quantile(times, 0.99):.1f} us, max {max(times):.1f} us")

    expected = int(args.seconds * 100)
    for factor, udp in ((1, False), (1, True), (100, False)):
        count, gaps, late = daq(host, library, factor, udp, args.seconds)
        print(f"DAQ x {factor} over {'UDP' if udp else 'TCP'} for {args.seconds:g} s: {count} samples "
              f"(about {expected * factor} ticks), {gaps} gaps; session lateness median/p99/max {late} us")

    idle = xcp.Server(host, library, "--realtime", "--set", "Singal=sine(1,0.5)")
    time.sleep(args.seconds)
    _, err = idle.stop()
    print(f"lateness with no master for {args.seconds:g} s: median/p99/max {lateness(err)} us")


if __name__ == "__main__":
    main()
