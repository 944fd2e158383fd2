"""Sweeps: many independent runs of one library, on worker processes or on a dask cluster.

Each case is a dict of ``run()`` options and runs on a fresh instance of the library inside a
case runner: a child process of its own (``python -m modelhost._runner``), reused from case
to case. A library that crashes takes down only the runner of that case: the case is
reported as a CaseFailure, a fresh runner takes its place and the sweep goes on. On a dask
cluster each worker thread keeps such a runner, so a crash never kills a dask worker and
never takes other cases with it.
"""

import atexit
import os
import pickle
import signal
import struct
import subprocess
import sys
import threading
import traceback
from collections import deque
from multiprocessing.connection import wait


class CaseFailure(Exception):
    """A case that did not give a result, in its place in the sweep's results.

    ``kind`` is the exception's type name ("InputError", "RunError", "TypeError", ...), or
    "crash" when the process running the case died; ``message`` says why.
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


class CaseCrashed(RuntimeError):
    """The process running a case died (what a dask task raises for such a case)."""


def run_case(library, case, reduce=None):
    """One case in this process: a fresh instance of the library run with the case's options;
    ``reduce`` (if given) turns the Trace into what is returned."""
    from . import run

    if not isinstance(case, dict):
        raise TypeError(f"a case is a dict of run() options, got {type(case).__name__}")
    trace = run(library, **case)
    return reduce(trace) if reduce is not None else trace


def sweep(library, cases, workers=None, *, client=None, reduce=None):
    """Runs every case (a dict of run() options) on a fresh instance of ``library`` and returns
    the results in the order of the cases: a Trace each, or what ``reduce(trace)`` returns
    (it runs where the case ran, so only its result travels back; it must be picklable, e.g.
    a module-level function). A case that fails or crashes gives a CaseFailure in its place;
    the others still run.

    ``workers``: processes on this machine (default: one per core). ``client``: a
    dask.distributed Client; the cases are submitted to its cluster instead, whose workers
    must be able to import modelhost and open ``library`` at the same path.
    """
    library = os.fspath(library)
    cases = list(cases)
    if reduce is not None and not callable(reduce):
        raise TypeError("reduce must be callable")
    if client is not None:
        return _sweep_dask(client, library, cases, reduce)
    if workers is None:
        workers = os.cpu_count() or 1
    if isinstance(workers, bool) or not isinstance(workers, int) or workers < 1:
        raise ValueError(f"workers: expected a count of 1 or more, got {workers!r}")
    return _sweep_processes(library, cases, min(workers, max(len(cases), 1)), reduce)


# ---- case runners ---------------------------------------------------------------------------
# Messages are pickles behind an 8-byte length, over the runner's standard input and output.

def _send(stream, message):
    data = pickle.dumps(message, protocol=pickle.HIGHEST_PROTOCOL)
    stream.write(struct.pack("<Q", len(data)) + data)
    stream.flush()


def _receive(stream):
    """The next message, or None when the other end has gone."""
    header = stream.read(8)
    if len(header) < 8:
        return None
    size = struct.unpack("<Q", header)[0]
    data = stream.read(size)
    if len(data) < size:
        return None
    return pickle.loads(data)


def _serve():
    """The runner's loop: (library, case, reduce) in, (ok, result or (kind, message)) out."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)  # Ctrl-C ends a runner; its sweep reports it
    requests = os.fdopen(os.dup(0), "rb")
    replies = os.fdopen(os.dup(1), "wb")
    # Whatever a library prints must not mix with the replies.
    os.dup2(2, 1)
    start = _receive(requests)
    if start is None:
        return
    sys.path[:0] = [p for p in start if p not in sys.path]
    while True:
        try:
            job = _receive(requests)
        except Exception as error:  # a reduce that cannot be unpickled here
            _send(replies, (False, (type(error).__name__, f"cannot read the case: {error}")))
            continue
        if job is None:
            return
        library, case, packed_reduce = job
        try:
            reduce = pickle.loads(packed_reduce) if packed_reduce is not None else None
            reply = (True, run_case(library, case, reduce))
            data = pickle.dumps(reply, protocol=pickle.HIGHEST_PROTOCOL)
        except Exception as error:  # reported for this case; the runner goes on
            message = str(error) or traceback.format_exception_only(type(error), error)[-1].strip()
            _send(replies, (False, (type(error).__name__, message)))
            continue
        replies.write(struct.pack("<Q", len(data)) + data)
        replies.flush()


class _Runner:
    def __init__(self):
        self.process = subprocess.Popen([sys.executable, "-m", "modelhost._runner"], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, env=_runner_environment())
        self.job = None  # (index, case) while busy
        _send(self.process.stdin, list(sys.path))

    def give(self, index, library, case, packed_reduce):
        self.job = (index, case)
        try:
            _send(self.process.stdin, (library, case, packed_reduce))
        except BrokenPipeError:
            pass  # it has died: the reply's end of file tells

    def reply(self):
        """(ok, payload) of the current job; raises CaseCrashed when the runner died."""
        message = _receive(self.process.stdout)
        if message is None:
            self.process.wait()
            raise CaseCrashed(_death_message(self.process.returncode))
        self.job = None
        return message

    def alive(self):
        return self.process.poll() is None

    def close(self):
        for stream in (self.process.stdin, self.process.stdout):
            try:
                stream.close()
            except OSError:
                pass
        try:
            self.process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def _pack(reduce):
    """reduce as bytes for a runner. A function of the sweeping script itself (__main__) does
    not exist by that name in a runner: it goes by value, through cloudpickle."""
    if reduce is None:
        return None
    if getattr(reduce, "__module__", None) == "__main__":
        try:
            import cloudpickle
        except ImportError:
            raise TypeError("reduce: a function of the main script needs cloudpickle (Debian: python3-cloudpickle); "
                            "or define it in a module") from None
        return cloudpickle.dumps(reduce)
    try:
        return pickle.dumps(reduce, protocol=pickle.HIGHEST_PROTOCOL)
    except Exception as error:
        raise TypeError(f"reduce: cannot be sent to a worker process: {error}") from None


def _runner_environment():
    env = dict(os.environ)
    package_parent = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [package_parent, env.get("PYTHONPATH")]))
    return env


def _death_message(returncode):
    if returncode is not None and returncode < 0:
        try:
            name = signal.Signals(-returncode).name
        except ValueError:
            name = f"signal {-returncode}"
        return f"the process running this case died of {name} (the library crashed)"
    return f"the process running this case ended with exit status {returncode}"


def _outcome(index, case, message):
    ok, payload = message
    return payload if ok else CaseFailure(index, case, *payload)


# Runners idle between sweeps: starting a runner (an interpreter importing numpy and
# modelhost) costs about as much as a case of a million ticks, so a script that sweeps
# again reuses them. They end with the interpreter, or when their pipe closes.
_idle_runners = []
_idle_lock = threading.Lock()


def _take_runners(count):
    with _idle_lock:
        taken = [r for r in _idle_runners[:count] if r.alive()]
        del _idle_runners[:count]
    return taken + [_Runner() for _ in range(count - len(taken))]


def _give_back(runners):
    with _idle_lock:
        for runner in runners:
            if runner.job is None and runner.alive():
                _idle_runners.append(runner)
            else:
                runner.close()


def _close_idle_runners():
    with _idle_lock:
        for runner in _idle_runners:
            runner.close()
        _idle_runners.clear()


atexit.register(_close_idle_runners)


def _sweep_processes(library, cases, workers, reduce):
    results = [None] * len(cases)
    if not cases:
        return results
    todo = deque(enumerate(cases))
    packed_reduce = _pack(reduce)
    pool = []
    try:
        pool = _take_runners(workers)
        while todo or any(r.job is not None for r in pool):
            for runner in pool:
                if runner.job is None and todo:
                    index, case = todo.popleft()
                    runner.give(index, library, case, packed_reduce)
            busy = {r.process.stdout: r for r in pool if r.job is not None}
            for stream in wait(list(busy)):
                runner = busy[stream]
                index, case = runner.job
                try:
                    results[index] = _outcome(index, case, runner.reply())
                except CaseCrashed as crash:
                    results[index] = CaseFailure(index, case, "crash", str(crash))
                    runner.close()
                    pool[pool.index(runner)] = _Runner()
    finally:
        # An interrupted sweep leaves runners busy: those are ended, the others kept.
        _give_back(pool)
    return results


# ---- dask.distributed ---------------------------------------------------------------------

_thread_runner = threading.local()


def run_case_isolated(library, case, reduce=None):
    """run_case in this thread's case runner: what a dask task calls. A crash raises
    CaseCrashed here and leaves the calling process alive."""
    runner = getattr(_thread_runner, "runner", None)
    if runner is None or not runner.alive():
        runner = _thread_runner.runner = _Runner()
    runner.give(0, library, case, _pack(reduce))
    try:
        ok, payload = runner.reply()
    except CaseCrashed:
        runner.close()
        _thread_runner.runner = None
        raise
    if ok:
        return payload
    kind, message = payload
    raise _CaseError(kind, message)


class _CaseError(Exception):
    """A case's exception from its runner, by type name and message."""

    def __init__(self, kind, message):
        super().__init__(kind, message)
        self.kind = kind
        self.message = message


def _sweep_dask(client, library, cases, reduce):
    futures = [client.submit(run_case_isolated, library, case, reduce, pure=False) for case in cases]
    results = []
    try:
        for index, (case, future) in enumerate(zip(cases, futures)):
            try:
                results.append(future.result())
            except _CaseError as error:
                results.append(CaseFailure(index, case, error.kind, error.message))
            except CaseCrashed as error:
                results.append(CaseFailure(index, case, "crash", str(error)))
            except Exception as error:  # the cluster's own failures (a lost worker, ...)
                results.append(CaseFailure(index, case, type(error).__name__, str(error)))
    finally:
        for future in futures:
            future.release()
    return results

