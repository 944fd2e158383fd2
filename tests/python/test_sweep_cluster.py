"""Sweeps on dask workers that cannot see the caller's files: the library and the input files
travel with the sweep, checked and cached by their SHA-256 on each worker.

The workers are started in a folder of their own, so the caller's relative paths name nothing
there; where a mount namespace can be had (unshare -rm: root, or user namespaces), the
caller's folder is also hidden under an empty tmpfs in theirs."""

import hashlib
import logging
import os
import shutil
import subprocess
import sys
import time

import numpy as np
import pytest

import modelhost

distributed = pytest.importorskip("distributed")


def final_total(trace):
    return float(trace["Total"][-1])


def can_hide_folders():
    try:
        return subprocess.run(["unshare", "-rm", "true"], capture_output=True, timeout=30).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


@pytest.fixture(scope="module")
def caller_files(tmp_path_factory, brenvik, crash_library):
    """The caller's folder: copies of the libraries and a stimulus, named relative to the cwd."""
    folder = tmp_path_factory.mktemp("caller")
    shutil.copy(brenvik, folder / "brenvik.so")
    shutil.copy(crash_library, folder / "crash.so")
    (folder / "gain.csv").write_text("time,Gain\n0,1\n0.5,3\n")
    (folder / "broken.csv").write_text("time,Gain\n0,one\n")
    return {"folder": folder, **{name: os.path.relpath(folder / f"{name}") for name in
                                 ("brenvik.so", "crash.so", "gain.csv", "broken.csv")}}


@pytest.fixture(scope="module")
def remote_client(tmp_path_factory, caller_files):
    elsewhere = tmp_path_factory.mktemp("worker")
    cluster = distributed.LocalCluster(n_workers=0, processes=True, dashboard_address=None,
                                       silence_logs=logging.WARNING)
    hide = can_hide_folders()
    workers = []
    for _ in range(2):
        command = [sys.executable, "-m", "distributed.cli.dask_worker", cluster.scheduler_address, "--nthreads", "1",
                   "--no-dashboard", "--local-directory", str(elsewhere)]
        if hide:
            command = ["unshare", "-rm", "sh", "-c", 'mount -t tmpfs tmpfs "$0" && exec "$@"',
                       str(caller_files["folder"])] + command
        workers.append(subprocess.Popen(command, cwd=elsewhere, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    client = distributed.Client(cluster)
    try:
        client.wait_for_workers(2, timeout=120)
        yield client, hide
    finally:
        client.close()
        for worker in workers:
            worker.terminate()
        for worker in workers:
            try:
                worker.wait(timeout=30)
            except subprocess.TimeoutExpired:
                worker.kill()
                worker.wait()
        cluster.close()


def test_the_workers_cannot_see_the_callers_files(caller_files, remote_client):
    client, hidden = remote_client
    for path in (caller_files["brenvik.so"], caller_files["gain.csv"]):
        assert os.path.exists(path)
        assert not any(client.run(os.path.exists, path).values())
        if hidden:
            assert not any(client.run(os.path.exists, os.path.abspath(path)).values())


def test_a_sweep_ships_the_library_and_its_input_files(caller_files, remote_client):
    client, _ = remote_client
    library = caller_files["brenvik.so"]
    cases = [{"ticks": 100, "inputs": {"Singal": "step(0.2,0,1)", "Gain": g}} for g in (1.0, 2.0)]
    cases += [{"ticks": 100, "input_file": caller_files["gain.csv"], "inputs": {"Singal": 1.0}},
              {"ticks": 100, "input_file": [caller_files["gain.csv"]], "reinit_at": 0.5},
              {"ticks": 10, "input_file": "no-such.csv"},
              {"ticks": 10, "input_file": caller_files["broken.csv"]}]
    results = modelhost.sweep(library, cases, client=client)
    for case, result in zip(cases[:4], results):
        assert isinstance(result, modelhost.Trace), result
        local = modelhost.run(library, **case)
        assert all(np.array_equal(result.bits(n), local.bits(n)) for n in local)
        assert result.library == library  # the caller's path, not the worker's cache
    # Files that cannot be read fail their own case with the message a local run gives,
    # naming the caller's paths.
    for case, result in zip(cases[4:], results[4:]):
        with pytest.raises(modelhost.InputError) as local:
            modelhost.run(library, **case)
        assert isinstance(result, modelhost.CaseFailure)
        assert (result.kind, result.message) == ("InputError", str(local.value))


def test_the_workers_cache_by_content_not_by_path(caller_files, remote_client, tmp_path):
    client, _ = remote_client
    # One path, two libraries in turn: a cache by path would run the first one again.
    path = os.path.relpath(tmp_path / "model.so")
    shutil.copy(caller_files["brenvik.so"], path)
    [first] = modelhost.sweep(path, [{"ticks": 5, "record": "regulator"}], client=client)
    assert first.names == ["regulator"]
    shutil.copy(caller_files["crash.so"], path)
    cases = [{"ticks": 50, "inputs": {"Add": float(i), "Crash": float(i == 1)}} for i in range(4)]
    # (A reduce would have to be importable on the workers: this module is not.)
    results = modelhost.sweep(path, cases, client=client)
    assert [r.kind if isinstance(r, modelhost.CaseFailure) else final_total(r) for r in results] == [
        0.0, "crash", 100.0, 150.0]
    # Each library's bytes are kept once per worker, under their hash.
    folders = client.run(lambda: sorted(os.listdir(modelhost._sweep._cache_folder())))
    digests = {hashlib.sha256(open(p, "rb").read()).hexdigest() for p in (caller_files["brenvik.so"], path)}
    assert all(digests & set(listed) for listed in folders.values())
    assert len(client.scheduler_info()["workers"]) == 2
