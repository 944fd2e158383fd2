#!/usr/bin/env python3
"""modelhost end to end: what every command that writes does with its output files. Targets
that must not be written are refused before anything is loaded (exit 2); a write that fails
(a full disk, a device that takes nothing) fails the run (exit 1) and leaves the old file as it
was; links are written through; files are synced before and after their rename.

    test_outputs.py --program P --emulator E --library L --fixtures DIR --fixture-suffix .so [TestClass ...]
"""
import os
import shutil
import stat
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_modelhost as base  # noqa: E402


def emulated():
    return bool(base.CONFIG.emulator)


def adapter_folder():
    return os.path.dirname(os.path.abspath(base.CONFIG.program))


def read(path):
    with open(path, "rb") as handle:
        return handle.read()


class OutputCase(base.HostTestCase):
    def library_copy(self):
        path = self.host.file("lib" + base.CONFIG.fixture_suffix)
        shutil.copyfile(base.CONFIG.library, path)
        return path

    def snapshot(self):
        """Every file of the scratch folder with its bytes and mode (links as their text)."""
        result = {}
        for name in os.listdir(self.host.folder):
            path = self.host.file(name)
            if os.path.islink(path):
                result[name] = ("link", os.readlink(path))
            elif os.path.isfile(path):
                result[name] = (read(path), stat.S_IMODE(os.stat(path).st_mode), os.stat(path).st_uid)
            else:
                result[name] = ("folder", sorted(os.listdir(path)))
        return result


class Refusals(OutputCase):
    def test_targets_that_must_not_be_written_are_refused_before_the_run(self):
        lib = self.library_copy()
        os.symlink(lib, self.host.file("other-name.so"))
        adapters = self.host.file("adapters")
        os.mkdir(adapters)
        adapter = os.path.join(adapters, "modelhost-fmu-adapter" + base.CONFIG.fixture_suffix)
        if not emulated():
            shutil.copyfile(os.path.join(adapter_folder(), "modelhost-fmu-adapter.so"), adapter)
        p = self.host.path
        run = ["run", p(lib), "--ticks", "3"]
        fmu = ["fmu", p(lib)]
        for stimulus in ("stim.csv", "M_in.csv"):
            with open(self.host.file(stimulus), "w") as f:
                f.write("time,Gain\n0,1\n0.05,2\n")
        cases = [
            # (command line, words of the message, fmu: native only)
            (run + ["--no-record", "-o", "nr.csv"], "--no-record and -o contradict each other", False),
            (run + ["--no-record", "--record", "Gain"], "--no-record and --record contradict each other", False),
            (run + ["--no-record", "--plot", "p.svg"], "--no-record and --plot contradict each other", False),
            (fmu + ["-o", p(lib)], "-o {}: that is the library".format(p(lib)), True),
            (fmu + ["-o", p(self.host.file("other-name.so"))], "that is the library", True),
            (fmu + ["--adapters", p(adapters), "-o", p(adapter)], "that is the FMU adapter", True),
            (fmu + ["-o", "/nonexistent/x.fmu"], "-o /nonexistent/x.fmu: no such folder /nonexistent", True),
            (fmu + ["-o", "."], "-o .: that is a folder, not a file", True),
            (fmu + ["-o", "x.fmu", "--model-name", ""], "--model-name '': the model name is the FMU's modelIdentifier",
             True),
            (fmu + ["-o", "/dev/null"], "-o /dev/null: an FMU is an archive file", True),
            (fmu + ["--reference", "stim.csv", "-o", "stim.csv"], "-o stim.csv: that is the input file", True),
            (fmu + ["--model-name", "M", "--reference", "M_in.csv", "-o", "m.fmu"], "M_in.csv: that is the stimulus",
             True),
        ]
        for args, words, native_only in cases:
            if native_only and emulated():
                continue
            with self.subTest(args=args):
                before = self.snapshot()
                code, out, err = self.host.run(*args)
                self.assertEqual(code, 2, err)
                self.assertTrue(err.startswith("modelhost: "), err)
                self.assertIn(words, err)
                self.assertNotIn(".part-", err, "the message names the target, not a temporary file")
                self.assertEqual(self.snapshot(), before, "nothing is created or replaced")


class Unprivileged(OutputCase):
    """A write-protected file stays as it is for a user who may not write it; root may, as the
    system lets root."""

    def setUp(self):
        super().setUp()
        if emulated() or os.geteuid() != 0 or shutil.which("runuser") is None:
            self.skipTest("needs root (to run as nobody) and the native build")
        os.chmod(self.host.folder, 0o777)

    def as_nobody(self, *args):
        done = subprocess.run(["runuser", "-u", "nobody", "--"] + self.host.command(args), cwd=self.host.folder,
                              capture_output=True, timeout=240)
        return done.returncode, done.stderr.decode("utf-8", "replace")

    def test_write_protected_outputs_are_refused(self):
        lib = self.host.library
        cases = [
            ("golden.csv", ["run", lib, "--ticks", "3", "-o", "golden.csv"]),
            ("golden.mat", ["run", lib, "--ticks", "3", "-o", "golden.mat"]),
            ("golden.json", ["run", lib, "--ticks", "3", "--summary", "golden.json"]),
            ("golden.fmu", ["fmu", lib, "-o", "golden.fmu"]),
        ]
        for name, args in cases:
            with self.subTest(args=args):
                path = self.host.file(name)
                with open(path, "wb") as handle:
                    handle.write(b"golden\n")
                os.chmod(path, 0o444)
                before = self.snapshot()
                code, err = self.as_nobody(*args)
                self.assertEqual(code, 2, err)
                self.assertIn(f"modelhost: {args[args.index(name) - 1]} {name}: cannot write the file: "
                              "Permission denied", err)
                self.assertEqual(self.snapshot(), before)
        # The same file through a link, and root, whom the system lets write it.
        os.symlink("golden.csv", self.host.file("link.csv"))
        code, err = self.as_nobody("run", lib, "--ticks", "3", "-o", "link.csv")
        self.assertEqual(code, 2, err)
        self.assertIn("Permission denied", err)
        code, out, err = self.host.run("run", lib, "--ticks", "3", "-o", "golden.csv")
        self.assertEqual(code, 0, err)
        self.assertEqual(len(base.parse_csv(read(self.host.file("golden.csv")))[1]), 3)


class Links(OutputCase):
    def test_a_dangling_link_is_written_through_to_its_target(self):
        if emulated():
            self.skipTest("links are a POSIX matter here")
        os.mkdir(self.host.file("real"))
        lib = self.host.library
        cases = [
            ("out.csv", ["run", lib, "--ticks", "3", "-o", "out.csv"]),
            ("out.mat", ["run", lib, "--ticks", "3", "-o", "out.mat"]),
            ("out.json", ["run", lib, "--ticks", "3", "--summary", "out.json"]),
            ("out.fmu", ["fmu", lib, "-o", "out.fmu"]),
        ]
        if shutil.which("gnuplot"):
            cases.append(("out.svg", ["run", lib, "--ticks", "3", "--plot", "out.svg"]))
        for name, args in cases:
            for target in ("real/" + name, "../" + os.path.basename(self.host.folder) + "/real/b-" + name):
                with self.subTest(args=args, target=target):
                    link = self.host.file(name)
                    if os.path.lexists(link):
                        os.remove(link)
                    os.symlink(target, link)
                    code, out, err = self.host.run(*args)
                    self.assertEqual(code, 0, err)
                    self.assertTrue(os.path.islink(link), "the link stays a link")
                    self.assertGreater(os.path.getsize(os.path.join(self.host.folder, target)), 0)
                    self.assertEqual(sorted(os.listdir(self.host.folder)).count(name), 1)
        self.assertFalse([name for name in os.listdir(self.host.file("real")) if ".part" in name or "tmp" in name])
        # Two outputs, one of them through a dangling link to the other: the same file.
        os.symlink("real/both.csv", self.host.file("both-link.csv"))
        code, out, err = self.host.run("run", lib, "--ticks", "3", "-o", "both-link.csv", "--summary", "real/both.csv")
        self.assertEqual(code, 2, err)
        self.assertIn("-o and --summary name the same file", err)
        self.assertFalse(os.path.exists(self.host.file("real/both.csv")))


class FullDisk(OutputCase):
    """A write that fails fails the run, and an existing good file is left as it was."""

    def mount_small_disk(self):
        disk = self.host.file("S")
        os.mkdir(disk)
        if emulated() or os.geteuid() != 0:
            return None
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", disk], capture_output=True)
        if done.returncode != 0:
            return None
        self.addCleanup(subprocess.run, ["umount", disk], capture_output=True)
        return disk

    def fill(self, disk, leave):
        info = os.statvfs(disk)
        with open(os.path.join(disk, "filler"), "wb") as handle:
            handle.write(b"\0" * max(0, info.f_bavail * info.f_frsize - leave))

    def test_a_full_disk_fails_the_run_and_keeps_the_old_file(self):
        disk = self.mount_small_disk()
        if disk is None:
            self.skipTest("mounting a small tmpfs is not permitted here (the /dev/full cases stand in)")
        lib = self.host.library
        # 100000 rows of a MAT file stay in memory until the end; 400000 fill a block of rows
        # first, which fails to reach its spool beside the file.
        cases = [
            ("a.mat", ["-o", "S/a.mat"], 100000),
            ("a.mat", ["-o", "S/a.mat"], 400000),
            ("a.csv", ["-o", "S/a.csv"], 100000),
            ("s.json", ["--summary", "S/s.json", "--no-record"], 100000),
        ]
        if shutil.which("gnuplot"):
            cases.append(("p.svg", ["--plot", "S/p.svg", "-o", os.devnull], 100000))
            cases.append(("p.png", ["--plot", "S/p.png", "-o", os.devnull], 100000))
        for name, args, ticks in cases:
            with self.subTest(args=args, ticks=ticks):
                for leftover in os.listdir(disk):
                    os.remove(os.path.join(disk, leftover))
                code, out, err = self.host.run("run", lib, "--ticks", "10", *args, "--set", "Gain=2")
                self.assertEqual(code, 0, err)
                good = read(os.path.join(disk, name))
                # The summary is small: the disk is filled to the last block for it.
                self.fill(disk, 0 if name.endswith(".json") else 16384)
                code, out, err = self.host.run("run", lib, "--ticks", str(ticks), *args, "--set", "Singal=uniform(-1,1)")
                self.assertEqual(code, 1, err)
                self.assertIn(f"S/{name}: cannot write", err)
                self.assertNotIn("modelhost: wrote", err)
                self.assertNotIn(".part", err)
                self.assertEqual(read(os.path.join(disk, name)), good, "the old file is left as it was")
                self.assertEqual(sorted(os.listdir(disk)), sorted([name, "filler"]), "no temporary file is left")

    def test_a_device_that_takes_nothing_fails_the_run(self):
        if emulated() or not os.path.exists("/dev/full"):
            self.skipTest("needs /dev/full")
        lib = self.host.library
        cases = [
            ("full.mat", ["-o", "full.mat"]),
            ("full.csv", ["-o", "full.csv"]),
            ("full.json", ["--summary", "full.json"]),
        ]
        if shutil.which("gnuplot"):
            cases.append(("full.svg", ["--plot", "full.svg", "-o", os.devnull]))
        made = []
        for name, args in cases:
            with self.subTest(args=args):
                os.symlink("/dev/full", self.host.file(name))
                code, out, err = self.host.run("run", lib, "--ticks", "10", *args)
                self.assertEqual(code, 1, err)
                self.assertIn(f"{name}: cannot write", err)
                self.assertIn("No space left on device", err)
                self.assertTrue(os.path.islink(self.host.file(name)), "the link to the device stays")
                made.append(name)
                self.assertEqual(sorted(os.listdir(self.host.folder)), sorted(made), "no temporary file is left")


class Durable(OutputCase):
    def test_files_are_synced_before_the_rename_and_their_folder_after(self):
        if emulated() or shutil.which("strace") is None or base.sanitized():
            self.skipTest("needs strace and the native build without sanitizers")
        lib = self.host.library
        for args, synced in ((["-o", "a.csv"], True), (["-o", "a.mat"], True), (["-o", "a.csv", "--no-sync"], False)):
            with self.subTest(args=args):
                trace = self.host.file("trace.txt")
                done = subprocess.run(["strace", "-f", "-o", trace, "-e", "trace=fsync,fdatasync,rename,renameat,"
                                       "renameat2"] + self.host.command(["run", lib, "--ticks", "10", *args]),
                                      cwd=self.host.folder, capture_output=True, timeout=240)
                self.assertEqual(done.returncode, 0, done.stderr)
                calls = [line.split(None, 1)[1] for line in open(trace) if "sync(" in line or "rename" in line]
                os.remove(trace)
                renames = [i for i, call in enumerate(calls) if "rename" in call and '"' + args[1] + '"' in call]
                self.assertEqual(len(renames), 1, calls)
                before = [call for call in calls[:renames[0]] if "sync(" in call]
                after = [call for call in calls[renames[0] + 1:] if "sync(" in call]
                if synced:
                    self.assertTrue(before, "the file is synced before its rename")
                    self.assertTrue(after, "the folder is synced after the rename")
                else:
                    self.assertEqual(before + after, [], "--no-sync syncs nothing")


if __name__ == "__main__":
    base.main()
