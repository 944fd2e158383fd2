#!/usr/bin/env python3
"""Peak resident memory of a modelhost run and of its worker process, each on its own.

    bench/peak_memory.py MODELHOST ARG...

Runs MODELHOST ARG..., reads VmHWM (the high-water mark of the resident set) of modelhost and
of every process it started from /proc every 20 ms while it runs, and prints one line:

    modelhost 34.6 MiB, worker 23.3 MiB, sum 57.9 MiB

/usr/bin/time -v gives only the larger of the two. The ring of rows between them is shared
memory and counts in both resident sets, so the sum counts it twice (Linux only)."""
import os
import subprocess
import sys
import time


def high_water_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def children(pid):
    found = []
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as handle:
                found += [int(child) for child in handle.read().split()]
    except OSError:
        pass
    return found


def main():
    process = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    peaks = {}
    while process.poll() is None:
        for pid in [process.pid] + children(process.pid):
            mark = high_water_kib(pid)
            if mark is not None:
                peaks[pid] = max(peaks.get(pid, 0), mark)
        time.sleep(0.02)
    if process.returncode != 0:
        sys.exit(f"peak_memory: exit {process.returncode}: {process.stderr.read().decode(errors='replace')[:300]}")
    own = peaks.pop(process.pid, 0)
    worker = max(peaks.values(), default=0)
    print("modelhost %.1f MiB, worker %.1f MiB, sum %.1f MiB" % (own / 1024, worker / 1024, (own + worker) / 1024))


if __name__ == "__main__":
    main()
