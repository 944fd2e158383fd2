"""The console's outputs of two builds, for identity: one scripted session of `modelhost serve`
driven through a WebSocket, printing what a user gets (describe.json, the events less the
status, session.csv, recording.csv, replay.json, standard error and the exit code at SIGTERM),
then bad command lines' messages and exit codes and --help.

    serve_session.py PROGRAM LIBRARY FIXTURES > out.txt   (for each build; then diff the two)

LIBRARY and FIXTURES (the folder of fixture_crash_at and fixture_moving_top) should be the same
files for both builds: the paths appear in the outputs."""
import base64, json, os, re, socket, struct, subprocess, sys, time, urllib.request

PROGRAM, LIBRARY, FIXTURES = sys.argv[1], sys.argv[2], sys.argv[3]

class WS:
    def __init__(self, host, port, prefix):
        self.sock = socket.create_connection((host, port), timeout=10)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET {prefix}ws HTTP/1.1\r\nHost: {host}:{port}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n"
                           f"Origin: http://{host}:{port}\r\n\r\n").encode())
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            self.buf += self.sock.recv(1)
        self.buf = b""
    def send(self, obj):
        payload = (obj if isinstance(obj, str) else json.dumps(obj)).encode()
        mask = os.urandom(4)
        header = bytes([0x81]) + (bytes([0x80 | len(payload)]) if len(payload) < 126 else bytes([0x80 | 126]) + struct.pack(">H", len(payload)))
        self.sock.sendall(header + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))
    def frames(self, seconds):
        out = []
        self.sock.settimeout(0.05)
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            try:
                chunk = self.sock.recv(65536)
                if not chunk:
                    break
                self.buf += chunk
            except socket.timeout:
                pass
            while len(self.buf) >= 2:
                op, n = self.buf[0] & 15, self.buf[1] & 127
                at = 2
                if n == 126:
                    if len(self.buf) < 4: break
                    n, at = struct.unpack(">H", self.buf[2:4])[0], 4
                elif n == 127:
                    if len(self.buf) < 10: break
                    n, at = struct.unpack(">Q", self.buf[2:10])[0], 10
                if len(self.buf) < at + n: break
                payload, self.buf = self.buf[at:at + n], self.buf[at + n:]
                if op == 1:
                    out.append(json.loads(payload))
        return out

def session(arguments, script, library=LIBRARY, env=None):
    p = subprocess.Popen([PROGRAM, "serve", library, "--port", "0", *arguments], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True, env=dict(os.environ, **(env or {})))
    line = p.stdout.readline()
    m = re.search(r"http://(127\.0\.0\.1):(\d+)(/[0-9a-f]+/)", line)
    url = m.group(0)
    get = lambda name: urllib.request.urlopen(url + name, timeout=10).read()
    status = lambda: json.loads(get("status.json"))
    ws = WS(m.group(1), int(m.group(2)), m.group(3))
    ws.frames(0.3)  # the server's sender for this client is under way: no event of the script is before it
    print("== describe", get("describe.json").decode())
    events = []
    for item in script:
        if isinstance(item, int):
            deadline = time.monotonic() + 20
            while status()["tick"] != item and status()["state"] != "fault" and time.monotonic() < deadline:
                time.sleep(0.02)
            events += ws.frames(0.2)
        else:
            ws.send(item)
            events += ws.frames(0.15)
    events += ws.frames(0.5)
    for e in events:
        if e.get("type") in ("applied", "error", "fault"):
            print("== event", json.dumps(e, sort_keys=True))
    st = status()
    print("== status", st["state"], st["tick"], st["reinits"], st["fault"], st["lastRecording"])
    for name in ("session.csv", "recording.csv", "replay.json"):
        try:
            print("==", name, get(name).decode())
        except Exception as error:
            print("==", name, "error", error)
    p.send_signal(15)
    out, err = p.communicate(timeout=30)
    print("== exit", p.returncode, err.replace(url, "URL"))

script = [{"op": "record", "on": True}, {"op": "set", "input": "Command1", "spec": "1"}, {"op": "step", "count": 40}, 40,
          {"op": "set", "input": "Gain", "spec": "sine(2,1.5)"}, {"op": "set", "input": "Feedback", "spec": "0x7fc00001"},
          {"op": "step", "count": 30}, 70, {"op": "reinit"}, {"op": "set", "input": "Feedback", "spec": "-inf"},
          {"op": "step", "count": 25}, 95, {"op": "hold", "input": "Gain"}, {"op": "step", "count": 7}, 102,
          {"op": "set", "input": "Gain", "spec": "ramp(1,,2)"}, {"op": "step", "count": -1}, {"op": "step", "count": "x"},
          {"op": "set", "input": "Nope", "spec": "1"}, {"op": "set", "input": "FilteredSignal", "spec": "1"},
          {"op": "speed", "factor": "0"}, {"op": "speed", "factor": "2"}, {"op": "speed", "fast": True}, "not json",
          {"op": "open"}, {"op": "record", "on": False}, {"op": "step", "count": 3}, 105, {"op": "stop"}, {"op": "step"},
          {"op": "fresh"}, {"op": "step", "count": 2}, 2]
session(["--set", "Singal=step(0.05,0,1)", "--reinit-at", "0.15,0.5"], script)
session(["--record", "Gain", "--record", "Model*"], [{"op": "record", "on": True}, {"op": "step", "count": 5}, 5,
                                                    {"op": "record", "on": False}])
session(["--step-timeout", "1"], [{"op": "record", "on": True}, {"op": "step", "count": 100}, 30],
        library=os.path.join(FIXTURES, "fixture_crash_at.so"), env={"FIXTURE_FAULT_TICK": "30"})
session([], [{"op": "record", "on": True}, {"op": "step", "count": 10}, 10, {"op": "reinit"}, {"op": "step", "count": 5}, 10,
             {"op": "fresh"}, {"op": "step", "count": 3}, 3], library=os.path.join(FIXTURES, "fixture_moving_top.so"))
for arguments in (["--set", "Gain=ramp(1,,2)"], ["--record", "Nope"], ["--input", "/nonexistent.csv"], ["-o", "/tmp/x.txt"],
                  ["--realtime=2", "--fast"], ["--realtime=0"], ["--priority", "200"], ["--reinit-at", "abc"],
                  ["--set", "Gain"], ["--input", "-"], ["--step-timeout", "-1"]):
    done = subprocess.run([PROGRAM, "serve", LIBRARY, "--port", "0", *arguments], capture_output=True, text=True, timeout=30)
    print("== bad", arguments, done.returncode, done.stdout, done.stderr)
done = subprocess.run([PROGRAM, "serve", "--help"], capture_output=True, text=True)
print("== help", done.returncode, done.stdout)
