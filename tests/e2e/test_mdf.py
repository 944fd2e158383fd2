#!/usr/bin/env python3
"""modelhost end to end: MDF 4 files. `run -o FILE.mf4` gives the bits of `--hex` (compressed
or not), compare and `run --input` read them, a bad file is exit 2; with the outside reader
asammdf (../shared/tools/mdf, set up into build/asammdf by scripts/test.sh): it reads a run
bit for bit, the file a killed run leaves is a prefix of the whole run, and a file asammdf
wrote is read by compare and run --input.

    test_mdf.py --program P --emulator E --library L --fixtures DIR --fixture-suffix .so [TestClass ...]
"""
import json
import os
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_modelhost as base  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PYTHON = "/usr/bin/python3"

# A run whose bits a writer or reader could get wrong: NaN payloads (a signalling one too),
# inf, -0, re-inits and a decimation.
HARD_RUN = ["--ticks", "3000", "--record", "*", "--decimate", "3", "--reinit-at", "4.5,12",
            "--set", "Singal=sine(1,2)", "--set", "Gain=inf", "--set", "Command1=-0",
            "--set", "Feedback=0x7fa00001"]


def asammdf_site():
    """The folder asammdf was installed into (None: not installed)."""
    site = os.environ.get("MODELHOST_ASAMMDF_SITE") or os.path.join(ROOT, "build", "asammdf", "site")
    return site if os.path.isdir(os.path.join(site, "asammdf")) else None


def asammdf(script, *args):
    """Runs `script` with asammdf importable; its standard output as JSON."""
    prelude = ("import json, logging, sys\nlogging.getLogger('canmatrix').setLevel(logging.ERROR)\n"
               "import numpy as np\nfrom asammdf import MDF, Signal\n")
    done = subprocess.run([PYTHON, "-c", prelude + script, *args], capture_output=True, text=True, timeout=240,
                          env=dict(os.environ, PYTHONPATH=asammdf_site()))
    if done.returncode != 0:
        raise AssertionError(f"asammdf failed: {done.stderr}")
    return json.loads(done.stdout)


# Every channel of the file's one group: its name, type and the float32 bits (float64 time).
READ_BACK = """
mdf = MDF(sys.argv[1])
out = {"groups": len(mdf.groups), "channels": []}
for index, channel in enumerate(mdf.groups[0].channels):
    signal = mdf.get(channel.name, group=0, index=index, raw=True)
    samples = signal.samples
    out["channels"].append({
        "name": channel.name, "dtype": str(samples.dtype), "data_type": int(channel.data_type),
        "bits": [int(v) for v in samples.view(np.uint32)] if samples.dtype == np.float32 else None,
        "time": [float(t) for t in signal.timestamps]})
print(json.dumps(out))
"""


class MdfCase(base.HostTestCase):
    def run_ok(self, *args):
        return self.host.run("run", self.host.library, "-q", *args, check=0)

    def hex_trace(self, *args):
        header, rows = self.trace(*args, "--hex")
        return header, rows

    def expect_same(self, mf4, csv):
        code, out, err = self.host.run("compare", mf4, csv)
        self.assertEqual(code, 0, out.decode() + err)
        self.assertIn("bit for bit", out.decode())


class MdfRuns(MdfCase):
    def test_a_run_written_as_mdf_holds_the_bits_of_its_hex_trace(self):
        self.run_ok(*HARD_RUN, "--hex", "-o", "run.csv")
        for name, extra in (("run.mf4", []), ("packed.mf4", ["--compress"])):
            with self.subTest(name=name):
                code, out, err = self.host.run("run", self.host.library, *HARD_RUN, *extra, "-o", name)
                self.assertEqual(code, 0, err)
                self.assertIn(f"wrote {name}", err)
                self.expect_same(name, "run.csv")
        self.assertLess(os.path.getsize(self.host.file("packed.mf4")), os.path.getsize(self.host.file("run.mf4")))

    def test_an_mdf_trace_replays_as_input(self):
        stimulus = ["--ticks", "600", "--set", "Singal=sine(1,2)", "--set", "Gain=uniform(1,3,7)",
                    "--set", "Command1=ramp(0,1)", "--set", "Feedback=0x7fc00001", "--record", "*"]
        self.run_ok(*stimulus, "-o", "recorded.mf4")
        code, out, err = self.host.run("run", self.host.library, "--ticks", "600", "--input", "recorded.mf4",
                                       "--record", "*", "--hex", "-o", "replayed.csv")
        self.assertEqual(code, 0, err)
        self.assertIn("--input recorded.mf4: drives \"Singal\", \"Gain\", \"Command1\", \"Feedback\"", err)
        self.expect_same("recorded.mf4", "replayed.csv")

    def test_mdf_options_and_bad_files_are_refused_with_exit_2(self):
        self.run_ok("--ticks", "50", "-o", "good.mf4")
        with open(self.host.file("good.mf4"), "rb") as handle:
            good = handle.read()
        files = {"short.mf4": good[:40], "cut.mf4": good[:len(good) - 50],
                 "loop.mf4": good[:64 + 24] + (64).to_bytes(8, "little") + good[64 + 32:]}
        for name, data in files.items():
            with open(self.host.file(name), "wb") as handle:
                handle.write(data)
        cases = [
            (["run", self.host.library, "--ticks", "5", "--hex", "-o", "x.mf4"], "--hex needs CSV output"),
            (["run", self.host.library, "--ticks", "5", "--compress", "-o", "x.csv"],
             "--compress: only an MDF 4 output"),
            (["compare", "short.mf4", "good.mf4"], "short.mf4: not an MDF file"),
            (["compare", "good.mf4", "cut.mf4"], "cut.mf4: the ##DT block at offset"),
            (["compare", "loop.mf4", "good.mf4"], "loop.mf4: a data group at offset 64: expected a ##DG block, found '##HD'"),
            (["run", self.host.library, "--ticks", "5", "--input", "cut.mf4"], "cut.mf4: the ##DT block"),
        ]
        if not base.CONFIG.emulator:
            os.mkfifo(self.host.file("pipe.mf4"))
            cases.append((["run", self.host.library, "--ticks", "5", "-o", "pipe.mf4"],
                          "an MDF file is updated in place as it is written; name a plain file"))
        for args, words in cases:
            with self.subTest(args=args):
                code, out, err = self.host.run(*args)
                self.assertEqual(code, 2, err)
                self.assertIn(words, err)
        self.assertFalse(os.path.exists(self.host.file("x.mf4")) or os.path.exists(self.host.file("x.csv")))


class Asammdf(MdfCase):
    def setUp(self):
        super().setUp()
        if asammdf_site() is None:
            self.skipTest("asammdf is not installed (bash ../shared/tools/mdf/setup.sh build/asammdf)")

    def test_asammdf_reads_a_run_bit_for_bit(self):
        header, rows = self.hex_trace(*HARD_RUN)
        for name, extra in (("run.mf4", []), ("packed.mf4", ["--compress"])):
            with self.subTest(name=name):
                self.run_ok(*HARD_RUN, *extra, "-o", name)
                read = asammdf(READ_BACK, self.host.file(name))
                self.assertEqual(read["groups"], 1)
                channels = read["channels"]
                self.assertEqual([c["name"] for c in channels], header)
                self.assertEqual(channels[0]["dtype"], "float64")
                for channel in channels[1:]:
                    self.assertEqual((channel["dtype"], channel["data_type"]), ("float32", 4))
                    self.assertEqual(channel["bits"], self.hex_column(header, rows, channel["name"]), channel["name"])
                # The time: each tick's decimal time, read as a double.
                self.assertEqual(channels[1]["time"], [float(row[0]) for row in rows])

    def test_a_killed_run_leaves_a_file_asammdf_reads_as_a_prefix_of_the_run(self):
        if base.CONFIG.emulator:
            self.skipTest("the kill is of the native program")
        args = ["--ticks", "20000", "--record", "*", "--set", "Singal=sine(1,2)", "--set", "Gain=2"]
        self.run_ok(*args, "-o", "whole.mf4")
        process = subprocess.Popen(self.host.command(["run", self.host.library, *args, "--realtime=10", "-q",
                                                      "-o", "killed.mf4"]), cwd=self.host.folder,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(2.5)
        started = time.monotonic()
        process.send_signal(signal.SIGKILL)
        process.wait()
        self.assertLess(time.monotonic() - started, 5)
        parts = [name for name in os.listdir(self.host.folder) if name.startswith("killed.mf4.part-")]
        self.assertEqual(len(parts), 1, os.listdir(self.host.folder))
        self.assertFalse(os.path.exists(self.host.file("killed.mf4")))
        partial = asammdf(READ_BACK, self.host.file(parts[0]))["channels"]
        whole = asammdf(READ_BACK, self.host.file("whole.mf4"))["channels"]
        rows = len(partial[0]["time"])
        # At 1000 ticks a second for about 2 s (the worker's start included): at most a second lost.
        self.assertGreater(rows, 500)
        self.assertLess(rows, 20000)
        for mine, full in zip(partial, whole):
            self.assertEqual(mine["name"], full["name"])
            self.assertEqual(mine["time"], full["time"][:rows])
            self.assertEqual(mine["bits"], None if full["bits"] is None else full["bits"][:rows])
        # modelhost reads it too: the rows it holds, the same as asammdf.
        code, out, err = self.host.run("compare", parts[0], "whole.mf4")
        self.assertEqual(code, 1, out.decode() + err)
        self.assertIn(f"compared the {rows} they share", out.decode())
        print(f"\n  SIGKILL after ~2.5 s: {rows} rows recovered of 20000", file=sys.stderr)

    def test_a_file_asammdf_wrote_is_read_by_compare_and_run_input(self):
        header, rows = self.hex_trace("--ticks", "400", "--record", "*", "--set", "Singal=sine(1,2)",
                                      "--set", "Gain=uniform(1,3,7)", "--set", "Feedback=0x7fa00001")
        with open(self.host.file("run.csv"), "w", newline="") as handle:
            handle.write(",".join(header) + "\n" + "".join(",".join(row) + "\n" for row in rows))
        write = """
rows = [line.rstrip("\\n").split(",") for line in open(sys.argv[1])]
header, rows = rows[0], rows[1:]
t = np.array([float(r[0]) for r in rows])
signals = [Signal(samples=np.array([int(r[i], 16) for r in rows], dtype=np.uint32).view(np.float32),
                  timestamps=t, name=header[i]) for i in range(1, len(header))]
wide = Signal(samples=np.array([0.5] * len(t)), timestamps=t, name="wide")  # float64, every value a binary32
for path, groups, compression in ((sys.argv[2], [signals], 0), (sys.argv[3], [signals], 2),
                                  (sys.argv[4], [signals + [wide]], 0), (sys.argv[5], [signals, [wide]], 0)):
    mdf = MDF(version="4.10")
    for group in groups:
        mdf.append(group)
    mdf.save(path, overwrite=True, compression=compression)
print("[]")
"""
        asammdf(write, *(self.host.file(name) for name in ("run.csv", "theirs.mf4", "theirs-packed.mf4",
                                                           "wide.mf4", "two.mf4")))
        for name in ("theirs.mf4", "theirs-packed.mf4"):
            with self.subTest(name=name):
                self.expect_same(name, "run.csv")
                code, out, err = self.host.run("run", self.host.library, "--ticks", "400", "--input", name,
                                               "--record", "*", "--hex", "-o", "replayed.csv")
                self.assertEqual(code, 0, err)
                self.expect_same(name, "replayed.csv")
        # A float64 channel is read as binary32, and told.
        code, out, err = self.host.run("compare", "wide.mf4", "run.csv", "--columns", "Gain,wide")
        self.assertIn("wide.mf4: channel \"wide\" is float64, read as binary32", err)
        # Two groups of records: not one trace.
        code, out, err = self.host.run("compare", "two.mf4", "run.csv")
        self.assertEqual(code, 2, err)
        self.assertIn("2 channel groups hold records", err)


if __name__ == "__main__":
    base.main()
