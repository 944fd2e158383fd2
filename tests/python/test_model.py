"""The Model object: private instances, description, ports, ticks, errors."""

import math

import numpy as np
import pytest

import modelhost


def f32(x):
    return float(np.float32(x))


def test_description_is_plain_data(brenvik):
    d = modelhost.describe(brenvik)
    assert d["version"] == bytes([0x00, 0x06, 0x09, 0x00, 0xA3, 0x01, 0x00, 0x00])
    assert [(m["id"], m["name"], m["period_bits"], m["period_text"]) for m in d["models"]] == [
        (5, "Model", 0x3C23D70A, "0.01"),
        (6, "Model1", 0x3C23D70A, "0.01"),
    ]
    assert d["models"][0]["period"] == f32(0.01)
    assert [p["name"] for p in d["inputs"]] == ["Singal", "Gain", "Command1", "Feedback"]
    assert [p["block_id"] for p in d["inputs"]] == [1, 2, 7, 8]
    assert [p["name"] for p in d["outputs"]] == ["FilteredSignal", "regulator"]
    assert [(p["name"], p["model_id"], p["block_id"]) for p in d["signals"]] == [
        ("Model/Discrete Filter", 5, 68),
        ("Model1/Sum", 6, 5),
    ]
    # Nothing in it refers to the native object.
    assert repr(eval(repr(d))) == repr(d)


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
        m["Feedback"] = 1e300  # beyond binary32: rounds to infinity like any double-to-float conversion
        assert m["Feedback"] == math.inf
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
        (lambda m: m.step(-1), "expected a count of 0 or more"),
    ],
)
def test_bad_input_raises_value_error(brenvik, action, message):
    with modelhost.Model(brenvik) as m:
        with pytest.raises(ValueError, match=None) as caught:
            action(m)
        assert message in str(caught.value)
        assert isinstance(caught.value, modelhost.InputError)
        m.step()  # still usable
        assert m.tick == 1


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
    assert isinstance(caught.value, modelhost.LibraryError)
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
