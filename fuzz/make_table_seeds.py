#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_tables (corpus/tables/): the Brenvik tables in the fuzz
target's input format, and variants with one fault each. Run from any folder."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
PERIOD = 0x3C23D70A  # binary32 0.01

NAMES = ["Model", "Model1", "Singal", "Gain", "Command1", "Feedback", "FilteredSignal", "regulator",
         "Model/Discrete Filter", "Model1/Sum"]


def pool_of(names):
    data = b""
    refs = {}
    for n in names:
        refs[n] = len(data) + 1
        data += n.encode("latin-1") + b"\0"
    return data, refs


def encode(models, groups, names=NAMES, flags=0x1F, version=bytes([0, 6, 9, 0, 0xA3, 1, 0, 0]), extra_pool=b"",
           counts=None):
    pool, refs = pool_of(names)
    pool += extra_pool
    assert len(pool) < 256
    ref = lambda n: n if isinstance(n, int) else refs[n]
    out = bytes([flags]) + version + bytes([len(pool)]) + pool
    out += struct.pack("<i", len(models) if counts is None else counts[0])
    for model_id, period, step, name in models:
        out += struct.pack("<iIBH", model_id, period, step, ref(name))
    for g, rows in enumerate(groups):
        out += struct.pack("<i", len(rows) if counts is None else counts[g + 1])
        for model_id, block_id, kind, name, address in rows:
            out += struct.pack("<iiiHB", model_id, block_id, kind, ref(name), address)
    return out


MODELS = [(5, PERIOD, 1, "Model"), (6, PERIOD, 1, "Model1")]
INPUTS = [(0, 1, 1, "Singal", 1), (0, 2, 1, "Gain", 1), (0, 7, 1, "Command1", 1), (0, 8, 1, "Feedback", 1)]
OUTPUTS = [(0, 4, 1, "FilteredSignal", 1), (0, 9, 1, "regulator", 1)]
SIGNALS = [(5, 68, 1, "Model/Discrete Filter", 1), (6, 5, 1, "Model1/Sum", 1)]
GROUPS = [INPUTS, OUTPUTS, SIGNALS]


def with_row(groups, g, i, row):
    copy = [list(x) for x in groups]
    copy[g][i] = row
    return copy


def main():
    cases = {
        "brenvik": encode(MODELS, GROUPS),
        "no-top-table": encode(MODELS, GROUPS, flags=0x3F),
        "null-version": encode(MODELS, GROUPS, flags=0x1E),
        "null-models": encode(MODELS, GROUPS, flags=0x1D),
        "null-ports": encode(MODELS, GROUPS, flags=0x1B),
        "no-host-blocks": encode(MODELS, GROUPS, flags=0x07),
        "empty-tables": encode([], [[], [], []]),
        "null-step": encode([(5, PERIOD, 0, "Model"), MODELS[1]], GROUPS),
        "nan-period": encode([(5, 0x7FC00000, 1, "Model"), MODELS[1]], GROUPS),
        "negative-period": encode([(5, 0xBC23D70A, 1, "Model"), MODELS[1]], GROUPS),
        "zero-period": encode([(5, 0, 1, "Model"), MODELS[1]], GROUPS),
        "subnormal-period": encode([(5, 1, 1, "Model"), MODELS[1]], GROUPS),
        "non-multiple-period": encode([MODELS[0], (6, 0x3C75C28F, 1, "Model1")], GROUPS),
        "duplicate-model-id": encode([MODELS[0], (5, PERIOD, 1, "Model1")], GROUPS),
        "duplicate-model-name": encode([MODELS[0], (6, PERIOD, 1, "Model")], GROUPS),
        "duplicate-port-name": encode(MODELS, with_row(GROUPS, 1, 1, (0, 9, 1, "Gain", 1))),
        "unknown-signal-model": encode(MODELS, with_row(GROUPS, 2, 1, (7, 5, 1, "Model1/Sum", 1))),
        "null-address": encode(MODELS, with_row(GROUPS, 0, 0, (0, 1, 1, "Singal", 0))),
        "null-name": encode(MODELS, with_row(GROUPS, 0, 2, (0, 7, 1, 0, 1))),
        "empty-name": encode(MODELS, with_row(GROUPS, 0, 2, (0, 7, 1, len(pool_of(NAMES)[0]), 1)), extra_pool=b"\0"),
        "unprintable-name": encode(MODELS, with_row(GROUPS, 0, 2, (0, 7, 1, len(pool_of(NAMES)[0]) + 1, 1)),
                                   extra_pool=b"Com\x01mand\0"),
        "unterminated-name": encode(MODELS, with_row(GROUPS, 0, 2, (0, 7, 1, len(pool_of(NAMES)[0]) + 1, 1)),
                                    extra_pool=b"Command"),
        "count-above-limit": encode(MODELS, GROUPS, counts=[2, 65537, 2, 2]),
        "count-negative": encode(MODELS, GROUPS, counts=[-1, 4, 2, 2]),
        "count-at-limit": encode(MODELS, GROUPS, counts=[2, 4, 2, 65536]),
        "count-largest": encode(MODELS, GROUPS, counts=[0x7FFFFFFF, 4, 2, 2]),
    }
    folder = os.path.join(HERE, "corpus", "tables")
    os.makedirs(folder, exist_ok=True)
    for name, data in cases.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
