#!/usr/bin/env python3
"""modelhost run --realtime end to end: the overrun policies, a run too short for an
achieved factor, the real-time priority where permitted and where not, the options checked.

    test_realtime.py --program P --emulator E --library L --fixtures DIR --fixture-suffix .so [TestClass ...]

Overruns are forced with a factor so high that every tick's interval is a few nanoseconds:
the checks are on counts and on the committed file, never on how long anything took.
"""
import ctypes
import json
import os
import re
import resource
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_modelhost  # noqa: E402
from test_modelhost import HostTestCase, parse_csv  # noqa: E402


def summary(host):
    with open(host.file("s.json")) as handle:
        return json.load(handle)


class Overrun(HostTestCase):
    def test_stop_ends_with_exit_1_and_commits_the_ticks_done(self):
        code, out, err = self.host.run("run", self.host.library, "--ticks", "1000", "--realtime=1e6",
                                       "--on-overrun", "stop", "-o", "r.csv", "--summary", "s.json")
        self.assertEqual(code, 1, err)
        match = re.search(r"tick (\d+) could start only .* after its deadline, more than one tick interval "
                          r"\(10 ns\): the run stopped there \(--on-overrun stop\); the output holds the (\d+) "
                          r"completed ticks", err)
        self.assertIsNotNone(match, err)
        tick, done = int(match.group(1)), int(match.group(2))
        self.assertEqual(tick, done)
        self.assertGreaterEqual(tick, 1, "the first tick sets the schedule and is never late")
        with open(self.host.file("r.csv"), "rb") as handle:
            header, rows = parse_csv(handle.read())
        self.assertEqual(len(rows), done)
        s = summary(self.host)
        self.assertEqual((s["ticks"], s["rowsWritten"], s["interrupted"]), (done, done, False))
        realtime = s["realtime"]
        self.assertEqual((realtime["onOverrun"], realtime["stoppedAtTick"], realtime["overruns"]), ("stop", tick, 1))
        self.assertEqual(sorted(os.listdir(self.host.folder)), ["r.csv", "s.json"])

    def test_skip_runs_every_tick_and_counts_the_deadlines_passed(self):
        code, out, err = self.host.run("run", self.host.library, "--ticks", "200", "--realtime=1e6",
                                       "--on-overrun", "skip", "-o", "r.csv", "--summary", "s.json", check=0)
        realtime = summary(self.host)["realtime"]
        self.assertEqual((realtime["onOverrun"], realtime["ticks"], realtime["stoppedAtTick"]), ("skip", 200, None))
        self.assertGreater(realtime["overruns"], 0)
        self.assertGreaterEqual(realtime["skippedDeadlines"], realtime["overruns"])
        self.assertIn(f"{realtime['skippedDeadlines']} deadlines skipped", err)
        with open(self.host.file("r.csv"), "rb") as handle:
            self.assertEqual(len(parse_csv(handle.read())[1]), 200)

    def test_continue_is_the_default_and_catches_up(self):
        code, out, err = self.host.run("run", self.host.library, "--ticks", "200", "--realtime=1e6",
                                       "-o", "r.csv", "--summary", "s.json", check=0)
        realtime = summary(self.host)["realtime"]
        self.assertEqual((realtime["onOverrun"], realtime["skippedDeadlines"], realtime["ticks"]), ("continue", 0, 200))
        self.assertGreater(realtime["overruns"], 0)


class Report(HostTestCase):
    def test_step_times_per_model(self):
        code, out, err = self.host.run("run", self.host.library, "--ticks", "30", "--realtime=10",
                                       "-o", "r.csv", "--summary", "s.json", check=0)
        self.assertRegex(err, r"step times: Model min [\d.]+ us, median [\d.]+ us, p99 [\d.]+ us, max [\d.]+ us "
                              r"\(30 steps\); Model1 min ")
        steps = summary(self.host)["realtime"]["stepTimesNs"]
        self.assertEqual(list(steps), ["Model", "Model1"])
        for stats in steps.values():
            self.assertEqual(stats["steps"], 30)
            self.assertLessEqual(stats["min"], stats["median"])
            self.assertLessEqual(stats["median"], stats["p99"])
            self.assertLessEqual(stats["p99"], stats["max"])

    def test_fewer_than_two_ticks_have_no_achieved_factor(self):
        for ticks in ("0", "1"):
            code, out, err = self.host.run("run", self.host.library, "--ticks", ticks, "--realtime",
                                           "-o", "r.csv", "--summary", "s.json", check=0)
            self.assertIn("achieved factor n/a", err)
            realtime = summary(self.host)["realtime"]
            self.assertIsNone(realtime["achievedFactor"])
            self.assertEqual(realtime["ticks"], int(ticks))


def drop_realtime_permission():
    """In the child, before exec: no real-time priority limit and no CAP_SYS_NICE even for root."""
    resource.setrlimit(resource.RLIMIT_RTPRIO, (0, 0))
    libc = ctypes.CDLL(None, use_errno=True)
    pr_capbset_drop, cap_sys_nice = 24, 23
    if libc.prctl(pr_capbset_drop, cap_sys_nice, 0, 0, 0) != 0 and os.geteuid() == 0:
        os._exit(77)


class Priority(HostTestCase):
    def check_outcome(self, code, err):
        """A priority run either holds its priority or fails before its first tick, saying why."""
        if code == 0:
            self.assertIn("priority 10, CPUs 0", err)
            realtime = summary(self.host)["realtime"]
            self.assertEqual((realtime["priority"], realtime["cpus"], realtime["ticks"]), (10, "0", 20))
        else:
            self.assertEqual(code, 1, err)
            self.assertRegex(err, r"--priority 10: .*not permitted")
            self.assertNotIn("real time x", err, "no report of a run that did not start")
            if os.path.exists(self.host.file("r.csv")):
                with open(self.host.file("r.csv"), "rb") as handle:
                    self.assertEqual(parse_csv(handle.read())[1], [], "no tick ran")

    def test_priority_where_this_machine_permits_it_or_not(self):
        code, out, err = self.host.run("run", self.host.library, "--ticks", "20", "--realtime=10", "--priority", "10",
                                       "--cpu", "0", "-o", "r.csv", "--summary", "s.json")
        self.check_outcome(code, err)

    def test_priority_without_permission_fails_clearly(self):
        if test_modelhost.CONFIG.emulator or not sys.platform.startswith("linux"):
            self.skipTest("SCHED_FIFO permission is a Linux matter")
        import subprocess
        # In the worker as in process: the same message and exit code, no blame on the library
        # and no file.
        outcomes = []
        for mode in ([], ["--in-process"]):
            with self.subTest(mode=mode):
                done = subprocess.run(self.host.command(["run", self.host.library, "--ticks", "20", "--realtime=10",
                                                         "--priority", "10", "-o", "r.csv", "--summary", "s.json",
                                                         *mode]),
                                      cwd=self.host.folder, capture_output=True, timeout=120,
                                      preexec_fn=drop_realtime_permission)
                if done.returncode == 77:
                    self.skipTest("cannot drop CAP_SYS_NICE here")
                err = done.stderr.decode()
                self.assertEqual(done.returncode, 1, err)
                self.assertIn("SCHED_FIFO at priority 10 is not permitted", err)
                self.assertIn("ulimit -r", err)
                self.assertNotIn("the library ended", err)
                self.assertEqual(os.listdir(self.host.folder), [], "no file")
                outcomes.append((done.returncode, err))
        self.assertEqual(outcomes[0], outcomes[1])


class Options(HostTestCase):
    def test_bad_options(self):
        lib = self.host.library
        cases = [
            (["--realtime", "--priority", "0"], "--priority 0: expected 1 to 99"),
            (["--realtime", "--priority", "100"], "--priority 100: expected 1 to 99"),
            (["--priority", "10"], "--priority applies to a paced run only: add --realtime"),
            (["--cpu", "0"], "--cpu applies to a paced run only"),
            (["--on-overrun", "skip"], "--on-overrun applies to a paced run only"),
            (["--realtime", "--cpu", "0,x"], "--cpu 0,x: unexpected 'x'"),
            (["--realtime", "--cpu", "3-1"], "--cpu 3-1: the range 3-1 runs backwards"),
            (["--realtime", "--cpu", "4096"], "--cpu 4096: CPU 4096 does not exist"),
            (["--realtime", "--on-overrun", "later"], "--on-overrun"),
            # One range for run and the console's speed: beyond it a tick's wall period is under
            # a nanosecond or past what the pacer's clock counts.
            (["--realtime=1e9"], "--realtime: expected a factor from 1e-06 to 1e+06"),
            (["--realtime=1e-300"], "--realtime: expected a factor from 1e-06 to 1e+06"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                code, out, err = self.host.run("run", lib, "--ticks", "5", "-o", "r.csv", *args)
                self.assertEqual(code, 2, err)
                self.assertIn(message, err)
                self.assertEqual(os.listdir(self.host.folder), [], "nothing written")


if __name__ == "__main__":
    test_modelhost.main()
