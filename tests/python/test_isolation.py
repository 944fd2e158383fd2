"""A library that crashes or hangs under run() and Model: the call fails, the interpreter lives.

The crash fixture steps "Count" each tick; a step with input Crash set raises SIGSEGV, one
with Hang set spins for ever. An array input sets them from a chosen tick on."""

import os
import signal
import threading
import time

import numpy as np
import pytest

import modelhost
from processes import cpu_seconds


def from_tick(k, ticks):
    """An input array: 0 before tick k, 1 from it on."""
    values = np.zeros(ticks, dtype=np.float32)
    values[k:] = 1.0
    return values


def our_workers():
    """Process ids of the worker processes of this interpreter."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as cmdline:
                if b"modelhost-worker" not in cmdline.read():
                    continue
            with open(f"/proc/{entry}/stat") as stat:
                parent = int(stat.read().rsplit(")", 1)[1].split()[1])
        except OSError:
            continue
        if parent == os.getpid():
            found.append(int(entry))
    return found


@pytest.mark.parametrize("fault, kind, words", [
    ("Crash", "crash", ["SIGSEGV", 'in the step of model "Count" at tick 40']),
    ("Hang", "timeout", ['within the step time-out of 0.3 s in the step of model "Count" at tick 40']),
])
def test_a_failing_library_under_run_raises_with_the_ticks_before(crash_library, fault, kind, words):
    started = time.monotonic()
    with pytest.raises(modelhost.RunError) as caught:
        modelhost.run(crash_library, 100, inputs={"Add": 1.0, fault: from_tick(40, 100)}, step_timeout=0.3)
    error = caught.value
    assert isinstance(error, RuntimeError) and error.kind == kind
    assert str(error).startswith(crash_library + ": ")
    for word in words:
        assert word in str(error)
    # Every tick before the fault is in the partial trace.
    assert len(error.trace) == 40 and error.trace.ticks[-1] == 39
    assert error.trace["Total"][-1] == 40.0
    assert time.monotonic() - started < 30
    # The interpreter lives and runs the library again.
    assert modelhost.run(crash_library, 5, inputs={"Add": 2.0})["Total"][-1] == 10.0
    assert our_workers() == []


def test_a_crashing_library_under_model_raises_and_the_model_takes_no_more_ticks(crash_library):
    with modelhost.Model(crash_library) as m:
        m["Add"] = 1.0
        m.step(10)
        m["Crash"] = 1.0
        with pytest.raises(modelhost.RunError, match='in the step of model "Count" at tick 10') as caught:
            m.step()
        assert caught.value.kind == "crash"
        assert m.tick == 10 and m["Total"] == 10.0  # as the last completed tick left it
        with pytest.raises(modelhost.RunError, match="worker process has ended"):
            m.step()
    assert our_workers() == []


def test_a_hanging_step_under_model_is_ended_by_step_timeout(crash_library):
    with modelhost.Model(crash_library, step_timeout=0.3) as m:
        assert m.step_timeout == 0.3 and not m.in_process
        m.step(3)
        m["Hang"] = 1.0
        with pytest.raises(modelhost.RunError, match="step time-out of 0.3 s") as caught:
            m.step(5)
        assert caught.value.kind == "timeout" and m.tick == 3


@pytest.mark.parametrize("how", ["run", "step"])
def test_ctrl_c_ends_a_hanging_library(crash_library, how):
    """Ctrl-C while the library spins in its step: the worker is ended after the grace period
    and KeyboardInterrupt comes with the ticks before (run()), the interpreter lives."""
    def interrupt_once_it_spins():
        deadline = time.monotonic() + 60
        while not any(cpu_seconds(pid) > 0.5 for pid in our_workers()) and time.monotonic() < deadline:
            time.sleep(0.02)
        os.kill(os.getpid(), signal.SIGINT)

    threading.Thread(target=interrupt_once_it_spins, daemon=True).start()
    started = time.monotonic()
    with modelhost.Model(crash_library) as m:
        with pytest.raises(KeyboardInterrupt) as caught:
            if how == "run":
                m.run(100, inputs={"Add": 1.0, "Hang": from_tick(25, 100)})
            else:
                m["Hang"] = 1.0
                m.step(100)
        if how == "run":
            assert len(caught.value.trace) == 25 and caught.value.trace["Total"][-1] == 25.0
        with pytest.raises(modelhost.RunError, match="worker process has ended"):
            m.step()
    assert time.monotonic() - started < 30
    assert our_workers() == []


@pytest.mark.parametrize("options, message", [
    (dict(step_timeout=0), "step_timeout: expected a number of seconds above 0, got 0"),
    (dict(step_timeout=float("inf")), "step_timeout: expected a number of seconds above 0, got inf"),
    (dict(step_timeout="1"), "step_timeout: expected a number, got '1'"),
    (dict(in_process=True, step_timeout=1), "step_timeout: a library in process cannot be stopped in its step"),
])
def test_bad_isolation_options_raise_value_error(brenvik, options, message):
    with pytest.raises(modelhost.InputError, match=message.replace("(", r"\(").replace(")", r"\)")):
        modelhost.Model(brenvik, **options)


def test_in_process_and_worker_instances_give_the_same_bits(brenvik):
    options = dict(inputs={"Singal": "sine(1,1)", "Gain": "uniform(0,2)", "Command1": np.linspace(0, 1, 3000)},
                   record="*", reinit_at=[5.0, 12.5], decimate=7)
    worker = modelhost.run(brenvik, 3000, **options)
    local = modelhost.run(brenvik, 3000, in_process=True, **options)
    assert local.names == worker.names and np.array_equal(local.time, worker.time)
    assert all(np.array_equal(worker.bits(n), local.bits(n)) for n in worker)
    with modelhost.Model(brenvik, in_process=True) as a, modelhost.Model(brenvik) as b:
        assert a.in_process and not b.in_process
        for m in (a, b):
            m["Gain"] = 3.0
            m.step(50)
            m.reinit()
            m.step(7)
        assert a.values() == b.values() and (a.tick, a.reinit_count) == (b.tick, b.reinit_count) == (57, 1)
        assert a.description == b.description
