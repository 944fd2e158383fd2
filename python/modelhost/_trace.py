"""Traces in memory: the time and one binary32 array per recorded column."""

import os
import tempfile

import numpy as np

from . import _native


class Trace:
    """What a run recorded: ``time`` (float64 seconds, as the CSV's time column reads it) and
    one float32 array per column, ``trace["NAME"]``. The arrays are the ones the run loop
    filled, not copies.
    """

    def __init__(self, time, columns, *, first_tick=0, decimate=1, base_period=0.01, library=None):
        self.time = np.asarray(time, dtype=np.float64)
        self.columns = {name: np.asarray(values, dtype=np.float32) for name, values in dict(columns).items()}
        for name, values in self.columns.items():
            if values.shape != self.time.shape:
                raise ValueError(f"column {name!r} has {values.shape[0]} rows, the time has {self.time.shape[0]}")
        self.first_tick = int(first_tick)
        self.decimate = int(decimate)
        self.base_period = float(base_period)
        self.library = library

    @classmethod
    def _from_native(cls, raw, library):
        time, columns, first_tick, decimate, base_period = raw
        trace = cls.__new__(cls)
        trace.time = time
        trace.columns = dict(columns)
        trace.first_tick = first_tick
        trace.decimate = decimate
        trace.base_period = base_period
        trace.library = library
        return trace

    @property
    def names(self):
        return list(self.columns)

    @property
    def ticks(self):
        """The tick number of each row."""
        return self.first_tick + self.decimate * np.arange(len(self.time), dtype=np.int64)

    def __len__(self):
        return len(self.time)

    def __getitem__(self, name):
        try:
            return self.columns[name]
        except KeyError:
            raise KeyError(f"{name!r}: no such column; the trace has {', '.join(self.columns) or 'none'}") from None

    def __contains__(self, name):
        return name in self.columns

    def __iter__(self):
        return iter(self.columns)

    def __repr__(self):
        return f"<modelhost.Trace {len(self)} rows x {len(self.columns)} columns: {', '.join(self.columns)}>"

    def bits(self, name):
        """The column's bit patterns (uint32), for exact comparisons."""
        return self[name].view(np.uint32)

    def to_pandas(self):
        """A pandas DataFrame indexed by time, one float32 column per recorded column."""
        try:
            import pandas as pd
        except ImportError as error:
            raise ImportError("Trace.to_pandas needs pandas (Debian: python3-pandas)") from error
        index = pd.Index(self.time, name="time")
        return pd.DataFrame(self.columns, index=index, copy=False)

    to_dataframe = to_pandas

    def to_csv(self, path, *, hex=False):
        """Writes the trace as ``modelhost run -o`` would, byte for byte (``hex``: bit patterns)."""
        names = list(self.columns)
        _native.write_trace_csv(path, names, [self.columns[n] for n in names], self.first_tick,
                                self.decimate, self.base_period, hex)


class Comparison:
    """The verdict of compare(): true when the traces agree. ``report`` is what
    ``modelhost compare`` prints (first difference, per-column summary), ``notes`` its remarks."""

    def __init__(self, equal, report, notes):
        self.equal = equal
        self.report = report
        self.notes = notes

    def __bool__(self):
        return self.equal

    def __repr__(self):
        return f"<modelhost.Comparison {'equal' if self.equal else 'different'}>"

    def __str__(self):
        return self.report + self.notes


def compare(a, b, *, ulps=None, abs_tol=None, rel_tol=None):
    """Compares two traces (Trace objects or trace CSV files) with ``modelhost compare``'s rules:
    bit for bit by default (NaN equals any NaN, +0 differs from -0), or within ulps, abs_tol
    or rel_tol. Returns a Comparison, true when they agree. The report names a file by its
    path and a Trace as "the trace" ("the first trace", "the second trace" when both are).
    """
    both = isinstance(a, Trace) and isinstance(b, Trace)
    with tempfile.TemporaryDirectory(prefix="modelhost-compare-") as scratch:
        paths, names = [], []
        for which, ordinal, trace in (("a", "first", a), ("b", "second", b)):
            if isinstance(trace, Trace):
                path = os.path.join(scratch, f"{which}.csv")
                trace.to_csv(path, hex=True)
                paths.append(path)
                names.append(f"the {ordinal} trace" if both else "the trace")
            else:
                paths.append(trace)
                names.append("")
        equal, report, notes = _native.compare(paths[0], paths[1], ulps=ulps, abs_tol=abs_tol, rel_tol=rel_tol,
                                               a_name=names[0], b_name=names[1])
    return Comparison(equal, report, notes)
