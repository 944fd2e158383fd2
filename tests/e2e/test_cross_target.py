#!/usr/bin/env python3
"""The native runner on libBrenvik.so and the Windows runner on Brenvik.dll under Wine write
byte-identical traces for the same stimuli, except inside NaNs: the model leaves a NaN's sign
and payload open (with two NaN operands the compilers may pick either). Hex traces that differ
are compared with `modelhost compare`, where NaN equals NaN; decimal traces may differ only in
a field that reads nan in one and -nan in the other (the sign a decimal NaN keeps).

    test_cross_target.py --program NATIVE_MODELHOST --library libBrenvik.so --win32-build DIR

DIR is the Windows build's folder (its bin/ holds modelhost.exe and Brenvik.dll). Exits 77
(skipped) when that build or Wine is not there.
"""
import argparse
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile

SKIPPED = 77

# Values that exercise every corner of the arithmetic: signed zeros, infinities, NaN,
# subnormals, the largest finite values, and products and differences that overflow.
SPECIAL_BITS = [0x00000000, 0x80000000, 0x7F800000, 0xFF800000, 0x7FC00000, 0x00000001, 0x807FFFFF,
                0x7F7FFFFF, 0xFF7FFFFF, 0x60AD78EC, 0x7F61B1E6, 0xFF61B1E6, 0x3F800000, 0x3DCCCCCD]


def hex_float(pattern):
    value = struct.unpack("<f", struct.pack("<I", pattern))[0]
    if value != value:
        return "nan"
    if value in (float("inf"), float("-inf")):
        return "inf" if value > 0 else "-inf"
    return value.hex()


def stimulus_csv(path, ticks):
    generator = random.Random(20240601)
    with open(path, "w", newline="") as out:
        out.write("time,Singal,Feedback\n")
        for tick in range(0, ticks, 7):
            row = []
            for _ in range(2):
                choice = generator.random()
                if choice < 0.2:
                    pattern = generator.choice(SPECIAL_BITS)
                elif choice < 0.4:
                    pattern = generator.getrandbits(32)
                else:
                    pattern = struct.unpack("<I", struct.pack("<f", generator.uniform(-1, 1) *
                                                              10.0 ** generator.randint(-8, 8)))[0]
                row.append(hex_float(pattern))
            out.write(f"{tick / 100:.2f}," + ",".join(row) + "\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--library", required=True)
    parser.add_argument("--win32-build", required=True)
    args = parser.parse_args()

    windows_program = os.path.join(args.win32_build, "bin", "modelhost.exe")
    windows_library = os.path.join(args.win32_build, "bin", "Brenvik.dll")
    wine = shutil.which("wine")
    for needed in (windows_program, windows_library):
        if not os.path.exists(needed):
            print(f"skipped: {needed} not found (build the win32 preset and configure this build with "
                  f"-DBRENVIK_WIN32_BUILD_DIR=<its folder>)")
            return SKIPPED
    if wine is None:
        print("skipped: wine not found")
        return SKIPPED

    ticks = 60000
    failures = 0
    with tempfile.TemporaryDirectory(prefix="modelhost-cross-") as folder:
        stimulus_csv(os.path.join(folder, "stimulus.csv"), ticks)
        common = ["--ticks", str(ticks), "--input", "stimulus.csv", "--reinit-at", "13.37", "--reinit-at", "150",
                  "--record", "*", "--quiet"]
        runs = {
            "native": [args.program, "run", os.path.abspath(args.library)],
            "windows": [wine, windows_program, "run", os.path.relpath(windows_library, folder)],
        }
        variants = [
            ("decimal", ["--set", "Command1=uniform(-5,5,42)", "--set", "Gain=uniform(-1e20,1e20,7)"]),
            ("hex", ["--set", "Command1=uniform(-5,5,42)", "--set", "Gain=uniform(-1e20,1e20,7)", "--hex"]),
            ("decimated square", ["--set", "Command1=square(2,0.7,0.3,1)", "--set", "Gain=-0x1.8p-3",
                                  "--decimate", "3"]),
            ("ramp and step", ["--set", "Command1=ramp(1.5,-0.25,3)", "--set", "Gain=step(40,0,1e30)", "--hex"]),
        ]
        for label, extra in variants:
            argv = common + extra
            traces = {}
            for name, command in runs.items():
                done = subprocess.run(command + argv, cwd=folder, capture_output=True)
                if done.returncode != 0:
                    print(f"{label}: the {name} run failed ({done.returncode}): {done.stderr.decode()}")
                    return 1
                traces[name] = done.stdout
            native, windows = traces["native"], traces["windows"]
            if "--hex" in extra and native != windows:
                for name, data in traces.items():
                    with open(os.path.join(folder, name + ".csv"), "wb") as handle:
                        handle.write(data)
                compared = subprocess.run([args.program, "compare", "native.csv", "windows.csv"], cwd=folder,
                                          capture_output=True)
                nan_lines = sum(1 for a, b in zip(native.split(b"\n"), windows.split(b"\n")) if a != b)
                print(f"{label}: {nan_lines} rows differ only inside NaNs" if compared.returncode == 0 else
                      f"{label}: traces differ:\n{compared.stdout.decode()}")
                failures += compared.returncode != 0
                continue
            if native == windows:
                rows = native.count(b"\n") - 1
                print(f"{label}: identical, {len(native)} bytes, {rows} rows")
                continue
            unsigned = [[[b"nan" if field == b"-nan" else field for field in line.split(b",")]
                         for line in trace.split(b"\n")] for trace in (native, windows)]
            if unsigned[0] == unsigned[1]:
                signs = sum(1 for a, b in zip(native.split(b"\n"), windows.split(b"\n")) if a != b)
                print(f"{label}: {signs} rows differ only in a NaN's sign")
                continue
            failures += 1
            native_lines, windows_lines = native.split(b"\n"), windows.split(b"\n")
            first = next((i for i in range(min(len(native_lines), len(windows_lines)))
                          if native_lines[i] != windows_lines[i]), min(len(native_lines), len(windows_lines)))
            print(f"{label}: traces differ from line {first + 1}:\n  native  {native_lines[first:first + 1]!r}\n"
                  f"  windows {windows_lines[first:first + 1]!r}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
