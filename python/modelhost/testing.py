"""Helpers for tests against golden traces (pytest or any other runner).

    from modelhost.testing import assert_trace_matches
    assert_trace_matches(trace, "golden/step_response.csv", tol={"regulator": "ulps:2"})
"""

from ._trace import compare

__all__ = ["assert_trace_matches"]


def assert_trace_matches(trace, golden, tol=None, **options):
    """Raises AssertionError unless ``trace`` agrees with ``golden`` (Traces or trace files: CSV,
    hex CSV, MAT) under compare()'s rules. ``tol``: the tolerance of every signal as one SPEC
    ("ulps:2", "abs:1e-6,rel:1e-5"), or per signal as {pattern: SPEC}; further options as
    compare() takes them (columns, ignore, bits, tube, ulps, abs_tol, rel_tol). The message
    names the first differing tick, its time and values, and shows the table of signals.
    Returns the Comparison when they agree.
    """
    __tracebackhide__ = True  # pytest shows the test's line, not this helper's
    result = compare(trace, golden, tol=tol, **options)
    if not result:
        failed = result.failed
        lines = []
        if failed:
            first = min((s for s in failed if s.first), key=lambda s: s.first["row"], default=None)
            if first is not None:
                f = first.first
                tick = f"tick {f['tick']}" if f["tick"] is not None else f"row {f['row']}"
                lines.append(f"the traces differ first at {tick} (time {f['time']}) in {first.name!r}: "
                             f"{f['a']} ({f['a_bits']}) vs {f['b']} ({f['b_bits']}), outside {first.tolerance}")
            lines.append(f"signals outside their tolerance: {', '.join(s.name for s in failed)}")
        raise AssertionError("\n".join(lines + [str(result).rstrip("\n")]))
    return result
