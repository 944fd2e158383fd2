"""compare() and its verdicts per signal, the JUnit report as a CI server reads it,
read_trace of every format, Trace.to_mat, and assert_trace_matches."""

import os
import subprocess
import sys
import textwrap
import xml.etree.ElementTree as ET

import numpy as np
import pytest

import modelhost
from modelhost.testing import assert_trace_matches

STIMULUS = ["--ticks", "1500", "--set", "Singal=sine(1,2)", "--set", "Command1=1", "--set", "Feedback=ramp(1,0.5)"]
# The gain one ulp above 2 from tick 1000 on.
CHANGED = "Gain=step(10,2,2.0000002)"


@pytest.fixture(scope="module")
def runs(modelhost_program, brenvik, tmp_path_factory):
    folder = tmp_path_factory.mktemp("runs")

    def run(name, *args):
        subprocess.run([modelhost_program, "run", brenvik, *STIMULUS, "-q", "-o", str(folder / name), *args], check=True)
        return folder / name

    files = {"csv": run("a.csv", "--set", "Gain=2"), "hex": run("a_hex.csv", "--set", "Gain=2", "--hex"),
             "changed": run("b.csv", "--set", CHANGED)}
    if modelhost._native.mat_files:
        files["mat"] = run("a.mat", "--set", "Gain=2")
    return files


def test_read_trace_of_every_format_gives_the_bits_of_the_run(brenvik, runs, tmp_path):
    trace = modelhost.run(brenvik, 1500, inputs={"Singal": "sine(1,2)", "Command1": 1, "Feedback": "ramp(1,0.5)",
                                                 "Gain": 2})
    formats = ["csv", "hex", "mat"] if "mat" in runs else ["csv", "hex"]
    for kind in formats:
        read = modelhost.read_trace(runs[kind])
        assert len(read) == len(trace), kind
        assert np.array_equal(read.time, trace.time), kind
        assert (read.first_tick, read.decimate) == (0, 1)
        # Every format gives the columns their ports' names, in the run's order.
        assert read.names == trace.names, kind
        for name in trace.names:
            assert np.array_equal(trace.bits(name), read.bits(name)), (kind, name)
    if "mat" in runs:
        trace.to_mat(tmp_path / "ours.mat")
        assert modelhost.compare(tmp_path / "ours.mat", runs["csv"]).report.startswith(str(tmp_path / "ours.mat"))
        assert modelhost.compare(tmp_path / "ours.mat", runs["mat"]).ok
        assert (tmp_path / "ours.mat").read_bytes()[116:] == runs["mat"].read_bytes()[116:]  # after the dated header
    # A trace read back writes the same file again.
    modelhost.read_trace(runs["hex"]).to_csv(tmp_path / "again.csv", hex=True)
    assert (tmp_path / "again.csv").read_bytes() == runs["hex"].read_bytes()


@pytest.mark.skipif(not modelhost._native.mat_files, reason="this build has no MAT files (libmatio)")
@pytest.mark.parametrize("names", [
    ["Singal", "Model/Discrete Filter", "Model1/Sum"],  # a run's ports, not valid variable names
    ["a/b", "a_b", "modelhost_columns"],  # names whose variables need an ending
    ["Übergang €", "x" * 80, "2nd"],  # UTF-8, longer than a variable name, a leading digit
])
def test_a_mat_file_reads_back_with_its_columns_own_names(tmp_path, names):
    trace = modelhost.Trace(np.arange(3) * 0.01, {name: np.arange(3, dtype=np.float32) + i for i, name in
                                                  enumerate(names)})
    trace.to_mat(tmp_path / "t.mat")
    read = modelhost.read_trace(tmp_path / "t.mat")
    assert read.names == names
    # The recipe of the README: a trace against its own MAT file, and a golden MAT file.
    assert modelhost.compare(trace, read)
    assert assert_trace_matches(trace, modelhost.read_trace(tmp_path / "t.mat")).ok
    assert modelhost.compare(trace, tmp_path / "t.mat")


@pytest.mark.skipif(not modelhost._native.mat_files, reason="this build has no MAT files (libmatio)")
def test_a_mat_file_of_the_command_line_reads_back_with_the_ports_names(runs, brenvik):
    read = modelhost.read_trace(runs["mat"])
    assert "Model/Discrete Filter" in read.names
    assert read.names == modelhost.read_trace(runs["csv"]).names
    assert modelhost.compare(read, runs["csv"])


def test_read_trace_refuses_what_is_no_trace(runs, tmp_path):
    (tmp_path / "uneven.csv").write_text("time,x\n0,1\n0.01,2\n0.03,3\n")
    (tmp_path / "bad.csv").write_text("time,x\n0,one\n")
    os.mkfifo(tmp_path / "fifo.csv")  # opened, it would wait for a writer
    cases = [("uneven.csv", "not evenly spaced ticks"), ("bad.csv", r"bad.csv:2:3: 'x'"),
             ("missing.mat", "missing.mat: no such file"),
             ("fifo.csv", r"fifo.csv: a FIFO \(named pipe\), not a regular file")]
    if "mat" in runs:
        whole = runs["mat"].read_bytes()
        (tmp_path / "cut.mat").write_bytes(whole[:len(whole) - 100])
        cases.append(("cut.mat", "cut.mat: cut short"))
    for name, words in cases:
        with pytest.raises(ValueError, match=words):
            modelhost.read_trace(tmp_path / name)


def test_compare_gives_a_verdict_per_signal(runs):
    result = modelhost.compare(runs["csv"], runs["changed"], tol={"Model*": "ulps:3", "regulator": "bits"})
    assert not result and not result.ok
    assert [s.name for s in result.failed] == ["FilteredSignal"]
    assert result["regulator"].ok and result["regulator"].tolerance == "bits"
    assert result["Model/Discrete Filter"].ok and result["Model/Discrete Filter"].max_ulps == 3
    failing = result["FilteredSignal"]
    assert (failing.first["tick"], failing.first["time"], failing.max_ulps) == (1001, 10.01, 8)
    assert str(failing).startswith("FilteredSignal: FAIL (bits), ")
    assert "first outside at tick 1001, time 10.01: " in str(failing)
    assert "FilteredSignal         FAIL" in str(result)
    # One SPEC for every signal; a glob that matches nothing is bad input.
    assert modelhost.compare(runs["csv"], runs["changed"], tol="ulps:8").ok
    assert modelhost.compare(runs["csv"], runs["changed"], ignore="Filtered*", tol={"Model/*": "ulps:3"}).ok
    with pytest.raises(ValueError, match="matches no compared column"):
        modelhost.compare(runs["csv"], runs["changed"], tol={"Nothing*": "ulps:1"})
    with pytest.raises(ValueError, match="expected ulps:N, abs:X or rel:Y"):
        modelhost.compare(runs["csv"], runs["changed"], tol={"regulator": "ulps"})
    with pytest.raises(ValueError, match="no signal to compare: --columns and --ignore leave no column"):
        modelhost.compare(runs["csv"], runs["csv"], ignore="*")


def test_the_junit_report_reads_as_a_ci_server_reads_it(modelhost_program, runs, tmp_path):
    junit = tmp_path / "r.xml"
    done = subprocess.run([modelhost_program, "compare", str(runs["csv"]), str(runs["changed"]), "--tol",
                           "Model*=ulps:3", "--junit", str(junit)], capture_output=True, text=True)
    assert done.returncode == 1, done.stdout + done.stderr
    root = ET.parse(junit).getroot()
    assert root.tag == "testsuites"
    (suite,) = root.findall("testsuite")
    cases = suite.findall("testcase")
    assert [c.get("name") for c in cases] == ["FilteredSignal", "regulator", "Model/Discrete Filter", "Model1/Sum"]
    # No dots in the classname (CI servers split it there), and every element timed.
    assert {c.get("classname") for c in cases} == {f"compare {runs['csv']} vs {runs['changed']}".replace(".", "_")}
    assert all(float(e.get("time")) >= 0 for e in [root, suite, *cases])
    assert (suite.get("tests"), suite.get("failures"), root.get("failures")) == ("4", "1", "1")
    failures = {c.get("name"): c.find("failure") for c in cases}
    assert [name for name, f in failures.items() if f is not None] == ["FilteredSignal"]
    message = failures["FilteredSignal"].get("message")
    assert "at tick 1001, time 10.01" in message
    assert "-0.112308145 (0xbde601d0) vs -0.112308115 (0xbde601cc)" in message
    # Files that do not hold the same rows fail a case of their own; an agreement fails none.
    short = tmp_path / "short.csv"
    short.write_text("\n".join(runs["csv"].read_text().split("\n")[:-2]) + "\n")
    subprocess.run([modelhost_program, "compare", str(runs["csv"]), str(short), "--junit", str(junit)],
                   capture_output=True)
    names = [c.get("name") for c in ET.parse(junit).getroot().iter("testcase")]
    assert names[-1] == "rows and columns" and ET.parse(junit).getroot().get("failures") == "1"
    assert ET.fromstring(modelhost.compare(runs["csv"], runs["hex"]).junit).get("failures") == "0"


def test_assert_trace_matches_names_the_first_differing_tick(runs):
    assert assert_trace_matches(runs["hex"], runs["csv"]).ok
    trace = modelhost.read_trace(runs["csv"])
    with pytest.raises(AssertionError) as failure:
        assert_trace_matches(trace, runs["changed"], tol={"Model*": "ulps:3"})
    message = str(failure.value)
    assert message.startswith("the traces differ first at tick 1001 (time 10.01) in 'FilteredSignal': "
                              "-0.112308145 (0xbde601d0) vs -0.112308115 (0xbde601cc), outside bits\n")
    assert "the trace and " in message and "modelhost-compare-" not in message  # not the name of a scratch file
    assert "regulator              ok" in message
    assert_trace_matches(trace, runs["changed"], tol="ulps:8")


def test_a_failing_assert_trace_matches_points_at_the_test_not_the_helper(runs, tmp_path):
    (tmp_path / "test_golden.py").write_text(textwrap.dedent(f"""
        from modelhost.testing import assert_trace_matches

        def test_golden():
            assert_trace_matches({str(runs["csv"])!r}, {str(runs["changed"])!r})
    """))
    done = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "test_golden.py"],
                          capture_output=True, text=True, cwd=tmp_path)
    assert done.returncode == 1, done.stdout + done.stderr
    assert "the traces differ first at tick 1001" in done.stdout
    assert "test_golden.py:5: AssertionError" in done.stdout
    assert "testing.py" not in done.stdout
