"""MDF 4 files from Python: read_trace of a run's .mf4 (plain, compressed) gives the run's bits,
Trace.to_mdf writes a file that reads back and compares bit for bit, a bad file is a ValueError."""

import subprocess

import numpy as np
import pytest

import modelhost

STIMULUS = ["--ticks", "900", "--record", "*", "--set", "Singal=sine(1,2)", "--set", "Gain=inf",
            "--set", "Command1=-0", "--set", "Feedback=0x7fa00001", "--decimate", "3"]


@pytest.fixture(scope="module")
def runs(modelhost_program, brenvik, tmp_path_factory):
    folder = tmp_path_factory.mktemp("mdf")

    def run(name, *args):
        subprocess.run([modelhost_program, "run", brenvik, *STIMULUS, "-q", "-o", str(folder / name), *args],
                       check=True)
        return folder / name

    return {"hex": run("a.csv", "--hex"), "mf4": run("a.mf4"), "packed": run("packed.mf4", "--compress")}


def test_read_trace_of_a_run_and_to_mdf_keep_every_bit(runs, tmp_path):
    reference = modelhost.read_trace(runs["hex"])
    for kind in ("mf4", "packed"):
        read = modelhost.read_trace(runs[kind])
        assert read.names == reference.names, kind
        assert np.array_equal(read.time, reference.time), kind
        assert (read.first_tick, read.decimate) == (reference.first_tick, reference.decimate), kind
        for name in reference.names:
            assert np.array_equal(read.bits(name), reference.bits(name)), (kind, name)
    assert reference.bits("Feedback")[0] == 0x7FA00001
    for compress in (False, True):
        path = tmp_path / f"ours-{compress}.mf4"
        reference.to_mdf(path, compress=compress)
        assert modelhost.compare(path, runs["hex"]).ok
        again = modelhost.read_trace(path)
        for name in reference.names:
            assert np.array_equal(again.bits(name), reference.bits(name)), (compress, name)


def test_read_trace_refuses_a_bad_mdf_file(runs, tmp_path):
    data = runs["mf4"].read_bytes()
    cases = {"short.mf4": (data[:40], "shorter than the 64-byte ID block"),
             "cut.mf4": (data[:-100], "past the file's end"),
             "elsewhere.mf4": (data[:88] + (64).to_bytes(8, "little") + data[96:], "expected a ##DG block")}
    for name, (content, words) in cases.items():
        (tmp_path / name).write_bytes(content)
        with pytest.raises(ValueError, match=words):
            modelhost.read_trace(tmp_path / name)
