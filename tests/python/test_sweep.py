"""Sweeps on worker processes and on a local dask cluster: results in order, failures in place."""

import logging
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import modelhost
from processes import cpu_seconds


def final_total(trace):
    return float(trace["Total"][-1])


def gain_cases():
    cases = [{"ticks": 300, "inputs": {"Singal": "step(0.5,0,1)", "Gain": g, "Command1": "sine(1,1)"},
              "reinit_at": 2.0} for g in (0.5, 1.0, 2.0, 4.0, 8.0)]
    cases.insert(3, {"ticks": 300, "inputs": {"Gian": 1.0}})  # a typo: fails alone
    return cases


def check_gain_results(brenvik, cases, results):
    assert len(results) == len(cases)
    for index, (case, result) in enumerate(zip(cases, results)):
        if index == 3:
            assert isinstance(result, modelhost.CaseFailure)
            assert (result.index, result.kind, result.case) == (3, "InputError", case)
            assert 'no input port "Gian"' in result.message
            continue
        assert isinstance(result, modelhost.Trace), result
        assert modelhost.compare(result, modelhost.run(brenvik, **case)), index


def test_sweep_on_processes_returns_every_result_in_order(brenvik):
    cases = gain_cases()
    check_gain_results(brenvik, cases, modelhost.sweep(brenvik, cases, workers=3))


def test_a_crashing_case_fails_alone_and_the_sweep_goes_on(crash_library):
    crashing = {2, 3, 6}
    cases = [{"ticks": 100, "inputs": {"Add": float(i), "Crash": 1.0 if i in crashing else 0.0}} for i in range(9)]
    results = modelhost.sweep(crash_library, cases, workers=2, reduce=final_total)
    for i in range(9):
        if i in crashing:
            assert isinstance(results[i], modelhost.CaseFailure)
            assert results[i].kind == "crash" and "SIGSEGV" in results[i].message, results[i]
        else:
            assert results[i] == 100.0 * i
    # In process the same library runs fine without the crash input.
    assert final_total(modelhost.run(crash_library, 100, inputs={"Add": 1.5})) == 150.0


@pytest.mark.parametrize(
    "arguments, message",
    [
        (dict(workers=0), "workers: expected a count of 1 or more, got 0"),
        (dict(workers=1.5), "workers: expected a count of 1 or more, got 1.5"),
        (dict(reduce=3), "reduce: expected a function of the Trace, got 3"),
        (dict(case_timeout=0), "case_timeout: expected a number of seconds above 0, got 0"),
        (dict(case_timeout=-1), "case_timeout: expected a number of seconds above 0, got -1"),
        (dict(case_timeout="5"), "case_timeout: expected a number of seconds above 0, got '5'"),
        (dict(case_timeout=float("nan")), "case_timeout: expected a number of seconds above 0, got nan"),
        (dict(step_timeout=0), "step_timeout: expected a number of seconds above 0, got 0"),
        (dict(workers=2, client="a client"), "workers: a sweep on client= runs on the cluster's own workers; "
                                             "give workers= or client=, not both"),
        (dict(library=3), "library: expected a path (str, bytes or os.PathLike), got 3"),
        (dict(library="lib.so\0x"), "library: 'lib.so\\x00x': a file name cannot hold a NUL character"),
        (dict(cases=5), "cases: expected an iterable of dicts of run() options, got 5"),
        # What is no list of cases, and cases that are not run()'s options, before any case runs.
        (dict(cases="abc"), "cases: expected an iterable of dicts of run() options, got 'abc'"),
        (dict(cases={"ticks": 3}), "cases: expected an iterable of dicts of run() options, got {'ticks': 3}"),
        (dict(cases=[{"ticks": 1}, "not a dict"]), "cases[1]: a case is a dict of run() options, got str"),
        (dict(cases=[{"ticks": 1}, {"tick": 10}]),
         "cases[1]: 'tick' is no option of run() (did you mean 'ticks'?); the options: ticks, stop_time, inputs, "
         "input_file, reinit_at, record, decimate"),
        (dict(cases=[{"ticks": 1, "in_process": True}]), "cases[0]: in_process: set for the whole sweep, not in a case"),
        (dict(cases=[{"ticks": 1, "step_timeout": 1}]), "cases[0]: step_timeout: set for the whole sweep, not in a case"),
    ],
)
def test_bad_sweep_arguments_raise_value_error(brenvik, arguments, message):
    library = arguments.pop("library", brenvik)
    cases = arguments.pop("cases", [{"ticks": 1}])
    with pytest.raises(ValueError) as caught:
        modelhost.sweep(library, cases, **arguments)
    assert isinstance(caught.value, modelhost.InputError)
    assert message in str(caught.value)


def test_sweep_arguments(brenvik):
    assert modelhost.sweep(brenvik, [], workers=4) == []
    assert len(modelhost.sweep(os.fsencode(brenvik), [{"ticks": 2}], workers=1)[0]) == 2
    # More workers than cases, one case: still one result.
    [only] = modelhost.sweep(brenvik, [{"ticks": 5, "record": "regulator"}], workers=8)
    assert only.names == ["regulator"] and len(only) == 5


def workers_of(parent):
    """{pid: state} of the worker processes whose parent is `parent` (states as in /proc: R runs)."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as cmdline:
                if b"modelhost-worker" not in cmdline.read():
                    continue
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == parent:
            found[int(entry)] = fields[0]
    return found


def state_of(pid):
    """The process's state letter, or None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return None


def hang_cases():
    """A hanging case (a library spinning in its step) between cases that finish."""
    return [{"ticks": 100, "inputs": {"Add": float(i), "Hang": float(i in (1, 4))}} for i in range(6)]


def check_hang_results(results, timeout):
    assert [r.kind if isinstance(r, modelhost.CaseFailure) else r for r in results] == [
        0.0, "timeout", 200.0, 300.0, "timeout", 500.0]
    assert results[1].message == f"the case ran longer than case_timeout={timeout:g} s and was stopped"


def test_a_hanging_case_is_ended_at_its_time_out_and_fails_alone(crash_library):
    started = time.monotonic()
    results = modelhost.sweep(crash_library, hang_cases(), workers=2, reduce=final_total, case_timeout=1.5)
    check_hang_results(results, 1.5)
    assert time.monotonic() - started < 60
    # Every case's worker has ended, the ones that hung too.
    assert workers_of(os.getpid()) == {}


def test_a_step_over_step_timeout_fails_its_case(crash_library):
    results = modelhost.sweep(crash_library, hang_cases(), workers=3, reduce=final_total, step_timeout=0.5)
    assert [r.kind if isinstance(r, modelhost.CaseFailure) else r for r in results] == [
        0.0, "timeout", 200.0, 300.0, "timeout", 500.0]
    assert "Count" in results[1].message and "0.5" in results[1].message, results[1].message
    assert workers_of(os.getpid()) == {}


def test_ctrl_c_during_a_sweep_keeps_the_finished_cases(crash_library):
    # Two runners: the fast cases 0, 2 and 3 finish, then both runners spin in cases 1 and 4
    # and case 5 waits: Ctrl-C then ends the sweep.
    def interrupt_when_both_spin():
        # A worker that has used a second of processor time is spinning (its start takes less).
        deadline = time.monotonic() + 60
        while sum(cpu_seconds(pid) > 1.0 for pid in workers_of(os.getpid())) < 2 and time.monotonic() < deadline:
            time.sleep(0.05)
        os.kill(os.getpid(), signal.SIGINT)

    threading.Thread(target=interrupt_when_both_spin, daemon=True).start()
    with pytest.raises(KeyboardInterrupt) as caught:
        modelhost.sweep(crash_library, hang_cases(), workers=2, reduce=final_total)
    interrupted = caught.value
    assert isinstance(interrupted, modelhost.SweepInterrupted)
    assert [r.kind if isinstance(r, modelhost.CaseFailure) else r for r in interrupted.results] == [
        0.0, "interrupted", 200.0, 300.0, "interrupted", "interrupted"]
    assert interrupted.finished == 3
    assert str(interrupted) == ("the sweep was interrupted: 3 of 6 cases finished; "
                                "their results are in this exception's .results")
    # Nothing of the sweep keeps running: the spinning workers were ended.
    assert workers_of(os.getpid()) == {}


def test_an_interrupted_sweep_returns_once_every_case_has_stopped(crash_library):
    # Case 0 spins in its step, so its worker ends only after the stop's grace period; case 1
    # stops at its next tick. The Ctrl-C comes while the sweep waits for the first runner: a
    # wait that Ctrl-C interrupts must not take that runner for ended, or the sweep returns
    # with case 0 still running (into the interpreter's exit: "terminate called without an
    # active exception").
    cases = [{"ticks": 100, "inputs": {"Hang": 1.0}}, {"ticks": 10**10, "record": "Total", "decimate": 10**5}]

    def interrupt_when_both_run():
        deadline = time.monotonic() + 60
        while sum(cpu_seconds(pid) > 0.5 for pid in workers_of(os.getpid())) < 2 and time.monotonic() < deadline:
            time.sleep(0.05)
        os.kill(os.getpid(), signal.SIGINT)

    threading.Thread(target=interrupt_when_both_run, daemon=True).start()
    with pytest.raises(modelhost.SweepInterrupted) as caught:
        modelhost.sweep(crash_library, cases, workers=2, reduce=len)
    running = workers_of(os.getpid())
    assert [r.kind for r in caught.value.results] == ["interrupted", "interrupted"]
    assert running == {}


@pytest.mark.parametrize("ending", [signal.SIGTERM, signal.SIGKILL])
def test_the_workers_end_with_the_sweeping_process(crash_library, ending):
    script = textwrap.dedent(f"""
        import modelhost
        modelhost.sweep({crash_library!r}, [{{"ticks": 10, "inputs": {{"Hang": 1.0}}}}, {{"ticks": 10}}], workers=2)
    """)
    sweeper = subprocess.Popen([sys.executable, "-c", script])
    try:
        deadline = time.monotonic() + 60
        while "R" not in workers_of(sweeper.pid).values():  # the hanging case spins
            assert time.monotonic() < deadline and sweeper.poll() is None
            time.sleep(0.05)
        runners = list(workers_of(sweeper.pid))
    finally:
        sweeper.send_signal(ending)
        sweeper.wait(timeout=30)
    deadline = time.monotonic() + 30
    while any(state_of(pid) not in (None, "Z") for pid in runners):
        assert time.monotonic() < deadline, {pid: state_of(pid) for pid in runners}
        time.sleep(0.05)


@pytest.fixture(scope="module")
def dask_client():
    distributed = pytest.importorskip("distributed")
    # Warnings are kept, so that a test can look for what the workers logged.
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                                       silence_logs=logging.WARNING)
    client = distributed.Client(cluster)
    try:
        yield client
    finally:
        client.close()
        cluster.close()


def test_sweep_on_a_dask_cluster(brenvik, dask_client):
    cases = gain_cases()
    results = modelhost.sweep(brenvik, cases, client=dask_client)
    check_gain_results(brenvik, cases, results)
    local = modelhost.sweep(brenvik, cases, workers=2)
    for ours, theirs in zip(results, local):
        if isinstance(ours, modelhost.Trace):
            assert all(np.array_equal(ours.bits(n), theirs.bits(n)) for n in ours)


def test_a_crashing_case_on_a_dask_cluster_fails_alone(crash_library, dask_client):
    cases = [{"ticks": 50, "inputs": {"Add": float(i), "Crash": float(i in (1, 4))}} for i in range(8)]
    results = modelhost.sweep(crash_library, cases, client=dask_client, reduce=final_total)
    assert [r.kind if isinstance(r, modelhost.CaseFailure) else r for r in results] == [
        0.0, "crash", 100.0, 150.0, "crash", 250.0, 300.0, 350.0]
    assert "SIGSEGV" in results[1].message
    # The cluster's workers live on.
    assert len(dask_client.scheduler_info()["workers"]) == 2


def test_failures_on_a_dask_cluster_are_results_not_failed_tasks(brenvik, crash_library, dask_client):
    before = dask_client.get_worker_logs()
    cases = [{"ticks": 5, "inputs": {"Gian": 1.0}}, {"ticks": 5, "decimate": 0}, {"ticks": 5, "inputs": {"Crash": 1.0}},
             {"ticks": 5, "inputs": {"Hang": 1.0}}, {"ticks": 5}]
    results = modelhost.sweep(crash_library, cases, client=dask_client, case_timeout=2, reduce=final_total)
    assert [r.kind if isinstance(r, modelhost.CaseFailure) else r for r in results] == [
        "InputError", "InputError", "crash", "timeout", 0.0]
    after = dask_client.get_worker_logs()
    logged = [message for worker, records in after.items() for level, message in records
              if (level, message) not in before.get(worker, [])]
    assert not [message for message in logged if "Compute Failed" in message], logged
    assert len(dask_client.scheduler_info()["workers"]) == 2
