#!/usr/bin/env python3
"""modelhost end to end: a run saved with --save-state (or --save-state-at) and continued with
--start-state in another process writes, byte for byte, the second half of the whole run; a
state that does not fit is refused with a clear message and nothing written.

    test_snapshots.py --program P --emulator E --library L --fixtures DIR --fixture-suffix .so [TestClass ...]
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_modelhost as base  # noqa: E402  (the Host helpers and the command line)

BRENVIK_INPUTS = ["--set", "Singal=ramp(2,3,0.25)", "--set", "Gain=square(2,1.5,0.3,1)",
                  "--set", "Command1=step(7,0,1)", "--set", "Feedback=uniform(-1,1,7)"]
TWO_RATE_INPUTS = ["--set", "In=sine(1,2.5,0.1,0.25)"]


def second_half(data, first_tick):
    """The rows of a CSV trace from `first_tick` on (the header dropped)."""
    lines = data.split(b"\n")
    return b"\n".join(lines[1 + first_tick:])


class SplitRun(base.HostTestCase):
    def cases(self):
        return [
            ("Brenvik", self.host.library, BRENVIK_INPUTS, ["--reinit-at", "4", "--reinit-at", "14.5"]),
            ("Brenvik overflowing to inf", self.host.library,
             ["--set", "Singal=ramp(3,1e5)", "--set", "Gain=3e38", "--set", "Command1=sine(2,0.7)"], []),
            ("two-rate fixture", self.host.fixture("stateful"), TWO_RATE_INPUTS, ["--reinit-at", "13.33"]),
        ]

    def test_2000_ticks_equal_1000_saved_and_1000_started_from_the_state(self):
        for label, lib, inputs, reinits in self.cases():
            for hex_ in ([], ["--hex"]):
                with self.subTest(library=label, hex=bool(hex_)):
                    common = inputs + reinits + hex_ + ["--record", "*", "--quiet"]
                    self.host.run("run", lib, "--ticks", "2000", *common, "-o", "whole.csv", check=0)
                    self.host.run("run", lib, "--ticks", "1000", *common, "-o", "first.csv",
                                  "--save-state", "half.snap", check=0)
                    self.host.run("run", lib, "--ticks", "1000", *common, "-o", "second.csv",
                                  "--start-state", "half.snap", check=0)
                    whole = open(self.host.file("whole.csv"), "rb").read()
                    first = open(self.host.file("first.csv"), "rb").read()
                    second = open(self.host.file("second.csv"), "rb").read()
                    header = whole.split(b"\n", 1)[0]
                    self.assertEqual(second.split(b"\n", 1)[0], header)
                    self.assertEqual(second.split(b"\n", 1)[1], second_half(whole, 1000),
                                     "the second half, time column included")
                    self.assertEqual(first, whole[:len(first)])

    def test_a_decimated_split_run_keeps_the_whole_runs_ticks(self):
        # Ticks 0, 3, 6, ... in both: the started half records from 1002, not from 1000.
        lib = self.host.library
        common = BRENVIK_INPUTS + ["--decimate", "3", "--hex", "--quiet"]
        self.host.run("run", lib, "--ticks", "2000", *common, "-o", "whole.csv", check=0)
        self.host.run("run", lib, "--ticks", "1000", *common, "-o", "first.csv", "--save-state", "half.snap", check=0)
        self.host.run("run", lib, "--ticks", "1000", *common, "-o", "second.csv", "--start-state", "half.snap", check=0)
        whole = open(self.host.file("whole.csv"), "rb").read()
        second = open(self.host.file("second.csv"), "rb").read()
        self.assertTrue(second.split(b"\n", 1)[1].startswith(b"10.02,"), second[:100])
        self.assertEqual(second.split(b"\n", 1)[1], second_half(whole, 334))

    def test_save_state_at_a_time_inside_the_run_and_stop_time_after_it(self):
        lib = self.host.library
        common = BRENVIK_INPUTS + ["--reinit-at", "6", "--quiet"]
        self.host.run("run", lib, "--stop-time", "10", *common, "-o", "whole.csv", check=0)
        # Saved at 5.55 s (tick 555) of a run that goes on to 8 s, then continued to 10 s.
        self.host.run("run", lib, "--stop-time", "8", *common, "-o", "first.csv", "--save-state-at", "5.55",
                      "--save-state", "at.snap", check=0)
        code, out, err = self.host.run("run", lib, "--stop-time", "10", *common, "--start-state", "at.snap",
                                       "-o", "second.csv")
        self.assertEqual(code, 0, err)
        whole = open(self.host.file("whole.csv"), "rb").read()
        second = open(self.host.file("second.csv"), "rb").read()
        self.assertTrue(second.split(b"\n", 1)[1].startswith(b"5.55,"), second[:200])
        self.assertEqual(second.split(b"\n", 1)[1], second_half(whole, 555))


class Refusals(base.HostTestCase):
    def test_a_state_that_does_not_fit_is_refused_and_nothing_is_written(self):
        lib = self.host.library
        self.host.run("run", lib, "--ticks", "50", "--quiet", "-o", "a.csv", "--save-state", "real.snap", check=0)
        self.host.run("run", self.host.fixture("stateful"), "--ticks", "50", "--quiet", "-o", "b.csv",
                      "--save-state", "fixture.snap", check=0)
        good = open(self.host.file("real.snap"), "rb").read()
        with open(self.host.file("cut.snap"), "wb") as out:
            out.write(good[:len(good) - 20])
        flipped = bytearray(good)
        flipped[len(good) // 2] ^= 0x04
        with open(self.host.file("flipped.snap"), "wb") as out:
            out.write(bytes(flipped))
        self.host.write("text.snap", "time,Singal\n0,1\n")
        cases = [
            (lib, "fixture.snap", "is of another library: its tables give the GUID"),
            (self.host.fixture("other_build"), "fixture.snap", "is of another build of"),
            (lib, "cut.snap", "cut.snap: truncated"),
            (lib, "flipped.snap", "flipped.snap: corrupted: its checksum does not match"),
            (lib, "text.snap", "text.snap: not a modelhost snapshot"),
            (lib, "missing.snap", "missing.snap"),
        ]
        for library, state, words in cases:
            with self.subTest(state=state, library=library):
                code, out, err = self.host.run("run", library, "--ticks", "5", "--quiet", "--start-state", state,
                                               "-o", "out.csv", "--save-state", "new.snap")
                self.assertEqual(code, 2, err)
                self.assertTrue(err.startswith("modelhost: "), err)
                self.assertIn(words, err)
                self.assertFalse(os.path.exists(self.host.file("out.csv")), "nothing is written")
                self.assertFalse(os.path.exists(self.host.file("new.snap")), "nothing is written")

    def test_options_that_do_not_go_together(self):
        lib = self.host.library
        cases = [
            (["--ticks", "10", "--save-state-at", "0.05"], "--save-state-at needs --save-state"),
            (["--ticks", "10", "--save-state", "s.snap", "--save-state-at", "0.2"],
             "--save-state-at 0.2: the run has ended by then"),
            (["--ticks", "10", "--save-state", "s.snap", "--in-process", "--save-state-at", "-1"],
             "--save-state-at"),
        ]
        for args, words in cases:
            with self.subTest(args=args):
                code, out, err = self.host.run("run", lib, *args, "--quiet", "-o", "x.csv")
                self.assertEqual(code, 2, err)
                self.assertIn(words, err)
                self.assertEqual(os.listdir(self.host.folder), [])


if __name__ == "__main__":
    base.main()
