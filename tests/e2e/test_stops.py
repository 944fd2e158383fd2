#!/usr/bin/env python3
"""Stopping a run and watching its worker: signals that arrive together are one stop, a stop
while the library loads runs no tick, time spent stopped (Ctrl-Z) is not the library's, the
step time-out covers the load, and a worker killed from outside is reported as such with the
ticks that the file holds.

    test_stops.py --program P --emulator E --library L --fixtures DIR --fixture-suffix .so [TestClass ...]
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_modelhost  # noqa: E402
from test_modelhost import HostTestCase, parse_csv  # noqa: E402


def emulated():
    return bool(test_modelhost.CONFIG.emulator)


def worker_of(pid, timeout=30):
    """The worker process that modelhost `pid` started."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as handle:
                children = handle.read().split()
            if children:
                return int(children[0])
        time.sleep(0.01)
    raise AssertionError("modelhost started no worker")


class StopChecks(HostTestCase):
    def setUp(self):
        super().setUp()
        self.processes = []

    def tearDown(self):
        for process in self.processes:
            if process.poll() is None:
                process.kill()
                process.wait()
        super().tearDown()

    def start(self, *args, env=None, new_group=False):
        process = subprocess.Popen(self.host.command(list(args)), cwd=self.host.folder, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, env=dict(os.environ, **(env or {})),
                                   start_new_session=new_group)
        self.processes.append(process)
        return process

    def finish(self, process):
        out, err = process.communicate(timeout=120)
        return process.returncode, out, err.decode("utf-8", "replace")

    def wait_for_rows(self, name):
        """Until the run has flushed rows into the temporary file of `name`."""
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if test_modelhost.rows_flushed(self.host.folder, name, [p.pid for p in self.processes]):
                return
            time.sleep(0.01)
        raise AssertionError("no rows came")

    def rows(self, name):
        with open(self.host.file(name), "rb") as handle:
            return parse_csv(handle.read())

    def count_rows(self, name):
        """(rows, last line) of a trace that may be large, read without holding it."""
        lines = 0
        tail = b""
        with open(self.host.file(name), "rb") as handle:
            while True:
                block = handle.read(1 << 22)
                if not block:
                    break
                lines += block.count(b"\n")
                tail = (tail + block)[-256:]
        self.assertTrue(tail.endswith(b"\n"), "the last line is complete")
        return lines - 1, tail[:-1].rsplit(b"\n", 1)[-1].decode()

    def summary(self):
        with open(self.host.file("s.json")) as handle:
            return json.load(handle)

    def posix_signals_only(self):
        if emulated():
            self.skipTest("job control and process groups are POSIX's")


class Stopping(StopChecks):

    def test_signals_that_arrive_during_a_stop_are_one_stop(self):
        self.posix_signals_only()

        def to_process_then_group(first, second):
            # As timeout(1) does: its child, then the child's process group, microseconds apart.
            def send(process):
                process.send_signal(first)
                os.killpg(process.pid, second)
            return send

        def while_the_stop_is_held(first, second):
            # The worker is held (SIGSTOP) while the second request comes, so that the stop is
            # surely still under way; then it goes on and the stop completes.
            def send(process):
                worker = worker_of(process.pid)
                os.kill(worker, signal.SIGSTOP)
                try:
                    process.send_signal(first)
                    time.sleep(0.3)
                    process.send_signal(second)
                    time.sleep(0.3)
                finally:
                    os.kill(worker, signal.SIGCONT)
            return send

        cases = [
            ("SIGTERM to the process, then its group", to_process_then_group(signal.SIGTERM, signal.SIGTERM), 143, False),
            ("SIGINT to the process, then its group", to_process_then_group(signal.SIGINT, signal.SIGINT), 130, False),
            ("SIGINT, and again 0.3 s later", while_the_stop_is_held(signal.SIGINT, signal.SIGINT), 130, True),
            ("SIGHUP, then SIGTERM: the first one's code", while_the_stop_is_held(signal.SIGHUP, signal.SIGTERM), 129,
             True),
            ("timeout -s TERM", None, 143, False),
            ("timeout -s INT", None, 130, False),
        ]
        run = ["run", self.host.library, "--stop-time", "1e9", "-o", "r.csv", "--summary", "s.json"]
        for name, send, code, said in cases:
            with self.subTest(name):
                if send is None:
                    if shutil.which("timeout") is None:
                        continue
                    kind = name.split()[-1]
                    process = subprocess.Popen(["timeout", "--preserve-status", "-s", kind, "1.5"] +
                                               self.host.command(run),
                                               cwd=self.host.folder, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                    self.processes.append(process)
                else:
                    process = self.start(*run, new_group=True)
                    self.wait_for_rows("r.csv")
                    send(process)
                returned, out, err = self.finish(process)
                self.assertEqual(returned, code, err)
                if said:
                    self.assertIn("while stopping: the same stop", err)
                self.assertNotIn("ending at once", err)
                self.assertNotIn("worker", err, "the worker takes no part in the signals")
                rows, last = self.count_rows("r.csv")
                summary = self.summary()
                self.assertGreater(rows, 0)
                self.assertEqual(float(last.split(",")[0]), (rows - 1) / 100, "every row up to the last tick")
                self.assertEqual((summary["interrupted"], summary["ticks"], summary["rowsWritten"]), (True, rows, rows))
                self.assertIn(f"interrupted after {rows} of the run's ticks", err)
                self.assertEqual(sorted(os.listdir(self.host.folder)), ["r.csv", "s.json"])
                for file in ("r.csv", "s.json"):
                    os.remove(self.host.file(file))

    def test_two_ctrl_c_close_together_are_one_stop(self):
        # Also under Wine, where SIGINT reaches the program as a console Ctrl-C event.
        process = self.start("run", self.host.library, "--stop-time", "1e9", "-o", "r.csv", "--summary", "s.json")
        self.wait_for_rows("r.csv")
        process.send_signal(signal.SIGINT)
        time.sleep(0.1)
        if process.poll() is None:
            process.send_signal(signal.SIGINT)
        code, out, err = self.finish(process)
        self.assertEqual(code, 130, err)
        self.assertNotIn("ending at once", err)
        rows, last = self.count_rows("r.csv")
        self.assertGreater(rows, 0)
        self.assertEqual(self.summary()["ticks"], rows)
        self.assertEqual(sorted(os.listdir(self.host.folder)), ["r.csv", "s.json"])

    def test_a_request_after_the_grace_period_ends_at_once_and_names_what_is_lost(self):
        self.posix_signals_only()
        process = self.start("run", self.host.library, "--stop-time", "1e9", "-o", "r.csv", "--summary", "s.json")
        self.wait_for_rows("r.csv")
        # A stopped worker cannot answer the stop request: the stop stays under way.
        worker = worker_of(process.pid)
        os.kill(worker, signal.SIGSTOP)
        try:
            process.send_signal(signal.SIGINT)
            time.sleep(2.5)
            process.send_signal(signal.SIGTERM)
            code, out, err = self.finish(process)
        finally:
            try:
                os.kill(worker, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.assertEqual(code, 143, err)
        self.assertIn("modelhost: SIGTERM while stopping: ending at once; not written: ", err)
        self.assertIn("r.csv", err)
        self.assertIn("s.json", err)
        self.assertIn("(the ticks completed in them are lost)", err)
        self.assertEqual(os.listdir(self.host.folder), [], "no temporary file is left")

    def test_a_stop_while_the_library_loads_runs_no_tick(self):
        # The init export takes its time; SIGINT comes while it runs. A load that ends within
        # the grace period gives a run of no tick (the header and a summary); one that does
        # not is ended, and nothing is written.
        self.posix_signals_only()
        cases = [
            ("the load ends", "800", [], ["r.csv", "s.json"]),
            ("the load ends, in process", "800", ["--in-process"], ["r.csv", "s.json"]),
            ("the load never ends", "-1", [], []),
        ]
        for name, sleep_ms, extra, files in cases:
            with self.subTest(name):
                process = self.start("run", self.host.fixture("slow_init"), "--ticks", "100", "-o", "r.csv",
                                     "--summary", "s.json", *extra, env={"FIXTURE_SLEEP_MS": sleep_ms})
                time.sleep(0.4)
                process.send_signal(signal.SIGINT)
                code, out, err = self.finish(process)
                self.assertEqual(code, 130, err)
                self.assertIn("interrupted before the run's first tick; no tick ran", err)
                self.assertEqual(sorted(os.listdir(self.host.folder)), files)
                if files:
                    header, rows = self.rows("r.csv")
                    self.assertEqual((header[0], rows), ("time", []))
                    summary = self.summary()
                    self.assertEqual((summary["interrupted"], summary["ticks"], summary["rowsWritten"]), (True, 0, 0))
                else:
                    self.assertIn("the library was still loading 1 s after the stop request; its worker process was "
                                  "ended and nothing was written", err)
                for file in files:
                    os.remove(self.host.file(file))


class Watching(StopChecks):

    def test_time_spent_stopped_is_not_the_librarys(self):
        # Every step of "Fast" takes 300 ms; the run is stopped for 2.5 s in the middle of one.
        self.posix_signals_only()
        cases = [
            ("the process group, --step-timeout 1", ["--step-timeout", "1"], "group"),
            ("the process group, --realtime", ["--realtime"], "group"),
            ("the worker alone, --step-timeout 1", ["--step-timeout", "1"], "worker"),
        ]
        for name, extra, whom in cases:
            with self.subTest(name):
                process = self.start("run", self.host.fixture("slow_step"), "--ticks", "8", "-o", "r.csv", *extra,
                                     new_group=True)
                worker = worker_of(process.pid)
                time.sleep(1.0)
                stop = (lambda sent: os.killpg(process.pid, sent)) if whom == "group" else \
                    (lambda sent: os.kill(worker, sent))
                stop(signal.SIGSTOP)
                time.sleep(2.5)
                stop(signal.SIGCONT)
                code, out, err = self.finish(process)
                self.assertEqual(code, 0, err)
                self.assertNotIn("time-out", err)
                self.assertEqual(len(self.rows("r.csv")[1]), 8)
                os.remove(self.host.file("r.csv"))

    def test_the_step_timeout_covers_the_load(self):
        # Constructors and the init export run as the library loads; a load over the limit
        # (or one that never ends) ends the worker before anything is created.
        cases = [
            ("a constructor of 8 s", "slow_constructor", "8000", 1),
            ("a constructor that never returns", "slow_constructor", "-1", 1),
            ("an init export of 8 s", "slow_init", "8000", 1),
            ("an init export that never returns", "slow_init", "-1", 1),
            ("an init export within the limit", "slow_init", "200", 0),
        ]
        for name, variant, sleep_ms, code in cases:
            with self.subTest(name):
                returned, out, err = self.host.run("run", self.host.fixture(variant), "--ticks", "10",
                                                   "--step-timeout", "1", "-o", "r.csv", "--summary", "s.json",
                                                   env={"FIXTURE_SLEEP_MS": sleep_ms})
                self.assertEqual(returned, code, err)
                if code == 1:
                    self.assertIn("the library did not return within the step time-out of 1 s while it was loaded "
                                  "(in its constructors or the init export); its worker process was ended", err)
                    self.assertEqual(os.listdir(self.host.folder), [])
                else:
                    self.assertEqual(len(self.rows("r.csv")[1]), 10)
                    for file in ("r.csv", "s.json"):
                        os.remove(self.host.file(file))

    def test_a_worker_killed_from_outside_is_reported_with_the_ticks_the_file_holds(self):
        # SIGKILL of the worker: the report counts the rows that reached the file, exactly, and
        # outside a step says that the signal came from outside.
        self.posix_signals_only()
        cases = [
            ("paced: between steps", ["--realtime=100"], 1, True),
            ("full speed", [], 1, False),
            ("full speed, every 7th tick", ["--decimate", "7"], 7, False),
        ]
        for name, extra, every, between in cases:
            with self.subTest(name):
                process = self.start("run", self.host.library, "--stop-time", "1e9", "-o", "r.csv", "--summary",
                                     "s.json", *extra)
                self.wait_for_rows("r.csv")
                time.sleep(0.3)
                os.kill(worker_of(process.pid), signal.SIGKILL)
                code, out, err = self.finish(process)
                self.assertEqual(code, 1, err)
                self.assertNotIn("the library ended", err)
                if between:
                    self.assertIn("the worker process was killed by a signal from outside between steps", err)
                else:
                    self.assertRegex(err, r"the worker process was (killed by a signal from outside between steps|"
                                          r"ended by signal 9 \(SIGKILL.* in the step of model \"\w+\" at tick \d+, "
                                          r"a signal from outside or from the library)")
                self.assertIn("signal 9 (SIGKILL", err)
                rows, last = self.count_rows("r.csv")
                summary = self.summary()
                ticks = summary["ticks"]
                self.assertEqual(summary["rowsWritten"], rows)
                self.assertEqual(rows, (ticks + every - 1) // every, "the count agrees with the file")
                self.assertEqual(float(last.split(",")[0]), (ticks - 1) // every * every / 100)
                self.assertIn(f"the output holds the {ticks} ticks completed before", err)
                for file in ("r.csv", "s.json"):
                    os.remove(self.host.file(file))


if __name__ == "__main__":
    test_modelhost.main()
