"""Sweeps: many independent runs of one library, on this machine or on a dask cluster.

Each case is a dict of ``run()`` options and runs on a fresh instance of the library in a
worker process (a worker instance, as ``run()`` uses by default): a library that crashes,
exits or hangs ends only that worker, the case is reported as a CaseFailure and the sweep
goes on. On this machine the cases run from a pool of threads of the sweeping process, one
case at a time each, with the GIL released while the ticks run; the rows come back through
shared memory into numpy. A thread's worker process opens a fresh instance of the library
(a new private copy) for its next case after one that ended well, rather than a new process
starting; after a crash, a time-out or a stop the next case gets a new process. On a dask
cluster each task runs its case on a worker instance of its own on its worker.

A dask cluster's workers need not see the caller's files: the sweep sends the library's bytes
once (scattered, named by their SHA-256) and every ``input_file`` of its cases the same way;
each worker checks what it receives against the hash and keeps it in a cache folder of its
own by that hash, so a later sweep of the same bytes writes nothing and a rebuilt library is
a new file. Results and messages name the caller's paths, never the cache's.

Ctrl-C during a sweep raises SweepInterrupted (a KeyboardInterrupt) carrying every result
finished by then; the cases still running are stopped (a worker whose library does not
return from its step within the grace period is ended) and given as CaseFailure
"interrupted".
"""

import hashlib
import math
import os
import threading
import time
from collections import deque

from ._native import InputError, LoadError, RunError, Snapshot


class CaseFailure(Exception):
    """A case that did not give a result, in its place in the sweep's results.

    ``kind`` is "crash" when the library ended its worker (a signal, an exit) or faulted,
    "timeout" when a step ran longer than ``step_timeout`` or the case longer than
    ``case_timeout``, "interrupted" for a case that Ctrl-C stopped, or else the exception's
    type name ("InputError", "RunError", ...); ``message`` says why.
    """

    def __init__(self, index, case, kind, message):
        super().__init__(index, case, kind, message)
        self.index = index
        self.case = case
        self.kind = kind
        self.message = message

    def __str__(self):
        return f"case {self.index}: {self.kind}: {self.message}"

    def __repr__(self):
        return f"<modelhost.CaseFailure case {self.index}: {self.kind}>"


class SweepInterrupted(KeyboardInterrupt):
    """Ctrl-C (or another KeyboardInterrupt) during a sweep. ``results`` is what the sweep would
    have returned, in the order of the cases: the result of every case that finished, and a
    CaseFailure of kind "interrupted" for each case that had not (the runs still going were
    stopped). Catching KeyboardInterrupt catches it too."""

    def __init__(self, results):
        self.results = results
        self.finished = sum(not (isinstance(r, CaseFailure) and r.kind == "interrupted") for r in results)
        super().__init__(f"the sweep was interrupted: {self.finished} of {len(results)} cases finished; "
                         f"their results are in this exception's .results")

    def __reduce__(self):
        return type(self), (self.results,)


_PENDING = object()  # a case without its result yet


def _interrupted(results, cases):
    """SweepInterrupted with the cases that have no result yet marked as interrupted."""
    for index, case in enumerate(cases):
        if results[index] is _PENDING:
            results[index] = CaseFailure(index, case, "interrupted", "the sweep was interrupted before this case finished")
    return SweepInterrupted(results)


def _seconds(value, what):
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not (0 < value < math.inf):
        raise InputError(f"{what}: expected a number of seconds above 0, got {value!r}")
    return float(value)


def sweep(library, cases, workers=None, *, client=None, reduce=None, case_timeout=None, step_timeout=None,
          start=None):
    """Runs every case (a dict of run() options) on a fresh worker instance of ``library`` and
    returns the results in the order of the cases: a Trace each, or what ``reduce(trace)``
    returns (it runs where the case ran: in a thread of this process, or on the dask worker,
    so that only its result travels back). A case that fails, crashes or hangs gives a
    CaseFailure in its place; the others still run.

    ``workers``: cases at once on this machine (default: one per core). ``client``: a
    dask.distributed Client; the cases are submitted to its cluster instead, whose workers
    must be able to import modelhost; the library and the cases' input files are sent to them,
    so they need not see the caller's files (the cluster has its own workers: give
    ``workers`` or ``client``, not both). ``step_timeout``: seconds a step (or the library's
    load or a re-init) may take; ``case_timeout``: seconds a whole case may take. A case over
    either is stopped (its worker ended when its library does not return) and gives a
    CaseFailure of kind "timeout" (default: no limit). ``start``: a Snapshot
    (Model.snapshot()) that every case starts from instead of tick 0 (a warm start: a warm-up
    run once, not once a case); the case's ticks run from its tick, a stop_time is the
    model's time. Bad arguments raise ValueError (InputError).

    Ctrl-C raises SweepInterrupted, whose ``results`` hold the finished cases' results.
    """
    library = _library_path(library)
    try:
        cases = list(cases)
    except TypeError:
        raise InputError(f"cases: expected an iterable of dicts of run() options, got {cases!r}") from None
    if reduce is not None and not callable(reduce):
        raise InputError(f"reduce: expected a function of the Trace, got {reduce!r}")
    case_timeout = _seconds(case_timeout, "case_timeout")
    step_timeout = _seconds(step_timeout, "step_timeout")
    if start is not None and not isinstance(start, Snapshot):
        raise InputError(f"start: expected a modelhost.Snapshot, got {type(start).__name__}")
    if client is not None:
        if workers is not None:
            raise InputError("workers: a sweep on client= runs on the cluster's own workers; "
                             "give workers= or client=, not both")
        return _sweep_dask(client, library, cases, reduce, case_timeout, step_timeout, start)
    if workers is None:
        workers = os.cpu_count() or 1
    if isinstance(workers, bool) or not isinstance(workers, int) or workers < 1:
        raise InputError(f"workers: expected a count of 1 or more, got {workers!r}")
    return _sweep_threads(library, cases, min(workers, max(len(cases), 1)), reduce, case_timeout, step_timeout,
                          start)


def _library_path(library):
    """The library's path as str or bytes, checked as Model() checks it."""
    try:
        path = os.fspath(library)
    except TypeError:
        raise InputError(f"library: expected a path (str, bytes or os.PathLike), got {library!r}") from None
    if ("\0" if isinstance(path, str) else b"\0") in path:
        raise InputError(f"library: {library!r}: a file name cannot hold a NUL character")
    return path


# ---- one case ----------------------------------------------------------------------------------

class _Case:
    """One case's run on a worker instance, which another thread may stop (a time-out, Ctrl-C)."""

    def __init__(self, index, case):
        self.index = index
        self.case = case
        self.model = None
        self.started = None
        self.ending = None  # "timeout" or "interrupted" once it has been asked to stop
        self.lock = threading.Lock()

    def stop(self, why):
        with self.lock:
            if self.ending is None:
                self.ending = why
            if self.model is not None:
                self.model.stop()

    def run(self, library, reduce, case_timeout, step_timeout, kept=None, start=None):
        """The case's result, or its CaseFailure. `kept` (a dict) may hold the Model of the
        thread's previous case: its worker process then opens a fresh instance of the library
        instead of a new process starting, and a Model that ends well is kept there again."""
        from . import Model, Trace

        index, case = self.index, self.case
        if not isinstance(case, dict):
            return CaseFailure(index, case, "InputError", f"a case is a dict of run() options, got {type(case).__name__}")
        for option in ("in_process", "step_timeout"):
            if option in case:
                return CaseFailure(index, case, "InputError", f"{option}: set for the whole sweep, not in a case")
        self.started = time.monotonic()
        try:
            with self.lock:
                if self.ending is not None:
                    return CaseFailure(index, case, self.ending, _ending_message(self.ending, case_timeout))
            model = _reused(kept)
            if model is None:
                model = Model(library, step_timeout=step_timeout)
            healthy = False
            try:
                with self.lock:
                    self.model = model
                    ending = self.ending
                if ending is not None:
                    model.stop()
                if start is not None:
                    model.restore(start)
                trace = model.run(**case)
                healthy = True
            finally:
                with self.lock:
                    self.model = None
                if kept is not None and healthy and self.ending is None:
                    kept["model"] = model
                else:
                    model.close()
            if self.ending is not None:
                return CaseFailure(index, case, self.ending, _ending_message(self.ending, case_timeout))
            return reduce(trace) if reduce is not None else trace
        except RunError as error:
            if self.ending is not None:
                return CaseFailure(index, case, self.ending, _ending_message(self.ending, case_timeout))
            return CaseFailure(index, case, _fault_kind(error), str(error))
        except Exception as error:  # a bad case, a reduce that failed: reported for this case
            return CaseFailure(index, case, type(error).__name__, str(error) or type(error).__name__)


def _reused(kept):
    """The kept Model with a fresh instance of its library, or None."""
    model = kept.pop("model", None) if kept is not None else None
    if model is None:
        return None
    try:
        if model._reopen():
            return model
    except Exception:  # a fresh Model tells what is wrong
        pass
    model.close()
    return None


def _fault_kind(error):
    """"timeout", "crash" or "RunError" for a RunError of a run."""
    kind = getattr(error, "kind", None)
    return kind if kind in ("timeout", "crash") else "RunError"


def _ending_message(why, case_timeout):
    if why == "timeout":
        return f"the case ran longer than case_timeout={case_timeout:g} s and was stopped"
    return "the sweep was interrupted before this case finished"


# ---- this machine --------------------------------------------------------------------------------

def _sweep_threads(library, cases, workers, reduce, case_timeout, step_timeout, start):
    results = [_PENDING] * len(cases)
    if not cases:
        return results
    todo = deque(_Case(index, case) for index, case in enumerate(cases))
    running = set()
    lock = threading.Lock()
    stopping = threading.Event()

    def work():
        kept = {}  # this thread's worker process, from case to case
        try:
            while not stopping.is_set():
                with lock:
                    if not todo:
                        return
                    case = todo.popleft()
                    running.add(case)
                try:
                    outcome = case.run(library, reduce, case_timeout, step_timeout, kept, start)
                except BaseException as error:  # nothing may end a thread without its case's result
                    outcome = CaseFailure(case.index, case.case, type(error).__name__, str(error))
                with lock:
                    running.discard(case)
                    if not (stopping.is_set() and isinstance(outcome, CaseFailure) and outcome.kind == "interrupted"):
                        results[case.index] = outcome
        finally:
            if kept.get("model") is not None:
                kept["model"].close()

    threads = [threading.Thread(target=work, name=f"modelhost-sweep-{i}", daemon=True) for i in range(workers)]
    try:
        for thread in threads:
            thread.start()
        for thread in threads:
            while thread.is_alive():
                thread.join(0.05)
                if case_timeout is not None:
                    now = time.monotonic()
                    with lock:
                        late = [c for c in running if c.started is not None and now - c.started >= case_timeout]
                    for case in late:
                        case.stop("timeout")
    except KeyboardInterrupt:
        stopping.set()
        with lock:
            todo.clear()
            busy = list(running)
        for case in busy:
            case.stop("interrupted")
        for thread in threads:
            thread.join()
        raise _interrupted(results, cases) from None
    return results


# ---- dask.distributed ---------------------------------------------------------------------------
# What a case needs on a worker travels with it: the library's bytes and each input file's,
# scattered once per sweep and named by their SHA-256. A worker writes each into its cache
# folder under that name (once per process: a later case or sweep of the same bytes finds it
# there) and runs the case on the cached files.

_SHIPPED = "modelhost-shipped-file"  # the mark of a shipped file inside a case

def _read_for_shipping(path, what):
    """(bytes, SHA-256 hex) of a file of the caller, or the error a run there would raise."""
    try:
        with open(path, "rb") as stream:
            data = stream.read()
    except FileNotFoundError:
        if what == "library":
            raise LoadError(f"{os.fsdecode(path)}: no such file") from None
        raise InputError(f"{os.fsdecode(path)}: cannot open: No such file or directory") from None
    except OSError as error:
        error_type = LoadError if what == "library" else InputError
        raise error_type(f"{os.fsdecode(path)}: cannot open: {error.strerror}") from None
    return data, hashlib.sha256(data).hexdigest()


def _ship_cases(client, cases):
    """The cases with every input_file replaced by a mark (digest, name), and for each case the
    {digest: scattered bytes} it needs; a case whose file cannot be read gets its CaseFailure."""
    scattered = {}  # digest -> future, one per distinct content
    by_path = {}  # path -> (digest, name) or the error
    shipped, needs, failures = [], [], {}
    for index, case in enumerate(cases):
        files = case.get("input_file") if isinstance(case, dict) else None
        if files is None:
            shipped.append(case)
            needs.append({})
            continue
        single = isinstance(files, (str, bytes)) or hasattr(files, "__fspath__")
        marks, need = [], {}
        try:
            for path in [files] if single else list(files):
                try:
                    key = os.fspath(path)
                except TypeError:
                    raise InputError(f"input_file: expected a path (str, bytes or os.PathLike), got {path!r}") from None
                if key not in by_path:
                    try:
                        data, digest = _read_for_shipping(key, "input_file")
                        if digest not in scattered:
                            scattered[digest] = client.scatter(data, hash=False)
                        by_path[key] = (digest, os.path.basename(os.fsdecode(key)) or "input.csv", os.fsdecode(key))
                    except InputError as error:
                        by_path[key] = error
                if isinstance(by_path[key], InputError):
                    raise by_path[key]
                digest, name, shown = by_path[key]
                marks.append((_SHIPPED, digest, name, shown))
                need[digest] = scattered[digest]
        except InputError as error:
            failures[index] = CaseFailure(index, case, "InputError", str(error))
            shipped.append(None)
            needs.append({})
            continue
        case = dict(case, input_file=marks[0] if single else marks)
        shipped.append(case)
        needs.append(need)
    return shipped, needs, failures


# Per worker process: digest -> the cached file's path, once its bytes are checked and written.
_cached = {}
_cache_lock = threading.Lock()


def _cache_folder():
    try:
        from distributed import get_worker

        base = get_worker().local_directory
    except (ImportError, ValueError):  # not in a dask worker
        import tempfile

        base = tempfile.gettempdir()
    return os.path.join(base, "modelhost-cache")


def _cached_file(digest, name, data):
    """The path of the cached copy of `data` (checked against `digest`), written on first use."""
    with _cache_lock:
        path = _cached.get(digest)
        if path is not None and os.path.exists(path):
            return path
        if data is None or hashlib.sha256(data).hexdigest() != digest:
            raise InputError(f"{name}: the bytes that reached this worker do not have the SHA-256 the sweep sent "
                             f"({digest})")
        folder = os.path.join(_cache_folder(), digest)
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, name)
        if not (os.path.isfile(path) and os.path.getsize(path) == len(data)):
            partial = f"{path}.part-{os.getpid()}-{threading.get_ident()}"
            with open(partial, "wb") as stream:
                stream.write(data)
            os.replace(partial, path)
        _cached[digest] = path
        return path


def run_shipped_case(library, case, files, reduce=None, case_timeout=None, step_timeout=None, start=None):
    """A dask task: the case on cached copies of its shipped files. `library` is (digest, name,
    the caller's path, bytes), `files` {digest: bytes} of its input files. Returns (True,
    result) or (False, (kind, message)): a case that fails, crashes or runs out of time is an
    answer too, not an exception, so the task itself succeeds (and the dask worker logs no
    failed task for an expected failure). Cache paths in it are put back to the caller's."""
    digest, name, shown, data = library
    try:
        local = _cached_file(digest, name, data)
        back = {local: shown}
        if isinstance(case, dict) and case.get("input_file") is not None:
            marks = case["input_file"]
            single = isinstance(marks, tuple)
            paths = []
            for _, file_digest, file_name, file_shown in [marks] if single else marks:
                path = _cached_file(file_digest, file_name, files.get(file_digest))
                back[path] = file_shown
                paths.append(path)
            case = dict(case, input_file=paths[0] if single else paths)
    except (InputError, OSError) as error:
        return False, (type(error).__name__, str(error))
    job = _Case(0, case)
    timer = None
    if case_timeout is not None:
        timer = threading.Timer(case_timeout, job.stop, ("timeout",))
        timer.daemon = True
        timer.start()
    try:
        outcome = job.run(local, reduce, case_timeout, step_timeout, start=start)
    finally:
        if timer is not None:
            timer.cancel()
    if not isinstance(outcome, CaseFailure):
        if getattr(outcome, "library", None) == local:
            outcome.library = shown
        return True, outcome
    message = outcome.message
    for path, caller_path in back.items():
        message = message.replace(path, caller_path)
    return False, (outcome.kind, message)


def _outcome(index, case, message):
    ok, payload = message
    return payload if ok else CaseFailure(index, case, *payload)


def _sweep_dask(client, library, cases, reduce, case_timeout, step_timeout, start):
    data, digest = _read_for_shipping(library, "library")
    shown = os.fsdecode(library)
    name = os.path.basename(shown) or "library"
    shipped_library = client.scatter(data, hash=False)
    shipped, needs, failures = _ship_cases(client, cases)
    futures = [None if index in failures else
               client.submit(run_shipped_case, (digest, name, shown, shipped_library), case, need, reduce,
                             case_timeout, step_timeout, start, pure=False)
               for index, (case, need) in enumerate(zip(shipped, needs))]
    results = [_PENDING] * len(cases)
    try:
        for index, (case, future) in enumerate(zip(cases, futures)):
            if future is None:
                results[index] = failures[index]
                continue
            try:
                results[index] = _outcome(index, case, future.result())
            except Exception as error:  # the cluster's own failures (a lost worker, ...)
                results[index] = CaseFailure(index, case, type(error).__name__, str(error))
    except KeyboardInterrupt:
        for index, (case, future) in enumerate(zip(cases, futures)):
            if results[index] is _PENDING and future is not None and future.done():
                try:
                    results[index] = _outcome(index, case, future.result(timeout=0))
                except Exception as error:
                    results[index] = CaseFailure(index, case, type(error).__name__, str(error))
        client.cancel([future for future in futures if future is not None and not future.done()])
        raise _interrupted(results, cases) from None
    finally:
        for future in futures:
            if future is not None:
                future.release()
    return results
