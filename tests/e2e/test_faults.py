#!/usr/bin/env python3
"""Libraries that crash, hang, exit, abort or print, run by modelhost in its worker process:
modelhost reports the fault with the model and the tick, commits exactly the ticks completed
before it, and keeps its own output clean.

    test_faults.py --program P --emulator E --library L --fixtures DIR --fixture-suffix .so [TestClass ...]
"""
import json
import os
import resource
import shutil
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_modelhost  # noqa: E402
from test_modelhost import HostTestCase, parse_csv  # noqa: E402


def emulated():
    return bool(test_modelhost.CONFIG.emulator)


def wine_temporary_folder():
    """The folder the Windows program takes for scratch files, as a path of this system."""
    found = subprocess.run([test_modelhost.CONFIG.emulator, "cmd", "/c", "echo %TEMP%"], capture_output=True,
                           timeout=120).stdout.decode(errors="replace").strip()
    return subprocess.run(["winepath", "-u", found], capture_output=True, timeout=120).stdout.decode().strip()


class FileChecks(HostTestCase):
    def rows(self, name):
        with open(self.host.file(name), "rb") as handle:
            return parse_csv(handle.read())[1]

    def summary(self):
        with open(self.host.file("s.json")) as handle:
            return json.load(handle)


class Faults(FileChecks):

    def test_a_fault_in_a_step_keeps_every_tick_before_it(self):
        # The fault comes in the step of "Fast" at tick 1000 of 5000.
        cases = [
            ("crash_at", "exception 0xc0000005" if emulated() else "signal 11 (SIGSEGV"),
            ("abort_at", "exit status 3" if emulated() else "signal 6 (SIGABRT"),
            ("exit_at", "exit status 0"),
        ]
        for variant, says in cases:
            with self.subTest(variant=variant):
                code, out, err = self.host.run("run", self.host.fixture(variant), "--ticks", "5000", "-o", "r.csv",
                                               "--summary", "s.json", env={"FIXTURE_FAULT_TICK": "1000"})
                self.assertEqual(code, 1, err)
                self.assertIn('in the step of model "Fast" at tick 1000', err)
                if "AddressSanitizer" not in err:  # a sanitizer build reports the fault itself, then exits 1
                    self.assertIn(says, err)
                self.assertIn("the output holds the 1000 ticks completed before", err)
                rows = self.rows("r.csv")
                self.assertEqual(len(rows), 1000)
                self.assertEqual(rows[-1][0], "9.99")
                summary = self.summary()
                self.assertEqual((summary["ticks"], summary["rowsWritten"]), (1000, 1000))
                self.assertIn("tick 1000", summary["failure"])
                self.assertEqual(sorted(os.listdir(self.host.folder)), ["r.csv", "s.json"])
                for name in ("r.csv", "s.json"):
                    os.remove(self.host.file(name))

    def test_a_fault_on_standard_output_still_ends_with_the_ticks_before(self):
        code, out, err = self.host.run("run", self.host.fixture("crash_at"), "--ticks", "50", "-o", "-",
                                       env={"FIXTURE_FAULT_TICK": "7"})
        self.assertEqual(code, 1, err)
        self.assertEqual(len(parse_csv(out)[1]), 7)

    def test_a_step_over_its_time_limit_is_ended_and_reported(self):
        code, out, err = self.host.run("run", self.host.fixture("hang_at"), "--ticks", "1000", "--step-timeout", "0.5",
                                       "-o", "r.csv", env={"FIXTURE_FAULT_TICK": "100"})
        self.assertEqual(code, 1, err)
        self.assertIn('did not return within the step time-out of 0.5 s in the step of model "Fast" at tick 100', err)
        self.assertEqual(len(self.rows("r.csv")), 100)

    def test_ctrl_c_ends_a_step_that_never_returns(self):
        if emulated():
            self.skipTest("signals reach a Windows program under Wine differently")
        process = subprocess.Popen(self.host.command(["run", self.host.fixture("hang_at"), "--ticks", "1000",
                                                      "-o", "r.csv"]),
                                   cwd=self.host.folder, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   env=dict(os.environ, FIXTURE_FAULT_TICK="40"))
        # The worker hangs at tick 40 at once; the stop request cannot end the step.
        time.sleep(0.5)
        process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=60)
        err = err.decode()
        self.assertEqual(process.returncode, 130, err)
        self.assertIn('did not return in the step of model "Fast" at tick 40 after the stop request', err)
        self.assertEqual(len(self.rows("r.csv")), 40)
        self.assertEqual(os.listdir(self.host.folder), ["r.csv"])

    def test_sigterm_and_sighup_stop_like_ctrl_c(self):
        if emulated():
            self.skipTest("signals reach a Windows program under Wine differently")
        for sent, code in ((signal.SIGTERM, 143), (signal.SIGHUP, 129)):
            with self.subTest(signal=sent):
                process = subprocess.Popen(self.host.command(["run", self.host.library, "--ticks", "2000000000",
                                                              "--realtime=100", "-o", "r.csv"]),
                                           cwd=self.host.folder, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                time.sleep(0.5)
                process.send_signal(sent)
                out, err = process.communicate(timeout=60)
                self.assertEqual(process.returncode, code, err)
                self.assertGreater(len(self.rows("r.csv")), 0)
                self.assertEqual(os.listdir(self.host.folder), ["r.csv"], "no temporary file is left")

    def test_a_fault_in_the_init_export_creates_nothing(self):
        for command in (["describe"], ["run"], ["bench"]):
            with self.subTest(command=command):
                args = command + [self.host.fixture("crash_in_init")]
                if command == ["run"]:
                    args += ["--ticks", "10", "-o", "r.csv", "--summary", "s.json"]
                code, out, err = self.host.run(*args)
                self.assertEqual(code, 1, err)
                self.assertIn("the library ended its worker process while it was loaded (in the init export", err)
                self.assertEqual(os.listdir(self.host.folder), [])

    def test_a_truncated_library_is_a_message_not_a_crash(self):
        # Checked against its headers before it is mapped, in the worker and in process alike.
        with open(test_modelhost.CONFIG.library, "rb") as source:
            whole = source.read()
        scratch = self.host.file("scratch")
        os.mkdir(scratch)
        env = {"TEMP": self.host.path(scratch), "TMP": self.host.path(scratch)} if emulated() else {"TMPDIR": scratch}
        commands = [["describe"], ["run", "--ticks", "5", "-o", "r.csv"],
                    ["run", "--ticks", "5", "-o", "r.csv", "--in-process"], ["bench", "--ticks", "100"]]
        for size in (100, 3000, len(whole) // 2, len(whole) - 1):
            truncated = self.host.file("truncated" + test_modelhost.CONFIG.fixture_suffix)
            with open(truncated, "wb") as target:
                target.write(whole[:size])
            for command in commands:
                with self.subTest(size=size, command=command):
                    args = command[:1] + [self.host.path(truncated)] + command[1:]
                    code, out, err = self.host.run(*args, env=env)
                    self.assertEqual(code, 1, err)
                    self.assertIn(" is truncated: ", err)
                    self.assertIn(f" but the file has {size} bytes", err)
                    self.assertFalse(os.path.exists(self.host.file("r.csv")))
                    self.assertEqual(os.listdir(scratch), [], "no private copy is left")

    def test_a_killed_modelhost_leaves_no_private_copy_for_ever(self):
        # Linux: the copy never has a name. Windows: the next load removes the copies of ended
        # processes (a killed process cannot).
        scratch = self.host.file("scratch")
        os.mkdir(scratch)
        env = dict(os.environ, FIXTURE_FAULT_TICK="5", TMPDIR=scratch)
        process = subprocess.Popen(self.host.command(["run", self.host.fixture("hang_at"), "--ticks", "100",
                                                      "--in-process", "-o", "r.csv"]),
                                   cwd=self.host.folder, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        folder = wine_temporary_folder() if emulated() else scratch
        copies = []
        deadline = time.monotonic() + (60 if emulated() else 2)
        while time.monotonic() < deadline and process.poll() is None:
            copies = [name for name in os.listdir(folder)
                      if name.startswith("modelhost-lib-") and name.endswith("fixture_hang_at" +
                                                                             test_modelhost.CONFIG.fixture_suffix)]
            if copies and not emulated():
                break
            if copies:
                time.sleep(1)  # loaded and hanging
                break
            time.sleep(0.1)
        process.kill()
        process.communicate(timeout=60)
        if emulated():
            self.assertEqual(len(copies), 1, "the running process has its copy")
            # The killed process cannot remove its copy; a load by another test running at the
            # same time may already have done so, which is the point.
            self.host.run("describe", self.host.library, check=0)
            self.assertFalse(os.path.exists(os.path.join(folder, copies[0])), "the next load removes it")
        else:
            self.assertEqual(os.listdir(scratch), [])

    def test_what_the_library_prints_goes_to_standard_error_marked(self):
        code, out, err = self.host.run("run", self.host.fixture("prints"), "--ticks", "5", "-o", "-")
        self.assertEqual(code, 0, err)
        header, rows = parse_csv(out)  # standard output holds the trace and nothing else
        self.assertEqual(len(rows), 5)
        for line in ("fast step 0", "fast step 2", "fast step 1 on stderr"):
            self.assertIn("modelhost: library: " + line, err)

    def test_in_process_gives_the_same_trace(self):
        # With a plot the worker sends every port, without one only the recorded columns.
        plot = ["--plot", "p.svg"] if shutil.which("gnuplot") and not emulated() else []
        traces = []
        for mode, extra in (([], []), ([], plot), (["--in-process"], [])):
            code, out, err = self.host.run("run", self.host.library, "--ticks", "3000", "--set", "Singal=uniform(-1,1,5)",
                                           "--set", "Gain=sine(2,3)", "--reinit-at", "11.5", "--record", "Model*",
                                           "--hex", "-o", "-", *extra, *mode)
            self.assertEqual(code, 0, err)
            traces.append(out)
        self.assertEqual(traces[0], traces[1])


class EarlyChecks(FileChecks):
    """Every output target is checked before the library is even loaded: one case per class."""

    def test_targets_that_cannot_be_written_fail_before_the_first_tick(self):
        host = self.host
        stimulus = host.write("in.csv", "time,Gain\n0,2\n")
        library_copy = host.file("lib" + test_modelhost.CONFIG.fixture_suffix)
        shutil.copyfile(test_modelhost.CONFIG.library, library_copy)
        base = ["run", host.path(library_copy), "--ticks", "1000"]
        cases = [
            (["-o", "r.csv", "--plot", host.path(host.file("nowhere/p.svg"))], "--plot", "no such folder"),
            (["-o", "r.csv", "--summary", host.path(host.file("nowhere/s.json"))], "--summary", "no such folder"),
            (["--input", stimulus, "-o", host.path(host.file("./in.csv"))], "-o", "that is the --input file"),
            (["-o", host.path(host.file("./lib" + test_modelhost.CONFIG.fixture_suffix))], "-o", "that is the library"),
            (["-o", "r.csv", "--summary", host.path(host.file("./r.csv"))], "-o and --summary", "the same file"),
            (["-o", host.path(host.folder)], "-o", "that is a folder"),
        ]
        for extra, option, says in cases:
            with self.subTest(extra=extra):
                before = sorted(os.listdir(host.folder))
                code, out, err = host.run(*base, *extra)
                self.assertEqual(code, 2, err)
                self.assertIn(option, err)
                if "AddressSanitizer" not in err:  # a sanitizer build reports the fault itself, then exits 1
                    self.assertIn(says, err)
                self.assertEqual(sorted(os.listdir(host.folder)), before, "nothing is created or replaced")
        with open(host.file("in.csv")) as handle:
            self.assertEqual(handle.read(), "time,Gain\n0,2\n")

    def test_only_a_regular_file_of_bounded_size_is_taken_as_the_library(self):
        # Looked at before anything is copied: a device would fill the temporary folder, a FIFO
        # would wait for a writer for ever.
        host = self.host
        scratch = host.file("scratch")
        os.mkdir(scratch)
        env = {"TEMP": host.path(scratch), "TMP": host.path(scratch)} if emulated() else {"TMPDIR": scratch}
        fifo = host.file("fifo" + test_modelhost.CONFIG.fixture_suffix)
        os.mkfifo(fifo)
        cases = [(host.path(fifo), {}, "no such file" if emulated() else "a FIFO (named pipe), not a regular file"),
                 (host.library, {"MODELHOST_MAX_LIBRARY_SIZE": "4K"}, "bytes, more than the 4096 bytes a model "
                                                                      "library may have (MODELHOST_MAX_LIBRARY_SIZE")]
        if not emulated():
            cases += [("/dev/zero", {}, "/dev/zero: a character device, not a regular file"),
                      ("/dev/urandom", {}, "/dev/urandom: a character device, not a regular file")]
        for library, extra, says in cases:
            for command in (["describe"], ["run", "--ticks", "5", "-o", "r.csv"], ["run", "--ticks", "5", "-o", "r.csv",
                                                                                    "--in-process"]):
                with self.subTest(library=library, command=command):
                    code, out, err = host.run(*command[:1], library, *command[1:], env=dict(env, **extra))
                    self.assertEqual(code, 2, err)
                    self.assertIn(says, err)
                    self.assertFalse(os.path.exists(host.file("r.csv")))
                    self.assertEqual(os.listdir(scratch), [])

    def test_devices_are_written_in_place(self):
        devices = ["NUL", "/dev/null"] if emulated() else ["/dev/null"]
        for device in devices:
            with self.subTest(device=device):
                code, out, err = self.host.run("run", self.host.library, "--ticks", "1000", "-o", device)
                self.assertEqual(code, 0, err)
                self.assertEqual(os.listdir(self.host.folder), [])

    def test_a_real_time_run_streams_its_rows(self):
        process = subprocess.Popen(self.host.command(["run", self.host.library, "--ticks", "300", "--realtime",
                                                      "-o", "-"]),
                                   cwd=self.host.folder, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        header = process.stdout.readline()
        first = process.stdout.readline()
        # The run lasts 3 s; its first row arrives as its tick completes, long before that.
        still_running = process.poll() is None
        out, err = process.communicate(timeout=60)
        self.assertEqual(process.returncode, 0, err)
        self.assertTrue(header.startswith(b"time,"))
        self.assertTrue(first.startswith(b"0,"))
        self.assertTrue(still_running, "the first row came only when the run had ended")
        self.assertEqual(len(parse_csv(header + first + out)[1]), 300)

    def test_standard_input_no_record_and_the_summary(self):
        host = self.host
        stimulus = b"time,Gain,Singal\n0,2,1\n0.05,3,1\n"
        done = subprocess.run(host.command(["run", host.library, "--ticks", "10", "--input", "-", "-o", "r.csv",
                                            "--summary", "s.json", "--quiet"]),
                              cwd=host.folder, input=stimulus, capture_output=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        header, rows = parse_csv(open(host.file("r.csv"), "rb").read())
        from_file = host.write("in.csv", stimulus.decode())
        code, out, err = host.run("run", host.library, "--ticks", "10", "--input", from_file, "-o", "-", "--quiet")
        self.assertEqual(parse_csv(out), (header, rows), "standard input reads as the same file")
        summary = self.summary()
        self.assertEqual(summary["libraryVersion"], "00 06 09 00 a3 01 00 00")
        self.assertTrue(summary["modelhostVersion"].startswith("modelhost "))
        self.assertIn("--input", summary["commandLine"])
        self.assertIsNone(summary["failure"])
        os.remove(host.file("r.csv"))
        code, out, err = host.run("run", host.library, "--ticks", "1000", "--no-record", "--summary", "s.json")
        self.assertEqual(code, 0, err)
        self.assertEqual(out, b"")
        self.assertEqual((self.summary()["ticks"], self.summary()["rowsWritten"]), (1000, 0))
        self.assertEqual(sorted(os.listdir(host.folder)), ["in.csv", "s.json"], "nothing but the summary")

    def test_real_time_times_steps_out_by_default(self):
        # In real time a step that takes 10 paced periods (at least 1 s) fails the run.
        code, out, err = self.host.run("run", self.host.fixture("hang_at"), "--ticks", "1000", "--realtime=100",
                                       "-o", "r.csv", env={"FIXTURE_FAULT_TICK": "20"})
        self.assertEqual(code, 1, err)
        self.assertIn('within the step time-out of 1 s in the step of model "Fast" at tick 20', err)
        self.assertEqual(len(self.rows("r.csv")), 20)

    def test_write_errors_of_describe_and_bench_fail(self):
        if emulated() or not os.path.exists("/dev/full"):
            self.skipTest("needs /dev/full")
        for args in (["describe", self.host.library], ["describe", self.host.library, "--json"],
                     ["bench", self.host.library, "--ticks", "1000"]):
            with self.subTest(args=args), open("/dev/full", "w") as full:
                done = subprocess.run(self.host.command(args), stdout=full, stderr=subprocess.PIPE, timeout=120)
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertIn(b"standard output: cannot write", done.stderr)


class Channel(FileChecks):
    """The worker's start-up, its channel and its output: closed streams, messages of any size
    and any bytes, output held by others, long lines, memory, errors of modelhost's own."""

    def run_closing(self, args, closed=(), limit=None, input=None, env=None):
        """modelhost with the given standard descriptors closed and an address-space limit."""
        def before():
            for fd in closed:
                os.close(fd)
            if limit is not None:
                resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        streams = {} if 1 in closed or 2 in closed else {"stdout": subprocess.PIPE, "stderr": subprocess.PIPE}
        done = subprocess.run(self.host.command(args), cwd=self.host.folder, input=input, timeout=240,
                              preexec_fn=before, env=dict(os.environ, **(env or {})), **streams)
        return done.returncode, done.stdout or b"", (done.stderr or b"").decode("utf-8", "replace")

    def test_closed_standard_streams_read_and_write_nothing(self):
        if emulated():
            self.skipTest("closed descriptors are a POSIX matter")
        for closed in ((0,), (1,), (2,), (0, 1, 2)):
            with self.subTest(closed=closed):
                code, out, err = self.run_closing(["run", self.host.library, "--ticks", "3", "-o", "r.csv",
                                                   "--summary", "s.json"], closed=closed)
                self.assertEqual(code, 0, err)
                self.assertEqual(len(self.rows("r.csv")), 3)
                self.assertEqual(self.summary()["ticks"], 3)
                code, out, err = self.run_closing(["run", self.host.library, "--ticks", "3"], closed=closed)
                self.assertEqual(code, 0, err)

    def test_bench_names_the_model_and_the_tick_of_a_fault(self):
        cases = [
            ("crash_at", "exception 0xc0000005" if emulated() else "signal 11 (SIGSEGV"),
            ("exit_at", "exit status 0"),
        ]
        for variant, says in cases:
            with self.subTest(variant=variant):
                code, out, err = self.host.run("bench", self.host.fixture(variant), "--ticks", "20000",
                                               env={"FIXTURE_FAULT_TICK": "5000"})
                self.assertEqual(code, 1, err)
                self.assertIn('the library ended its worker process in the step of model "Fast" at tick 5000', err)
                self.assertNotIn("while it was loaded", err)
                if "AddressSanitizer" not in err:
                    self.assertIn(says, err)
                self.assertEqual(out, b"")

    def test_a_child_of_the_library_holding_its_output_does_not_hold_up_modelhost(self):
        if emulated():
            self.skipTest("the fixture forks: POSIX only")
        # The child sleeps for an hour with the worker's output pipe open; modelhost ends with
        # the worker, and the child's own line before that is delivered.
        try:
            done = subprocess.run(self.host.command(["run", self.host.fixture("forks"), "--ticks", "5", "-o", "r.csv"]),
                                  cwd=self.host.folder, capture_output=True, timeout=60)
            code, err = done.returncode, done.stderr.decode()
        except subprocess.TimeoutExpired as expired:
            code, err = None, (expired.stderr or b"").decode()
        children = [int(line.split()[-1]) for line in err.splitlines() if line.startswith("modelhost: library: child ")]
        for child in children:
            os.kill(child, signal.SIGKILL)
        self.assertEqual(code, 0, err)
        self.assertEqual(len(children), 1, err)
        self.assertEqual(len(self.rows("r.csv")), 5)

    def test_long_output_lines_are_cut_with_a_note(self):
        cut = " \u2026 (line cut at 4096 bytes)"
        cases = [
            (100, "x" * 100 + "|end"),
            (4092, "x" * 4092 + "|end"),  # 4096 bytes: whole
            (4093, "x" * 4093 + "|en" + cut),
            (32 << 20, "x" * 4096 + cut),  # no line end in 32 MiB: the rest is dropped, in time linear in it
        ]
        for length, line in cases:
            with self.subTest(length=length):
                code, out, err = self.host.run("run", self.host.fixture("long_line"), "--ticks", "3", "-o", "r.csv",
                                               "--quiet", env={"FIXTURE_LINE_BYTES": str(length)})
                self.assertEqual(code, 0, err[:200])
                lines = [text for text in err.splitlines() if text.startswith("modelhost: library: ")]
                self.assertEqual(lines, ["modelhost: library: " + line])
                self.assertEqual(len(self.rows("r.csv")), 3)

    def test_messages_of_any_length_and_any_bytes_reach_the_worker(self):
        host = self.host
        # About 2 MB of stimulus on standard input: more than one piece of the channel.
        rows = "".join(f"{k / 100:g},{k % 7}\n" for k in range(200000))
        stimulus = ("time,Gain\n" + rows).encode()
        self.assertGreater(len(stimulus), 1 << 20)
        from_stdin = self.run_closing(["run", host.library, "--ticks", "200000", "--input", "-", "--record", "Gain",
                                       "-o", "-", "--quiet"], input=stimulus)
        self.assertEqual(from_stdin[0], 0, from_stdin[2])
        file = host.write("in.csv", stimulus.decode())
        code, out, err = host.run("run", host.library, "--ticks", "200000", "--input", file, "--record", "Gain", "-o",
                                  "-", "--quiet")
        self.assertEqual(from_stdin[1], out, "standard input reads as the same file")
        self.assertEqual(parse_csv(out)[1][-1], ["1999.99", str(199999 % 7)])
        # Bytes that are not UTF-8: bad input where they are input, passed unchanged where they
        # name a file.
        cases = [
            (["--set", b"Gain=\xff"], None, 2, "--set"),
            (["--input", "-"], b"time,Gain\n0,\xff\n", 2, "standard input"),
        ]
        for extra, given, expected, says in cases:
            with self.subTest(extra=extra):
                code, out, err = self.run_closing(["run", host.library, "--ticks", "3", *extra], input=given)
                self.assertEqual(code, expected, err)
                self.assertIn(says, err)
                self.assertNotIn("internal error", err)
        if emulated():
            return  # Windows file names are UTF-16: no such bytes
        odd = os.path.join(host.folder.encode(), b"lib\xff" + test_modelhost.CONFIG.fixture_suffix.encode())
        shutil.copyfile(test_modelhost.CONFIG.library, odd)
        for command in (["run", odd, "--ticks", "3", "-o", "r.csv", "--summary", "s.json"], ["describe", odd, "--json"],
                        ["describe", odd], ["bench", odd, "--ticks", "1000", "--json"]):
            with self.subTest(command=command[0]):
                done = subprocess.run(host.command(command), cwd=host.folder, capture_output=True, timeout=240)
                self.assertEqual(done.returncode, 0, done.stderr)
                if "--json" in command:
                    self.assertTrue(json.loads(done.stdout)["library"].endswith("lib\ufffd.so"))
        self.assertEqual(len(self.rows("r.csv")), 3)
        self.assertTrue(self.summary()["library"].endswith("lib\ufffd.so"))

    def test_input_beyond_memory_is_bad_input(self):
        if emulated():
            self.skipTest("an address-space limit is a POSIX matter")
        if test_modelhost.sanitized():
            self.skipTest("a sanitizer build reserves more address space than the limit leaves")
        # 10 million columns: far more than 400 MB of address space holds once read.
        columns = 10_000_000
        text = "time" + ",Gain" * columns + "\n0" + ",1" * columns + "\n"
        big = self.host.write("big.csv", text)
        for source, given in ((["--input", big], None), (["--input", "-"], text.encode())):
            with self.subTest(source=source[1]):
                code, out, err = self.run_closing(["run", self.host.library, "--ticks", "3", *source, "-o", "r.csv"],
                                                  limit=400 << 20, input=given)
                self.assertEqual(code, 2, err)
                self.assertRegex(err, r"modelhost: --input (-|\S*big\.csv): .*more memory than this process may use")
                self.assertNotIn("worker process while", err)
                self.assertFalse(os.path.exists(self.host.file("r.csv")))


if __name__ == "__main__":
    test_modelhost.main()
