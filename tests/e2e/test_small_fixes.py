#!/usr/bin/env python3
"""modelhost end to end: the messages and limits users meet first, the compare verdicts and
wording, the bench note, and what plots show of non-finite values, re-inits and single rows.

    test_small_fixes.py --program P --emulator E --library L --fixtures DIR --fixture-suffix .so [TestClass ...]
"""
import json
import os
import re
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_modelhost as base  # noqa: E402  (the Host helpers and the command line)


class Limits(base.HostTestCase):
    def test_bad_requests_are_refused_with_the_limit_or_the_rule(self):
        lib = self.host.library
        cases = [
            (["--ticks", "99999999999999999999"], "--ticks 99999999999999999999: at most 4611686018427387904 "
                                                  "(2^62, about 4.6e18)"),
            (["--ticks", "4611686018427387905"], "at most 4611686018427387904"),
            (["--ticks", "12x"], "--ticks 12x: expected a whole number of ticks"),
            (["--stop-time", "1e300"], "--stop-time 1e300: at most 4.61e16 s on this 0.01 s base "
                                       "(2^62 ticks, about 4.61e18)"),
            (["--stop-time", "5e16"], "--stop-time 5e16: at most 4.61e16 s"),
            (["--ticks", "3", "--set", "Singal=square(1,-1)"],
             "--set Singal=square(1,-1): at character 23: frequency must be greater than 0, got '-1'"),
            (["--ticks", "3", "--set", "Singal=square(1,0)"], "frequency must be greater than 0, got '0'"),
            (["--ticks", "3", "--hex", "-o", "run.mat"], "--hex: a MAT file holds the values themselves"),
            (["--ticks", "3", "--hex", "-o", "RUN.MAT"], "--hex needs CSV output"),
        ]
        for args, words in cases:
            with self.subTest(args=args):
                code, out, err = self.host.run("run", lib, *args)
                self.assertEqual(code, 2, err)
                self.assertIn(words, err)
                self.assertNotRegex(err, r"\d{25}", "no number of hundreds of digits")
                self.assertEqual(os.listdir(self.host.folder), [], "nothing is written")

    def test_the_largest_counts_are_accepted(self):
        # Checked, then refused for what they are, not for their size: a re-init beyond the end.
        code, out, err = self.host.run("run", self.host.library, "--ticks", "4611686018427387904", "--reinit-at",
                                       "1e17", "-o", "x.csv")
        self.assertEqual(code, 2, err)
        self.assertIn("--reinit-at 1e17", err)

    def test_sine_takes_a_negative_frequency_as_its_help_says(self):
        header, rows = self.trace("--ticks", "26", "--set", "Singal=sine(2,-1)", "--record", "Singal", "--hex")
        self.assertEqual(self.hex_column(header, rows, "Singal")[25], base.bits(-2.0))

    def test_a_mat_file_that_cannot_fit_is_refused_before_the_first_tick(self):
        code, out, err = self.host.run("run", self.host.library, "--ticks", "300000000", "-o", "big.mat",
                                       "--record", "Gain")
        self.assertEqual(code, 2, err)
        if "needs the native build" in err:
            self.skipTest("MAT output is not in this build")
        self.assertIn("-o big.mat: 300000000 rows do not fit in a MAT file (at most 268435455", err)
        self.assertIn("--decimate", err)
        self.assertEqual(os.listdir(self.host.folder), [], "no temporary file is left")


class Names(base.HostTestCase):
    def test_header_names_show_control_characters_and_the_separator(self):
        cases = [
            ("time,Singal\r\r\n0,1\r\n", 'cr.csv:1:2: column "Singal\\r": no input port "Singal\\r"; input ports: '),
            ("time;Singal\n0;1\n", "the first column must be 'time', got 'time;Singal' (the separator is ',')"),
            ("time,Singal;Gain\n0,1\n", 'no input port "Singal;Gain"; input ports: Singal, Gain, Command1, Feedback '
                                        "(the separator is ',')"),
            ("time,Gain\x1b[2J\n0,1\n", 'no input port "Gain\\x1b[2J"'),
        ]
        for text, words in cases:
            with self.subTest(text=text):
                path = self.host.write("cr.csv", text)
                code, out, err = self.host.run("run", self.host.library, "--ticks", "2", "--input", path)
                self.assertEqual(code, 2, err)
                self.assertIn(words.replace("cr.csv", path), err)
                self.assertNotIn("\x1b", err)
                # Windows text mode ends stderr's lines with \r\n: only a CR inside a line counts.
                self.assertNotIn("\r", err.replace("\r\n", "\n"))


class CompareWords(base.HostTestCase):
    def compare(self, a, b, *options):
        return self.host.run("compare", self.host.write("a.csv", a), self.host.write("b.csv", b), *options)

    def test_the_first_difference_names_data_row_time_and_lines(self):
        code, out, err = self.compare("time,x\n0,1\n0.01,2\n0.02,3\n", "time,x\n0,1\n\n0.01,2\n0.02,4\n")
        self.assertEqual(code, 1, err)
        text = out.decode()
        self.assertIn(" differ: 1 of 3 rows\n", text)
        self.assertRegex(text, r"first difference: data row 3 at time 0.02 \(\S*a\.csv line 4, \S*b\.csv line 5\), "
                               r"column 'x': 3 \(0x40400000\) vs 4 \(0x40800000\)")

    def test_one_row_is_one_row(self):
        code, out, err = self.compare("time,x\n0,1\n", "time,x\n0,1\n")
        self.assertEqual(code, 0, err)
        self.assertIn("agree: 1 row, 1 signal, bit for bit", out.decode())

    def test_infinity_equals_only_itself(self):
        for options in (["--ulps", "1"], ["--rel-tol", "1"], ["--abs-tol", "1e39", "--ulps", "5", "--rel-tol", "2"]):
            with self.subTest(options=options):
                code, out, err = self.compare("time,x\n0,inf\n", "time,x\n0,3.4028235e38\n", *options)
                self.assertEqual(code, 1, out.decode() + err)
        self.assertEqual(self.compare("time,x\n0,inf\n", "time,x\n0,0x7f800000\n", "--ulps", "1")[0], 0)

    def test_the_help_says_how_the_tolerances_combine(self):
        code, out, err = self.host.run("compare", "--help", check=0)
        text = " ".join(out.decode().split())
        for words in ("within any one of them", "|a - b| <= X", "Y x max(|a|, |b|)", "at most N binary32 steps",
                      "an infinity only the same infinity"):
            self.assertIn(words, text)


class BenchNote(base.HostTestCase):
    def test_too_few_ticks_are_said_to_be_meaningless(self):
        scratch = self.host.file("tmp")
        os.mkdir(scratch)
        env = {"TMP": self.host.path(scratch), "TEMP": self.host.path(scratch)} if base.CONFIG.emulator \
            else {"TMPDIR": scratch}
        code, out, err = self.host.run("bench", self.host.library, "--ticks", "1", check=0, env=env)
        self.assertIn("1 tick per measurement, inputs held at 1\nNote: with 1 tick per measurement these figures "
                      "are not meaningful: below 100000 ticks", out.decode())
        code, out, err = self.host.run("bench", self.host.library, "--ticks", "10", "--json", check=0, env=env)
        report = json.loads(out)
        self.assertFalse(report["meaningful"])
        self.assertIn("not meaningful", report["note"])
        code, out, err = self.host.run("bench", self.host.library, "--ticks", "100000", "--json", check=0, env=env)
        report = json.loads(out)
        self.assertTrue(report["meaningful"])
        self.assertIsNone(report["note"])


class PlotMarks(base.HostTestCase):
    def svg(self, *args):
        if base.CONFIG.emulator:
            self.skipTest("plotting needs the native build")
        if shutil.which("gnuplot") is None:
            self.skipTest("gnuplot is not installed")
        code, out, err = self.host.run("run", self.host.library, *args, "--quiet", "-o", "run.csv", "--plot", "run.svg")
        self.assertEqual(code, 0, err)
        with open(self.host.file("run.svg"), encoding="utf-8") as handle:
            return handle.read()

    def test_non_finite_values_and_reinits_are_in_the_legend(self):
        svg = self.svg("--ticks", "50", "--set", "Singal=step(0.1,0,inf)", "--set", "Gain=nan",
                       "--set", "Command1=-inf", "--reinit-at", "0.2")
        for words in ("Singal: +inf", "Gain: NaN", "Command1: -inf", "re-init"):
            self.assertIn(words, svg)
        self.assertNotIn("Feedback: ", svg, "a finite series gets no marks")

    def test_one_tick_draws_its_point(self):
        svg = self.svg("--ticks", "1", "--set", "Singal=1")
        # Filled circles (gnuplot's point type 7) for every series at the one time.
        self.assertGreaterEqual(len(re.findall(r"#gpPt6'", svg)), 8)


if __name__ == "__main__":
    base.main()
