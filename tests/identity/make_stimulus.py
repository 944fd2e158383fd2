#!/usr/bin/env python3
"""Writes a seeded stimulus for the cross-target identity check.

    make_stimulus.py --seed S --ticks N --csv OUT.csv --reinit OUT.txt [--period 0.01]

OUT.csv is a stimulus CSV (time,Singal,Gain,Command1,Feedback) with a row at every tick and
every value a C hex float (or inf, -inf, nan), so each binary32 is given exactly. OUT.txt
holds the re-initialisation times, one per line, as decimal seconds of a tick.

The run is cut into segments at random ticks, a re-initialisation at the start of each but
the first, since a NaN or an infinity latches in the states until then. Each segment draws
its inputs from one mix of value kinds: ordinary values of a few neighbouring magnitudes,
values of any magnitude, random bit patterns, the special values, products and differences
that overflow, and differences that cancel. Nothing is hand-picked per tick: only the seed.
"""
import argparse
import math
import random
import struct

MAX_FINITE = struct.unpack("<f", struct.pack("<I", 0x7F7FFFFF))[0]
SMALLEST_SUBNORMAL = 2.0 ** -149
LARGEST_SUBNORMAL = 2.0 ** -126 - 2.0 ** -149
SMALLEST_NORMAL = 2.0 ** -126
SPECIALS = [0.0, -0.0, math.inf, -math.inf, math.nan, SMALLEST_SUBNORMAL, -SMALLEST_SUBNORMAL,
            LARGEST_SUBNORMAL, -LARGEST_SUBNORMAL, SMALLEST_NORMAL, -SMALLEST_NORMAL, MAX_FINITE, -MAX_FINITE,
            1.0, -1.0]


def binary32(x):
    """The binary32 nearest to x (ties to even), as a Python float; overflow gives infinity."""
    try:
        return struct.unpack("<f", struct.pack("<f", x))[0]
    except OverflowError:
        return math.copysign(math.inf, x)


def from_bits(bits):
    return struct.unpack("<f", struct.pack("<I", bits))[0]


def text(x):
    """Exact text of a binary32 in the runner's number syntax."""
    if math.isnan(x):
        return "nan"
    if math.isinf(x):
        return "inf" if x > 0 else "-inf"
    h = x.hex()  # e.g. -0x1.99999a0000000p-4: exact, C99 syntax
    mantissa, exponent = h.split("p")
    if "." in mantissa:
        mantissa = mantissa.rstrip("0").rstrip(".")
    return mantissa + "p" + exponent


class Mix:
    """One segment's way of drawing a value."""

    def __init__(self, rng):
        self.rng = rng
        self.kind = rng.choices(["ordinary", "any-magnitude", "bits", "special", "overflow", "cancel"],
                                weights=[50, 15, 4, 10, 10, 11])[0]
        # Decimal exponent of this segment's ordinary values: products of two stay finite.
        self.centre = rng.randint(-20, 17)
        self.special_rate = rng.choice([0.0, 0.0, 0.0002, 0.001])

    def ordinary(self):
        r = self.rng
        return binary32(r.choice([-1, 1]) * r.uniform(1.0, 10.0) * 10.0 ** (self.centre + r.randint(-2, 2)))

    def any_magnitude(self):
        r = self.rng
        return binary32(r.choice([-1, 1]) * r.uniform(1.0, 2.0) * 2.0 ** r.randint(-149, 127))

    def value(self):
        r = self.rng
        if r.random() < self.special_rate:
            return r.choice(SPECIALS)
        if self.kind == "any-magnitude":
            return self.any_magnitude()
        if self.kind == "bits":
            return from_bits(r.getrandbits(32))
        if self.kind == "special":
            return r.choice(SPECIALS) if r.random() < 0.02 else self.ordinary()
        return self.ordinary()

    def row(self):
        """Singal, Gain, Command1, Feedback of one tick."""
        r = self.rng
        singal, gain, command, feedback = self.value(), self.value(), self.value(), self.value()
        if self.kind == "any-magnitude" and math.isfinite(singal) and singal != 0 and r.random() < 0.99:
            # Keep most products within range (many of them subnormal): one that overflows
            # latches the filter until the next re-initialisation.
            exponent = math.frexp(singal)[1]
            low, high = max(-149, -160 - exponent), min(126, 120 - exponent)
            gain = binary32(r.choice([-1, 1]) * r.uniform(1.0, 2.0) * 2.0 ** r.randint(low, high))
        if self.kind == "overflow" and r.random() < 0.002:
            # A product beyond the largest finite value from two finite inputs, such as 1e20 * 1e20,
            # and a difference beyond it, such as 3e38 - (-3e38).
            big = binary32(r.uniform(1.0, 10.0) * 10.0 ** r.randint(19, 38))
            singal, gain = big, binary32(math.copysign(r.uniform(1.0, 10.0) * 10.0 ** r.randint(19, 38), r.choice([-1, 1])))
            command = binary32(r.uniform(1.7e38, MAX_FINITE))
            feedback = -binary32(r.uniform(1.7e38, MAX_FINITE))
            if r.random() < 0.5:
                command, feedback = -command, -feedback
        elif self.kind == "cancel" and r.random() < 0.5:
            # A difference that cancels to a few units in the last place, to zero or to a subnormal.
            feedback = command
            if math.isfinite(command) and r.random() < 0.7:
                bits = struct.unpack("<I", struct.pack("<f", command))[0]
                feedback = from_bits((bits + r.randint(-3, 3)) & 0xFFFFFFFF)
            if r.random() < 0.2:
                command, feedback = binary32(r.choice([-1, 1]) * SMALLEST_NORMAL * r.uniform(1, 2)), \
                    binary32(r.choice([-1, 1]) * SMALLEST_NORMAL * r.uniform(1, 2))
        return singal, gain, command, feedback


def tick_time(tick, period_hundredths):
    """Decimal seconds of a tick for a period given in hundredths of a second (0.01 s -> 1)."""
    hundredths = tick * period_hundredths
    whole, frac = divmod(hundredths, 100)
    return str(whole) if frac == 0 else f"{whole}.{frac:02d}".rstrip("0")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seed", type=int, required=True)
    parser.add_argument("--ticks", type=int, default=1_000_000)
    parser.add_argument("--csv", required=True)
    parser.add_argument("--reinit", required=True)
    parser.add_argument("--mean-segment", type=int, default=2500, help="mean ticks between re-initialisations")
    args = parser.parse_args()
    rng = random.Random(args.seed)

    reinit_ticks = []
    with open(args.csv, "w", newline="\n") as out:
        out.write("time,Singal,Gain,Command1,Feedback\n")
        k = 0
        while k < args.ticks:
            if k > 0:
                reinit_ticks.append(k)
            mix = Mix(rng)
            # Mixes that latch NaN within a few ticks get short segments, so that most of the
            # trace still carries numbers.
            mean = args.mean_segment if mix.kind in ("ordinary", "any-magnitude", "cancel") else args.mean_segment / 10
            end = min(args.ticks, k + 1 + int(rng.expovariate(1.0 / mean)))
            out.writelines(tick_time(t, 1) + "," + ",".join(text(v) for v in mix.row()) + "\n" for t in range(k, end))
            k = end
    with open(args.reinit, "w", newline="\n") as out:
        out.writelines(tick_time(k, 1) + "\n" for k in reinit_ticks)


if __name__ == "__main__":
    main()
