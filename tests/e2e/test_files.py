#!/usr/bin/env python3
"""modelhost end to end: the files every command reads and writes. A device or a FIFO where a
file is read is refused before anything is read; compare's reports go where run's outputs go
(a device written through, never replaced; never onto an input); a MAT file cut short is an
error; compare refuses traces it cannot judge; a killed run leaves no temporary file behind.

    test_files.py --program P --emulator E --library L --fixtures DIR --fixture-suffix .so [TestClass ...]
"""
import os
import resource
import signal
import stat
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_modelhost as base  # noqa: E402


def emulated():
    return bool(base.CONFIG.emulator)


def read(path):
    with open(path, "rb") as handle:
        return handle.read()


class FileCase(base.HostTestCase):
    def setUp(self):
        super().setUp()
        self.host.run("run", self.host.library, "--ticks", "50", "--set", "Singal=sine(1,0.5)", "--set", "Gain=2",
                      "--record", "*", "-q", "-o", "a.csv", check=0)

    def nodes(self):
        """Device nodes in the scratch folder (never the machine's own): /dev/null's, /dev/full's
        and /dev/zero's numbers, and a FIFO. Skips where they cannot be made."""
        if emulated() or os.geteuid() != 0:
            self.skipTest("needs root for mknod, natively")
        for name, minor in (("null", 3), ("full", 7), ("zero", 5)):
            os.mknod(self.host.file(name), stat.S_IFCHR | 0o666, os.makedev(1, minor))
        os.mkfifo(self.host.file("fifo"))

    def run_briefly(self, *args):
        """modelhost with a short timeout: a FIFO that is opened would hold it up forever."""
        done = subprocess.run(self.host.command(list(args)), cwd=self.host.folder, capture_output=True, timeout=30)
        return done.returncode, done.stdout, done.stderr.decode("utf-8", "replace")


class Devices(FileCase):
    def test_compare_writes_its_reports_through_a_device_and_never_replaces_it(self):
        self.nodes()
        cases = [("--report", "null", 0, None), ("--junit", "null", 0, None),
                 ("--report", "full", 1, "full: cannot write the file: No space left on device"),
                 ("--junit", "full", 1, "full: cannot write the file: No space left on device")]
        for option, node, expected, words in cases:
            with self.subTest(option=option, node=node):
                code, out, err = self.run_briefly("compare", "a.csv", "a.csv", option, node)
                self.assertEqual(code, expected, err)
                if words:
                    self.assertIn(words, err)
                self.assertTrue(stat.S_ISCHR(os.lstat(self.host.file(node)).st_mode), "the node is still a device")
                self.assertEqual(sorted(os.listdir(self.host.folder)), ["a.csv", "fifo", "full", "null", "zero"])

    def test_a_device_or_a_fifo_where_a_file_is_read_is_refused_before_reading(self):
        self.nodes()
        lib = self.host.library
        self.host.run("run", lib, "--ticks", "10", "--save-state", "s.state", "-o", os.devnull, check=0)
        cases = []
        for node, kind in (("zero", "a character device"), ("fifo", "a FIFO (named pipe)")):
            cases += [
                (["run", lib, "--ticks", "10", "--start-state", node], f"--start-state {node}: {kind}"),
                (["fmu", node, "-o", "x.fmu"], f"{node}: {kind}"),
                (["fmu", lib, "-o", "x.fmu", "--reference", node], f"--reference {node}: {kind}"),
                (["describe", node], f"{node}: {kind}"),
            ]
        # A stream read once, front to back, may be a pipe (compare t.csv /dev/stdin); a device not.
        cases += [
            (["run", lib, "--ticks", "10", "--input", "zero"], "--input zero: a character device"),
            (["compare", "zero", "a.csv"], "zero: a character device"),
            (["compare", "a.csv", "zero"], "zero: a character device"),
            (["run", lib, "--ticks", "10", "--input", "fifo.mat"], "--input fifo.mat: a FIFO (named pipe)"),
        ]
        os.mkfifo(self.host.file("fifo.mat"))
        for args, words in cases:
            with self.subTest(args=" ".join(args)):
                code, out, err = self.run_briefly(*args)
                self.assertEqual(code, 2, err)
                self.assertIn(words + ", not a regular file", err)
        self.assertFalse(os.path.exists(self.host.file("x.fmu")))


class Identity(FileCase):
    def test_no_output_of_compare_may_be_one_of_its_inputs(self):
        self.host.run("run", self.host.library, "--ticks", "50", "-q", "-o", "b.csv", check=0)
        os.symlink("b.csv", self.host.file("link.csv"))
        cases = [
            (["a.csv", "b.csv", "--report", "b.csv"], "--report b.csv: that is the trace b.csv"),
            (["a.csv", "b.csv", "--junit", "a.csv"], "--junit a.csv: that is the trace a.csv"),
            (["a.csv", "b.csv", "--report", "link.csv"], "--report link.csv: that is the trace b.csv"),
            (["a.csv", "link.csv", "--junit", "./b.csv"], "--junit ./b.csv: that is the trace link.csv"),
            (["a.csv", "b.csv", "--report", "r.json", "--junit", "./r.json"],
             "--report and --junit name the same file ./r.json"),
        ]
        before = {name: read(self.host.file(name)) for name in ("a.csv", "b.csv")}
        for args, words in cases:
            with self.subTest(args=" ".join(args)):
                code, out, err = self.host.run("compare", *args)
                self.assertEqual(code, 2, err)
                self.assertIn(words, err)
                self.assertEqual(out, b"", "refused before anything is read")
                self.assertEqual({name: read(self.host.file(name)) for name in before}, before)
                self.assertFalse(os.path.exists(self.host.file("r.json")))


    def test_an_output_named_for_a_format_modelhost_does_not_write_is_refused(self):
        for target in ("run.mdf", "run.H5", "run.parquet", "run.xlsx"):
            with self.subTest(target=target):
                code, out, err = self.host.run("run", self.host.library, "--ticks", "3", "-o", target)
                self.assertEqual(code, 2, err)
                self.assertIn(f"-o {target}: modelhost does not write .{target.split('.')[1].lower()} files; "
                              "it writes CSV (.csv;", err)
                self.assertIn("MAT (.mat;", err)
                self.assertFalse(os.path.exists(self.host.file(target)))
        self.host.run("run", self.host.library, "--ticks", "3", "-o", "run.txt", check=0)  # any other name: CSV


class CutShort(FileCase):
    def test_a_mat_file_cut_short_is_an_error_wherever_it_is_read(self):
        if emulated():
            self.skipTest("MAT files need the native build")
        lib = self.host.library
        self.host.run("run", lib, "--ticks", "200", "--set", "Singal=sine(1,0.5)", "--set", "Gain=2",
                      "--record", "Singal,Gain", "-q", "-o", "stim.mat", check=0)
        whole = read(self.host.file("stim.mat"))
        # Lengths inside the header, a tag and the data of each variable; the lost bytes of a
        # cut inside the data's zeros would make no difference to the values read.
        lengths = sorted({130, 133, len(whole) - 1, len(whole) - 100, len(whole) // 2, len(whole) // 3 + 4, 300})
        for length in lengths:
            with open(self.host.file("cut.mat"), "wb") as handle:
                handle.write(whole[:length])
            for args in (["run", lib, "--ticks", "200", "--input", "cut.mat", "-o", os.devnull],
                         ["compare", "stim.mat", "cut.mat"]):
                with self.subTest(length=length, command=args[0]):
                    code, out, err = self.host.run(*args)
                    self.assertEqual(code, 2, err)
                    self.assertIn("cut.mat: cut short", err)


class CompareInput(FileCase):
    def test_traces_compare_cannot_judge_are_bad_input(self):
        self.host.write("inf.csv", "time,x\n0,1\ninf,2\n")
        self.host.write("neginf.csv", "time,x\n-inf,1\n0,2\n")
        self.host.write("one.csv", "time,x\n0,1\n0.01,2\n")
        self.host.write("twice.csv", "time,x,time\n0,1,0\n")
        self.host.write("bare.csv", "time\n0\n0.01\n")
        cases = [
            (["one.csv", "inf.csv"], "inf.csv line 3: time: expected a finite number, got inf"),
            (["neginf.csv", "one.csv"], "neginf.csv line 2: time: expected a finite number, got -inf"),
            (["twice.csv", "one.csv"], "twice.csv:1:8: duplicate name 'time' (also column 1)"),
            (["a.csv", "a.csv", "--ignore", "*"], "no signal to compare: --columns and --ignore leave no column"),
            (["a.csv", "a.csv", "--columns", "regulator", "--ignore", "regulator"], "no signal to compare"),
            (["bare.csv", "bare.csv"], "no signal to compare: bare.csv and bare.csv hold no column but time"),
        ]
        for args, words in cases:
            with self.subTest(args=" ".join(args)):
                code, out, err = self.host.run("compare", *args)
                self.assertEqual(code, 2, err)
                self.assertIn(words, err)
        code, out, err = self.host.run("compare", "one.csv", "one.csv")
        self.assertEqual(code, 0, err)
        self.assertIn("agree: 2 rows, 1 signal, bit for bit", out.decode())

    def test_a_decimal_trace_keeps_the_sign_of_the_models_nan(self):
        # An infinite feedback latches the regulator at x86's default NaN, 0xffc00000.
        for name, extra in (("d.csv", []), ("h.csv", ["--hex"])):
            self.host.run("run", self.host.library, "--ticks", "3", "--set", "Feedback=inf", "--record",
                          "regulator,Feedback", *extra, "-q", "-o", name, check=0)
        self.assertEqual(read(self.host.file("d.csv")).splitlines()[1], b"0,-nan,inf")
        code, out, err = self.host.run("compare", "d.csv", "h.csv", "--bits")
        self.assertEqual(code, 0, out.decode() + err)
        self.assertIn("bit for bit", out.decode())

    def test_a_trace_larger_than_memory_is_bad_input_as_for_run_input(self):
        if emulated() or base.sanitized():
            self.skipTest("needs the native build without sanitizers (an address-space limit)")
        with open(self.host.file("huge.csv"), "wb") as handle:
            handle.write(b"time,x\n0," + b"1" * (400 << 20) + b"\n")
        limit = 300 << 20

        def limited():
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

        for args in (["compare", "a.csv", "huge.csv"], ["run", self.host.library, "--ticks", "3", "--input", "huge.csv",
                                                        "--in-process", "-o", os.devnull]):
            with self.subTest(command=args[0]):
                done = subprocess.run(self.host.command(args), cwd=self.host.folder, capture_output=True, timeout=120,
                                      preexec_fn=limited)
                err = done.stderr.decode()
                self.assertEqual(done.returncode, 2, err)
                self.assertIn("huge.csv: the file needs more memory than this process may use", err)
                self.assertNotIn("internal error", err)


class Notes(FileCase):
    def test_quiet_silences_the_notes_of_a_finished_run(self):
        lib = self.host.library
        self.host.run("run", lib, "--ticks", "20", "--save-state", "s.state", "-o", os.devnull, check=0)
        cases = [
            (["--input", "a.csv"], "left out"),  # a trace of '*': its outputs and signals drive nothing
            (["--start-state", "s.state", "--reinit-at", "0.01"], "before the state of --start-state, left out"),
        ]
        for args, note in cases:
            with self.subTest(args=" ".join(args)):
                code, out, err = self.host.run("run", lib, "--ticks", "10", *args, "-o", os.devnull)
                self.assertEqual(code, 0, err)
                self.assertIn(note, err)
                code, out, err = self.host.run("run", lib, "--ticks", "10", *args, "-o", os.devnull, "-q")
                self.assertEqual((code, err), (0, ""))


class Killed(FileCase):
    def test_a_killed_run_leaves_no_spool_and_no_temporary_file(self):
        if emulated():
            self.skipTest("native: a file without a name (O_TMPFILE); Windows deletes the spool when it closes")
        cases = [["-o", "k.mat", "--summary", "s.json"], ["-o", "k.csv", "--summary", "s.json"]]
        for args in cases:
            with self.subTest(args=" ".join(args)):
                process = subprocess.Popen(self.host.command(["run", self.host.library, "--ticks", "200000000", "-q",
                                                              *args]), cwd=self.host.folder,
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                try:
                    # Until the spool (a MAT file's rows beyond a block) or the CSV holds bytes.
                    deadline = time.monotonic() + 60
                    while time.monotonic() < deadline and not base.rows_flushed(self.host.folder, "k.csv",
                                                                                [process.pid]):
                        time.sleep(0.01)
                    time.sleep(0.5)
                finally:
                    process.send_signal(signal.SIGKILL)
                    process.wait(timeout=60)
                self.assertEqual(sorted(os.listdir(self.host.folder)), ["a.csv"], "nothing left behind")


class Leftovers(FileCase):
    def test_the_next_run_removes_what_an_ended_run_left(self):
        # Where files cannot go without a name (Windows, a file system without O_TMPFILE), a killed
        # run leaves NAME.part-PID-...; the next run into that folder removes those of ended
        # processes (and the named MAT spools of earlier versions), never those of a live one.
        ended = next(pid for pid in range(4000000, 1, -1) if not os.path.exists(f"/proc/{pid}")) \
            if os.path.isdir("/proc") else 3999999
        leftovers = [f"k.csv.part-{ended}-1-0123456789abcdef", f"s.json.part-{ended}-2-0123456789abcdef",
                     f".modelhost-mat-spool-{ended}-3-0123456789abcdef.tmp"]
        kept = ["k.csv.part-notanid", "other.csv.part-%d-1-0" % ended]
        if not emulated():
            kept.append(f"k.csv.part-{os.getpid()}-1-0123456789abcdef")  # a live process's
        for name in leftovers + kept:
            self.host.write(name, "x")
        code, out, err = self.host.run("run", self.host.library, "--ticks", "400000", "-q", "-o", "k.csv",
                                       "--summary", "s.json")
        self.assertEqual(code, 0, err)
        expected = ["a.csv", "k.csv", "s.json"] + kept
        if not emulated():  # a MAT spool needs the native build
            code, out, err = self.host.run("run", self.host.library, "--ticks", "400000", "-q", "-o", "k.mat")
            self.assertEqual(code, 0, err)
            expected.append("k.mat")
        else:
            expected.append(leftovers[2])
        self.assertEqual(sorted(os.listdir(self.host.folder)), sorted(expected))


if __name__ == "__main__":
    base.main()
