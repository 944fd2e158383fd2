"""`modelhost serve` through a real browser: Debian's chromium, headless, driven by Selenium.

The program, the library and the fixture libraries come from the environment (set by CMake):
MODELHOST, BRENVIK_LIBRARY, FIXTURES (folder), SERVE_OUTPUT (screenshots go there).
Every server listens on port 0 (a free port, which it prints).
"""
import base64
import hashlib
import http.client
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import time
import urllib.error
import urllib.request

import pytest

PROGRAM = os.environ.get("MODELHOST", "build/native/bin/modelhost")
LIBRARY = os.environ.get("BRENVIK_LIBRARY", "build/native/bin/libBrenvik.so")
FIXTURES = os.environ.get("FIXTURES", "build/native/tests/e2e/fixtures")
OUTPUT = os.environ.get("SERVE_OUTPUT", "build/native/tests/serve/output")
CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
CHROMEDRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By
except ImportError:  # pragma: no cover - setup.sh installs python3-selenium
    webdriver = None

needs_browser = pytest.mark.skipif(webdriver is None or not os.path.exists(CHROMIUM) or not os.path.exists(CHROMEDRIVER),
                                   reason="needs python3-selenium, chromium and chromium-driver (scripts/setup.sh)")


def sanitized():
    """Whether the program is built with AddressSanitizer."""
    found = subprocess.run(["ldd", PROGRAM], capture_output=True, text=True)
    return "libasan" in found.stdout


def wait_until(condition, timeout=20.0, what="the condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.05)


class Serve:
    """A running `modelhost serve` on a free port."""

    def __init__(self, *arguments, library=LIBRARY, env=None):
        environment = dict(os.environ, **(env or {}))
        self.process = subprocess.Popen([PROGRAM, "serve", library, "--port", "0", *arguments],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=environment)
        line = self.process.stdout.readline()
        found = re.search(r"http://(127\.0\.0\.1):(\d+)(/[0-9a-f]+/)", line)
        if not found:
            self.process.kill()
            raise AssertionError(f"no address printed: {line!r} {self.process.stderr.read()!r}")
        self.url = found.group(0)
        self.host, self.port, self.prefix = found.group(1), int(found.group(2)), found.group(3)

    def get(self, name):
        with urllib.request.urlopen(self.url + name, timeout=10) as response:
            return response.read()

    def json(self, name):
        return json.loads(self.get(name))

    def status(self):
        # The session publishes its first status a moment after the server answers ("{}" till then).
        deadline = time.monotonic() + 10
        while True:
            status = self.json("status.json")
            if "tick" in status or time.monotonic() > deadline:
                return status
            time.sleep(0.02)

    def stop(self, signal_=15):
        if self.process.poll() is None:
            self.process.send_signal(signal_)
        try:
            out, err = self.process.communicate(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            out, err = self.process.communicate()
        return self.process.returncode, err


@pytest.fixture
def serve():
    servers = []

    def start(*arguments, **keywords):
        server = Serve(*arguments, **keywords)
        servers.append(server)
        return server

    yield start
    for server in servers:
        server.stop()


@pytest.fixture
def browser(request):
    drivers = []

    def open_page(url):
        options = Options()
        options.binary_location = CHROMIUM
        for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                         "--window-size=1400,1000"):
            options.add_argument(argument)
        driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
        drivers.append(driver)
        driver.get(url)
        wait_until(lambda: driver.execute_script("return !!(window.modelhost && window.modelhost.description)"),
                   what="the page's description")
        return driver

    yield open_page
    os.makedirs(OUTPUT, exist_ok=True)
    for index, driver in enumerate(drivers):
        driver.save_screenshot(os.path.join(OUTPUT, f"{request.node.name}-{index + 1}.png"))
        driver.quit()


def snapshot(driver, name):
    """A screenshot in the test's output folder, of the page as it is now."""
    os.makedirs(OUTPUT, exist_ok=True)
    driver.execute_script("window.scrollTo(0, 0)")
    driver.save_screenshot(os.path.join(OUTPUT, name + ".png"))


def page(driver, expression):
    return driver.execute_script("return " + expression)


def click(driver, element_id):
    driver.find_element(By.ID, element_id).click()


def set_input(driver, name, spec):
    field = driver.find_element(By.ID, f"spec-{name}")
    field.clear()
    field.send_keys(spec)
    driver.find_element(By.CSS_SELECTOR, f'[data-set="{name}"]').click()


def step(driver, count):
    field = driver.find_element(By.ID, "step-count")
    field.clear()
    field.send_keys(str(count))
    click(driver, "stepN")


def shown_tick(driver):
    """The newest tick whose frame reached the page."""
    return page(driver, "window.modelhost.lastTick === undefined ? -1 : window.modelhost.lastTick")


def run_trace(*arguments):
    """`modelhost run` with --hex: the header and the rows as lists of bit patterns."""
    done = subprocess.run([PROGRAM, "run", LIBRARY, "--hex", *arguments], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    return lines[0].split(","), [line.split(",") for line in lines[1:]]


def bits(value):
    return "0x%08x" % struct.unpack("<I", struct.pack("<f", value))[0]


@needs_browser
class TestPage:
    def test_the_page_lists_models_and_ports_and_its_chart_updates(self, serve, browser):
        server = serve("--set", "Singal=sine(1,0.5)", "--start")
        driver = browser(server.url)
        ports = driver.find_element(By.ID, "ports").text
        for name in ("Singal", "Gain", "Command1", "Feedback", "FilteredSignal", "regulator", "Model/Discrete Filter",
                     "Model1/Sum"):
            assert name in ports
        for group in ("inputs", "outputs", "signals"):
            assert group in ports
        models = driver.find_element(By.ID, "models").text
        assert "Model1" in models and "0.01" in models and "0x3c23d70a" in models
        # One control per input.
        for name in ("Singal", "Gain", "Command1", "Feedback"):
            driver.find_element(By.ID, f"spec-{name}")
        # The first panel's points grow while the session runs.
        points = lambda: page(driver, "window.modelhost.panels[0].plot.data[0].length")
        first = wait_until(points, what="points on the chart")
        wait_until(lambda: points() > first + 20, what="the chart to grow")

    def test_setting_gain_changes_filtered_signal_as_run_predicts(self, serve, browser):
        server = serve("--set", "Singal=1")
        driver = browser(server.url)
        step(driver, 20)
        wait_until(lambda: shown_tick(driver) == 19, what="tick 19")
        set_input(driver, "Gain", "0.1")
        # The value it became, as binary32.
        wait_until(lambda: "0x3dcccccd" in driver.find_element(By.ID, "value-Gain").text, what="Gain's binary32")
        assert "= 0.1" in driver.find_element(By.ID, "value-Gain").text
        step(driver, 30)
        wait_until(lambda: shown_tick(driver) == 49, what="tick 49")
        header, rows = run_trace("--ticks", "50", "--set", "Singal=1", "--set", "Gain=step(0.2,0,0.1)")
        expected = rows[-1][header.index("FilteredSignal")]
        assert bits(page(driver, "window.modelhost.lastValues.FilteredSignal")) == expected
        # Before the change the filter saw Gain 0: the row at tick 19 differs from the end.
        assert rows[19][header.index("FilteredSignal")] != expected

    def test_a_wrong_spec_gets_the_command_lines_reason_in_the_pages_words(self, serve, browser):
        server = serve()
        driver = browser(server.url)
        cases = [("Gain", "ramp(1,,2)", 8), ("Feedback", "sine(1,", 8), ("Singal", "nope(1)", 1)]
        for name, spec, at in cases:
            set_input(driver, name, spec)
            box = driver.find_element(By.ID, "input-error")
            shown = wait_until(lambda: box.is_displayed() and spec in box.text and box.text, what="the error")
            done = subprocess.run([PROGRAM, "run", LIBRARY, "--ticks", "1", "--set", f"{name}={spec}"],
                                  capture_output=True, text=True)
            assert done.returncode == 2
            reason = done.stderr.splitlines()[0].split(": ", 3)[3]  # modelhost: --set N=S: at character C: REASON
            lines = shown.splitlines()
            assert lines[0] == f"{name}: {reason}", shown
            # The caret under the character the parser stopped at, in the stimulus as typed here.
            assert lines[1] == "  " + spec and lines[2].index("^") == 2 + at - 1, shown
            assert "modelhost" not in shown and "--set" not in shown
            # Shown whole: wrapped, never behind a scrollbar.
            assert page(driver, "(b => b.scrollWidth <= b.clientWidth)(document.getElementById('input-error'))")
            set_input(driver, name, "0")
            wait_until(lambda: not box.is_displayed(), what="the error to clear after a good set")

    def test_pause_step_and_reinit(self, serve, browser):
        server = serve()
        driver = browser(server.url)
        click(driver, "start")
        wait_until(lambda: server.status()["tick"] > 30, what="ticks")
        click(driver, "pause")
        wait_until(lambda: server.status()["state"] == "paused", what="the pause")
        paused_at = server.status()["tick"]
        time.sleep(0.3)
        assert server.status()["tick"] == paused_at
        click(driver, "step1")
        wait_until(lambda: server.status()["tick"] == paused_at + 1, what="one step")
        step(driver, 25)
        wait_until(lambda: server.status()["tick"] == paused_at + 26, what="25 steps")
        assert server.status()["state"] == "paused"
        click(driver, "reinit")
        wait_until(lambda: server.status()["reinits"] == 0 and any(
            e["what"] == "re-init" for e in page(driver, "window.modelhost.events")), what="the re-init logged")
        step(driver, 1)
        wait_until(lambda: server.status()["reinits"] == 1, what="the re-init done")
        events = [e for e in page(driver, "window.modelhost.events") if e["what"] == "re-init"]
        assert events[0]["tick"] == paused_at + 26
        assert server.json("replay.json")["reinitAt"] == [("%.2f" % ((paused_at + 26) / 100)).rstrip("0").rstrip(".")]


@needs_browser
class TestRecording:
    def test_a_downloaded_recording_equals_run_on_the_session_stimulus(self, serve, browser, tmp_path):
        server = serve("--set", "Singal=step(0.05,0,1)")
        driver = browser(server.url)
        click(driver, "record-start")
        wait_until(lambda: server.status().get("recording") is not None, what="the recording")
        set_input(driver, "Command1", "1")
        step(driver, 40)
        wait_until(lambda: server.status()["tick"] == 40, what="40 ticks")
        set_input(driver, "Gain", "sine(2,1.5)")
        set_input(driver, "Feedback", "0x7fc00001")  # a NaN with a payload
        click(driver, "start")
        wait_until(lambda: server.status()["tick"] > 90, what="real-time ticks")
        click(driver, "reinit")
        set_input(driver, "Feedback", "-inf")
        wait_until(lambda: server.status()["tick"] > 140, what="more ticks")
        click(driver, "pause")
        click(driver, "step1")
        driver.find_element(By.CSS_SELECTOR, '[data-hold="Gain"]').click()
        step(driver, 37)
        click(driver, "record-stop")
        wait_until(lambda: server.status().get("lastRecording") is not None, what="the finished recording")
        recording = server.get("recording.csv")
        stimulus = server.get("session.csv")
        replay = server.json("replay.json")
        (tmp_path / "recording.csv").write_bytes(recording)
        (tmp_path / "session.csv").write_bytes(stimulus)
        assert replay["recording"]["firstTick"] == 0
        assert replay["reinitAt"], replay
        command = [PROGRAM, "run", LIBRARY, "--input", str(tmp_path / "session.csv"), "--ticks", str(replay["ticks"]),
                   "--reinit-at", ",".join(replay["reinitAt"]), "-o", str(tmp_path / "replay.csv")]
        done = subprocess.run(command, capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, done.stderr
        assert subprocess.run(["cmp", str(tmp_path / "recording.csv"), str(tmp_path / "replay.csv")]).returncode == 0
        assert len(recording.splitlines()) == replay["ticks"] + 1
        # The MAT download holds the same bits (a MAT file's header holds its time of writing, so
        # its bytes differ): against the replay in --hex, NaN payloads included.
        (tmp_path / "recording.mat").write_bytes(server.get("recording.mat"))
        done = subprocess.run(command[:-1] + [str(tmp_path / "replay-hex.csv"), "--hex"], capture_output=True, text=True)
        assert done.returncode == 0, done.stderr
        compared = subprocess.run([PROGRAM, "compare", "--bits", str(tmp_path / "recording.mat"),
                                   str(tmp_path / "replay-hex.csv")], capture_output=True, text=True)
        assert compared.returncode == 0, compared.stdout + compared.stderr

    def test_a_large_recording_is_sent_from_its_file(self, serve, tmp_path):
        # As fast as possible for a moment: a recording of a hundred MB or more.
        server = serve("--fast", "--start", env={"TMPDIR": str(tmp_path)})
        ws = RawSocket(server)
        ws.send_text(json.dumps({"op": "record", "on": True}))
        wait_until(lambda: server.status().get("recording") is not None, what="the recording")
        growing = lambda: list(tmp_path.glob("modelhost-serve-*/recording-1.csv"))  # noqa: E731
        wait_until(lambda: growing() and growing()[0].stat().st_size > 100e6, timeout=120, what="100 MB recorded")
        ws.send_text(json.dumps({"op": "record", "on": False}))
        wait_until(lambda: server.status().get("lastRecording") is not None, what="the finished recording")
        [kept] = growing()
        size = kept.stat().st_size
        # The peak of the server's memory from here on (writing 5 to clear_refs resets it).
        status = f"/proc/{server.process.pid}/status"
        with open(f"/proc/{server.process.pid}/clear_refs", "w") as clear:
            clear.write("5")
        peak = lambda: int(re.search(r"VmHWM:\s+(\d+) kB", open(status).read()).group(1)) * 1024  # noqa: E731
        before = peak()
        digest, received = hashlib.sha256(), 0
        with urllib.request.urlopen(server.url + "recording.csv", timeout=30) as response:
            assert int(response.headers["Content-Length"]) == size
            while chunk := response.read(1 << 20):
                digest.update(chunk)
                received += len(chunk)
        grown = peak() - before
        print(f"recording.csv {size / 1e6:.1f} MB: the server's peak grew by {grown / 1e6:.1f} MB while sending it")
        assert received == size and digest.hexdigest() == hashlib.sha256(kept.read_bytes()).hexdigest()
        # Held whole, the peak would grow by the file's size at least.
        assert grown < size / 4, (size, grown)

    @pytest.mark.parametrize("name", ["kept.csv", "kept.mf4"])
    def test_a_recording_running_at_sigterm_is_committed(self, serve, tmp_path, name):
        target = tmp_path / name
        server = serve("--start", "-o", str(target))
        ws = RawSocket(server)
        ws.send_text(json.dumps({"op": "record", "on": True}))
        wait_until(lambda: server.status().get("recording") is not None, what="the recording")
        wait_until(lambda: server.status()["tick"] > 20, what="ticks")
        code, err = server.stop(15)
        assert code == 0, err
        assert f"wrote {target}" in err
        if name.endswith(".mf4"):
            # The MDF 4 recording holds what the CSV one would: compare reads it as a trace.
            done = subprocess.run([PROGRAM, "compare", str(target), str(target)], capture_output=True)
            assert done.returncode == 0 and b"agree: " in done.stdout, done.stdout + done.stderr
            assert int(re.search(rb"agree: (\d+) rows", done.stdout).group(1)) > 10
            return
        lines = target.read_bytes().splitlines()
        assert lines[0].startswith(b"time,FilteredSignal")
        assert len(lines) > 10


class TestFullDisk:
    def test_a_recording_that_fills_its_scratch_disk_fails_alone(self, serve, tmp_path):
        scratch = tmp_path / "small"
        scratch.mkdir()
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=512k", "tmpfs", str(scratch)],
                                 capture_output=True, text=True)
        if mounted.returncode != 0:
            pytest.skip("needs a small tmpfs (root): " + mounted.stderr.strip())
        server = None
        try:
            server = serve("--fast", "--start", env={"TMPDIR": str(scratch)})
            ws = RawSocket(server)
            ws.send_text(json.dumps({"op": "record", "on": True}))
            error = ws.wait_for_text(lambda m: m.get("type") == "error", timeout=60)
            assert error["message"] == "modelhost: the recording failed: No space left on device"
            # The server and the instance go on; the cut recording is not offered.
            tick = server.status()["tick"]
            wait_until(lambda: server.status()["tick"] > tick, what="ticks after the failure")
            status = server.status()
            assert status["recording"] is None and status["lastRecording"] is None and status["fault"] is None, status
            ws.send_text(json.dumps({"op": "record", "on": False}))
            assert server.process.poll() is None
            code, err = server.stop(15)
            assert code == 0, err
            assert os.listdir(scratch) == []
        finally:
            if server is not None:
                server.stop(9)
            subprocess.run(["umount", str(scratch)])


class RawSocket:
    """A WebSocket client of a few lines that reads only when asked (or never)."""

    def __init__(self, server, origin=None, path=None, receive_buffer=None):
        self.sock = socket.create_connection((server.host, server.port), timeout=10)
        if receive_buffer:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        key = base64.b64encode(os.urandom(16)).decode()
        origin = origin or f"http://{server.host}:{server.port}"
        request = (f"GET {path or server.prefix + 'ws'} HTTP/1.1\r\nHost: {server.host}:{server.port}\r\n"
                   f"Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                   f"Sec-WebSocket-Version: 13\r\nOrigin: {origin}\r\n\r\n")
        self.sock.sendall(request.encode())
        self.response = b""
        while b"\r\n\r\n" not in self.response:
            chunk = self.sock.recv(1)
            if not chunk:
                break
            self.response += chunk
        self.status = int(self.response.split(b" ")[1]) if self.response else 0

    def send_text(self, text):
        payload = text.encode()
        mask = os.urandom(4)
        header = bytes([0x81])
        if len(payload) < 126:
            header += bytes([0x80 | len(payload)])
        else:
            header += bytes([0x80 | 126]) + struct.pack(">H", len(payload))
        self.sock.sendall(header + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

    def events(self, seconds=0.5, until=None):
        """The JSON messages that came within `seconds` (or until one for which `until` is true),
        binary frames left out."""
        found = []
        end = time.monotonic() + seconds
        buffer = getattr(self, "buffer", b"")
        while time.monotonic() < end and not (until and any(until(e) for e in found)):
            self.sock.settimeout(max(0.01, min(0.1, end - time.monotonic())))
            try:
                chunk = self.sock.recv(65536)
                if not chunk:
                    break
                buffer += chunk
            except socket.timeout:
                pass
            while len(buffer) >= 2:
                opcode, length, start = buffer[0] & 0x0F, buffer[1] & 0x7F, 2
                if length == 126:
                    if len(buffer) < 4:
                        break
                    length, start = struct.unpack(">H", buffer[2:4])[0], 4
                elif length == 127:
                    if len(buffer) < 10:
                        break
                    length, start = struct.unpack(">Q", buffer[2:10])[0], 10
                if len(buffer) < start + length:
                    break
                payload, buffer = buffer[start:start + length], buffer[start + length:]
                if opcode == 1:
                    found.append(json.loads(payload))
        self.buffer = buffer
        return found

    def answer(self, message, what):
        """Sends `message` and gives the first event that answers it (applied, error or fault)."""
        self.events(0.1)  # what came before it
        self.send_text(message if isinstance(message, str) else json.dumps(message))
        events = self.events(5, until=lambda e: e.get("type") in ("error", "fault", "applied"))
        answers = [e for e in events if e.get("type") in ("error", "fault", "applied")]
        assert answers, (what, events)
        return answers[0]

    def receive(self):
        """The next message: (opcode, payload bytes); (None, b"") when the server closed."""
        def exactly(count):
            data = b""
            while len(data) < count:
                chunk = self.sock.recv(count - len(data))
                if not chunk:
                    raise ConnectionError("closed")
                data += chunk
            return data
        try:
            first, second = exactly(2)
            length = second & 0x7F
            if length == 126:
                length = struct.unpack(">H", exactly(2))[0]
            elif length == 127:
                length = struct.unpack(">Q", exactly(8))[0]
            return first & 0x0F, exactly(length)
        except (ConnectionError, OSError):
            return None, b""

    def wait_for_text(self, condition, timeout=20.0):
        """The first text message (parsed JSON) for which condition holds."""
        deadline = time.monotonic() + timeout
        self.sock.settimeout(timeout)
        while time.monotonic() < deadline:
            opcode, payload = self.receive()
            if opcode is None:
                break
            if opcode == 1:
                message = json.loads(payload)
                if condition(message):
                    return message
        raise AssertionError("no such message")

    def close(self):
        self.sock.close()


class TestCommandLine:
    def test_bad_options_fail_before_serving_with_runs_words(self, tmp_path):
        stimulus = tmp_path / "stim.csv"
        stimulus.write_text("time,Gain\n0,1\n")
        cases = [
            (["--input", str(stimulus), "-o", str(stimulus)], "-o " + str(stimulus) + ": that is the --input file"),
            (["--set", "Gain=ramp(1,,2)"], "--set Gain=ramp(1,,2): at character 19"),
            (["--record", "Nope"], '--record "Nope": no input, output or signal of that name'),
            (["--input", str(tmp_path / "missing.csv")], "missing.csv: no such file"),
            (["-o", str(tmp_path / "x.txt")], "a recording is written as .csv, .mat or .mf4"),
            (["-o", str(tmp_path / "no" / "x.csv")], "x.csv"),
            (["--realtime=2", "--fast"], "--realtime and --fast contradict each other"),
            (["--realtime=0"], "--realtime: expected a factor from 1e-06 to 1e+06"),
            (["--realtime=1e9"], "--realtime: expected a factor from 1e-06 to 1e+06"),
            (["--priority", "200"], "--priority 200"),
            (["--step-timeout", "-1"], "--step-timeout: expected a number of seconds, 0 for no limit\n"),
            (["--step-timeout", "inf"], "--step-timeout: expected a number of seconds, 0 for no limit\n"),
            (["--step-timeout", "nan"], "--step-timeout: expected a number of seconds, 0 for no limit\n"),
        ]
        for arguments, says in cases:
            done = subprocess.run([PROGRAM, "serve", LIBRARY, "--port", "0", *arguments], capture_output=True, text=True,
                                  timeout=30)
            assert done.returncode == 2, (arguments, done.stderr)
            assert says in done.stderr, (arguments, done.stderr)
            assert done.stdout == "", arguments  # no address: nothing was served
        done = subprocess.run([PROGRAM, "serve", str(tmp_path / "none.so")], capture_output=True, text=True, timeout=30)
        assert done.returncode == 2 and "none.so: no such file" in done.stderr

    def test_a_port_named_time_is_refused_as_run_refuses_it(self):
        library = os.path.join(FIXTURES, "fixture_time_port.so")
        says = 'modelhost: --record: the port named "time" would clash with the time column\n'
        for command in (["run", library, "--ticks", "1"], ["serve", library, "--port", "0"]):
            done = subprocess.run([PROGRAM, *command], capture_output=True, text=True, timeout=30)
            assert (done.returncode, done.stdout, done.stderr) == (2, "", says), command

    def test_a_non_loopback_bind_warns(self, serve):
        server = serve("--bind", "0.0.0.0")
        server.process.terminate()
        code, err = server.stop()
        assert "warning: --bind 0.0.0.0" in err


class TestAccess:
    def request(self, server, path, headers=None):
        connection = http.client.HTTPConnection(server.host, server.port, timeout=10)
        connection.request("GET", path, headers=headers or {})
        response = connection.getresponse()
        return response.status, response.read()

    def test_token_host_and_origin_are_checked(self, serve):
        server = serve()
        assert self.request(server, server.prefix + "describe.json")[0] == 200
        cases = [
            ("no token", "/describe.json", {}),
            ("wrong token", "/" + "0" * 32 + "/describe.json", {}),
            ("token cut short", server.prefix[:-3] + "/describe.json", {}),
            ("another Host (DNS rebinding)", server.prefix + "describe.json", {"Host": f"evil.example:{server.port}"}),
            ("a foreign Origin", server.prefix + "describe.json", {"Origin": "http://evil.example"}),
            ("a file of the machine", server.prefix + "../../etc/passwd", {}),
        ]
        for what, path, headers in cases:
            status, body = self.request(server, path, headers)
            assert status in (403, 404), what
            assert b"root:" not in body, what
        for what, path, headers in cases[:5]:
            assert self.request(server, path, headers)[0] == 403, what

    def test_a_header_that_must_be_one_is_refused_when_twice(self, serve):
        server = serve()
        own = f"{server.host}:{server.port}"
        cases = [
            f"Host: {own}\r\nHost: evil.example",
            f"Host: evil.example\r\nHost: {own}",
            f"Host: {own}\r\nHost: {own}",
            f"Host: {own}\r\nOrigin: http://{own}\r\nOrigin: http://evil.example",
        ]
        for headers in cases:
            with socket.create_connection((server.host, server.port), timeout=10) as sock:
                sock.sendall(f"GET {server.prefix}status.json HTTP/1.1\r\n{headers}\r\n\r\n".encode())
                answer = b""
                while chunk := sock.recv(4096):
                    answer += chunk
            assert answer.startswith(b"HTTP/1.1 400 "), (headers, answer)
            assert b'"tick"' not in answer, headers

    def test_websockets_need_the_token_and_the_pages_origin(self, serve):
        server = serve()
        good = RawSocket(server)
        assert good.status == 101
        good.close()
        assert RawSocket(server, origin="http://evil.example").status == 403
        assert RawSocket(server, origin=f"http://localhost.evil.example:{server.port}").status == 403
        assert RawSocket(server, path="/" + "f" * 32 + "/ws").status == 403

    def test_oversized_and_malformed_messages_change_nothing(self, serve):
        server = serve()
        ws = RawSocket(server)
        ws.send_text(json.dumps({"op": "set", "input": "Gain", "spec": "1" * 20000}))
        ws2 = RawSocket(server)
        for message in ["not json", "[]", '{"op": 3}', '{"op": "step", "count": -1}', '{"op": "step", "count": "x"}',
                        '{"op": "set", "input": "FilteredSignal", "spec": "1"}', '{"op": "open", "file": "/etc/passwd"}']:
            ws2.send_text(message)
        time.sleep(0.5)
        status = server.status()
        assert status["tick"] == 0 and status["state"] == "paused"
        assert server.process.poll() is None


class TestCrowd:
    def test_connections_that_ask_nothing_are_dropped_and_the_page_goes_on(self, serve):
        server = serve()
        page_socket = RawSocket(server)
        own = f"{server.host}:{server.port}"
        halves = [b"", b"GET ", f"GET {server.prefix}ws HTTP/1.1\r\nHost: {own}\r\nUpgrade: websocket\r\n".encode()]
        idle = []
        for i in range(200):
            sock = socket.create_connection((server.host, server.port), timeout=10)
            sock.sendall(halves[i % 3])
            idle.append(sock)
        # Answered while they hold their sockets (more of them than the server keeps waiting).
        assert server.status()["state"] == "paused"
        page_socket.send_text(json.dumps({"op": "step", "count": 3}))
        assert page_socket.wait_for_text(lambda m: m.get("type") == "applied")["what"] == "step 3"
        # Each is closed by the server within seconds, with no answer.
        for sock in idle:
            sock.settimeout(20)
            try:
                assert sock.recv(100) == b""
            except ConnectionResetError:
                pass
            sock.close()

    def test_websockets_over_the_limit_get_503_and_the_others_go_on(self, serve):
        server = serve("--start")
        sockets = [RawSocket(server) for _ in range(100)]
        statuses = [sock.status for sock in sockets]
        accepted = statuses.count(101)
        assert accepted >= 4 and statuses == [101] * accepted + [503] * (100 - accepted), statuses
        assert server.status()["state"] == "running"
        for sock in (sockets[0], sockets[accepted - 1]):
            assert sock.wait_for_text(lambda m: "tick" in m and "clients" in m)["state"] == "running"
        sockets[0].close()

        def another():
            sock = RawSocket(server)
            sockets.append(sock)
            return sock.status == 101
        wait_until(another, what="room for another page")
        for sock in sockets:
            sock.close()


def axes_fit(driver):
    """Per panel, whether every axis label has room: the value axis as wide as its longest
    label, the time axis's ticks further apart than their labels are wide."""
    return page(driver, """window.modelhost.panels.map(panel => {
        const u = panel.plot, ctx = u.ctx, problems = [];
        u.axes.forEach((axis, i) => {
            if (!axis._values || !axis._splits) return;
            ctx.font = axis.font[0];
            const widths = axis._values.map(v => ctx.measureText(String(v)).width / devicePixelRatio);
            if (i === 1 && Math.max(0, ...widths) + axis.ticks.size > axis._size) problems.push(['clipped', axis._values]);
            if (i === 0) {
                const at = axis._splits.map(v => u.valToPos(v, 'x'));
                for (let k = 1; k < at.length; k++) {
                    if (at[k] - at[k - 1] < (widths[k] + widths[k - 1]) / 2 + 4) problems.push(['overlap', axis._values]);
                }
            }
        });
        return problems;
    })""")


def series_of(driver, panel, name):
    """A panel's drawn values of one port (null where a line cannot show it)."""
    return page(driver, f"""(p => p.plot.data[1 + p.plot.series.slice(1).findIndex(s => s.label === {json.dumps(name)})])
                            (window.modelhost.panels[{panel}])""")


@needs_browser
class TestPageViews:
    def test_as_fast_as_possible_draws_every_peak_running_and_paused(self, serve, browser):
        # A sine of 0.5 Hz: the session shows every 2000th tick (20 s, ten periods) as fast as
        # possible, which alone would be a flat line.
        server = serve("--set", "Singal=sine(1,0.5)", "--fast", "--start")
        driver = browser(server.url)
        for paused in (False, True):
            if paused:
                click(driver, "pause")
                wait_until(lambda: page(driver, "window.modelhost.status.state") == "paused", what="the pause")
                time.sleep(0.5)
            values = wait_until(lambda: (lambda v: v if v and len(v) > 100 else None)(series_of(driver, 1, "Singal")),
                                what="a curve")
            assert min(values) < -0.99 and max(values) > 0.99, (paused, min(values), max(values))
            # The time axis spans the frames drawn, within the session's time.
            x = page(driver, "(u => [u.scales.x.min, u.scales.x.max, u.data[0][0], u.data[0][u.data[0].length - 1]])"
                             "(window.modelhost.panels[1].plot)")
            assert x[0] == x[2] and x[1] == x[3], x
            if paused:  # the status of a running session lags its frames
                assert x[3] <= float(server.status()["time"]), x
            assert axes_fit(driver) == [[], []]
        snapshot(driver, "fast-paused")
        # A double-click after a zoom shows everything again, as lows and highs per pixel.
        driver.execute_script("window.modelhost.panels[1].zoomTo(...(d => [d[0], d[0] + (d[d.length - 1] - d[0]) / 100])"
                              "(window.modelhost.panels[1].plot.data[0]))")
        ActionChains(driver).double_click(driver.find_elements(By.CSS_SELECTOR, ".u-over")[1]).perform()
        values = series_of(driver, 1, "Singal")
        width = page(driver, "window.modelhost.panels[1].plot.bbox.width / devicePixelRatio")
        assert len(values) <= 2 * width + 2 and min(values) < -0.99 and max(values) > 0.99

    def test_axis_labels_fit_at_large_values_and_times(self, serve, browser):
        server = serve("--set", "Singal=sine(80000,0.05)", "--set", "Gain=1", "--fast", "--start")
        driver = browser(server.url)
        wait_until(lambda: server.status()["tick"] > 10_000_000, what="a long session")
        click(driver, "realtime")
        wait_until(lambda: not server.status()["fast"], what="real time")
        time.sleep(1.5)
        assert float(server.status()["time"]) > 100_000
        for paused in (False, True):
            if paused:
                click(driver, "pause")
                wait_until(lambda: page(driver, "window.modelhost.status.state") == "paused", what="the pause")
                time.sleep(0.3)
            problems = axes_fit(driver)
            snapshot(driver, "large-values-" + ("paused" if paused else "running"))
            assert problems == [[], []], problems

    def test_lateness_is_a_dash_until_measured(self, serve, browser):
        server = serve()
        driver = browser(server.url)
        cell = lambda: page(driver, "document.getElementById('status-lateness').textContent")  # noqa: E731
        wait_until(lambda: cell() == "– / – / –", what="no lateness before a tick")
        click(driver, "fast")
        click(driver, "start")
        wait_until(lambda: server.status()["tick"] > 100_000, what="fast ticks")
        assert cell() == "– / – / –"
        click(driver, "realtime")
        # Measured in real time: figures once the first ones came, a dash before.
        shown = wait_until(lambda: (lambda text: text if "µs" in text or "ms" in text else None)(cell()),
                           what="measured lateness")
        assert "–" not in shown and server.status()["lateness"]["count"] > 0

    def test_run_and_speed_messages_are_shown_by_their_controls_and_cleared(self, serve, browser):
        server = serve()
        driver = browser(server.url)
        run_box = driver.find_element(By.ID, "run-error")
        input_box = driver.find_element(By.ID, "input-error")
        steps = "Step N: expected a whole number of ticks from 1 to 100,000,000"
        speed = "expected a factor from 0.000001 to 1,000,000"
        cases = [
            ("step", "0", steps), ("step", "-5", steps), ("step", "", steps), ("step", "2.5", steps),
            ("step", "1e3", steps), ("step", "100000001", steps),
            ("speed", "1e9", "Speed 1e9: " + speed), ("speed", "0", "Speed 0: " + speed),
            ("speed", "-1", "Speed -1: " + speed), ("speed", "abc", "Speed abc: " + speed),
        ]
        tick = server.status()["tick"]
        for what, text, says in cases:
            field = driver.find_element(By.ID, "step-count" if what == "step" else "factor")
            field.clear()
            field.send_keys(text)
            click(driver, "stepN" if what == "step" else "realtime")
            wait_until(lambda: run_box.is_displayed() and says in run_box.text, what=f"the message for {text!r}")
            assert not input_box.is_displayed() and "modelhost" not in run_box.text and "--" not in run_box.text
            # A good one clears it.
            field.clear()
            field.send_keys("3" if what == "step" else "2")
            click(driver, "stepN" if what == "step" else "realtime")
            wait_until(lambda: not run_box.is_displayed(), what=f"the message for {text!r} to clear")
            tick += 3 if what == "step" else 0
            wait_until(lambda: server.status()["tick"] == tick, what=f"tick {tick}")
        assert server.status()["factor"] == 2

    def test_papercuts(self, serve, browser):
        server = serve("--set", "Gain=0.1", "--fast")
        driver = browser(server.url)
        hint = driver.find_element(By.ID, "zoom-hint")
        # The speed shown is the session's.
        wait_until(lambda: driver.find_element(By.ID, "speed-now").text == "as fast as possible", what="the speed")
        assert page(driver, "document.getElementById('status-speed').textContent") == "as fast as possible"
        field = driver.find_element(By.ID, "factor")
        field.clear()
        field.send_keys("2.5")
        click(driver, "realtime")
        wait_until(lambda: driver.find_element(By.ID, "speed-now").text == "real time × 2.5", what="real time x 2.5")
        assert field.get_attribute("value") == "2.5"
        # The zoom hint while paused only.
        assert hint.is_displayed()
        click(driver, "start")
        wait_until(lambda: not hint.is_displayed(), what="no hint while running")
        click(driver, "pause")
        wait_until(lambda: hint.is_displayed(), what="the hint when paused")
        # Hovering shows the binary32's shortest decimal.
        step(driver, 5)
        wait_until(lambda: shown_tick(driver) == server.status()["tick"] - 1, what="the steps drawn")
        over = driver.find_elements(By.CSS_SELECTOR, ".u-over")[1]
        ActionChains(driver).move_to_element_with_offset(over, over.size["width"] // 2 - 2, 0).perform()
        legend = wait_until(lambda: driver.find_elements(By.CSS_SELECTOR, ".u-legend")[1].text, what="the legend")
        assert re.search(r"Gain:?\s*0\.1\b", legend) and "0.100" not in legend, legend
        # A fresh instance starts with empty charts.
        click(driver, "fresh")
        wait_until(lambda: server.status()["instance"] == 2, what="the fresh instance")
        time.sleep(0.5)
        assert page(driver, "window.modelhost.panels.map(p => p.plot.data[0].length)") == [0, 0]


@needs_browser
class TestClients:
    def test_two_browsers_watch_one_session_and_see_each_others_changes(self, serve, browser):
        server = serve("--set", "Singal=1", "--start")
        first = browser(server.url)
        second = browser(server.url)
        set_input(first, "Gain", "3")
        wait_until(lambda: any(e.get("input") == "Gain" for e in page(second, "window.modelhost.events")),
                   what="the change in the second page")
        wait_until(lambda: page(second, "window.modelhost.lastValues.Gain") == 3, what="Gain 3 in the second page")
        clients = wait_until(lambda: len(server.status().get("clients", [])) == 2 or page(first, "window.modelhost.status.clients.length") == 2,
                             what="two clients")
        assert clients
        frames = page(second, "window.modelhost.frames")
        wait_until(lambda: page(second, "window.modelhost.frames") > frames + 20, what="frames in the second page")

    def test_a_stalled_client_never_slows_the_ticks(self, serve, browser):
        server = serve("--fast", "--start")
        driver = browser(server.url)
        stalled = RawSocket(server, receive_buffer=4096)
        assert stalled.status == 101
        first = server.status()["tick"]
        time.sleep(2)
        # The stalled client falls behind and drops; the page and the ticks go on.
        # (It falls behind once the system's socket buffers are full: seconds natively, longer in
        # a sanitizer build, whose ticks and frames come slower.)
        clients = wait_until(lambda: [c for c in page(driver, "window.modelhost.status.clients") if c["dropped"] > 0],
                             timeout=120, what="drops of the stalled client")
        assert clients
        assert server.status()["tick"] > first + 100_000
        # In real time the lateness stays what a loaded machine gives, far below a tick.
        click(driver, "realtime")
        wait_until(lambda: not server.status()["fast"], what="real time")
        status = wait_until(lambda: (lambda s: s if s["lateness"]["count"] > 200 else None)(server.status()),
                            what="200 paced ticks measured")
        # A sender that held the ticks would make them seconds late and the schedule fall
        # behind; a loaded machine gives milliseconds (the bound leaves room for a busy CI).
        assert status["lateness"]["p99Ns"] < 250e6, status["lateness"]
        begun, tick = time.monotonic(), server.status()["tick"]
        time.sleep(2)
        rate = (server.status()["tick"] - tick) / (time.monotonic() - begun)
        assert rate > 50, rate  # 100 ticks a second in real time
        stalled.close()


@needs_browser
class TestFaults:
    def test_a_library_fault_is_shown_with_its_tick_and_a_fresh_instance_runs(self, serve, browser):
        # This fixture's init export returns another top table when called again: a re-init fails.
        library = os.path.join(FIXTURES, "fixture_moving_top.so")
        server = serve(library=library)
        driver = browser(server.url)
        click(driver, "record-start")
        step(driver, 10)
        wait_until(lambda: server.status()["tick"] == 10, what="10 ticks")
        click(driver, "reinit")
        step(driver, 5)
        message = wait_until(lambda: driver.find_element(By.ID, "fault-message").text, what="the fault")
        snapshot(driver, "fault-reinit")
        assert "at tick 10" in message, message
        assert server.status()["state"] == "fault"
        # The recording up to the fault stays downloadable.
        assert len(server.get("recording.csv").splitlines()) == 11
        driver.find_element(By.ID, "fresh-after-fault").click()
        wait_until(lambda: server.status()["state"] == "paused" and server.status()["instance"] == 2,
                   what="a fresh instance")
        step(driver, 3)
        wait_until(lambda: server.status()["tick"] == 3, what="ticks of the fresh instance")

    def test_a_worker_that_ends_before_start_is_shown_and_a_fresh_instance_offered(self, serve, browser):
        server = serve()
        if not server.json("describe.json")["isolated"]:
            pytest.skip("this build steps the library in modelhost's own process")
        driver = browser(server.url)
        os.kill(wait_until(lambda: worker_of(server), what="the worker process"), 9)
        message = wait_until(lambda: driver.find_element(By.ID, "fault-message").text, what="the fault")
        snapshot(driver, "fault-idle-worker")
        assert "killed by a signal from outside before the first tick" in message, message
        driver.find_element(By.ID, "fresh-after-fault").click()
        wait_until(lambda: server.status()["instance"] == 2 and server.status()["state"] == "paused",
                   what="a fresh instance")
        click(driver, "start")
        wait_until(lambda: server.status()["tick"] > 10, what="the fresh instance's ticks")

    @pytest.mark.parametrize("variant, says", [("crash_at", "signal 11 (SIGSEGV"), ("hang_at", "")])
    def test_a_crash_or_a_hang_is_shown_with_model_and_tick_and_the_recording_kept(self, serve, browser, variant, says):
        library = os.path.join(FIXTURES, f"fixture_{variant}.so")
        server = serve("--step-timeout", "1", library=library, env={"FIXTURE_FAULT_TICK": "30"})
        if not server.json("describe.json")["isolated"]:
            pytest.skip("this build steps the library in modelhost's own process: a crash would end the server")
        driver = browser(server.url)
        click(driver, "record-start")
        step(driver, 100)
        message = wait_until(lambda: driver.find_element(By.ID, "fault-message").text, what="the fault")
        snapshot(driver, f"fault-{variant}")
        assert 'in the step of model "Fast" at tick 30' in message
        # A sanitizer build's worker reports the crash itself and exits 1.
        assert says in message or (sanitized() and "exit status 1" in message), message
        assert len(server.get("recording.csv").splitlines()) == 31
        driver.find_element(By.ID, "fresh-after-fault").click()
        wait_until(lambda: server.status()["instance"] == 2 and server.status()["state"] == "paused",
                   what="a fresh instance")
        assert server.process.poll() is None


def worker_of(server):
    """The process id of the server's worker (its one child process), or None."""
    children = []
    for task in os.listdir(f"/proc/{server.process.pid}/task"):
        with open(f"/proc/{server.process.pid}/task/{task}/children") as listing:
            children += listing.read().split()
    return int(children[0]) if len(children) == 1 else None


def replay(server, folder):
    """recording.csv, and the replay that the page's command makes of session.csv, as bytes."""
    (folder / "session.csv").write_bytes(server.get("session.csv"))
    command = server.json("replay.json")["command"].replace("modelhost run ", f"'{PROGRAM}' run ")
    done = subprocess.run(command, shell=True, cwd=folder, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, (command, done.stderr)
    return server.get("recording.csv"), (folder / "replay.csv").read_bytes()


class TestConsoleRules:
    """The session's rules as plain HTTP and WebSocket clients see them."""

    @pytest.mark.parametrize("timeout, signal_at, code, says", [
        ("1", None, 1, "did not return within the step time-out of 1 s while it was loaded"),
        ("0", 1.0, 0, "the library was still loading 1 s after the stop request"),
    ])
    def test_a_hanging_load_ends_by_the_step_timeout_or_a_stop_as_in_run(self, timeout, signal_at, code, says):
        environment = dict(os.environ, FIXTURE_SLEEP_MS="100000")
        process = subprocess.Popen([PROGRAM, "serve", os.path.join(FIXTURES, "fixture_slow_init.so"), "--port", "0",
                                    "--step-timeout", timeout], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   text=True, env=environment)
        if signal_at is not None:
            time.sleep(signal_at)
            process.send_signal(15)
        try:
            out, err = process.communicate(timeout=30)  # the load alone would take 100 s
        except subprocess.TimeoutExpired:
            process.kill()
            out, err = process.communicate()
            raise AssertionError(f"serve still loading after 30 s: {err!r}")
        assert process.returncode == code, err
        assert says in err, err
        assert "serving" not in out

    def test_a_worker_that_ends_while_the_session_waits_is_a_fault_with_a_fresh_instance(self, serve):
        server = serve()
        if not server.json("describe.json")["isolated"]:
            pytest.skip("this build steps the library in modelhost's own process")
        ws = RawSocket(server)
        worker = wait_until(lambda: worker_of(server), what="the worker process")
        os.kill(worker, 9)
        status = wait_until(lambda: (lambda s: s if s["state"] == "fault" else None)(server.status()), what="the fault")
        assert "killed by a signal from outside before the first tick" in status["fault"], status
        assert "SIGKILL" in status["fault"], status
        assert ws.answer({"op": "start"}, "start")["message"] == "modelhost: the instance has failed; start a fresh one"
        assert ws.answer({"op": "fresh"}, "fresh")["what"] == "fresh instance"
        ws.send_text(json.dumps({"op": "step", "count": 3}))
        wait_until(lambda: server.status()["tick"] == 3 and server.status()["instance"] == 2, what="the fresh instance")

    def test_bad_values_from_the_page_are_refused_with_runs_rule_and_message(self, serve):
        server = serve()
        ws = RawSocket(server)
        step = "modelhost: step: expected a count of 1 to 100000000 ticks"
        factor = ": expected a factor from 1e-06 to 1e+06 (2 runs twice as fast as the wall clock)"
        cases = [
            ({"op": "step", "count": 1.5}, step),
            ({"op": "step", "count": 2.0}, step),
            ({"op": "step", "count": True}, step),
            ({"op": "step", "count": "3"}, step),
            ({"op": "step", "count": 0}, step),
            ({"op": "speed", "factor": "1e-300"}, "modelhost: --realtime=1e-300" + factor),
            ({"op": "speed", "factor": 1e-300}, "modelhost: --realtime=1e-300" + factor),
            ({"op": "speed", "factor": "1e9"}, "modelhost: --realtime=1e9" + factor),
            ({"op": "speed", "factor": "0"}, "modelhost: --realtime=0" + factor),
            ({"op": "speed", "factor": -2}, "modelhost: --realtime=-2" + factor),
            ({"op": "speed", "factor": "nan"}, "modelhost: --realtime=nan" + factor),
            ({"op": "speed", "factor": True}, 'modelhost: speed: expected the factor as a number or its text, e.g. "2"'),
        ]
        for message, says in cases:
            assert ws.answer(message, message) == {"type": "error", "message": says}, message
        status = server.status()
        assert (status["tick"], status["factor"], status["fast"]) == (0, 1, False)
        # A factor is a number: as text or as a JSON number, the same factor.
        for given, factor_ in (("0.5", 0.5), (5, 5), (1e6, 1e6), ("1e-6", 1e-6)):
            assert ws.answer({"op": "speed", "factor": given}, given)["type"] == "applied"
            wait_until(lambda: server.status()["factor"] == factor_, what=f"factor {given}")
        # run takes the same range and says the same.
        for given in ("1e9", "1e-300"):
            done = subprocess.run([PROGRAM, "run", LIBRARY, "--ticks", "1", "--realtime=" + given], capture_output=True,
                                  text=True, timeout=30)
            assert done.returncode == 2 and done.stderr == "modelhost: --realtime" + factor + "\n", done.stderr

    def test_a_recording_ended_by_a_library_fault_is_written_at_stop(self, serve, tmp_path):
        target = tmp_path / "rec.csv"
        server = serve("-o", str(target), library=os.path.join(FIXTURES, "fixture_crash_at.so"),
                       env={"FIXTURE_FAULT_TICK": "30"})
        if not server.json("describe.json")["isolated"]:
            pytest.skip("this build steps the library in modelhost's own process: a crash would end the server")
        ws = RawSocket(server)
        ws.send_text(json.dumps({"op": "record", "on": True}))
        ws.send_text(json.dumps({"op": "step", "count": 100}))
        wait_until(lambda: server.status()["state"] == "fault", what="the fault")
        recording = server.get("recording.csv")
        assert len(recording.splitlines()) == 31  # the header and ticks 0 to 29
        code, err = server.stop(15)
        assert code == 0, err
        assert f"wrote {target}" in err
        assert target.read_bytes() == recording

    def test_the_replay_reproduces_a_recording_that_started_after_tick_0(self, serve, tmp_path):
        server = serve("--set", "Singal=sine(1,0.5)", "--reinit-at", "0.05,0.4")
        ws = RawSocket(server)
        script = [({"op": "step", "count": 10}, 10), ({"op": "reinit"}, 10), ({"op": "step", "count": 15}, 25),
                  ({"op": "record", "on": True}, 25), ({"op": "set", "input": "Gain", "spec": "2"}, 25),
                  ({"op": "step", "count": 10}, 35), ({"op": "reinit"}, 35), ({"op": "step", "count": 15}, 50),
                  ({"op": "record", "on": False}, 50)]
        for message, tick in script:
            ws.answer(message, message)
            wait_until(lambda: server.status()["tick"] == tick, what=f"tick {tick}")
        assert server.json("replay.json")["recording"] == {"firstTick": 25, "endTick": 50}
        recording, replayed = replay(server, tmp_path)
        assert len(recording.splitlines()) == 26
        assert replayed == recording

    def test_after_a_fresh_instance_the_recording_keeps_its_stimulus(self, serve, tmp_path):
        server = serve()
        ws = RawSocket(server)
        script = [({"op": "record", "on": True}, 0), ({"op": "set", "input": "Gain", "spec": "2"}, 0),
                  ({"op": "set", "input": "Singal", "spec": "1"}, 0), ({"op": "step", "count": 10}, 10)]
        for message, tick in script:
            ws.answer(message, message)
            wait_until(lambda: server.status()["tick"] == tick, what=f"tick {tick}")
        ws.answer({"op": "fresh"}, "fresh")
        wait_until(lambda: server.status()["instance"] == 2, what="the fresh instance")
        first = replay(server, tmp_path)
        assert len(first[0].splitlines()) == 11 and first[1] == first[0]
        # Once the fresh instance ticks (with Gain 0 again), the recording still replays.
        ws.answer({"op": "step", "count": 5}, "step")
        wait_until(lambda: server.status()["tick"] == 5, what="ticks of the fresh instance")
        assert replay(server, tmp_path) == first
        gain = [i for i in server.status()["inputs"] if i["name"] == "Gain"][0]
        assert (gain["from"], gain["value"]) == ("start", "0")

    def test_the_status_tells_what_drives_each_input(self, serve, tmp_path):
        stimulus = tmp_path / "stim.csv"
        stimulus.write_text("time,Command1\n0,1\n0.5,2\n")
        server = serve("--set", "Singal=sine(1,0.5)", "--set", "Gain=2", "--input", str(stimulus))

        def driver(**fields):
            return dict({"spec": None, "value": None, "bits": None}, **fields)

        assert server.status()["inputs"] == [
            driver(name="Singal", **{"from": "--set"}, spec="sine(1,0.5)"),
            driver(name="Gain", **{"from": "--set"}, spec="2", value="2", bits="0x40000000"),
            driver(name="Command1", **{"from": "--input"}, spec=str(stimulus)),
            driver(name="Feedback", **{"from": "start"}, value="0", bits="0x00000000"),
        ]
        ws = RawSocket(server)
        for message in ({"op": "set", "input": "Feedback", "spec": "sine(2,1)"},
                        {"op": "set", "input": "Singal", "spec": "0x7fc00001"}, {"op": "hold", "input": "Gain"}):
            ws.answer(message, message)
        inputs = {i["name"]: i for i in wait_until(
            lambda: (lambda s: s["inputs"] if s["inputs"][1]["from"] == "hold" else None)(server.status()),
            what="the hold")}
        assert inputs["Feedback"] == driver(name="Feedback", **{"from": "set"}, spec="sine(2,1)")
        assert inputs["Singal"] == driver(name="Singal", **{"from": "set"}, spec="0x7fc00001", value="nan",
                                          bits="0x7fc00001")
        assert inputs["Gain"] == driver(name="Gain", **{"from": "hold"}, value="2", bits="0x40000000")

