#!/usr/bin/env python3
"""Checks a --hex trace of the identity run against its stimulus and says what it covered.

    check_trace.py STIMULUS.csv TRACE.csv TICKS

The trace must hold one row per tick, and its input columns must carry the stimulus bit for
bit (any NaN for a NaN), so the run really fed the model what the stimulus says. Prints how
many output and signal values were ordinary, zero, subnormal, infinite and NaN: a trace that
is NaN nearly everywhere would prove little. Exit 1 on a mismatch."""
import math
import struct
import sys

INPUTS = ["Singal", "Gain", "Command1", "Feedback"]


def bits_of_text(text):
    if text in ("nan", "-nan"):
        return None
    if text in ("inf", "-inf"):
        return 0x7F800000 | (0x80000000 if text[0] == "-" else 0)
    return struct.unpack("<I", struct.pack("<f", float.fromhex(text)))[0]


def is_nan_bits(b):
    return (b & 0x7F800000) == 0x7F800000 and (b & 0x007FFFFF) != 0


def main():
    stimulus_path, trace_path, ticks = sys.argv[1], sys.argv[2], int(sys.argv[3])
    kinds = {"normal": 0, "zero": 0, "subnormal": 0, "infinite": 0, "nan": 0}
    with open(stimulus_path) as stimulus, open(trace_path) as trace:
        s_head = stimulus.readline().rstrip("\n").split(",")
        t_head = trace.readline().rstrip("\n").split(",")
        missing = [n for n in INPUTS if n not in t_head]
        if missing:
            sys.exit(f"{trace_path}: no column for {missing}: record the inputs too")
        s_cols = [s_head.index(n) for n in INPUTS]
        t_cols = [t_head.index(n) for n in INPUTS]
        value_cols = [i for i, n in enumerate(t_head) if n != "time" and n not in INPUTS]
        rows = 0
        for line_no, (s_line, t_line) in enumerate(zip(stimulus, trace), start=2):
            s = s_line.rstrip("\n").split(",")
            t = t_line.rstrip("\n").split(",")
            for sc, tc in zip(s_cols, t_cols):
                want, got = bits_of_text(s[sc]), int(t[tc], 16)
                if (want is None and not is_nan_bits(got)) or (want is not None and want != got):
                    sys.exit(f"{trace_path}:{line_no}: input {t_head[tc]} is {t[tc]}, the stimulus gives {s[sc]}")
            for c in value_cols:
                b = int(t[c], 16)
                e = b & 0x7F800000
                if e == 0x7F800000:
                    kinds["nan" if b & 0x007FFFFF else "infinite"] += 1
                elif e == 0:
                    kinds["subnormal" if b & 0x007FFFFF else "zero"] += 1
                else:
                    kinds["normal"] += 1
            rows += 1
        if trace.readline():
            sys.exit(f"{trace_path}: more rows than the stimulus has")
    if rows != ticks:
        sys.exit(f"{trace_path}: {rows} rows, expected {ticks}")
    total = sum(kinds.values())
    print(f"{rows} ticks, inputs as given; {total} output and signal values: " +
          ", ".join(f"{k} {v} ({100.0 * v / total:.2f}%)" for k, v in kinds.items()))


if __name__ == "__main__":
    main()
