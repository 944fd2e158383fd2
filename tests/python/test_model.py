"""The Model object: private instances, description, ports, ticks, errors."""

import json
import math
import os
import pathlib
import shutil
import subprocess

import numpy as np
import pytest

import modelhost


def f32(x):
    return float(np.float32(x))


@pytest.mark.parametrize("library", ["brenvik", "probe_library", "crash_library"])
def test_description_is_the_command_lines_json(modelhost_program, request, library):
    path = request.getfixturevalue(library)
    cli = subprocess.run([modelhost_program, "describe", path, "--json"], capture_output=True, text=True, check=True)
    described = modelhost.describe(path)
    assert described == json.loads(cli.stdout)
    assert list(described) == list(json.loads(cli.stdout))
    with modelhost.Model(path) as m:
        assert m.description == described


def test_description_of_brenvik(brenvik):
    d = modelhost.describe(brenvik)
    assert (d["version"], d["versionBytes"]) == ("00060900a3010000", [0x00, 0x06, 0x09, 0x00, 0xA3, 0x01, 0x00, 0x00])
    assert [(m["modelId"], m["name"], m["periodBits"], m["period"]) for m in d["models"]] == [
        (5, "Model", "0x3c23d70a", "0.01"),
        (6, "Model1", "0x3c23d70a", "0.01"),
    ]
    assert d["models"][0]["periodSeconds"] == f32(0.01)
    assert d["schedule"] == {"basePeriod": "0.01", "stepEvery": [1, 1], "error": None}
    assert [p["name"] for p in d["inputs"]] == ["Singal", "Gain", "Command1", "Feedback"]
    assert [p["blockId"] for p in d["inputs"]] == [1, 2, 7, 8]
    assert [p["name"] for p in d["outputs"]] == ["FilteredSignal", "regulator"]
    assert [(p["name"], p["modelId"], p["blockId"]) for p in d["signals"]] == [
        ("Model/Discrete Filter", 5, 68),
        ("Model1/Sum", 6, 5),
    ]
    # Nothing in it refers to the native object.
    assert repr(eval(repr(d))) == repr(d)


def test_version_is_the_command_lines(modelhost_program):
    cli = subprocess.run([modelhost_program, "--version"], capture_output=True, text=True, check=True)
    assert cli.stdout.strip() == "modelhost " + modelhost.__version__
    assert modelhost.__version__[0].isdigit()


def test_two_models_of_one_file_are_independent(brenvik):
    with modelhost.Model(brenvik) as a, modelhost.Model(brenvik) as b:
        a["Gain"] = 2.0
        a["Singal"] = 1.0
        b["Gain"] = 3.0
        b["Singal"] = 1.0
        a.step(3)
        assert b["FilteredSignal"] == 0.0 and b.tick == 0
        b.step(3)
        assert a.tick == b.tick == 3
        assert a["FilteredSignal"] != b["FilteredSignal"]
        first = a["FilteredSignal"]
        a.close()
        b.step()
        assert b.tick == 4
    fresh = modelhost.run(brenvik, 3, inputs={"Gain": 2.0, "Singal": 1.0})
    assert fresh["FilteredSignal"][-1] == first


def test_ports_by_name_and_index_hold_binary32(brenvik):
    with modelhost.Model(brenvik) as m:
        assert m.inputs == ["Singal", "Gain", "Command1", "Feedback"]
        assert len(m) == 8 and list(m)[4] == "FilteredSignal" and "Model1/Sum" in m
        m["Gain"] = 0.1
        assert m["Gain"] == f32(0.1) != 0.1
        assert m[1] == m["Gain"] and m[-1] == m["Model1/Sum"]
        m[2] = 7
        assert m["Command1"] == 7.0
        m["Feedback"] = 3.4028235e38  # rounds to the largest finite binary32
        assert m["Feedback"] == float(np.finfo(np.float32).max)
        m["Feedback"] = -math.inf
        assert m["Feedback"] == -math.inf
        m["Feedback"] = float("nan")
        assert math.isnan(m["Feedback"])
        assert m.port_index("regulator") == 5


def test_step_tick_time_and_reinit(probe_library):
    with modelhost.Model(probe_library) as m:
        assert (m.tick, m.time) == (0, 0.0)
        m.step()
        m.step(9)
        assert (m.tick, m.time) == (10, 0.1)
        # Rows of 0.02 s and 0.01 s: 5 and 10 steps in the first 10 ticks.
        assert (m["SlowCount"], m["FastCount"]) == (5.0, 10.0)
        m["In"] = 4.5
        m.step(0)
        assert m.tick == 10
        m.reinit()
        assert (m["SlowCount"], m["FastCount"], m.reinit_count) == (0.0, 0.0, 1)
        assert m["In"] == 4.5  # the exchange buffer is kept
        m.step(2)
        assert (m["SlowCount"], m["FastCount"], m["Fast/Echo"], m.tick) == (1.0, 2.0, 4.5, 12)


def test_model_time_is_the_trace_time_of_its_tick(brenvik):
    # 35 * 0.01 is 0.35000000000000003 in double arithmetic; the time column reads 0.35.
    whole = modelhost.run(brenvik, 10011, record="regulator").time
    times = []
    with modelhost.Model(brenvik) as m:
        for _ in range(10001):
            times.append(m.time)
            m.step()
        # A run from a later tick times its rows the same way, and the model follows it.
        later = m.run(10, record="regulator")
        assert np.array_equal(later.time, whole[10001:])
        assert m.time == 100.11
    assert np.array_equal(np.array(times), whole[:10001])
    assert times[35] == 0.35


def test_a_spec_drives_an_input_from_the_next_tick(probe_library):
    with modelhost.Model(probe_library) as m:
        m.step(3)
        m["In"] = "ramp(0,2)"  # 2 * t
        m.step()
        assert m["Fast/Echo"] == f32(2 * 0.03)
        m["In"] = 1.0  # a number replaces the stimulus
        m.step(5)
        assert m["Fast/Echo"] == 1.0


@pytest.mark.parametrize(
    "action, message",
    [
        (lambda m: m["Nope"], 'no input, output or signal "Nope"'),
        (lambda m: m[8], "no port number 8"),
        (lambda m: m[-9], "no port number -9"),
        (lambda m: m.__setitem__("FilteredSignal", 1.0), '"FilteredSignal" is an output, not an input port'),
        (lambda m: m.__setitem__("Gian", 1.0), 'no input port "Gian"; input ports: Singal, Gain'),
        (lambda m: m.__setitem__("Gain", "ramp(1,,2)"), "Gain=ramp(1,,2)"),
        (lambda m: m.__setitem__("Gain", [1.0]), "Gain: expected a number"),
        (lambda m: m.__setitem__("Gain", True), "Gain: expected a number"),
        (lambda m: m.__setitem__("Gain", None), "Gain: expected a number, got None"),
        (lambda m: m.__setitem__("Gain", 1e39), "Gain: '1e+39' is beyond the largest finite binary32"),
        (lambda m: m[1.5], "port: expected a name or a port number, got 1.5"),
        (lambda m: m[None], "port: expected a name or a port number, got None"),
        (lambda m: m[2**70], "no port number 1180591620717411303424 (the library has 8 ports)"),
        (lambda m: m.__setitem__(1.5, 1.0), "port: expected a name or a port number, got 1.5"),
        (lambda m: m.__setitem__(-2**70, 1.0), "no port number -1180591620717411303424"),
        (lambda m: m.__setitem__(4, 1.0), '"FilteredSignal" is an output, not an input port'),
        (lambda m: m.step(-1), "step: n: expected a count of 0 or more, got -1"),
        (lambda m: m.step(1.5), "step: n: expected a whole number, got 1.5"),
        (lambda m: m.step("3"), "step: n: expected a whole number, got '3'"),
        (lambda m: m.step(2**70), "step: n 1180591620717411303424: at most 4611686018427387904 (2^62, about 4.6e18)"),
    ],
)
def test_bad_input_raises_value_error(brenvik, action, message):
    with modelhost.Model(brenvik) as m:
        with pytest.raises(ValueError, match=None) as caught:
            action(m)
        assert message in str(caught.value)
        assert isinstance(caught.value, modelhost.InputError)
        assert "incompatible function arguments" not in str(caught.value)
        m.step()  # still usable
        assert m.tick == 1


@pytest.fixture(scope="module")
def cli_beyond_binary32(modelhost_program, brenvik):
    """What `modelhost run --set Gain=1e39` says of the number, after its quoted text."""
    cli = subprocess.run([modelhost_program, "run", brenvik, "--ticks", "1", "--set", "Gain=1e39"],
                         capture_output=True, text=True)
    assert cli.returncode == 2
    return cli.stderr.split("'1e39' ", 1)[1].splitlines()[0]


# One rule for every number given to an input: rounded to the nearest binary32; a finite
# number beyond the largest finite binary32 (after rounding) is refused; inf and nan stay.
BINARY32_EDGES = [
    (1e39, None, "'1e+39'"),
    (-1e39, None, "'-1e+39'"),
    (3.4028236e38, None, "'3.4028236e+38'"),  # just above the rounding boundary
    (10**39, None, "'1e+39'"),
    (10**400, None, "'1000000000"),  # beyond a double too
    (np.float64(1e39), None, "'1e+39'"),
    (3.4028235e38, float(np.finfo(np.float32).max), None),  # just below it: the largest binary32
    (-3.40282356e38, -float(np.finfo(np.float32).max), None),
    (math.inf, math.inf, None),
    (-math.inf, -math.inf, None),
    (1e-50, 0.0, None),
]


@pytest.mark.parametrize("how, value, expected, quoted", [
    (how, *edge) for how in ("setitem", "run scalar", "run float64 array", "run list") for edge in BINARY32_EDGES
    if not (how == "run float64 array" and edge[0] == 10**400)])  # no float64 holds that one
def test_numbers_beyond_binary32_are_refused_as_the_command_line_refuses_them(
        probe_library, cli_beyond_binary32, value, expected, quoted, how):
    with modelhost.Model(probe_library) as m:
        def give():
            if how == "setitem":
                m["In"] = value
            elif how == "run scalar":
                m.run(1, inputs={"In": value})
            elif how == "run float64 array":
                m.run(3, inputs={"In": np.array([0.5, 1.0, value], dtype=np.float64)})
            else:
                m.run(3, inputs={"In": [0.5, 1.0, value]})

        if expected is None:
            with pytest.raises(ValueError) as caught:
                give()
            where = {"setitem": "In: ", "run scalar": 'inputs["In"]: '}.get(how, 'inputs["In"][2]: ')
            assert str(caught.value).startswith(where + quoted)
            assert str(caught.value).endswith(" " + cli_beyond_binary32)
            assert m.tick == 0 and m["In"] == 0.0
        else:
            give()
            assert m["In"] == expected and math.copysign(1, m["In"]) == math.copysign(1, expected)


def test_nan_stays_nan(probe_library):
    with modelhost.Model(probe_library) as m:
        m["In"] = math.nan
        assert math.isnan(m["In"])
        trace = m.run(2, inputs={"In": np.array([np.nan, -np.nan])}, record="In")
        assert np.isnan(trace["In"]).all()


@pytest.fixture
def odd_library(brenvik, tmp_path):
    """A copy of the library under a file name that is not UTF-8, as bytes."""
    path = os.fsencode(tmp_path) + b"/lib\xff\xfe.so"
    shutil.copyfile(brenvik, path)
    return path


@pytest.mark.parametrize("kind", ["str", "bytes", "Path", "non-UTF-8 bytes", "non-UTF-8 str"])
def test_every_path_argument_takes_str_bytes_and_path_like(brenvik, odd_library, tmp_path, kind):
    def as_kind(path):
        if kind in ("str", "non-UTF-8 str"):
            return os.fsdecode(path)
        if kind == "Path":
            return pathlib.Path(os.fsdecode(path))
        return os.fsencode(path)

    library = odd_library if kind.startswith("non-UTF-8") else brenvik
    stimulus = tmp_path / "stimulus.csv"
    stimulus.write_text("time,Gain\n0,2\n")
    with modelhost.Model(as_kind(library)) as m:
        assert m.library == os.fsdecode(library)
        trace = m.run(5, input_file=as_kind(stimulus), record="Gain")
        assert list(trace["Gain"]) == [2.0] * 5
    assert modelhost.describe(as_kind(library))["library"] == os.fsdecode(library)
    assert len(modelhost.run(as_kind(library), 3)) == 3
    trace.to_csv(as_kind(tmp_path / "trace.csv"))
    assert modelhost.compare(as_kind(tmp_path / "trace.csv"), trace)


@pytest.mark.parametrize(
    "action, message",
    [
        (lambda lib: modelhost.Model(lib + "\0x"), "library: '{lib}\\x00x': a file name cannot hold a NUL character"),
        (lambda lib: modelhost.Model(os.fsencode(lib) + b"\0"), "a file name cannot hold a NUL character"),
        (lambda lib: modelhost.describe(lib + "\0"), "a file name cannot hold a NUL character"),
        (lambda lib: modelhost.run(lib, 3, input_file=lib + "\0.csv"), "input_file: "),
        (lambda lib: modelhost.Model(3), "library: expected a path (str, bytes or os.PathLike), got 3"),
        (lambda lib: modelhost.Model(None), "library: expected a path (str, bytes or os.PathLike), got None"),
        (lambda lib: modelhost.Model(""), "library: expected a path, got an empty name"),
        (lambda lib: modelhost.run(lib, 3, input_file=[lib, 4.5]), "input_file: expected a path"),
        (lambda lib: modelhost.run(lib, 3).to_csv(lib + "\0.csv"), "path: "),
    ],
)
def test_bad_paths_raise_value_error(brenvik, action, message):
    with pytest.raises(ValueError) as caught:
        action(brenvik)
    assert message.replace("{lib}", brenvik) in str(caught.value)
    assert isinstance(caught.value, modelhost.InputError)


def test_a_missing_non_utf8_file_is_named_in_the_error(tmp_path):
    missing = os.fsencode(tmp_path) + b"/gone\xff.so"
    with pytest.raises(OSError) as caught:
        modelhost.Model(missing)
    assert "gone\\xff.so" in str(caught.value) and "no such file" in str(caught.value)


def test_a_closed_model_refuses_everything(brenvik):
    m = modelhost.Model(brenvik)
    with m:
        pass
    assert m.closed
    for action in (lambda: m["Gain"], lambda: m.step(), lambda: m.tick, lambda: m.run(1)):
        with pytest.raises(ValueError, match="closed"):
            action()
    m.close()  # twice is fine


@pytest.mark.parametrize(
    "variant, message",
    [
        ("missing", "no such file"),
        ("null_top", "top table"),
        ("non_multiple", "multiple"),
        ("no_init", "slInit"),
        ("duplicate_names", "appears twice"),
    ],
)
def test_a_library_that_does_not_load_raises_os_error(e2e_fixture, tmp_path, variant, message):
    path = str(tmp_path / "nothing.so") if variant == "missing" else e2e_fixture(variant)
    with pytest.raises(OSError) as caught:
        modelhost.Model(path)
    assert type(caught.value) is modelhost.LoadError
    assert modelhost.LibraryError is modelhost.LoadError  # the name of before
    assert str(caught.value).startswith(path) or variant != "missing"
    assert message.lower() in str(caught.value).lower()


def test_not_a_library_raises_os_error(tmp_path):
    bogus = tmp_path / "text.so"
    bogus.write_text("not a library\n")
    with pytest.raises(OSError, match="text.so"):
        modelhost.open(bogus)


def test_a_failed_reinit_raises_runtime_error(e2e_fixture):
    with modelhost.Model(e2e_fixture("moving_top")) as m:
        m.step(2)
        with pytest.raises(RuntimeError, match="different top table") as caught:
            m.reinit()
        assert isinstance(caught.value, modelhost.RunError)
    with modelhost.Model(e2e_fixture("moving_top")) as m:
        with pytest.raises(RuntimeError, match="at tick 5"):
            m.run(10, reinit_at=0.05)
        assert m.tick == 5  # left at the tick that failed
