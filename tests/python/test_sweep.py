"""Sweeps on worker processes and on a local dask cluster: results in order, failures in place."""

import numpy as np
import pytest

import modelhost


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
    cases.append("not a dict")
    results = modelhost.sweep(crash_library, cases, workers=2, reduce=final_total)
    for i in range(9):
        if i in crashing:
            assert isinstance(results[i], modelhost.CaseFailure)
            assert results[i].kind == "crash" and "SIGSEGV" in results[i].message, results[i]
        else:
            assert results[i] == 100.0 * i
    assert results[9].kind == "TypeError"
    # In process the same library runs fine without the crash input.
    assert final_total(modelhost.run(crash_library, 100, inputs={"Add": 1.5})) == 150.0


def test_sweep_arguments(brenvik):
    assert modelhost.sweep(brenvik, [], workers=4) == []
    with pytest.raises(ValueError):
        modelhost.sweep(brenvik, [{"ticks": 1}], workers=0)
    with pytest.raises(TypeError):
        modelhost.sweep(brenvik, [{"ticks": 1}], reduce=3)
    # More workers than cases, one case: still one result.
    [only] = modelhost.sweep(brenvik, [{"ticks": 5, "record": "regulator"}], workers=8)
    assert only.names == ["regulator"] and len(only) == 5


@pytest.fixture(scope="module")
def dask_client():
    distributed = pytest.importorskip("distributed")
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                                       silence_logs=50)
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
