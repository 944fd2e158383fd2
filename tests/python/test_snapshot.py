"""Snapshots from Python: a Model's state taken, carried as bytes and by pickle, restored into
another Model; both go on bit for bit as the uninterrupted one. A snapshot that does not fit
is refused with ValueError and nothing changed."""
import pickle

import numpy as np
import pytest

import modelhost


def drive(m):
    m["Singal"] = 1.5
    m["Gain"] = 2.0
    m["Command1"] = 1.0
    m["Feedback"] = 0.25


def ports(m):
    return np.array([m[i] for i in range(len(m))], dtype=np.float32).view(np.uint32)


def steps(m, n):
    rows = []
    for _ in range(n):
        m.step(1)
        rows.append(ports(m))
    return np.array(rows)


def test_a_restored_model_goes_on_bit_for_bit(brenvik):
    with modelhost.Model(brenvik) as whole:
        drive(whole)
        whole.step(300)
        expected = steps(whole, 200)
    with modelhost.Model(brenvik) as source, modelhost.Model(brenvik) as target:
        drive(source)
        source.step(300)
        s = source.snapshot()
        assert (s.tick, s.time) == (300, source.time)
        target["Gain"] = 7.0
        target.step(11)
        carried = pickle.loads(pickle.dumps(modelhost.Snapshot.from_bytes(bytes(s))))
        assert carried == s and bytes(carried) == bytes(s)
        target.restore(carried)
        assert target.tick == 300
        assert np.array_equal(steps(target, 200), expected)
        source.restore(s)  # into the same model, after it went on
        source.step(5)
        source.restore(s)
        assert np.array_equal(steps(source, 200), expected)


def test_a_snapshot_that_does_not_fit_is_refused(brenvik, e2e_fixture):
    with modelhost.Model(brenvik) as m, modelhost.Model(e2e_fixture("stateful")) as other:
        drive(m)
        m.step(10)
        good = bytes(m.snapshot())
        other.step(3)
        with pytest.raises(ValueError, match="is of another library"):
            other.restore(m.snapshot())
        assert other.tick == 3
        flipped = bytearray(good)
        flipped[len(good) // 2] ^= 1
        for data, words in [(good[:-5], "truncated"), (bytes(flipped), "corrupted"), (b"text", "not a modelhost snapshot")]:
            with pytest.raises(ValueError, match=words):
                modelhost.Snapshot.from_bytes(data)


def test_a_sweep_starts_every_case_from_the_snapshot(brenvik):
    with modelhost.Model(brenvik) as m:
        drive(m)
        m.step(500)  # the warm-up, once
        warm = m.snapshot()
    cases = [{"ticks": 300, "inputs": {"Gain": g}} for g in (0.5, 2.0, 3.0)]
    results = modelhost.sweep(brenvik, cases, workers=2, start=warm)
    for case, trace in zip(cases, results):
        with modelhost.Model(brenvik) as cold:
            drive(cold)
            cold.step(500)
            expected = cold.run(**case)
        assert trace.time[0] == pytest.approx(5.0)
        for name in expected.names:
            assert np.array_equal(trace[name].view(np.uint32), expected[name].view(np.uint32)), name
    with pytest.raises(ValueError, match="start: expected a modelhost.Snapshot"):
        modelhost.sweep(brenvik, cases, start=b"bytes")


def test_a_sweep_from_the_state_of_another_library_is_refused_before_any_case(brenvik, e2e_fixture):
    with modelhost.Model(e2e_fixture("stateful")) as other:
        foreign = other.snapshot()
    with pytest.raises(ValueError) as caught:
        modelhost.sweep(brenvik, [{"ticks": 10}] * 3, workers=2, start=foreign)
    assert isinstance(caught.value, modelhost.InputError)
    assert str(caught.value).startswith("start: the snapshot is of another library")


BUFFERS = {
    "bytes": bytes,
    "bytearray": bytearray,
    "memoryview": memoryview,
    "memoryview of a part": lambda data: memoryview(b"xx" + data)[2:],
    "numpy uint8 array": lambda data: np.frombuffer(data, dtype=np.uint8),
}


@pytest.mark.parametrize("kind", list(BUFFERS))
def test_from_bytes_takes_any_buffer_of_bytes(brenvik, kind):
    with modelhost.Model(brenvik) as m:
        drive(m)
        m.step(7)
        snapshot = m.snapshot()
    assert modelhost.Snapshot.from_bytes(BUFFERS[kind](bytes(snapshot))) == snapshot


@pytest.mark.parametrize("data, shown", [(None, "None"), ("a string", "str"), (5, "int"), ([1, 2], "list")])
def test_from_bytes_of_what_holds_no_bytes_is_a_type_error(data, shown):
    with pytest.raises(TypeError) as caught:
        modelhost.Snapshot.from_bytes(data)
    assert str(caught.value) == ("Snapshot.from_bytes: expected bytes, a bytearray, a memoryview or another buffer of "
                                 f"bytes (what bytes() of a Snapshot gives), got {shown}")
