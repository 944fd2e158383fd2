#!/usr/bin/env python3
"""modelhost compare end to end on real runs: CSV, hex and MAT in any mix, decimated traces,
per-signal tolerances and column choice, the JSON report, the difference plot, the help and
the exit codes; natively and under Wine (where MAT is not supported).

    test_compare.py --program P --emulator E --library L --fixtures DIR --fixture-suffix .so [TestClass ...]
"""
import json
import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_modelhost as base  # noqa: E402  (the Host helpers and the command line)

STIMULUS = ["--ticks", "2000", "--set", "Singal=sine(1,2)", "--set", "Command1=1", "--set", "Feedback=ramp(1,0.5)"]
# The gain one ulp above 2 from tick 1000 (time 10) on.
CHANGED_GAIN = "Gain=step(10,2,2.0000002)"


class CompareRuns(base.HostTestCase):
    def setUp(self):
        super().setUp()
        run = lambda *args: self.host.run("run", self.host.library, *STIMULUS, "-q", *args, check=0)  # noqa: E731
        run("--set", "Gain=2", "-o", "a.csv")
        run("--set", "Gain=2", "--hex", "-o", "a_hex.csv")
        run("--set", "Gain=2", "--decimate", "10", "-o", "a_10.csv")
        run("--set", CHANGED_GAIN, "-o", "b.csv")
        run("--set", CHANGED_GAIN, "--decimate", "7", "--hex", "-o", "b_7.csv")
        self.mat = not base.CONFIG.emulator
        if self.mat:
            run("--set", "Gain=2", "-o", "a.mat")
            run("--set", CHANGED_GAIN, "-o", "b.mat")

    def compare(self, *args):
        code, out, err = self.host.run("compare", *args)
        return code, out.decode() + err

    def test_verdicts_and_exit_codes(self):
        cases = [
            (["a.csv", "a_hex.csv"], 0, ["agree: 2000 rows, 4 signals, bit for bit"]),
            (["a_hex.csv", "a_10.csv"], 0, ["a_10.csv records one row in 10 of a_hex.csv; compared the 200 rows "
                                            "both record (of 2000)"]),
            (["a.csv", "b.csv"], 1, ["first difference: data row 1002 at time 10.01",
                                     "FilteredSignal: ", "the first at tick 1001, time 10.01",
                                     "regulator              ok"]),
            (["b_7.csv", "a_10.csv"], 1, ["row times differ"]),
            (["a.csv", "b.csv", "--columns", "regulator,Model1/*"], 0, ["agree: 2000 rows, 2 signals, bit for bit"]),
            (["a.csv", "b.csv", "--ignore", "FilteredSignal", "--ignore", "Model/*"], 0, ["bit for bit"]),
            (["a.csv", "b.csv", "--tol", "FilteredSignal=ulps:8", "--tol", "Model/*=abs:1e-6"], 0,
             ["within the tolerance", "FilteredSignal         ok       ulps:8"]),
            (["a.csv", "b.csv", "--ulps", "8"], 0, ["within the tolerance"]),
            (["a.csv", "b.csv", "--tol", "FilteredSignal=ulps:8"], 1,
             ["Model/Discrete Filter  FAIL     bits"]),
            (["a.csv", "b.csv", "--tol", "Filtered=ulps:8"], 2, ["--tol 'Filtered=ulps:8': matches no compared column"]),
            (["a.csv", "b.csv", "--tol", "FilteredSignal=ulps"], 2, ["expected ulps:N, abs:X or rel:Y"]),
            (["a.csv", "missing.csv"], 2, ["missing.csv: no such file"]),
            (["a.csv", "b.csv", "--plot", "diff.gif"], 2, ["diff.gif", ".svg or a .png"]),
        ]
        if self.mat:
            cases += [
                (["a.mat", "a.csv"], 0, ["agree: 2000 rows, 4 signals, bit for bit"]),
                (["a_10.csv", "a.mat"], 0, ["compared the 200 rows"]),
                (["a.mat", "b.mat"], 1, ["a.mat row 1002, b.mat row 1002", "Model_Discrete_Filter  FAIL"]),
                (["b.mat", "a_hex.csv", "--tol", "Model/Discrete Filter=ulps:3", "--tol", "Filtered*=ulps:8"], 0,
                 ["within the tolerance"]),
            ]
        else:
            with open(self.host.file("a.mat"), "wb") as handle:
                handle.write(b"MATLAB 5.0 MAT-file" + b" " * 108)
            cases.append((["a.mat", "a.csv"], 2, ["a.mat: MAT files are not supported by this build"]))
        for args, expected, words in cases:
            with self.subTest(args=" ".join(args)):
                code, text = self.compare(*args)
                self.assertEqual(code, expected, text)
                for word in words:
                    self.assertIn(word, text)
                self.assertNotIn("internal error", text)

    def test_the_json_report_names_each_signals_first_failure(self):
        code, text = self.compare("a.csv", "b.csv", "--report", "r.json", "--tol", "Model*=ulps:3")
        self.assertEqual(code, 1, text)
        with open(self.host.file("r.json")) as handle:
            report = json.load(handle)
        self.assertEqual(report["verdict"], "different")
        signals = {s["name"]: s for s in report["signals"]}
        self.assertEqual([name for name, s in signals.items() if not s["ok"]], ["FilteredSignal"])
        first = signals["FilteredSignal"]["first_outside"]
        self.assertEqual((first["tick"], first["time"]), (1001, 10.01))
        self.assertEqual(signals["Model/Discrete Filter"]["tolerance"], "ulps:3")
        self.assertEqual(signals["FilteredSignal"]["max_ulps"], 8)

    def test_a_difference_plot_is_drawn_for_a_failing_signal(self):
        if base.CONFIG.emulator:
            code, text = self.compare("a.csv", "b.csv", "--plot", "diff.svg")
            self.assertEqual(code, 1, text)  # the verdict stands; the plot needs the native build
            self.assertIn("gnuplot not found", text)
            return
        if shutil.which("gnuplot") is None:
            self.skipTest("gnuplot is not installed")
        code, text = self.compare("a.csv", "b.csv", "--plot", "diff.svg", "--columns", "FilteredSignal,regulator")
        self.assertEqual(code, 1, text)
        with open(self.host.file("diff.svg")) as handle:
            svg = handle.read()
        for words in ("FilteredSignal: difference b - a, tolerance bits", "first failure at 10.01", "allowed"):
            self.assertIn(words, svg)
        self.assertNotIn("regulator", svg)  # it passed: no panel of its own
        code, text = self.compare("a.csv", "b.csv", "--plot", "diff.png")
        self.assertEqual(code, 1, text)
        with open(self.host.file("diff.png"), "rb") as handle:
            self.assertEqual(handle.read(8), b"\x89PNG\r\n\x1a\n")

    def test_the_help_tells_the_options_and_exit_codes(self):
        code, out, err = self.host.run("compare", "--help", check=0)
        text = " ".join(out.decode().split())
        for words in ("--columns", "--ignore", "--tol NAME=SPEC", "--tube WIDTH", "--bits", "--report", "--junit",
                      "--plot", "bit patterns (0x and 1 to 8 hex digits", "MAT", "one row in K",
                      "NaN against inf is a difference", "Exit codes: 0 the traces agree, 1 they differ",
                      "2 bad input or usage"):
            self.assertIn(words, text)


class Replay(base.HostTestCase):
    def test_a_recorded_trace_replays_its_inputs_and_gives_the_recorded_bits(self):
        run = lambda *args: self.host.run("run", self.host.library, "--ticks", "600", "-q", *args, check=0)  # noqa: E731
        stimulus = ["--set", "Singal=sine(1,2)", "--set", "Gain=uniform(1,3,7)", "--set", "Command1=ramp(0,1)",
                    "--set", "Feedback=square(0.5,3)"]
        run(*stimulus, "--record", "*", "-o", "recorded.csv")
        kinds = ["recorded.csv"]
        if not base.CONFIG.emulator:
            run(*stimulus, "--record", "*", "-o", "recorded.mat")
            kinds.append("recorded.mat")
        for recorded in kinds:
            with self.subTest(recorded=recorded):
                code, out, err = self.host.run("run", self.host.library, "--ticks", "600", "--input", recorded,
                                               "--record", "*", "-o", "replayed.csv")
                self.assertEqual(code, 0, err)
                self.assertIn(f"--input {recorded}: drives \"Singal\", \"Gain\", \"Command1\", \"Feedback\"; left out "
                              "\"FilteredSignal\", \"regulator\", \"Model/Discrete Filter\", \"Model1/Sum\": outputs and "
                              "signals, not inputs", err)
                code, out, err = self.host.run("compare", "recorded.csv", "replayed.csv")
                self.assertEqual(code, 0, out.decode() + err)
                self.assertIn("bit for bit", out.decode())
        # --set overrides one column of the file; the rest still replays.
        code, out, err = self.host.run("run", self.host.library, "--ticks", "600", "--input", "recorded.csv",
                                       "--set", "Gain=2", "--record", "*", "-o", "gain2.csv")
        self.assertEqual(code, 0, err)
        self.assertIn("--input recorded.csv: --set overrides its column \"Gain\" (--set Gain=2)", err)
        code, out, err = self.host.run("compare", "recorded.csv", "gain2.csv", "--columns", "Singal,Command1,Feedback")
        self.assertEqual(code, 0, out.decode() + err)
        code, out, err = self.host.run("compare", "recorded.csv", "gain2.csv", "--columns", "Gain")
        self.assertEqual(code, 1, out.decode() + err)

    def test_a_trace_without_inputs_or_with_unknown_columns_is_refused(self):
        self.host.run("run", self.host.library, "--ticks", "5", "-q", "-o", "outputs.csv", check=0)
        unknown = self.host.write("unknown.csv", "time,Gain,Nope\n0,1,2\n")
        cases = [
            (["--input", "outputs.csv"], ["--input outputs.csv: none of its columns is an input", "Singal"]),
            (["--input", unknown], ["unknown.csv:1:3", "Nope"]),
        ]
        for args, words in cases:
            with self.subTest(args=args):
                code, out, err = self.host.run("run", self.host.library, "--ticks", "5", *args)
                self.assertEqual(code, 2, err)
                for word in words:
                    self.assertIn(word, err)


if __name__ == "__main__":
    base.main()
