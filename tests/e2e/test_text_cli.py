#!/usr/bin/env python3
"""modelhost end to end: values read alike by every reader (a --hex trace replays bit for
bit), the command line's messages and help, and what happens when standard output cannot be
written or its reader goes away.

    test_text_cli.py --program P --emulator E --library L --fixtures DIR --fixture-suffix .so [TestClass ...]
"""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_modelhost as base  # noqa: E402  (the Host helpers and the command line)


def hex_text(bits):
    return "0x%08x" % bits


class HexReplay(base.HostTestCase):
    # Bits that a decimal cannot carry: NaN payloads and signs, a signalling NaN, -0, subnormals.
    PATTERNS = {
        "Singal": [0x7fc00000, 0x80000000, 0x7fc12345, 0x00000001, 0x3f800000],
        "Gain": [0xffc00001, 0x7f800001, 0xff800000, 0x807fffff, 0x7f7fffff],
    }

    def stimulus(self):
        rows = ["time,Singal,Gain"]
        for i, (a, b) in enumerate(zip(self.PATTERNS["Singal"], self.PATTERNS["Gain"])):
            rows.append("%s,%s,%s" % ("0" if i == 0 else "0.0%d" % i, hex_text(a), hex_text(b)))
        return self.host.write("stimulus.csv", "\n".join(rows) + "\n")

    def test_a_hex_trace_replayed_as_input_gives_the_recorded_bits(self):
        stimulus = self.stimulus()
        lib = self.host.library
        recorded = self.host.path(self.host.file("recorded.csv"))
        self.host.run("run", lib, "--ticks", "5", "--input", stimulus, "--record", "Singal,Gain", "--hex", "-o",
                      recorded, "--quiet", check=0)
        header, rows = base.parse_csv(open(self.host.file("recorded.csv"), "rb").read())
        for name, patterns in self.PATTERNS.items():
            self.assertEqual(self.hex_column(header, rows, name), patterns, name)
        # The recorded trace as the next run's stimulus: the very same bits again.
        replayed_header, replayed = self.trace("--ticks", "5", "--input", recorded, "--record", "Singal,Gain", "--hex")
        self.assertEqual((replayed_header, replayed), (header, rows))
        self.host.write("replayed.csv", "\n".join(",".join(r) for r in [replayed_header] + replayed) + "\n")
        code, out, err = self.host.run("compare", recorded, self.host.path(self.host.file("replayed.csv")))
        self.assertEqual(code, 0, out.decode() + err)
        self.assertIn("bit for bit", out.decode())

    def test_set_takes_a_bit_pattern_and_refuses_a_malformed_one(self):
        for text, bits in [("0x7fc00000", 0x7fc00000), ("0x7f800001", 0x7f800001), ("0x80000000", 0x80000000),
                           ("0x1", 0x00000001), ("0x1.8p+0", 0x3fc00000), ("0x1.8", 0x3fc00000)]:
            with self.subTest(text=text):
                header, rows = self.trace("--ticks", "2", "--set", "Gain=" + text, "--record", "Gain", "--hex")
                self.assertEqual(self.hex_column(header, rows, "Gain"), [bits, bits])
        for text, words in [("-0x7fc00000", "takes no sign"), ("0x123456789", "at most 8 hex digits"),
                            ("0x7fc0000g", "bit pattern such as 0x3fc00000")]:
            with self.subTest(text=text):
                code, out, err = self.host.run("run", self.host.library, "--ticks", "2", "--set", "Gain=" + text)
                self.assertEqual(code, 2, err)
                self.assertIn(words, err)


class Messages(base.HostTestCase):
    def test_usage_errors_are_modelhost_messages_that_name_the_problem(self):
        lib = self.host.library
        cases = [
            (["run", lib, "--ticks", "3", "--reinit-at", "0.01,x"], "--reinit-at '0.01,x': 'x' is not a time"),
            (["run", lib, "--ticks", "3", "--reinit-at", "0.01,"], "--reinit-at '0.01,': empty time in the list"),
            (["run", lib, "--ticks", "3", "--reinit-at", "0.01, 0.05"], "--reinit-at 0.05: the run has ended by then"),
            (["run", lib, "--ticks", "3", "--decimate", "x"], "--decimate x: expected a whole number"),
            (["run", lib, "--ticks", "3", "--step-timeout", "soon"], "--step-timeout soon: expected a number"),
            (["run", lib, "--ticks", "3", "--on-overrun", "later"], "--on-overrun 'later': expected continue, skip or stop"),
            (["run", lib, "--ticks", "3", "--bogus"], "--bogus (see modelhost run --help)"),
            (["run"], "LIB is required (see modelhost run --help)"),
            (["run", lib, "--ticks"], "--ticks: expected N after it (see modelhost run --help)"),
            (["bench", lib, "--ticks", "x"], "--ticks x: expected a whole number (see modelhost bench --help)"),
            (["compare", "a.csv"], "B is required (see modelhost compare --help)"),
            ([], "A subcommand is required (see modelhost --help)"),
            (["run", lib, "--ticks", "3", "--record", "Gain, Singa"], '--record "Singa": no input, output or signal'),
            (["run", lib, "--ticks", "3", "--record", "Gain,,Singal"], "--record 'Gain,,Singal': empty name in the list"),
            (["run", lib, "--ticks", "3", "--set", "Model1/Sum=1"], '"Model1/Sum" is a signal, not an input port'),
            (["run", lib, "--ticks", "3", "--set", "regulator=1"], '"regulator" is an output, not an input port'),
        ]
        for args, words in cases:
            with self.subTest(args=args):
                code, out, err = self.host.run(*args)
                self.assertEqual(code, 2, err)
                self.assertIn(words, err)
                lines = err.splitlines()
                self.assertTrue(lines and all(line.startswith("modelhost: ") or line.startswith("  ") for line in lines),
                                err)
                self.assertNotIn("Could not convert", err)
                self.assertNotIn("Run with --help", err)

    def test_comma_lists_with_blanks_are_taken_as_repeated_options(self):
        listed = self.trace("--ticks", "5", "--set", "Singal=1", "--record", "Gain, Singal ,FilteredSignal",
                            "--reinit-at", "0.01, 0.03", "--hex")
        repeated = self.trace("--ticks", "5", "--set", "Singal=1", "--record", "Gain", "--record", "Singal",
                              "--record", "FilteredSignal", "--reinit-at", "0.01", "--reinit-at", "0.03", "--hex")
        self.assertEqual(listed, repeated)
        self.assertEqual(listed[0], ["time", "Gain", "Singal", "FilteredSignal"])

    def test_compare_reads_what_is_taken_for_a_mat_file_as_one(self):
        # By its name or its header: one that is no MAT file is refused as such, a build
        # without MAT reading (the Windows build) says so; a MAT header through a pipe is
        # refused by the CSV reader, naming the line.
        trace = self.host.write("t.csv", "time,x\n0,1\n")
        self.host.write("t.mat", "time,x\n0,1\n")
        mat_header = "MATLAB 5.0 MAT-file, Platform: GLNXA64" + " " * 80 + "\x00\x01IM\n"
        self.host.write("m.csv", mat_header)
        words = "MAT files are not supported" if base.CONFIG.emulator else "not a MAT file that can be read"
        for other in ["t.mat", "m.csv"]:
            with self.subTest(other=other):
                code, out, err = self.host.run("compare", trace, self.host.path(self.host.file(other)))
                self.assertEqual(code, 2, err)
                self.assertIn(other + ": " + words, err)
                self.assertNotIn("first column", err)
        if not base.CONFIG.emulator:
            done = subprocess.run(self.host.command(["compare", trace, "/dev/stdin"]), cwd=self.host.folder,
                                  input=mat_header.encode("latin-1"), capture_output=True, timeout=240)
            self.assertEqual(done.returncode, 2, done.stderr)
            self.assertIn(b"/dev/stdin:1:1: a MAT file, not CSV: a MAT file is read only from a named file",
                          done.stderr)

    def test_nan_against_inf_is_a_difference_without_a_distance(self):
        a = self.host.write("a.csv", "time,x\n0,nan\n")
        b = self.host.write("b.csv", "time,x\n0,0x7f800000\n")
        code, out, err = self.host.run("compare", a, b, "--ulps", "1000000")
        self.assertEqual(code, 1, err)
        # The table's row: verdict, tolerance, compared, outside, NaN/inf, max abs, max rel, max ulps.
        summary = [line.split()[:9] for line in out.decode().splitlines() if line.startswith("x ")]
        self.assertEqual(summary, [["x", "FAIL", "ulps:1000000", "1", "1", "1", "-", "-", "-"]], out.decode())
        self.assertIn("NaN/inf: a NaN or an infinity against anything but itself", out.decode())

    def test_help_reads_cleanly_and_gives_each_commands_exit_codes(self):
        for command in ["describe", "run", "compare", "bench", "fmu"]:
            with self.subTest(command=command):
                code, out, err = self.host.run(command, "--help", check=0)
                text = out.decode()
                self.assertIn("Exit codes: 0 ", text)
                self.assertNotRegex(text, r"\(\d+x\)|:\{")
        code, out, err = self.host.run("compare", "--help", check=0)
        self.assertIn("0 the traces agree, 1 they differ", out.decode())
        code, out, err = self.host.run("fmu", "--help", check=0)
        self.assertIn("fmu [OPTIONS] LIB [LIB]", out.decode())
        code, out, err = self.host.run("run", "--help", check=0)
        self.assertIn("--on-overrun continue|skip|stop\n", out.decode())


class StandardOutput(base.HostTestCase):
    def run_into_closed_pipe(self, *args):
        """Runs modelhost with standard output a pipe whose reader has already gone."""
        reader, writer = os.pipe()
        os.close(reader)
        try:
            done = subprocess.run(self.host.command(args), cwd=self.host.folder, stdout=writer,
                                  stderr=subprocess.PIPE, timeout=240)
        finally:
            os.close(writer)
        return done.returncode, done.stderr.decode("utf-8", "replace")

    def traces(self):
        same = self.host.write("a.csv", "time,x\n0,1\n")
        other = self.host.write("b.csv", "time,x\n0,2\n")
        return same, other

    def test_a_reader_that_went_away_ends_describe_compare_bench_and_help_quietly(self):
        lib = self.host.library
        same, other = self.traces()
        cases = [
            (["describe", lib], 0),
            (["describe", lib, "--json"], 0),
            (["bench", lib, "--ticks", "1000"], 0),
            (["compare", same, same], 0),
            (["compare", same, other], 1),  # the verdict stays
            (["run", "--help"], 0),
            (["--version"], 0),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                code, err = self.run_into_closed_pipe(*args)
                self.assertEqual((code, err), (expected, ""))

    def test_a_run_to_standard_output_stops_when_its_reader_goes_away(self):
        code, err = self.run_into_closed_pipe("run", self.host.library, "--ticks", "10000000")
        self.assertEqual(code, 1, err)
        self.assertEqual(len(err.splitlines()), 1, err)
        self.assertRegex(err, r"^modelhost: standard output: ")

    def test_output_that_cannot_be_written_is_a_failure(self):
        if not os.path.exists("/dev/full"):
            self.skipTest("no /dev/full")
        lib = self.host.library
        same, other = self.traces()
        for args in (["run", "--help"], ["--help"], ["--version"], ["describe", lib], ["compare", same, same],
                     ["compare", same, other]):
            with self.subTest(args=args):
                with open("/dev/full", "wb") as full:
                    done = subprocess.run(self.host.command(args), cwd=self.host.folder, stdout=full,
                                          stderr=subprocess.PIPE, timeout=240)
                err = done.stderr.decode("utf-8", "replace")
                self.assertEqual(done.returncode, 1, err)
                self.assertIn("modelhost: standard output: cannot write", err)


if __name__ == "__main__":
    base.main()
