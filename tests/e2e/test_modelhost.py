#!/usr/bin/env python3
"""modelhost end to end: the built program against the built Brenvik library and the
fixture libraries, natively or under an emulator (Wine).

    test_modelhost.py --program P --emulator E --library L --fixtures DIR --fixture-suffix .so [TestClass ...]

Under an emulator every path handed to the program is relative to the working folder, which
Windows programs under Wine resolve through the drive that maps the Unix root.
"""
import argparse
import json
import math
import os
import random
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

CONFIG = None


def sanitized():
    """Whether modelhost is a sanitizer build: AddressSanitizer reserves more address space than
    any ulimit -v leaves, and LeakSanitizer does not run under ptrace (strace)."""
    with open(CONFIG.program, "rb") as program:
        return b"__asan_init" in program.read()


def bits(value):
    """binary32 bit pattern of a Python float (rounded to binary32 first)."""
    return struct.unpack("<I", struct.pack("<f", value))[0]


def f32(value):
    """Round a double to the nearest binary32, as the model does where it stores a value."""
    try:
        return struct.unpack("<f", struct.pack("<f", value))[0]
    except OverflowError:
        return math.copysign(math.inf, value)


def from_bits(pattern):
    return struct.unpack("<f", struct.pack("<I", pattern))[0]


class Host:
    """Runs the program in a scratch folder and hands it paths it can open."""

    def __init__(self, folder):
        self.folder = folder

    def path(self, path):
        if CONFIG.emulator:
            return os.path.relpath(path, self.folder)
        return os.path.abspath(path)

    def file(self, name):
        return os.path.join(self.folder, name)

    def write(self, name, text):
        with open(self.file(name), "w", newline="") as handle:
            handle.write(text)
        return self.path(self.file(name))

    def command(self, args):
        prefix = [CONFIG.emulator] if CONFIG.emulator else []
        return prefix + [CONFIG.program] + list(args)

    def run(self, *args, check=None, env=None):
        done = subprocess.run(self.command(args), cwd=self.folder, capture_output=True, timeout=240,
                              env=dict(os.environ, **(env or {})))
        result = (done.returncode, done.stdout, done.stderr.decode("utf-8", "replace"))
        if check is not None and done.returncode != check:
            raise AssertionError(f"modelhost {' '.join(args)}: exit {done.returncode}, expected {check}\n{result[2]}")
        return result

    @property
    def library(self):
        return self.path(CONFIG.library)

    def fixture(self, variant):
        return self.path(os.path.join(CONFIG.fixtures, "fixture_" + variant + CONFIG.fixture_suffix))


def rows_flushed(folder, name, pids):
    """Whether a run has written bytes to the temporary file of its output `name`: one without a
    name (Linux, seen through the processes' /proc/PID/fd) or NAME.part-* where files have one."""
    parts = [os.path.join(folder, n) for n in os.listdir(folder) if n.startswith(name + ".part-")]
    real = os.path.realpath(folder)
    for pid in pids:
        fds = f"/proc/{pid}/fd"
        for fd in (os.listdir(fds) if not CONFIG.emulator and os.path.isdir(fds) else []):
            try:
                if os.readlink(os.path.join(fds, fd)).startswith(real + "/#"):
                    parts.append(os.path.join(fds, fd))
            except OSError:
                pass
    for part in parts:
        try:
            if os.path.getsize(part) > 0:
                return True
        except OSError:
            pass  # the probe of the output's folder, removed before the run opens its own file
    return False


def parse_csv(data):
    """A trace as (header, rows), rows as lists of strings; checks the line ends on the way."""
    text = data.decode("ascii") if isinstance(data, bytes) else data
    assert "\r" not in text, "traces use \\n line ends only"
    assert text.endswith("\n"), "the last line is complete"
    lines = text[:-1].split("\n")
    return lines[0].split(","), [line.split(",") for line in lines[1:]]


def column(header, rows, name):
    index = header.index(name)
    return [row[index] for row in rows]


class HostTestCase(unittest.TestCase):
    def setUp(self):
        self._folder = tempfile.mkdtemp(prefix="modelhost-e2e-")
        self.host = Host(self._folder)

    def tearDown(self):
        shutil.rmtree(self._folder, ignore_errors=True)

    def trace(self, *args):
        code, out, err = self.host.run("run", self.host.library, *args, "--quiet")
        self.assertEqual(code, 0, err)
        return parse_csv(out)

    def hex_column(self, header, rows, name):
        return [int(value, 16) for value in column(header, rows, name)]


class Describe(HostTestCase):
    def test_text_reads_like_a_datasheet(self):
        code, out, err = self.host.run("describe", self.host.library, check=0)
        text = out.decode()
        self.assertIn("Version bytes  00 06 09 00 a3 01 00 00", text)
        row = r"^\s+{}\s+{}\s+{}\s+0\.01\s+0x3c23d70a\s+image\+0x[0-9a-f]+$"
        self.assertRegex(text, re.compile(row.format(0, 5, "Model"), re.M))
        self.assertRegex(text, re.compile(row.format(1, 6, "Model1"), re.M))
        ports = [(0, 1, "Singal"), (0, 2, "Gain"), (0, 7, "Command1"), (0, 8, "Feedback"),
                 (0, 4, "FilteredSignal"), (0, 9, "regulator"), (5, 68, "Model/Discrete Filter"), (6, 5, "Model1/Sum")]
        for model_id, block_id, name in ports:
            self.assertRegex(text, re.compile(rf"^\s+\d+\s+{model_id}\s+{block_id}\s+1\s+{re.escape(name)}$", re.M))
        for group, count in (("Input ports", 4), ("Output ports", 2), ("Signals", 2)):
            self.assertIn(f"{group}: {count} rows", text)
        self.assertIn("not their sizes", text)
        self.assertRegex(text, re.compile(r"^\s+topInfo\s+image\+0x[0-9a-f]+\s+(32|64|128|256|512|1024|2048|4096) bytes", re.M))

    def test_json_carries_the_same_facts(self):
        code, out, err = self.host.run("describe", self.host.library, "--json", check=0)
        description = json.loads(out)
        self.assertEqual(description["version"], "00060900a3010000")
        self.assertEqual(description["versionBytes"], [0, 6, 9, 0, 0xA3, 1, 0, 0])
        self.assertEqual([(m["modelId"], m["name"], m["period"], m["periodBits"]) for m in description["models"]],
                         [(5, "Model", "0.01", "0x3c23d70a"), (6, "Model1", "0.01", "0x3c23d70a")])
        self.assertEqual(description["schedule"], {"basePeriod": "0.01", "stepEvery": [1, 1], "error": None})

        def rows(group):
            return [(p["modelId"], p["blockId"], p["kind"], p["name"]) for p in description[group]]

        self.assertEqual(rows("inputs"), [(0, 1, 1, "Singal"), (0, 2, 1, "Gain"), (0, 7, 1, "Command1"),
                                          (0, 8, 1, "Feedback")])
        self.assertEqual(rows("outputs"), [(0, 4, 1, "FilteredSignal"), (0, 9, 1, "regulator")])
        self.assertEqual(rows("signals"), [(5, 68, 1, "Model/Discrete Filter"), (6, 5, 1, "Model1/Sum")])
        for block in ("topInfo", "smInfo"):
            self.assertGreaterEqual(description["hostBlocks"][block]["alignment"], 32)
            self.assertIsNone(description["hostBlocks"][block]["size"])
        addresses = [p["address"] for g in ("inputs", "outputs", "signals") for p in description[g]]
        self.assertEqual(len(set(addresses)), 8, "every port has an address of its own")

    def test_a_schedule_that_cannot_run_is_described_not_refused(self):
        code, out, err = self.host.run("describe", self.host.fixture("non_multiple"), "--json", check=0)
        self.assertIn("not an integer multiple", json.loads(out)["schedule"]["error"])


# Worked examples of the two sub-models from the initialised state, as binary32 bits.
FILTER_1_2 = {  # Singal = 1, Gain = 2
    "Model/Discrete Filter": [0x40000000, 0x3F800000, 0x3FC00000, 0x3FA00000],
    "FilteredSignal": [0x40000000, 0x3F800000, 0x3FCCCCCD, 0x3FB1EB85],
}
PID_1_0 = {  # Command1 = 1, Feedback = 0
    "Model1/Sum": [0x3F800000] * 5,
    "regulator": [0x3F800000, 0x3F8147AE, 0x3F828F5C, 0x3F83D70A, 0x3F851EB8],
}


def reference_model(inputs):
    """An independent reading of the two sub-models: per tick, the outputs and signals from
    (Singal, Gain, Command1, Feedback). Python floats are doubles; f32 stores."""
    c01 = f32(0.1)
    c001 = f32(0.01)
    filter_state = integrator = 0.0
    deriv = pid_integrator = 0.0
    for singal, gain, command, feedback in inputs:
        product = f32(singal * gain)
        filter_tmp = f32(product - 0.5 * filter_state)
        filtered = f32(filter_tmp + integrator)
        filter_state = filter_tmp
        integrator = f32(integrator + (product - filtered) * c01)
        error = f32(command - feedback)
        coefficient = f32((error * 0.0 - deriv) * 100.0)
        regulator = f32((error + pid_integrator) + coefficient)
        deriv = f32(deriv + coefficient * c001)
        pid_integrator = f32(pid_integrator + error * c001)
        yield {"FilteredSignal": filtered, "regulator": regulator, "Model/Discrete Filter": filter_tmp,
               "Model1/Sum": error}


class Run(HostTestCase):
    def test_worked_examples_bit_for_bit(self):
        header, rows = self.trace("--ticks", "5", "--hex", "--set", "Singal=1", "--set", "Gain=2",
                                  "--set", "Command1=1", "--set", "Feedback=0")
        self.assertEqual(header, ["time", "FilteredSignal", "regulator", "Model/Discrete Filter", "Model1/Sum"])
        for name, expected in {**FILTER_1_2, **PID_1_0}.items():
            self.assertEqual(self.hex_column(header, rows, name)[:len(expected)], expected, name)
        self.assertEqual(column(header, rows, "time"), ["0", "0.01", "0.02", "0.03", "0.04"])

    def test_decimal_values_are_the_shortest_that_read_back(self):
        header, rows = self.trace("--ticks", "5", "--set", "Singal=1", "--set", "Gain=2", "--set", "Command1=1")
        self.assertEqual(column(header, rows, "FilteredSignal")[:4], ["2", "1", "1.6", "1.39"])
        self.assertEqual(column(header, rows, "regulator"), ["1", "1.01", "1.02", "1.03", "1.04"])

    def test_special_values_print_as_words(self):
        header, rows = self.trace("--ticks", "2", "--record", "Singal,Gain,Command1,Feedback",
                                  "--set", "Singal=-0", "--set", "Gain=inf", "--set", "Command1=-inf",
                                  "--set", "Feedback=nan")
        self.assertEqual(rows[0][1:], ["-0", "inf", "-inf", "nan"])

    def test_trace_matches_an_independent_model_on_mixed_inputs(self):
        generator = random.Random(3)
        ticks = 120
        inputs = []
        for _ in range(ticks):
            inputs.append(tuple(f32(generator.choice([generator.uniform(-10, 10), 0.0, -0.0, 1.0,
                                                      generator.uniform(-1e-3, 1e-3)])) for _ in range(4)))
        lines = ["time,Singal,Gain,Command1,Feedback"]
        for tick, values in enumerate(inputs):
            lines.append(f"{tick / 100:.2f}," + ",".join(v.hex() for v in values))
        csv = self.host.write("mixed.csv", "\n".join(lines) + "\n")
        header, rows = self.trace("--ticks", str(ticks), "--hex", "--input", csv, "--record", "*")
        for name in ("Singal", "Gain", "Command1", "Feedback"):
            index = ["Singal", "Gain", "Command1", "Feedback"].index(name)
            self.assertEqual(self.hex_column(header, rows, name), [bits(v[index]) for v in inputs], name)
        expected = list(reference_model(inputs))
        for name in ("FilteredSignal", "regulator", "Model/Discrete Filter", "Model1/Sum"):
            self.assertEqual(self.hex_column(header, rows, name), [bits(step[name]) for step in expected], name)

    def test_stdout_and_file_hold_the_same_bytes(self):
        args = ["--ticks", "300", "--set", "Singal=sine(1,3)", "--set", "Gain=2", "--set", "Command1=uniform(-1,1,7)"]
        code, to_stdout, err = self.host.run("run", self.host.library, *args, check=0)
        self.host.run("run", self.host.library, *args, "-o", "run.csv", check=0)
        with open(self.host.file("run.csv"), "rb") as handle:
            self.assertEqual(handle.read(), to_stdout)
        self.assertEqual(sorted(os.listdir(self.host.folder)), ["run.csv"], "no temporary file is left")


class Timing(HostTestCase):
    def test_stop_time_runs_the_ticks_before_it(self):
        header, rows = self.trace("--stop-time", "1")
        self.assertEqual(len(rows), 100)
        self.assertEqual(rows[-1][0], "0.99")
        self.assertEqual(rows[50][0], "0.5")
        self.assertEqual(rows[23][0], "0.23")

    def test_time_column_has_no_drift_over_a_long_run(self):
        header, rows = self.trace("--ticks", "100001", "--decimate", "12345", "--record", "regulator")
        self.assertEqual(column(header, rows, "time"),
                         ["0", "123.45", "246.9", "370.35", "493.8", "617.25", "740.7", "864.15", "987.6"])

    def test_csv_rows_hold_from_the_first_tick_at_or_after_their_time(self):
        csv = self.host.write("hold.csv", "time,Singal,Gain\n0,1,5\n0.5,2,5\n0.505,3,5\n0.73,4,6\n")
        header, rows = self.trace("--ticks", "80", "--input", csv, "--record", "Singal,Gain")
        singal = column(header, rows, "Singal")
        # 0.5 is tick 50 (50 * 0.01f is a hair below 0.5); 0.505 lies between ticks 50 and 51.
        self.assertEqual([singal[k] for k in (0, 49, 50, 51, 72, 73, 79)], ["1", "1", "2", "3", "3", "4", "4"])
        self.assertEqual(column(header, rows, "Gain")[72:74], ["5", "6"])

    def test_inputs_before_the_first_row_and_unset_inputs_read_plus_zero(self):
        csv = self.host.write("late.csv", "time,Gain\n0.02,3\n")
        header, rows = self.trace("--ticks", "4", "--hex", "--input", csv, "--record", "Singal,Gain")
        self.assertEqual(self.hex_column(header, rows, "Gain"), [0, 0, bits(3), bits(3)])
        self.assertEqual(self.hex_column(header, rows, "Singal"), [0, 0, 0, 0])

    def test_step_spec_switches_on_its_tick(self):
        header, rows = self.trace("--ticks", "60", "--set", "Singal=step(0.5,-1,1)", "--record", "Singal")
        singal = column(header, rows, "Singal")
        self.assertEqual((singal[49], singal[50]), ("-1", "1"))

    def test_decimation_records_every_kth_tick_from_tick_zero(self):
        header, rows = self.trace("--stop-time", "1", "--decimate", "25", "--set", "Command1=ramp(0,100)",
                                  "--record", "Command1")
        self.assertEqual(rows, [["0", "0"], ["0.25", "25"], ["0.5", "50"], ["0.75", "75"]])

    def test_periods_multiples_step_in_table_order(self):
        # Fixture: row 0 "Slow" every 0.02 s, row 1 "Fast" every 0.01 s; each step counts
        # itself and notes its place in the global call order.
        code, out, err = self.host.run("run", self.host.fixture("probe"), "--ticks", "5", "--set", "In=ramp(0,100)",
                                       "--record", "*Count,*Order,Fast/Echo,In", check=0)
        header, rows = parse_csv(out)
        self.assertEqual(column(header, rows, "SlowCount"), ["1", "1", "2", "2", "3"])
        self.assertEqual(column(header, rows, "FastCount"), ["1", "2", "3", "4", "5"])
        # Tick 0: Slow (row 0) before Fast (row 1); tick 2: steps 4 and 5.
        self.assertEqual(column(header, rows, "SlowOrder")[:3], ["1", "1", "4"])
        self.assertEqual(column(header, rows, "FastOrder")[:3], ["2", "3", "5"])
        # The input of tick k is in place before the steps of tick k.
        self.assertEqual(column(header, rows, "Fast/Echo"), column(header, rows, "In"))


class Reinit(HostTestCase):
    def test_reinit_restarts_both_models_from_the_initialised_state(self):
        header, rows = self.trace("--ticks", "7", "--hex", "--set", "Singal=1", "--set", "Gain=2",
                                  "--set", "Command1=1", "--reinit-at", "0.03")
        for name, expected in {**FILTER_1_2, **PID_1_0}.items():
            values = self.hex_column(header, rows, name)
            self.assertEqual(values[:3], expected[:3], name)
            self.assertEqual(values[3:7], expected[:4], name + " after the re-init at tick 3")

    def test_reinit_time_falls_on_the_tick_grid(self):
        header, rows = self.trace("--ticks", "60", "--set", "Command1=1", "--reinit-at", "0.5",
                                  "--record", "regulator")
        regulator = column(header, rows, "regulator")
        self.assertEqual(regulator[50], "1", "re-initialised at tick 50")
        self.assertNotEqual(regulator[49], "1")

    def test_reinit_order_and_counts_in_the_summary(self):
        code, out, err = self.host.run("run", self.host.fixture("probe"), "--ticks", "6", "--reinit-at", "0.03",
                                       "--reinit-at", "0.03", "--reinit-at", "0", "--summary", "s.json",
                                       "--record", "SlowCount,FastCount", check=0)
        header, rows = parse_csv(out)
        # The fixture's init clears its counters; a re-init comes before that tick's steps.
        self.assertEqual(column(header, rows, "FastCount"), ["1", "2", "3", "1", "2", "3"])
        self.assertEqual(column(header, rows, "SlowCount"), ["1", "1", "2", "0", "1", "1"])
        with open(self.host.file("s.json")) as handle:
            summary = json.load(handle)
        self.assertEqual(summary["reinits"], 2)
        self.assertEqual(summary["stepsPerModel"], {"Slow": 3, "Fast": 6})
        self.assertEqual((summary["ticks"], summary["rowsWritten"], summary["interrupted"]), (6, 6, False))


class Outputs(HostTestCase):
    def test_a_library_that_fails_during_the_run_keeps_the_ticks_before(self):
        # The fixture's init returns a different table when called again: the run fails at the
        # re-init of tick 90000, and the 90000 ticks before it are committed, in a worker as in
        # process.
        for mode in ([], ["--in-process"]):
            with self.subTest(mode=mode):
                code, out, err = self.host.run("run", self.host.fixture("moving_top"), "--ticks", "100000",
                                               "--reinit-at", "900", "-o", "out.csv", *mode)
                self.assertEqual(code, 1, err)
                self.assertIn("different top table", err)
                with open(self.host.file("out.csv")) as handle:
                    self.assertEqual(sum(1 for _ in handle), 1 + 90000)
                self.assertEqual(os.listdir(self.host.folder), ["out.csv"])

    def test_a_plot_that_cannot_be_drawn_leaves_every_target_untouched(self):
        with open(self.host.file("out.csv"), "w") as handle:
            handle.write("keep\n")
        # No gnuplot to be found: natively through an empty PATH, under Wine always.
        env = None if CONFIG.emulator else {"PATH": self.host.file("nowhere")}
        code, out, err = self.host.run("run", self.host.library, "--ticks", "10", "-o", "out.csv",
                                       "--plot", "p.svg", "--summary", "s.json", env=env)
        self.assertEqual(code, 2, err)
        self.assertIn("gnuplot not found", err)
        with open(self.host.file("out.csv")) as handle:
            self.assertEqual(handle.read(), "keep\n")
        self.assertEqual(os.listdir(self.host.folder), ["out.csv"])

    def test_summary_and_realtime_report(self):
        code, out, err = self.host.run("run", self.host.library, "--ticks", "20", "--realtime=20",
                                       "--summary", "s.json", "-o", "r.csv", check=0)
        self.assertIn("real time x20", err)
        with open(self.host.file("s.json")) as handle:
            summary = json.load(handle)
        realtime = summary["realtime"]
        self.assertEqual((realtime["factor"], realtime["ticks"]), (20, 20))
        lateness = realtime["latenessNs"]
        self.assertLessEqual(lateness["min"], lateness["median"])
        self.assertLessEqual(lateness["median"], lateness["p99"])
        self.assertLessEqual(lateness["p99"], lateness["max"])
        self.assertGreater(realtime["achievedFactor"], 0)
        self.assertEqual(summary["stepsPerModel"], {"Model": 20, "Model1": 20})

    def test_mat_file(self):
        code, out, err = self.host.run("run", self.host.library, "--ticks", "10", "-o", "run.mat", "--quiet")
        if CONFIG.emulator:
            self.assertEqual(code, 2)
            self.assertIn("MAT output needs the native build", err)
            return
        self.assertEqual(code, 0, err)
        with open(self.host.file("run.mat"), "rb") as handle:
            data = handle.read()
        self.assertTrue(data.startswith(b"MATLAB 5.0 MAT-file"))
        for name in (b"time", b"FilteredSignal", b"regulator", b"Model_Discrete_Filter", b"Model1_Sum"):
            self.assertIn(name, data)


class BadInput(HostTestCase):
    def test_bad_input_table(self):
        host = self.host
        lib = host.library
        good_csv = host.write("good.csv", "time,Gain\n0,1\n")
        bad_number = host.write("bad_number.csv", "time,Gain\n0,1\n0.1,x1\n")
        backwards = host.write("backwards.csv", "time,Gain\n0.2,1\n0.1,2\n")
        wrong_port = host.write("wrong_port.csv", "time,Gain,Nope\n0,1,2\n")
        not_a_library = host.write("notes.txt", "just text\n")
        # A file that starts like the other platform's libraries.
        if CONFIG.emulator:
            foreign, foreign_words = host.write("libfake.so", "\x7fELF" + "\0" * 60), ["Linux shared library"]
        else:
            foreign, foreign_words = host.write("fake.dll", "MZ" + "\0" * 62), ["Windows DLL", "Wine"]
        known_inputs = "Singal, Gain, Command1, Feedback"
        cases = [
            # (arguments, exit code, words the message must hold)
            (["describe", host.path(host.file("missing.so"))], 2, ["missing.so", "no such file"]),
            (["run", host.path(host.file("missing.so")), "--ticks", "1"], 2, ["missing.so", "no such file"]),
            (["bench", host.path(host.file("missing.so"))], 2, ["missing.so", "no such file"]),
            (["describe", not_a_library], 1, ["notes.txt", "not a shared library"]),
            (["describe", foreign], 1, foreign_words),
            (["describe", host.fixture("no_init")], 1, ["no init export"]),
            (["describe", host.fixture("null_top")], 1, ["null top table"]),
            (["describe", host.fixture("null_models")], 1, ["model table pointer is null"]),
            (["describe", host.fixture("null_step")], 1, ["model table row 1", "Fast", "step pointer is null"]),
            (["describe", host.fixture("null_name")], 1, ["signals row 0", "name pointer is null"]),
            (["describe", host.fixture("null_address")], 1, ["Fast/Echo", "address is null"]),
            (["describe", host.fixture("huge_count")], 1, ["signals", "70000", "65536"]),
            (["describe", host.fixture("bad_period")], 1, ["Fast", "period", "-0.01"]),
            (["describe", host.fixture("duplicate_names")], 1, ['"In"', "appears twice"]),
            (["describe", host.fixture("duplicate_model_id")], 1, ["model id 1", "twice"]),
            (["describe", host.fixture("unknown_model_id")], 1, ["Fast/Echo", "model id 9", "not in the model table"]),
            (["describe", host.fixture("unprintable_name")], 1, ["not printable ASCII", "0x09"]),
            (["run", host.fixture("non_multiple"), "--ticks", "1"], 1, ["Slow", "0.02", "not an integer multiple"]),
            (["run", lib], 2, ["--ticks", "--stop-time"]),
            (["run", lib, "--ticks", "1", "--stop-time", "1"], 2, ["--stop-time"]),
            (["run", lib, "--ticks", "-1"], 2, ["--ticks"]),
            (["run", lib, "--stop-time", "-1"], 2, ["--stop-time", "0 seconds or more"]),
            # Infinity must reach the worker as infinity, not as a missing length.
            (["run", lib, "--stop-time", "inf"], 2, ["--stop-time inf", "at most"]),
            (["run", lib, "--ticks", "5", "--reinit-at", "inf"], 2, ["--reinit-at inf", "at most"]),
            (["run", lib, "--ticks", "1", "--decimate", "0"], 2, ["--decimate"]),
            (["run", lib, "--ticks", "1", "--bogus"], 2, ["--bogus"]),
            (["run", lib, "--ticks", "1", "--set", "Gain"], 2, ["--set Gain", "NAME=SPEC"]),
            (["run", lib, "--ticks", "1", "--set", "Nope=1"], 2, ['no input port "Nope"', known_inputs]),
            (["run", lib, "--ticks", "1", "--set", "regulator=1"], 2, ["output, not an input port", known_inputs]),
            (["run", lib, "--ticks", "1", "--set", "Gain=ramp(1,,2)"], 2, ["--set Gain=ramp(1,,2)", "character", "^"]),
            (["run", lib, "--ticks", "1", "--set", "Gain=1e39"], 2, ["--set Gain=1e39"]),
            (["run", lib, "--ticks", "1", "--set", "Gain=1", "--set", "Gain=2"], 2, ["Gain", "already given"]),
            (["run", lib, "--ticks", "1", "--input", good_csv, "--input", good_csv], 2,
             ["Gain", "already given by --input"]),
            (["run", lib, "--ticks", "1", "--input", bad_number], 2, ["bad_number.csv:3:5", "Gain"]),
            (["run", lib, "--ticks", "1", "--input", backwards], 2, ["backwards.csv:3:1", "backwards"]),
            (["run", lib, "--ticks", "1", "--input", wrong_port], 2, ["wrong_port.csv", "Nope", known_inputs]),
            (["run", lib, "--ticks", "1", "--input", host.path(host.file("none.csv"))], 2, ["none.csv"]),
            (["run", lib, "--ticks", "1", "--record", "Nope"], 2, ["Nope", "known names", "Model1/Sum"]),
            (["run", lib, "--ticks", "1", "--record", "Model2/*"], 2, ["Model2/*", "matches no"]),
            (["run", lib, "--ticks", "1", "--record", "Gain,,regulator"], 2, ["empty name"]),
            (["run", lib, "--ticks", "5", "--reinit-at", "0.05"], 2, ["--reinit-at", "ended"]),
            (["run", lib, "--ticks", "1", "--realtime=-2"], 2, ["--realtime"]),
            (["run", lib, "--ticks", "1", "--plot", "p.gif"], 2, ["p.gif", ".svg or .png"]),
            (["run", lib, "--ticks", "1", "-o", "s.json", "--summary", "s.json"], 2, ["-o and --summary", "same file"]),
            (["run", lib, "--ticks", "1", "-o", host.path(host.file("no/such/dir/out.csv"))], 2, ["out.csv", "no such folder"]),
            (["compare", good_csv], 2, ["B"]),
            (["frobnicate"], 2, ["frobnicate"]),
        ]
        for args, expected_code, words in cases:
            with self.subTest(args=" ".join(args)):
                code, out, err = host.run(*args)
                self.assertEqual(code, expected_code, err)
                for word in words:
                    self.assertIn(word, err)
                self.assertNotIn("internal error", err)
        # Nothing half-written is left behind by any of them.
        leftovers = [name for name in os.listdir(host.folder) if ".part-" in name]
        self.assertEqual(leftovers, [])


class Compare(HostTestCase):
    def test_verdicts(self):
        host = self.host
        reference = "time,a,b\n0,1,nan\n0.01,0,2\n"
        files = {
            "same": reference,
            "nan_payload": "time,a,b\n0,1,0x7fc00001\n0.01,0,2\n",
            "minus_zero": "time,a,b\n0,1,nan\n0.01,-0,2\n",
            "slightly_off": "time,a,b\n0,1.0000001,nan\n0.01,0,2\n",
            "other_columns": "time,a,c\n0,1,nan\n0.01,0,2\n",
        }
        paths = {name: host.write(name + ".csv", text) for name, text in files.items()}
        ref = host.write("ref.csv", reference)
        cases = [
            ([paths["same"]], 0, []),
            ([paths["nan_payload"]], 0, []),
            ([paths["minus_zero"]], 1, ["column 'a'", "line 3"]),
            ([paths["slightly_off"]], 1, ["column 'a'", "line 2"]),
            ([paths["slightly_off"], "--ulps", "1"], 0, []),
            ([paths["slightly_off"], "--abs-tol", "1e-6"], 0, []),
            ([paths["slightly_off"], "--rel-tol", "1e-9"], 1, []),
            ([paths["other_columns"]], 1, ["different columns", "'c'"]),
        ]
        for extra, expected_code, words in cases:
            with self.subTest(args=" ".join(extra)):
                code, out, err = host.run("compare", ref, *extra)
                self.assertEqual(code, expected_code, out.decode() + err)
                for word in words:
                    self.assertIn(word, out.decode() + err)

    def test_a_trace_compares_equal_to_itself_and_unequal_after_a_change(self):
        args = ["--ticks", "50", "--set", "Singal=sine(1,2)", "--set", "Gain=2"]
        self.host.run("run", self.host.library, *args, "-o", "a.csv", "--quiet", check=0)
        self.host.run("run", self.host.library, *args, "--hex", "-o", "a_hex.csv", "--quiet", check=0)
        self.host.run("run", self.host.library, *args[:-1], "Gain=2.0001", "-o", "b.csv", "--quiet", check=0)
        self.assertEqual(self.host.run("compare", "a.csv", "a_hex.csv")[0], 0, "decimal and hex traces agree")
        code, out, err = self.host.run("compare", "a.csv", "b.csv")
        self.assertEqual(code, 1)
        self.assertIn("FilteredSignal", out.decode() + err)


class Interrupt(HostTestCase):
    def test_ctrl_c_stops_at_a_tick_boundary_and_keeps_every_completed_tick(self):
        # Under Wine, SIGINT reaches the program as a console Ctrl-C event.
        process = subprocess.Popen(self.host.command(["run", self.host.library, "--ticks", "2000000000",
                                                      "--set", "Singal=sine(1,1)", "--set", "Gain=3",
                                                      "--set", "Command1=ramp(0,1)", "-o", "run.csv",
                                                      "--summary", "s.json"]),
                                   cwd=self.host.folder, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            deadline = time.monotonic() + 60
            # Wait until the run has flushed rows into its temporary file.
            while time.monotonic() < deadline and not rows_flushed(self.host.folder, "run.csv", [process.pid]):
                time.sleep(0.01)
            process.send_signal(signal.SIGINT)
            out, err = process.communicate(timeout=60)
        finally:
            if process.poll() is None:
                process.kill()
        err = err.decode()
        self.assertEqual(process.returncode, 130, err)
        self.assertIn("interrupted", err)
        ticks = int(re.search(r"after (\d+) of the run's ticks", err).group(1))
        with open(self.host.file("run.csv"), "rb") as handle:
            header, rows = parse_csv(handle.read())
        self.assertEqual(len(rows), ticks)
        self.assertGreater(ticks, 0)
        self.assertTrue(all(len(row) == len(header) for row in rows), "no half line")
        self.assertEqual(rows[-1][0], f"{(ticks - 1) / 100:.2f}".rstrip("0").rstrip("."))
        with open(self.host.file("s.json")) as handle:
            summary = json.load(handle)
        self.assertEqual((summary["interrupted"], summary["ticks"], summary["rowsWritten"]), (True, ticks, ticks))
        self.assertEqual(sorted(os.listdir(self.host.folder)), ["run.csv", "s.json"])


class Plot(HostTestCase):
    def plot(self, name):
        if CONFIG.emulator:
            self.skipTest("plotting needs the native build")
        if shutil.which("gnuplot") is None:
            self.skipTest("gnuplot is not installed")
        code, out, err = self.host.run("run", self.host.library, "--stop-time", "2", "--quiet", "-o", "run.csv",
                                       "--set", "Singal=step(0.2,0,1)", "--set", "Gain=2",
                                       "--set", "Command1=step(0.5,0,1)", "--plot", name)
        self.assertEqual(code, 0, err)
        with open(self.host.file(name), "rb") as handle:
            return handle.read()

    def test_png_is_a_png(self):
        self.assertTrue(self.plot("run.png").startswith(b"\x89PNG\r\n\x1a\n"))

    def test_svg_is_an_svg(self):
        data = self.plot("run.svg").decode()
        self.assertRegex(data, r"<svg[\s>]")
        self.assertTrue(data.rstrip().endswith("</svg>"))
        self.assertEqual(sorted(os.listdir(self.host.folder)), ["run.csv", "run.svg"])


class Commands(HostTestCase):
    def test_help_tells_the_stimulus_forms_and_exit_codes(self):
        code, out, err = self.host.run("run", "--help", check=0)
        text = out.decode()
        for words in ("step(t0,before,after)", "uniform(low,high[,seed])", "--stop-time", "130", "0.99"):
            self.assertIn(words, text)

    def test_version(self):
        code, out, err = self.host.run("--version", check=0)
        self.assertIn("modelhost", out.decode())

    def test_bench_reports_every_figure(self):
        scratch = self.host.file("scratch")
        os.mkdir(scratch)
        code, out, err = self.host.run("bench", self.host.library, "--ticks", "20000", "--json", check=0,
                                       env={"TEMP": self.host.path(scratch), "TMP": self.host.path(scratch)}
                                       if CONFIG.emulator else {"TMPDIR": scratch})
        report = json.loads(out)
        self.assertEqual([step["model"] for step in report["steps"]], ["Model", "Model1"])
        for figure in ("bareLoop", "runLoop", "runLoopRecordingCsv"):
            self.assertGreater(report[figure]["nsPerTick"], 0)
        self.assertEqual(report["runLoopRecordingCsv"]["columns"], 4)
        left = [name for name in os.listdir(scratch) if name.startswith("modelhost-")]
        self.assertEqual(left, [], "bench leaves no file behind")
        self.assertTrue(os.path.isdir(scratch))


def main():
    global CONFIG
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--emulator", default="")
    parser.add_argument("--library", required=True)
    parser.add_argument("--fixtures", required=True)
    parser.add_argument("--fixture-suffix", required=True)
    CONFIG, rest = parser.parse_known_args()
    program = unittest.main(argv=[sys.argv[0], "-v"] + rest, exit=False)
    result = program.result
    if not result.wasSuccessful():
        sys.exit(1)
    # Tell ctest when a whole group had nothing to do on this build.
    sys.exit(77 if result.testsRun > 0 and len(result.skipped) == result.testsRun else 0)


if __name__ == "__main__":
    main()
