#!/usr/bin/env python3
"""modelhost xcp end to end: a master of our own (a few lines of XCP on Ethernet) and, when it is
installed, pyxcp, an outside master, against the running server: the A2L, reads, calibration
writes, DAQ equal to the replay of the session's recording, hostile frames, a library fault.

    test_xcp.py --program P --emulator E --library L --fixtures DIR --fixture-suffix .so [TestClass ...]
"""
import json
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_modelhost as base  # noqa: E402

BASE = 0x10000


class Master:
    """XCP on Ethernet as a master speaks it: commands out, their answers and the DTOs in."""

    def __init__(self, port, udp=False):
        self.udp = udp
        kind = socket.SOCK_DGRAM if udp else socket.SOCK_STREAM
        self.sock = socket.socket(socket.AF_INET, kind)
        self.sock.settimeout(5)
        self.sock.connect(("127.0.0.1", port))
        self.counter = 0
        self.buffer = b""
        self.daq = []      # (pid, payload) in arrival order
        self.events = []   # EV and SERV packets
        self.ctrs = []     # the slave's counters of the DTOs

    def send_raw(self, data):
        self.sock.send(data)

    def frames(self):
        """The next packets the slave sent."""
        while True:
            if self.udp:
                data = self.sock.recv(65536)
                out = []
                while len(data) >= 4:
                    length, ctr = struct.unpack_from("<HH", data)
                    out.append((ctr, data[4:4 + length]))
                    data = data[4 + length:]
                return out
            while len(self.buffer) < 4 or len(self.buffer) < 4 + struct.unpack_from("<H", self.buffer)[0]:
                chunk = self.sock.recv(65536)
                if not chunk:
                    raise ConnectionError("the slave closed the connection")
                self.buffer += chunk
            length, ctr = struct.unpack_from("<HH", self.buffer)
            packet = self.buffer[4:4 + length]
            self.buffer = self.buffer[4 + length:]
            return [(ctr, packet)]

    def take(self, ctr, packet):
        if packet[0] < 0xFC:
            self.daq.append((packet[0], packet[1:]))
            self.ctrs.append(ctr)
        else:
            self.events.append(packet)

    def command(self, *payload):
        data = bytes(payload)
        self.sock.send(struct.pack("<HH", len(data), self.counter) + data)
        self.counter += 1
        while True:
            for ctr, packet in self.frames():
                if packet[0] in (0xFF, 0xFE):
                    return packet
                self.take(ctr, packet)

    def ok(self, *payload):
        reply = self.command(*payload)
        if reply[0] != 0xFF:
            raise AssertionError(f"command {payload[0]:#x}: error {reply[1]:#x}")
        return reply

    def pump(self, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            try:
                for ctr, packet in self.frames():
                    self.take(ctr, packet)
            except socket.timeout:
                pass

    def connect(self):
        return self.ok(0xFF, 0)

    def upload_id(self, kind):
        reply = self.ok(0xFA, kind)
        length = struct.unpack_from("<I", reply, 4)[0]
        data = b""
        while len(data) < length:
            n = min(254, length - len(data))
            data += self.ok(0xF5, n)[1:]
        return data

    def read(self, port):
        return struct.unpack("<I", self.ok(0xF4, 4, 0, 0, *struct.pack("<I", BASE + 4 * port))[1:5])[0]

    def write(self, port, value_bits):
        return self.command(0xED, 4, 0, 0, *struct.pack("<I", BASE + 4 * port), *struct.pack("<I", value_bits))

    def start_daq(self, ports, event=0):
        """One DAQ list on `event` with every port in `ports`, with timestamps, started."""
        self.ok(0xD6)
        self.ok(0xD5, 0, 1, 0)
        self.ok(0xD4, 0, 0, 0, 1)
        self.ok(0xD3, 0, 0, 0, 0, len(ports))
        self.ok(0xE2, 0, 0, 0, 0, 0)
        for port in ports:
            self.ok(0xE1, 0xFF, 4, 0, *struct.pack("<I", BASE + 4 * port))
        self.ok(0xE0, 0x10, 0, 0, event, 0, 1, 0)
        self.ok(0xDE, 2, 0, 0)
        self.ok(0xDD, 1)

    def fastest_event(self):
        """The event channel with the shortest cycle (GET_DAQ_EVENT_INFO of each)."""
        events = struct.unpack_from("<H", self.ok(0xDA), 4)[0]
        periods = []
        for event in range(events):
            info = self.ok(0xD7, 0, event, 0)
            periods.append(info[4] * 10 ** info[5])
        return periods.index(min(periods))

    def samples(self):
        """(tick, [bits...]) of every DTO (one ODT per sample here)."""
        out = []
        for pid, payload in self.daq:
            tick = struct.unpack_from("<I", payload)[0]
            out.append((tick, list(struct.unpack_from(f"<{(len(payload) - 4) // 4}I", payload, 4))))
        return out

    def close(self):
        self.sock.close()


class Server:
    """modelhost xcp in the background, on a port the system chose."""

    def __init__(self, host, *args, env=None):
        self.process = subprocess.Popen(host.command(["xcp", *args, "--port", "0"]), cwd=host.folder,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        env=dict(os.environ, **(env or {})))
        line = self.process.stdout.readline().decode()
        found = re.search(r"XCP on TCP 127\.0\.0\.1:(\d+)", line)
        if not found:
            self.process.kill()
            raise AssertionError(f"no address printed: {line!r} {self.process.stderr.read().decode()}")
        self.port = int(found.group(1))
        self.process.stdout.readline()
        self.process.stdout.readline()

    def stop(self):
        self.process.send_signal(signal.SIGINT)
        out, err = self.process.communicate(timeout=60)
        return self.process.returncode, err.decode()


def pyxcp_path():
    """Where scripts/test.sh installed pyxcp (PYTHONPATH for it), or None."""
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
    site = os.environ.get("MODELHOST_PYXCP", os.path.join(root, "build", "tools", "xcp"))
    if os.path.isdir(os.path.join(site, "site")) and os.path.isdir(os.path.join(site, "src", "pyxcp")):
        return os.path.join(site, "site") + os.pathsep + os.path.join(site, "src", "pyxcp")
    return None


STIMULUS = ["--set", "Singal=sine(1,0.5)", "--set", "Command1=step(0.2,0,1)", "--set", "Feedback=uniform(-1,1,3)"]


class Session(base.HostTestCase):
    def replay(self, recording):
        rows = open(self.host.file(recording), "rb").read().count(b"\n") - 1
        self.host.run("run", self.host.library, "--input", recording, "--ticks", str(rows), "--record", "*",
                      "-o", "replay.csv", "--quiet", check=0)
        return rows

    def test_daq_of_every_port_equals_the_replay_of_its_recording(self):
        # Over TCP the session recorded as CSV, over UDP as MDF 4 (replayed and compared bit for bit).
        for udp, recording in ((False, "session.csv"), (True, "session.mf4")):
            with self.subTest(transport="UDP" if udp else "TCP"):
                server = Server(self.host, self.host.library, "--realtime=20", *STIMULUS, "-o", recording)
                master = Master(server.port, udp)
                try:
                    master.connect()
                    master.start_daq(range(8))
                    master.pump(0.7)
                    self.assertEqual(master.write(1, 0x40000000)[0], 0xFF, "Gain = 2")
                    self.assertEqual(master.read(1), 0x40000000, "what the next tick takes")
                    self.assertEqual(master.write(5, 0)[:2], b"\xfe\x23", "an output is write protected")
                    master.pump(0.7)
                    master.ok(0xDD, 0)
                    master.ok(0xFE)
                finally:
                    master.close()
                code, err = server.stop()
                self.assertEqual(code, 0, err)
                self.assertIn("Gain = 2 (binary32 0x40000000)", err)
                if recording.endswith(".csv"):
                    self.replay(recording)
                    recorded = open(self.host.file(recording), "rb").read()
                    self.assertEqual(open(self.host.file("replay.csv"), "rb").read(), recorded,
                                     "the recording replays bit for bit")
                else:
                    code, out, err = self.host.run("compare", recording, recording)
                    ticks = re.search(rb"(\d+) rows", out).group(1).decode()  # the rows it holds
                    code, out, err = self.host.run("run", self.host.library, "--input", recording, "--ticks", ticks,
                                                   "--record", "*", "-o", "replay.csv", "--quiet")
                    self.assertEqual(code, 0, err)
                    code, out, err = self.host.run("compare", recording, "replay.csv", "--tol", "*=bits")
                    self.assertEqual(code, 0, out.decode() + err)
                    recorded = open(self.host.file("replay.csv"), "rb").read()
                header, rows = base.parse_csv(recorded)
                samples = master.samples()
                self.assertGreater(len(samples), 100)
                ticks = [tick for tick, _ in samples]
                gaps = [(a, b) for a, b in zip(ticks, ticks[1:]) if b != a + 1]
                self.assertEqual(gaps, [], "no sample lost")
                # The slave counts every packet it sends: the answers in between take their numbers.
                self.assertTrue(all(b > a for a, b in zip(master.ctrs, master.ctrs[1:])))
                for tick, values in (sample for sample in samples if sample[0] + 1 < len(rows)):
                    self.assertEqual(values, [base.bits(float(v)) if v not in ("nan", "-nan") else values[i]
                                              for i, v in enumerate(rows[tick][1:])], f"tick {tick}")
                gains = [values[1] for _, values in samples]
                self.assertIn(0x40000000, gains, "the write reached the model")
                os.remove(self.host.file(recording))

    def test_a2l_of_the_command_is_the_one_the_server_uploads(self):
        server = Server(self.host, self.host.library, "--fast", "--tcp")
        try:
            master = Master(server.port)
            master.connect()
            uploaded = master.upload_id(4)
            self.assertEqual(master.upload_id(1), b"Brenvik")
            master.close()
        finally:
            server.stop()
        self.host.run("a2l", self.host.library, "--port", str(server.port), "--tcp", "-o", "b.a2l", check=0)
        self.assertEqual(open(self.host.file("b.a2l"), "rb").read(), uploaded)
        text = uploaded.decode("ascii")
        for name, address in (("Singal", 0x10000), ("Gain", 0x10004), ("regulator", 0x10014),
                              ("Model_2FDiscrete_20Filter", 0x10018)):
            self.assertRegex(text, rf"(MEASUREMENT|CHARACTERISTIC) {name} [\s\S]*?0x{address:08X}")

    def test_hostile_frames_and_a_second_master(self):
        server = Server(self.host, self.host.library, "--fast")
        try:
            first = Master(server.port)
            first.connect()
            second = Master(server.port)
            with self.assertRaises((ConnectionError, ConnectionResetError, socket.timeout)):
                second.command(0xFF, 0)  # one master at a time: the second is closed
            second.close()
            for bad in (b"\x00\x00\x00\x00", b"\x00\x01\x00\x00" + b"x" * 300):
                with self.subTest(frame=bad[:4].hex()):
                    hostile = Master(server.port) if first is None else first
                    hostile.send_raw(bad)
                    with self.assertRaises((ConnectionError, ConnectionResetError, socket.timeout)):
                        hostile.command(0xFD)
                    hostile.close()
                    first = None
            # Garbage over UDP is dropped; the server still answers a new master.
            junk = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            junk.sendto(b"\xff\xff\x00\x00\x01", ("127.0.0.1", server.port))
            junk.close()
            again = Master(server.port)
            self.assertEqual(again.connect()[0], 0xFF)
            self.assertEqual(again.read(0), 0, "Singal is held at 0")
            again.close()
        finally:
            code, err = server.stop()
        self.assertEqual(code, 0, err)

    def test_a_master_that_stops_reading_never_slows_the_ticks(self):
        if base.CONFIG.emulator:
            # Wine's sockets take whatever is sent without ever saying "would block": the queue
            # never fills and the master that reads again drowns in what Wine held for it.
            self.skipTest("a stalled reader is not seen through Wine's sockets")
        server = Server(self.host, self.host.library, "--fast")
        try:
            master = Master(server.port)
            master.connect()
            before = struct.unpack_from("<I", master.ok(0xDC), 4)[0]
            master.start_daq(range(8))
            # Not reading: the kernel's buffers and the server's queue fill (slower under a sanitizer).
            time.sleep(8.0 if base.sanitized() else 2.0)
            clock = struct.unpack_from("<I", master.ok(0xDC), 4)[0]
            master.ok(0xDD, 0)
            master.pump(0.5)
            self.assertTrue(any(p[:2] == b"\xfd\x06" for p in master.events), "EV_DAQ_OVERLOAD")
            master.close()
        finally:
            code, err = server.stop()
        self.assertEqual(code, 0, err)
        self.assertGreater(clock - before, 200000, "the ticks went on as fast as they could")
        dropped = int(re.search(r"(\d+) dropped", err).group(1))
        self.assertGreater(dropped, 0, err)

    def test_a_library_fault_ends_the_instance_and_a_new_master_gets_a_fresh_one(self):
        server = Server(self.host, self.host.fixture("crash_at"), "--realtime=10", env={"FIXTURE_FAULT_TICK": "150"})
        try:
            master = Master(server.port)
            master.connect()
            master.start_daq([0], master.fastest_event())
            master.pump(2.5)
            self.assertTrue(any(p[0] == 0xFD and p[1] == 0x07 for p in master.events), master.events)
            texts = [p[2:].rstrip(b"\0").decode() for p in master.events if p[0] == 0xFC and p[1] == 0x01]
            self.assertTrue(texts and "tick 150" in texts[0], texts)
            self.assertEqual(master.samples()[-1][0], 149, "DAQ up to the fault")
            master.ok(0xFE)
            # The next master gets a fresh instance, which runs from tick 0 to the same fault.
            master.connect()
            master.daq.clear()
            master.events.clear()
            master.start_daq([0], master.fastest_event())
            master.pump(2.5)
            ticks = [tick for tick, _ in master.samples()]
            self.assertTrue(ticks and ticks[0] < 100 and ticks[-1] == 149, ticks[:3] + ticks[-3:])
            self.assertTrue(any(p[0] == 0xFD and p[1] == 0x07 for p in master.events), master.events)
            master.close()
        finally:
            code, err = server.stop()
        self.assertEqual(code, 0, err)
        self.assertIn("a fresh instance", err)


class Console(base.HostTestCase):
    def test_serve_offers_its_session_to_a_master(self):
        if base.CONFIG.emulator:
            self.skipTest("serve is built natively only")
        process = subprocess.Popen(self.host.command(["serve", self.host.library, "--port", "0", "--xcp=0", "--start",
                                                      "--set", "Singal=sine(1,0.5)"]),
                                   cwd=self.host.folder, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            lines = [process.stdout.readline().decode() for _ in range(3)]
            if "serving" not in lines[0]:
                if b"no page" in process.stderr.read():
                    self.skipTest("this build has no serve page")
                self.fail(lines)
            url = re.search(r"(http://\S+/)", lines[0]).group(1)
            port = int(re.search(r"XCP on TCP 127\.0\.0\.1:(\d+)", lines[2]).group(1))
            master = Master(port)
            master.connect()
            self.assertIn(b"CHARACTERISTIC Gain", master.upload_id(4))
            master.start_daq([1, 4], master.fastest_event())
            self.assertEqual(master.write(1, 0x40000000)[0], 0xFF)
            self.assertEqual(master.read(1), 0x40000000)
            master.pump(1.0)
            master.ok(0xDD, 0)
            master.close()
            import urllib.request
            status = json.loads(urllib.request.urlopen(url + "status.json", timeout=10).read())
            gain = [entry for entry in status["inputs"] if entry["name"] == "Gain"][0]
            self.assertEqual((gain["from"], gain["bits"]), ("set", "0x40000000"), status["inputs"])
            ticks = [tick for tick, _ in master.samples()]
            self.assertGreater(len(ticks), 50)
            self.assertEqual([b - a for a, b in zip(ticks, ticks[1:])], [1] * (len(ticks) - 1), "every tick once")
            self.assertIn(0x40000000, [values[0] for _, values in master.samples()], "the write reached the model")
        finally:
            process.send_signal(signal.SIGINT)
            process.communicate(timeout=60)
        self.assertEqual(process.returncode, 0)


class OutsideMaster(base.HostTestCase):
    def test_pyxcp_connects_uploads_reads_writes_and_runs_daq(self):
        path = pyxcp_path()
        if path is None:
            self.skipTest("pyxcp is not installed (scripts/test.sh installs it from ../shared/tools/xcp)")
        probe = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "shared", "tools", "xcp",
                             "probe.py")
        probe = os.environ.get("MODELHOST_PYXCP_PROBE", probe)
        if not os.path.exists(probe):
            self.skipTest("probe.py of ../shared/tools/xcp is not there")
        for transport in ([], ["--udp"]):
            with self.subTest(transport=transport or "TCP"):
                server = Server(self.host, self.host.library, "--realtime", *STIMULUS)
                try:
                    done = subprocess.run(
                        ["/usr/bin/python3", probe, f"127.0.0.1:{server.port}", *transport, "--read", "Gain:4",
                         "--write-float", "Gain=2.5",
                         "--daq", "0=FilteredSignal,regulator,Model_2FDiscrete_20Filter,Model1_2FSum",
                         "--seconds", "2"], cwd=self.host.folder, capture_output=True, timeout=120,
                        env=dict(os.environ, PYTHONPATH=path))
                finally:
                    server.stop()
                out = done.stdout.decode()
                self.assertEqual(done.returncode, 0, out + done.stderr.decode())
                self.assertIn("probe.py: all steps passed", out)
                self.assertRegex(out, r"event 0 .*: (19\d|20\d) samples")
                self.assertIn("transport counter gaps in DAQ frames: 0", out)


if __name__ == "__main__":
    base.main()
