"""Traces in memory: the time and one binary32 array per recorded column."""

import json
import os
import tempfile
from decimal import Decimal

import numpy as np

from . import _native


class Trace:
    """What a run recorded: ``time`` (float64 seconds, as the CSV's time column reads it) and
    one float32 array per column, ``trace["NAME"]``. The arrays are the ones the run filled
    (with a worker instance: the shared memory the worker wrote), not copies; a run's time
    column is made from its ticks when it is first read.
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

    @property
    def time(self):
        if self._time is None:
            self._time = _native.tick_times(self.first_tick, self.decimate, self._rows, self.base_period)
        return self._time

    @time.setter
    def time(self, values):
        self._time = values
        self._rows = len(values)

    @classmethod
    def _from_native(cls, raw, library):
        time, columns, first_tick, decimate, base_period, rows = raw
        trace = cls.__new__(cls)
        trace._time = time
        trace._rows = rows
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
        return self.first_tick + self.decimate * np.arange(self._rows, dtype=np.int64)

    def __len__(self):
        return self._rows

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

    def to_mat(self, path):
        """Writes the trace as ``modelhost run -o FILE.mat`` would: a double vector ``time`` and a
        single vector per column, names made valid identifiers ("Model/Discrete Filter" ->
        Model_Discrete_Filter), and the columns' own names in a cell ``modelhost_columns`` (one per
        variable, in their order), which read_trace gives back. Needs the native build with
        libmatio."""
        names = list(self.columns)
        _native.write_trace_mat(path, names, [self.columns[n] for n in names], self.first_tick,
                                self.decimate, self.base_period)

    def to_mdf(self, path, *, compress=False):
        """Writes the trace as ``modelhost run -o FILE.mf4`` would: an MDF 4 file with the master
        channel ``time`` (float64 seconds) and one FLOAT32 channel per column, named as it is,
        carrying the bits unchanged (``compress``: deflate-compressed blocks)."""
        names = list(self.columns)
        _native.write_trace_mdf(path, names, [self.columns[n] for n in names], self.first_tick,
                                self.decimate, self.base_period, compress)


def read_trace(path):
    """A trace file of ``modelhost run`` (CSV, hex CSV, MAT or MDF 4) as a Trace, every value with the
    bits of the file. The rows' times must lie on a grid of one time step from the first (as a
    run writes them, decimated or not); the Trace then counts its ticks in that step: first_tick
    = first time / step, decimate 1, base_period the step. A MAT file's columns get the names
    the file keeps for them ("Model/Discrete Filter", as modelhost writes them), or else their
    variable names (Model_Discrete_Filter)."""
    time, columns = _native.read_trace(path)
    first_tick, base_period = 0, 0.01
    if len(time) >= 2:
        step = np.float32(time[1] - time[0])
        # The step's shortest decimal as a binary32 (0.01), as run times its ticks.
        decimal = Decimal(np.format_float_positional(step, unique=True, trim="-"))
        base_period = float(step)
        first_tick = int(round(float(Decimal(repr(float(time[0]))) / decimal)))
        grid = (first_tick + np.arange(len(time), dtype=np.float64)) * float(decimal)
        if not (step > 0 and np.allclose(time, grid, rtol=1e-12, atol=1e-300)):
            raise _native.InputError(f"{os.fsdecode(path)}: the times are not evenly spaced ticks: cannot make a Trace "
                                     f"of them (compare reads such files itself)")
    elif len(time) == 1 and time[0] != 0:
        raise _native.InputError(f"{os.fsdecode(path)}: one row at time {time[0]}: its tick cannot be told")
    return Trace(time, dict(columns), first_tick=first_tick, decimate=1, base_period=base_period,
                 library=None)


class SignalVerdict:
    """One signal's verdict in a Comparison: ``ok``, its ``tolerance`` ("bits", "ulps:2",
    "abs:1e-06,rel:1e-05"), rows ``compared`` and ``outside``, ``nan_or_inf`` mismatches,
    ``max_abs``, ``max_rel`` and ``max_ulps`` over finite pairs, and ``first`` (None, or a dict
    of the first row outside: tick, time, row, line_a, line_b, a, b, a_bits, b_bits)."""

    def __init__(self, data):
        self.name = data["name"]
        self.ok = data["ok"]
        self.tolerance = data["tolerance"]
        self.compared = data["compared"]
        self.outside = data["outside"]
        self.nan_or_inf = data["nan_or_inf"]
        self.max_abs = data["max_abs"]
        self.max_rel = data["max_rel"]
        self.max_ulps = data["max_ulps"]
        self.first = data.get("first_outside")

    def __bool__(self):
        return self.ok

    def __repr__(self):
        return f"<modelhost.SignalVerdict {self.name!r} {'ok' if self.ok else 'FAIL'}>"

    def __str__(self):
        text = (f"{self.name}: {'ok' if self.ok else 'FAIL'} ({self.tolerance}), {self.outside} of {self.compared} "
                f"rows outside, max abs {self.max_abs:.6g}, max rel {self.max_rel:.6g}, max ulps {self.max_ulps}")
        if self.nan_or_inf:
            text += f", {self.nan_or_inf} NaN/inf"
        if self.first:
            f = self.first
            tick = f"tick {f['tick']}, " if f["tick"] is not None else ""
            text += f"; first outside at {tick}time {f['time']}: {f['a']} ({f['a_bits']}) vs {f['b']} ({f['b_bits']})"
        return text


class Comparison:
    """The verdict of compare(): true (and ``ok``) when the traces agree. ``signals`` holds a
    SignalVerdict per compared signal (also by name: ``comparison["regulator"]``); ``report`` is
    what ``modelhost compare`` prints (first difference, the table of signals), ``notes`` its
    remarks, ``data`` the JSON of ``--report`` and ``junit`` the text of ``--junit``."""

    def __init__(self, equal, report, notes, data=None, junit=None):
        self.equal = equal
        self.ok = equal
        self.report = report
        self.notes = notes
        self.data = json.loads(data) if data else {}
        self.junit = junit
        self.signals = [SignalVerdict(s) for s in self.data.get("signals", [])]

    def __bool__(self):
        return self.equal

    def __getitem__(self, name):
        for signal in self.signals:
            if signal.name == name:
                return signal
        raise KeyError(f"{name!r}: no such signal compared; the signals: {', '.join(s.name for s in self.signals)}")

    @property
    def failed(self):
        """The signals outside their tolerance."""
        return [s for s in self.signals if not s.ok]

    def __repr__(self):
        return f"<modelhost.Comparison {'equal' if self.equal else 'different'}>"

    def __str__(self):
        return self.report + self.notes


def _tolerance_list(tol):
    """tol as "NAME=SPEC" strings: a dict {pattern: spec}, a list of "NAME=SPEC", or one SPEC
    ("ulps:2") for every signal no other names."""
    if tol is None:
        return []
    if isinstance(tol, str):
        return [tol if "=" in tol else "*=" + tol]
    if isinstance(tol, dict):
        for name, spec in tol.items():
            if not isinstance(name, str) or not isinstance(spec, str):
                raise _native.InputError(f"compare: tol: expected {{pattern: SPEC}} of str, got {name!r}: {spec!r}")
        return [f"{name}={spec}" for name, spec in tol.items()]
    return tol


def compare(a, b, *, ulps=None, abs_tol=None, rel_tol=None, tol=None, columns=None, ignore=None, bits=False, tube=0):
    """Compares two traces (Trace objects or trace files: CSV, hex CSV, MAT) with ``modelhost
    compare``'s rules: bit for bit by default (NaN equals any NaN, +0 differs from -0), or within
    ulps, abs_tol or rel_tol (the default of every signal); ``tol`` gives signals their own:
    ``{"regulator": "ulps:2", "Model*": "abs:1e-6,rel:1e-5"}``. ``columns``/``ignore`` choose
    signals by name or glob, ``bits`` compares NaNs by their bits, ``tube`` allows a value within
    the other trace's range in that many rows around it. Returns a Comparison, true when they
    agree. The report names a file by its path and a Trace as "the trace" ("the first trace",
    "the second trace" when both are).
    """
    for which, trace in (("a", a), ("b", b)):
        if not isinstance(trace, (Trace, str, bytes, os.PathLike)):
            raise _native.InputError(f"compare: {which}: expected a Trace or a trace file's path (str, bytes or "
                                     f"os.PathLike), got {_shown(trace)}" + _HINTS.get(type(trace).__name__, ""))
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
        equal, report, notes, data, junit = _native.compare(
            paths[0], paths[1], ulps=ulps, abs_tol=abs_tol, rel_tol=rel_tol, tol=_tolerance_list(tol),
            columns=columns, ignore=ignore, bits=bits, tube=tube, a_name=names[0], b_name=names[1])
    return Comparison(equal, _python_spelling(report), notes, data, junit)


# How to make a Trace of what is often given in its place.
_HINTS = {
    "DataFrame": " (modelhost.Trace(frame.index, frame) makes a Trace of a DataFrame indexed by time)",
    "ndarray": " (modelhost.Trace(time, {name: values, ...}) makes a Trace of arrays)",
}


def _shown(value):
    """A value as a message shows it: its repr, or its type when that runs long (a DataFrame)."""
    text = repr(value)
    return text if len(text) <= 80 and "\n" not in text else f"a {type(value).__name__}"


def _python_spelling(report):
    """compare's report with its advice in the arguments of compare() instead of the command line's."""
    return report.replace("(leave columns out with --ignore NAME, or choose them with --columns)",
                          "(leave columns out with ignore=[NAME, ...], or choose them with columns=[...])")
