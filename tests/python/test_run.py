"""run(): the same bits as `modelhost run`, inputs of every kind, traces, compare, Ctrl-C."""

import array
import math
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pandas as pd
import pytest

import modelhost


def cli_run(program, library, args):
    """`modelhost run --hex` on stdout, as (time, {name: uint32 bits})."""
    done = subprocess.run([program, "run", library, "--hex", "-q", *args], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    names = lines[0].split(",")[1:]
    rows = [line.split(",") for line in lines[1:]]
    time_column = np.array([float(r[0]) for r in rows], dtype=np.float64)
    columns = {n: np.array([int(r[i + 1], 16) for r in rows], dtype=np.uint32) for i, n in enumerate(names)}
    return time_column, columns


def assert_same_bits(trace, cli):
    time_column, columns = cli
    assert trace.names == list(columns)
    assert len(trace) == len(time_column) > 0
    assert np.array_equal(trace.time, time_column)
    assert trace.time.dtype == np.float64
    for name, bits in columns.items():
        assert trace[name].dtype == np.float32
        assert np.array_equal(trace.bits(name), bits), name


STIMULUS_CSV = "time,Singal,Feedback\n0,0.5,0\n0.25,-1e-40,1\n0.5,inf,nan\n0.505,3.25,-0\n1.5,0x1.8p+0,-2\n"

# The same request both ways: command-line arguments, and run()'s options.
REQUESTS = {
    "step response with a re-init": (
        ["--stop-time", "3", "--set", "Singal=step(0.1,0,1)", "--set", "Gain=2", "--set", "Command1=1",
         "--reinit-at", "2"],
        dict(stop_time=3, inputs={"Singal": "step(0.1,0,1)", "Gain": 2, "Command1": 1}, reinit_at=2),
    ),
    "every stimulus form, a glob, decimated": (
        ["--ticks", "2000", "--set", "Singal=sine(1,3,0.5,0.1)", "--set", "Gain=uniform(-2,2,7)",
         "--set", "Feedback=square(1,2,0.3)", "--set", "Command1=ramp(0.5,0.25,-1)", "--record", "Model*",
         "--decimate", "7", "--reinit-at", "0.5", "--reinit-at", "13.37"],
        dict(ticks=2000, inputs={"Singal": "sine(1,3,0.5,0.1)", "Gain": "uniform(-2,2,7)",
                                 "Feedback": "square(1,2,0.3)", "Command1": "ramp(0.5,0.25,-1)"},
             record="Model*", decimate=7, reinit_at=[0.5, 13.37]),
    ),
    "a stimulus CSV with special values, inputs recorded": (
        ["--stop-time", "2.01", "--input", "{csv}", "--set", "Gain=0.1", "--record", "Singal,Feedback",
         "--record", "*Filter*,regulator"],
        dict(stop_time=2.01, input_file="{csv}", inputs={"Gain": 0.1}, record=["Singal,Feedback", "*Filter*", "regulator"]),
    ),
}


@pytest.mark.parametrize("name", list(REQUESTS))
def test_run_gives_the_bits_of_modelhost_run(modelhost_program, brenvik, tmp_path, name):
    csv = tmp_path / "stimulus.csv"
    csv.write_text(STIMULUS_CSV)
    args, options = REQUESTS[name]
    args = [a.replace("{csv}", str(csv)) for a in args]
    if options.get("input_file") == "{csv}":
        options = dict(options, input_file=csv)
    assert_same_bits(modelhost.run(brenvik, **options), cli_run(modelhost_program, brenvik, args))


def test_array_inputs_give_the_bits_of_the_same_values_as_a_csv(modelhost_program, brenvik, tmp_path):
    ticks = 1500
    rng = np.random.default_rng(5)
    special = np.array([0.0, -0.0, np.inf, -np.inf, np.nan, 1e-45, -1e-40, 3.4028235e38, -3.4028235e38],
                       dtype=np.float32)
    arrays = {}
    for name in ("Singal", "Gain", "Command1", "Feedback"):
        values = (rng.standard_normal(ticks) * 10.0 ** rng.integers(-6, 6, ticks)).astype(np.float32)
        values[rng.integers(0, ticks, 60)] = rng.choice(special, 60)
        arrays[name] = values
    arrays["Gain"] = arrays["Gain"].astype(np.float64)  # float64 arrays are rounded to binary32
    csv = tmp_path / "per_tick.csv"
    with open(csv, "w") as out:
        out.write("time," + ",".join(arrays) + "\n")
        for k in range(ticks):
            out.write(f"{k / 100!r}," + ",".join(float(np.float32(arrays[n][k])).hex() for n in arrays) + "\n")
    trace = modelhost.run(brenvik, ticks, inputs=arrays, record=["*"])
    assert_same_bits(trace, cli_run(modelhost_program, brenvik, ["--ticks", str(ticks), "--input", str(csv),
                                                                "--record", "*"]))
    # Lists work too.
    again = modelhost.run(brenvik, ticks, inputs={n: list(v) for n, v in arrays.items()}, record=["*"])
    assert modelhost.compare(trace, again)


# Any one-dimensional array-like is one value per tick, read in its order.
ARRAY_LIKES = {
    "numpy float32": lambda v: np.array(v, dtype=np.float32),
    "numpy int64": lambda v: np.array(v, dtype=np.int64),
    "list": list,
    "tuple": tuple,
    "range": lambda v: range(len(v)) if v == list(range(len(v))) else v,
    "pandas Series": lambda v: pd.Series(v, dtype="float64"),
    "pandas Series with an index of its own": lambda v: pd.Series(v, index=[10 * (len(v) - i) for i in range(len(v))]),
    "pandas column": lambda v: pd.DataFrame({"Gain": v})["Gain"],
    "array.array": lambda v: array.array("f", v),
    "list of numpy scalars": lambda v: [np.float32(x) for x in v],
}


@pytest.mark.parametrize("kind", list(ARRAY_LIKES))
def test_any_one_dimensional_array_like_is_an_array_input(probe_library, kind):
    values = [0.0, 1.0, 2.0, 3.0, 4.0]
    trace = modelhost.run(probe_library, 5, inputs={"In": ARRAY_LIKES[kind](values)}, record="In")
    assert list(trace["In"]) == values


def test_runs_continue_the_session(brenvik):
    options = dict(inputs={"Singal": "sine(1,2)", "Gain": "uniform(0,3)", "Command1": "step(0.3,0,1)"}, decimate=4)
    whole = modelhost.run(brenvik, 100, **options)
    with modelhost.Model(brenvik) as m:
        first = m.run(40, **options)
        second = m.run(stop_time=1, **options)
        assert m.tick == 100
    assert (second.first_tick, list(second.ticks[:2])) == (40, [40, 44])
    assert np.array_equal(np.concatenate([first.time, second.time]), whole.time)
    for name in whole:
        assert np.array_equal(np.concatenate([first.bits(name), second.bits(name)]), whole.bits(name)), name


@pytest.mark.parametrize("in_process", [False, True], ids=["worker", "in process"])
def test_a_number_input_holds_its_binary32_bit_for_bit(probe_library, in_process):
    # Numbers travel as their binary32's bits, into a worker too: the signed zero, the
    # subnormals, the extremes and the infinities come out as they went in.
    for value in (-0.0, 1e-45, -1e-40, 3.4028235e38, -3.4028235e38, float("-inf"), 0.1, 2):
        trace = modelhost.run(probe_library, 3, in_process=in_process, inputs={"In": value}, record=["In"])
        expected = np.full(3, np.float32(value)).view(np.uint32)
        assert np.array_equal(trace.bits("In"), expected), value


def test_inputs_given_by_a_run_hold_their_last_value(probe_library):
    with modelhost.Model(probe_library) as m:
        m.run(10, inputs={"In": np.arange(10.0)})
        assert m["In"] == 9.0
        m.step(3)
        assert m["Fast/Echo"] == 9.0


@pytest.mark.parametrize(
    "options, error, message",
    [
        (dict(), ValueError, "give the run's length"),
        (dict(ticks=10, stop_time=1), ValueError, "not both"),
        (dict(ticks=-1), ValueError, "0 or more"),
        (dict(ticks=1.5), ValueError, "run: ticks: expected a whole number, got 1.5"),
        (dict(ticks=True), ValueError, "run: ticks: expected a whole number, got True"),
        (dict(ticks="10"), ValueError, "run: ticks: expected a whole number, got '10'"),
        (dict(ticks=2**62 + 1), ValueError,
         "run: ticks 4611686018427387905: at most 4611686018427387904 (2^62, about 4.6e18)"),
        (dict(ticks=2**62), ValueError, "4611686018427387904 rows of 4 columns would take 1.1e+20 bytes of memory"),
        (dict(ticks=2**62, decimate=1000), ValueError, "4611686018427388 rows of 4 columns"),
        (dict(stop_time="1"), ValueError, "stop_time: expected a number, got '1'"),
        (dict(stop_time=-1), ValueError, "stop_time"),
        (dict(ticks=10, decimate=0), ValueError, "run: decimate: expected a count of 1 or more"),
        (dict(ticks=10, decimate=1.5), ValueError, "run: decimate: expected a whole number, got 1.5"),
        (dict(ticks=10, decimate=2**70), ValueError, "run: decimate 1180591620717411303424: at most"),
        (dict(ticks=10, inputs={"Gain": "ramp(1,,2)"}), ValueError, "Gain=ramp(1,,2)\n"),
        (dict(ticks=10, inputs={"Gian": 1.0}), ValueError, 'no input port "Gian"'),
        (dict(ticks=10, inputs={"FilteredSignal": 1.0}), ValueError, "is an output, not an input port"),
        (dict(ticks=10, inputs={"Gain": "x"}), ValueError, "Gain=x"),
        (dict(ticks=10, inputs={"Gain": None}), ValueError, "expected a number"),
        (dict(ticks=10, inputs={"Gain": np.zeros(9)}), ValueError, "the array has 9 values; the run has 10 ticks"),
        (dict(ticks=10, inputs={"Gain": np.zeros((10, 1))}), ValueError, "one-dimensional"),
        (dict(ticks=10, inputs={"Gain": np.array(["a"] * 10)}), ValueError, "array of numbers"),
        (dict(ticks=3, inputs={"Gain": [1.0, None, 2.0]}), ValueError, 'inputs["Gain"][1]: expected a number, got None'),
        (dict(ticks=3, inputs={"Gain": pd.Series([1.0, 2.0])}), ValueError, "the array has 2 values; the run has 3"),
        (dict(ticks=3, inputs={"Gain": {"a": 1}}), ValueError,
         'inputs["Gain"]: expected a number, a SPEC string or a one-dimensional array (one value per tick)'),
        (dict(ticks=3, inputs={"Gain": 1e39}), ValueError, 'inputs["Gain"]: \'1e+39\' is beyond the largest finite'),
        (dict(ticks=3, inputs={"Gain": pd.Series([1.0, 2.0, -1e39])}), ValueError,
         'inputs["Gain"][2]: \'-1e+39\' is beyond the largest finite binary32'),
        (dict(ticks=10, inputs=[1, 2]), ValueError, "dict"),
        (dict(ticks=10, record="Nope*"), ValueError, "matches no input, output or signal"),
        (dict(ticks=10, record=""), ValueError, "empty name"),
        (dict(ticks=10, reinit_at=0.1), ValueError, "run: reinit_at 0.1: the run has ended by then (it runs 10 ticks)"),
        (dict(ticks=10, reinit_at=float("nan")), ValueError, "reinit_at"),
        (dict(ticks=10, input_file="/nonexistent/stimulus.csv"), ValueError, "/nonexistent/stimulus.csv"),
        (dict(ticks=10, input_file="{bad}"), ValueError, "bad.csv:3:"),
        (dict(ticks=10, input_file="{csv}", inputs={"Feedback": 2.0}), ValueError,
         'input "Feedback" is already given by inputs["Feedback"]'),
    ],
)
def test_bad_run_options_raise_value_error_before_any_tick(brenvik, tmp_path, options, error, message):
    (tmp_path / "bad.csv").write_text("time,Gain\n0,1\n0.1,one\n")
    (tmp_path / "stimulus.csv").write_text(STIMULUS_CSV)
    if options.get("input_file") == "{bad}":
        options["input_file"] = tmp_path / "bad.csv"
    elif options.get("input_file") == "{csv}":
        options["input_file"] = str(tmp_path / "stimulus.csv")
    with modelhost.Model(brenvik) as m:
        with pytest.raises(error) as caught:
            m.run(**options)
        assert message in str(caught.value)
        assert "incompatible function arguments" not in str(caught.value)
        assert m.tick == 0
        assert m.run(3)["FilteredSignal"].size == 3


def test_trace_as_dataframe_and_as_the_command_lines_csv(modelhost_program, brenvik, tmp_path):
    args = ["--stop-time", "1", "--set", "Singal=step(0.1,0,1)", "--set", "Gain=0x1.8p+0", "--set", "Feedback=nan",
            "--decimate", "3"]
    trace = modelhost.run(brenvik, stop_time=1, inputs={"Singal": "step(0.1,0,1)", "Gain": 1.5, "Feedback": math.nan},
                          decimate=3)
    frame = trace.to_pandas()
    assert list(frame.columns) == trace.names and frame.index.name == "time"
    assert frame.shape == (34, 4) and str(frame["regulator"].dtype) == "float32"
    assert np.array_equal(frame["FilteredSignal"].to_numpy(), trace["FilteredSignal"])
    for hex_values in (False, True):
        cli = tmp_path / f"cli{hex_values}.csv"
        ours = tmp_path / f"ours{hex_values}.csv"
        subprocess.run([modelhost_program, "run", brenvik, *args, "-q", "-o", str(cli)] + (["--hex"] if hex_values else []),
                       check=True)
        trace.to_csv(ours, hex=hex_values)
        assert ours.read_bytes() == cli.read_bytes()


def test_compare_gives_the_command_lines_verdicts(modelhost_program, brenvik, tmp_path):
    base = modelhost.run(brenvik, 200, inputs={"Singal": "sine(2,1.5)", "Gain": 1.25})
    nudged = modelhost.Trace(base.time, {n: base[n].copy() for n in base}, decimate=1)
    nudged["regulator"][150] = np.nextafter(nudged["regulator"][150], np.float32(np.inf))
    zero = modelhost.Trace(base.time, {n: np.where(base[n] == 0, np.float32(-0.0), base[n]) for n in base})
    shorter = modelhost.run(brenvik, 199, inputs={"Singal": "sine(2,1.5)", "Gain": 1.25})
    cases = [
        (base, base, {}),
        (base, nudged, {}),
        (base, nudged, {"ulps": 1}),
        (base, nudged, {"abs_tol": 0.0}),
        (base, nudged, {"abs_tol": 1e-3}),
        (base, zero, {}),
        (base, shorter, {}),
    ]
    verdicts = []
    for i, (a, b, tolerances) in enumerate(cases):
        a.to_csv(tmp_path / f"a{i}.csv")
        b.to_csv(tmp_path / f"b{i}.csv")
        result = modelhost.compare(a, b, **tolerances)
        assert bool(modelhost.compare(tmp_path / f"a{i}.csv", tmp_path / f"b{i}.csv", **tolerances)) == bool(result)
        flags = []
        for key, value in tolerances.items():
            flags += ["--" + key.replace("_", "-"), str(value)]
        cli = subprocess.run([modelhost_program, "compare", str(tmp_path / f"a{i}.csv"), str(tmp_path / f"b{i}.csv"),
                              *flags], capture_output=True, text=True)
        assert cli.returncode == (0 if result else 1), (i, cli.stdout, result.report)
        verdicts.append(bool(result))
    assert verdicts == [True, False, True, False, True, False, False]
    assert "regulator" in modelhost.compare(base, nudged).report


def test_compare_names_traces_and_files_as_given(brenvik, tmp_path):
    trace = modelhost.run(brenvik, 10)
    other = modelhost.run(brenvik, 10, inputs={"Singal": 1.0, "Gain": 2.0, "Command1": 1.0})
    (tmp_path / "run.csv").write_text("time,x\n0,1\n")
    (tmp_path / "bad.csv").write_text("time," + ",".join(trace.names) + "\n0,one,0,0,0\n")
    run_csv, bad_csv = str(tmp_path / "run.csv"), str(tmp_path / "bad.csv")
    reports = {
        "trace and file": str(modelhost.compare(trace, run_csv)),
        "file and trace": str(modelhost.compare(run_csv, trace)),
        "two traces": str(modelhost.compare(trace, other)),
        "one trace twice": str(modelhost.compare(trace, trace)),
    }
    assert reports["trace and file"].startswith(f"the trace and {run_csv} differ\n")
    assert f"the trace and {run_csv} record different columns; only in the trace: 'FilteredSignal'" in \
        reports["trace and file"]
    assert reports["file and trace"].startswith(f"{run_csv} and the trace differ")
    assert reports["two traces"].startswith("the first trace and the second trace differ")
    assert "(the first trace line 2, the second trace line 2)" in reports["two traces"]
    assert reports["one trace twice"].startswith("the first trace and the second trace agree: 10 rows")
    with pytest.raises(ValueError) as caught:
        modelhost.compare(trace, bad_csv)
    reports["an error"] = str(caught.value)
    assert reports["an error"].startswith(bad_csv + ":2:")
    for text in reports.values():
        assert "modelhost-compare-" not in text and "a.csv" not in text


@pytest.mark.parametrize(
    "options, message",
    [
        (dict(ulps=-1), "compare: ulps: expected a count of 0 or more, got -1"),
        (dict(ulps=1.5), "compare: ulps: expected a whole number, got 1.5"),
        (dict(ulps=2**32), "compare: ulps 4294967296: at most 4294967295"),
        (dict(abs_tol=-1), "compare: abs_tol: expected a tolerance of 0 or more, got -1"),
        (dict(abs_tol="x"), "compare: abs_tol: expected a number, got 'x'"),
        (dict(rel_tol=math.nan), "compare: rel_tol: expected a tolerance of 0 or more, got nan"),
        (dict(b=3), "compare: b: expected a path (str, bytes or os.PathLike), got 3"),
        (dict(tol=5), "compare: tol: expected \"NAME=SPEC\" strings, got 5"),
        (dict(tol={"x": 2}), "compare: tol: expected {pattern: SPEC} of str, got 'x': 2"),
        (dict(tol="x=ulps"), "compare: tol 'x=ulps': 'ulps': expected ulps:N, abs:X or rel:Y"),
        (dict(columns=3), "compare: columns: expected names or globs, got 3"),
        (dict(ignore=[b"x"]), "compare: ignore: expected names or globs, got b'x'"),
        (dict(bits=1), "compare: bits: expected True or False, got 1"),
        (dict(tube=-1), "compare: tube: expected a count of 0 or more, got -1"),
        (dict(tube=1.5), "compare: tube: expected a whole number, got 1.5"),
        (dict(b="{missing}"), "missing.csv: cannot open"),
    ],
)
def test_bad_compare_arguments_raise_value_error_naming_them(brenvik, tmp_path, options, message):
    trace = modelhost.run(brenvik, 3)
    b = options.pop("b", trace)
    if b == "{missing}":
        b = tmp_path / "missing.csv"
    with pytest.raises(ValueError) as caught:
        modelhost.compare(trace, b, **options)
    assert isinstance(caught.value, modelhost.InputError)
    assert message in str(caught.value)


def test_another_thread_runs_while_the_loop_runs_and_can_stop_it(brenvik):
    with modelhost.Model(brenvik) as m:
        outcome = {}

        def work():
            outcome["trace"] = m.run(10**9, inputs={"Singal": "sine(1,1)"}, record="FilteredSignal", decimate=1000)

        worker = threading.Thread(target=work)
        worker.start()
        # This thread keeps running Python while the loop runs: the GIL is released.
        spins = 0
        deadline = time.monotonic() + 0.3
        while time.monotonic() < deadline:
            spins += 1
        with pytest.raises(RuntimeError, match="running in another thread"):
            m["Gain"]
        m.stop()
        worker.join(timeout=30)
        assert not worker.is_alive()
        assert spins > 1000
        ran = m.tick
        assert 0 < ran < 10**9
        assert len(outcome["trace"]) == -(-ran // 1000)


def test_ctrl_c_stops_the_run_at_a_tick_boundary_with_every_completed_tick(brenvik):
    script = textwrap.dedent(f"""
        import modelhost, numpy as np
        options = dict(inputs={{"Singal": "sine(1,1)", "Gain": "uniform(0,2)"}}, record="*", decimate=997)
        m = modelhost.Model({brenvik!r})
        print("ready", flush=True)
        try:
            m.run(10**10, **options)
            print("not interrupted")
        except KeyboardInterrupt as interrupt:
            trace = interrupt.trace
            again = modelhost.run({brenvik!r}, m.tick, **options)
            print(m.tick, len(trace), bool(modelhost.compare(trace, again)), flush=True)
    """)
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert child.stdout.readline().strip() == "ready"
    time.sleep(0.5)
    child.send_signal(signal.SIGINT)
    out, err = child.communicate(timeout=60)
    assert child.returncode == 0, err
    tick, rows, same = out.split()
    assert 0 < int(tick) < 10**10
    assert int(rows) == -(-int(tick) // 997)
    assert same == "True"
