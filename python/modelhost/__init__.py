"""modelhost for Python: load a model library of the slInit interface, drive it, record it.

    import modelhost
    with modelhost.Model("build/native/bin/libBrenvik.so") as m:
        m["Gain"] = 2.0
        m.step(10)
        print(m["FilteredSignal"], m.tick, m.time)

    trace = modelhost.run("build/native/bin/libBrenvik.so", stop_time=3,
                          inputs={"Singal": "step(0.1,0,1)", "Gain": 2, "Command1": 1})
    trace["FilteredSignal"]        # numpy float32, one value per recorded tick
    trace.to_pandas().head()       # pandas DataFrame indexed by time (pandas is optional)
    golden = modelhost.read_trace("golden.mat")   # CSV, hex CSV or MAT
    modelhost.testing.assert_trace_matches(trace, golden, tol={"regulator": "ulps:2"})

Every value is binary32: ports read as Python floats holding binary32 values, and numbers
given to inputs are rounded to binary32; a finite number beyond the largest finite binary32
is refused, as ``--set`` refuses it (inf and nan stay what they are). ``run()`` gives the
same bits as ``modelhost run`` on the same request. Bad input of any kind, a wrong value or
an argument of the wrong type, raises ValueError (InputError) naming the argument; a library
that does not load OSError (LoadError; LibraryError is its name of before), a failed run,
a library that fails in its ticks among them, RuntimeError (RunError, with its ``kind``).
Paths are str, bytes or os.PathLike.

The library runs in a worker process of its own (a worker instance) unless ``in_process=True``:
a library that crashes, exits or hangs then ends only that process, and the interpreter
goes on with a RunError naming the model and the tick.
"""

import json as _json

from ._native import InputError, LibraryError, LoadError, RunError
from ._native import Model as _NativeModel
from ._native import Snapshot
from ._native import __version__
from ._trace import Comparison, SignalVerdict, Trace, compare, read_trace
from . import testing
from ._sweep import CaseFailure, SweepInterrupted, sweep

__all__ = [
    "Model",
    "Snapshot",
    "Trace",
    "Comparison",
    "SignalVerdict",
    "CaseFailure",
    "SweepInterrupted",
    "InputError",
    "LoadError",
    "LibraryError",
    "RunError",
    "open",
    "describe",
    "run",
    "compare",
    "read_trace",
    "testing",
    "sweep",
]


class Model(_NativeModel):
    """One private instance of a model library: two Models of one file are independent.

    By default the library runs in a worker process of its own, which a crash, an ``exit`` or
    a hang of the library ends without harm to this interpreter: the call raises RunError
    naming the model and the tick, and the Model takes no more ticks. ``step_timeout``
    (seconds) ends a step, a re-init or the load that takes longer the same way; Ctrl-C
    stops a run at a tick boundary, and ends the worker when its step does not return within
    a second. ``in_process=True`` loads the library into this process instead (faster single
    steps; a crash then ends the interpreter, and no step_timeout).

    ``m["NAME"]`` reads any port, ``m["NAME"] = value`` holds an input at a value (a number)
    or drives it from the next tick on by a SPEC string ("step(0.1,0,1)", "sine(1,2)", ...).
    Ports can also be indexed by number: inputs, then outputs, then signals.
    """

    def __init__(self, library, *, in_process=False, step_timeout=None):
        super().__init__(library, in_process=in_process, step_timeout=step_timeout)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __repr__(self):
        if self.closed:
            return f"<modelhost.Model {self.library!r} closed>"
        return f"<modelhost.Model {self.library!r} tick {self.tick}>"

    def __iter__(self):
        return iter(self.inputs + self.outputs + self.signals)

    def __contains__(self, name):
        return name in self.inputs or name in self.outputs or name in self.signals

    def values(self):
        """Every port's current value, by name."""
        return {name: self[name] for name in self}

    @property
    def description(self):
        """What ``modelhost describe --json`` gives for the library, as plain Python data."""
        description = _json.loads(self._description_json())
        description["library"] = self.library
        return description

    def run(self, ticks=None, *, stop_time=None, inputs=None, input_file=None, reinit_at=(),
            record=None, decimate=1):
        """Runs the next ticks of this model and returns their Trace.

        ticks or stop_time (seconds, the model's time at which the run ends; that tick is not
        run) gives the length. inputs maps input names to a number, a SPEC string or an array
        of one value per tick of this run (a numpy array or any one-dimensional array-like: a
        list, a tuple, a pandas Series); input_file is a stimulus CSV (or a list of them).
        reinit_at: times at which the init export is called again. record: names or globs
        ("Model*"); by default every output and signal. decimate=n records every n-th tick.

        Inputs driven by a SPEC, an array or a CSV hold their last value after the run.
        Ctrl-C stops the run at a tick boundary and raises KeyboardInterrupt; a library that
        fails (a crash, an exit, a step over step_timeout) raises RunError. Either exception's
        ``trace`` attribute holds every tick completed before it.
        """
        try:
            raw = self._run(ticks, stop_time, inputs, input_file, reinit_at, record, decimate)
        except (KeyboardInterrupt, RunError) as stopped:
            partial = getattr(stopped, "_modelhost_partial", None)
            if partial is not None:
                stopped.trace = Trace._from_native(partial, self.library)
            raise
        return Trace._from_native(raw, self.library)


def open(library, *, in_process=False, step_timeout=None):
    """A private instance of the library at this path (a Model)."""
    return Model(library, in_process=in_process, step_timeout=step_timeout)


def describe(library):
    """The library's models, periods, ports and version bytes as plain Python data: the
    dict of ``modelhost describe LIBRARY --json``, key for key."""
    with Model(library) as m:
        return m.description


def run(library, ticks=None, *, in_process=False, step_timeout=None, **options):
    """``modelhost run`` in memory: a fresh instance of the library, run from tick 0 (in a
    worker process unless ``in_process``; see Model).

    Takes the options of Model.run and returns the Trace.
    """
    with Model(library, in_process=in_process, step_timeout=step_timeout) as m:
        return m.run(ticks, **options)
