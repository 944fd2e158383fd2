"""Sweeps: many independent runs of one library, on worker processes or on a dask cluster.

Each case is a dict of ``run()`` options and runs on a fresh instance of the library inside a
case runner: a child process of its own (``python -m modelhost._runner``), reused from case
to case. A library that crashes takes down only the runner of that case: the case is
reported as a CaseFailure, a fresh runner takes its place and the sweep goes on; a case that
runs longer than ``case_timeout`` has its runner ended the same way. On a dask cluster each
worker thread keeps such a runner, so a crash never kills a dask worker and never takes other
cases with it. A runner dies with the process that started it (a parent-death signal), so
ending a sweeping script, even by SIGKILL, leaves no runner behind.
"""

import atexit
import ctypes
import math
import os
import pickle
import signal
import struct
import subprocess
import sys
import threading
import time
import traceback
from collections import deque
from multiprocessing.connection import wait

from ._native import InputError, Snapshot


class CaseFailure(Exception):
    """A case that did not give a result, in its place in the sweep's results.

    ``kind`` is the exception's type name ("InputError", "RunError", ...), "crash" when the
    process running the case died, or "timeout" when the case ran longer than the sweep's
    ``case_timeout`` and its process was ended; ``message`` says why.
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


def run_case(library, case, reduce=None, start=None):
    """One case in this process: a fresh instance of the library, set to the snapshot
    ``start`` (its bytes) when given, run with the case's options; ``reduce`` (if given)
    turns the Trace into what is returned."""
    from . import Model, run

    if not isinstance(case, dict):
        raise InputError(f"a case is a dict of run() options, got {type(case).__name__}")
    if start is None:
        trace = run(library, **case)
    else:
        with Model(library) as m:
            m.restore(Snapshot.from_bytes(start))
            trace = m.run(**case)
    return reduce(trace) if reduce is not None else trace


def sweep(library, cases, workers=None, *, client=None, reduce=None, case_timeout=None, start=None):
    """Runs every case (a dict of run() options) on a fresh instance of ``library`` and returns
    the results in the order of the cases: a Trace each, or what ``reduce(trace)`` returns
    (it runs where the case ran, so only its result travels back; it must be picklable, e.g.
    a module-level function). A case that fails or crashes gives a CaseFailure in its place;
    the others still run.

    ``workers``: processes on this machine (default: one per core). ``client``: a
    dask.distributed Client; the cases are submitted to its cluster instead, whose workers
    must be able to import modelhost and open ``library`` at the same path (the cluster has
    its own workers: give ``workers`` or ``client``, not both). ``case_timeout``: seconds a
    case may run; a case that runs longer has its process ended and gives a CaseFailure of
    kind "timeout" (default: no limit). ``start``: a Snapshot (Model.snapshot()) that every
    case starts from instead of tick 0 (a warm start: a warm-up run once, not once a case);
    the case's ticks run from its tick, a stop_time is the model's time. Bad arguments raise
    ValueError (InputError).
    """
    library = _library_path(library)
    try:
        cases = list(cases)
    except TypeError:
        raise InputError(f"cases: expected an iterable of dicts of run() options, got {cases!r}") from None
    if reduce is not None and not callable(reduce):
        raise InputError(f"reduce: expected a function of the Trace, got {reduce!r}")
    if case_timeout is not None:
        if isinstance(case_timeout, bool) or not isinstance(case_timeout, (int, float)) or \
                not (0 < case_timeout < math.inf):
            raise InputError(f"case_timeout: expected a number of seconds above 0, got {case_timeout!r}")
        case_timeout = float(case_timeout)
    if start is not None:
        if not isinstance(start, Snapshot):
            raise InputError(f"start: expected a modelhost.Snapshot, got {type(start).__name__}")
        start = bytes(start)
    if client is not None:
        if workers is not None:
            raise InputError("workers: a sweep on client= runs on the cluster's own workers; "
                             "give workers= or client=, not both")
        return _sweep_dask(client, library, cases, reduce, case_timeout, start)
    if workers is None:
        workers = os.cpu_count() or 1
    if isinstance(workers, bool) or not isinstance(workers, int) or workers < 1:
        raise InputError(f"workers: expected a count of 1 or more, got {workers!r}")
    return _sweep_processes(library, cases, min(workers, max(len(cases), 1)), reduce, case_timeout, start)


def _library_path(library):
    """The library's path as str or bytes, checked as Model() checks it."""
    try:
        path = os.fspath(library)
    except TypeError:
        raise InputError(f"library: expected a path (str, bytes or os.PathLike), got {library!r}") from None
    if ("\0" if isinstance(path, str) else b"\0") in path:
        raise InputError(f"library: {library!r}: a file name cannot hold a NUL character")
    return path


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


# From <linux/prctl.h>.
_PR_SET_PDEATHSIG = 1


def _die_with_parent():
    """Makes the kernel end this runner (SIGKILL) when the process that started it ends, in
    whatever way, even while a case is busy in the library and never reads its pipe again."""
    parent = int(os.environ.get("MODELHOST_RUNNER_PARENT", "0"))
    if sys.platform.startswith("linux"):
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.prctl(_PR_SET_PDEATHSIG, int(signal.SIGKILL), 0, 0, 0) != 0:
            raise OSError(ctypes.get_errno(), "prctl(PR_SET_PDEATHSIG)")
    # The parent may have gone before the signal was set up: then it will never come.
    if parent and os.getppid() != parent:
        os._exit(1)


def _serve():
    """The runner's loop: (library, case, reduce, start) in, (ok, result or (kind, message)) out."""
    _die_with_parent()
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
        library, case, packed_reduce, start_state = job
        try:
            reduce = pickle.loads(packed_reduce) if packed_reduce is not None else None
            reply = (True, run_case(library, case, reduce, start_state))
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
        # The parent-death signal follows the thread that started the runner: when that thread
        # ends, the runner ends too, so an idle runner is only reused while its thread lives.
        self.thread = threading.current_thread()
        self.job = None  # (index, case) while busy
        self.started = None  # time.monotonic() when the job was given
        _send(self.process.stdin, list(sys.path))

    def give(self, index, library, case, packed_reduce, start=None):
        self.job = (index, case)
        self.started = time.monotonic()
        try:
            _send(self.process.stdin, (library, case, packed_reduce, start))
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
        return self.process.poll() is None and self.thread.is_alive()

    def end(self):
        """Ends the runner at once (a case that ran out of time)."""
        self.process.kill()
        self.close()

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
            raise InputError("reduce: a function of the main script needs cloudpickle (Debian: python3-cloudpickle); "
                             "or define it in a module") from None
        return cloudpickle.dumps(reduce)
    try:
        return pickle.dumps(reduce, protocol=pickle.HIGHEST_PROTOCOL)
    except Exception as error:
        raise InputError(f"reduce: cannot be sent to a worker process: {error}") from None


def _runner_environment():
    env = dict(os.environ)
    env["MODELHOST_RUNNER_PARENT"] = str(os.getpid())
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


def _timeout_message(case_timeout):
    return f"the case ran longer than case_timeout={case_timeout:g} s; the process running it was ended"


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


def _sweep_processes(library, cases, workers, reduce, case_timeout, start=None):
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
                    runner.give(index, library, case, packed_reduce, start)
            busy = {r.process.stdout: r for r in pool if r.job is not None}
            timeout = None
            if case_timeout is not None:
                first_deadline = min(r.started for r in busy.values()) + case_timeout
                timeout = max(0.0, first_deadline - time.monotonic())
            for stream in wait(list(busy), timeout):
                runner = busy.pop(stream)
                index, case = runner.job
                try:
                    results[index] = _outcome(index, case, runner.reply())
                except CaseCrashed as crash:
                    results[index] = CaseFailure(index, case, "crash", str(crash))
                    runner.close()
                    pool[pool.index(runner)] = _Runner()
            if case_timeout is not None:
                now = time.monotonic()
                for runner in busy.values():
                    if now - runner.started >= case_timeout:
                        index, case = runner.job
                        results[index] = CaseFailure(index, case, "timeout", _timeout_message(case_timeout))
                        runner.end()
                        pool[pool.index(runner)] = _Runner()
    finally:
        # An interrupted sweep leaves runners busy: those are ended, the others kept.
        _give_back(pool)
    return results


# ---- dask.distributed ---------------------------------------------------------------------

_thread_runner = threading.local()


def run_case_isolated(library, case, reduce=None, case_timeout=None, start=None):
    """run_case in this thread's case runner: what a dask task calls. Returns the runner's
    answer, (True, result) or (False, (kind, message)); a case that fails, crashes its runner
    or runs out of time is an answer too, not an exception, so the task itself succeeds (and
    the dask worker logs no failed task for an expected failure)."""
    runner = getattr(_thread_runner, "runner", None)
    if runner is None or not runner.alive():
        runner = _thread_runner.runner = _Runner()
    try:
        runner.give(0, library, case, _pack(reduce), start)
    except InputError as error:  # a reduce that cannot be sent
        return False, ("InputError", str(error))
    if case_timeout is not None and not wait([runner.process.stdout], case_timeout):
        runner.end()
        _thread_runner.runner = None
        return False, ("timeout", _timeout_message(case_timeout))
    try:
        return runner.reply()
    except CaseCrashed as crash:
        runner.close()
        _thread_runner.runner = None
        return False, ("crash", str(crash))


def _sweep_dask(client, library, cases, reduce, case_timeout, start=None):
    futures = [client.submit(run_case_isolated, library, case, reduce, case_timeout, start, pure=False)
               for case in cases]
    results = []
    try:
        for index, (case, future) in enumerate(zip(cases, futures)):
            try:
                results.append(_outcome(index, case, future.result()))
            except Exception as error:  # the cluster's own failures (a lost worker, ...)
                results.append(CaseFailure(index, case, type(error).__name__, str(error)))
    finally:
        for future in futures:
            future.release()
    return results
