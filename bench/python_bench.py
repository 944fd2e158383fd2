#!/usr/bin/python3
"""Figures of the Python module (BENCHMARKS.md, "Python"), printed as a Markdown table.

    PYTHONPATH=build/native/python /usr/bin/python3 bench/python_bench.py [--build build/native] [--quick]

  run()          10 M ticks recording every output and signal into numpy, inputs held, with the
                 library in a worker instance (the default) and in process
  Python loop    step(1) and a read of every output and signal per tick, in a plain for loop
  sweep          256 cases of 1 M ticks each on every core against one worker, each case
                 returning its whole trace and each returning one number through reduce; the
                 first sweep of a script and a later one, each script a fresh interpreter
  per call       step() and a port read, best of several timeit repetitions

--quick runs shorter versions of each (a smoke run; figures are rough).
"""

import argparse
import json
import os
import pathlib
import subprocess
import sys
import time
import timeit

HELD = {"Singal": 1.0, "Gain": 2.0, "Command1": 1.0, "Feedback": 0.5}


def best_of(repeats, action):
    best = float("inf")
    for _ in range(repeats):
        started = time.perf_counter()
        action()
        best = min(best, time.perf_counter() - started)
    return best


def last_total(trace):
    return float(trace["regulator"][-1])


# A script of its own for each sweep measurement: "the first sweep of a script" includes
# whatever a first sweep starts, and nothing of an earlier measurement is left running.
SWEEP_SCRIPT = r"""
import json, sys, time
sys.path.insert(0, sys.argv[1])
import modelhost
library, cases, ticks, workers, reduce_to_number = sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), sys.argv[6] == "1"
held = {"Singal": 1.0, "Gain": 2.0, "Command1": 1.0, "Feedback": 0.5}
sweep_cases = [{"ticks": ticks, "inputs": dict(held, Gain=1.0 + i / cases)} for i in range(cases)]
def last(trace):
    return float(trace["regulator"][-1])
times = []
for _ in range(3):
    started = time.perf_counter()
    results = modelhost.sweep(library, sweep_cases, workers=workers, reduce=last if reduce_to_number else None)
    times.append(time.perf_counter() - started)
    failures = [r for r in results if isinstance(r, modelhost.CaseFailure)]
    assert not failures, failures[:3]
    if not reduce_to_number:
        assert all(len(r) == ticks and len(r.names) == 4 for r in results)
    del results
print(json.dumps(times))
"""


def sweep_times(build, library, cases, ticks, workers, reduce_to_number):
    """[first, second, third] seconds of three sweeps in one fresh interpreter."""
    out = subprocess.run([sys.executable, "-c", SWEEP_SCRIPT, str(build / "python"), library, str(cases), str(ticks),
                          str(workers), "1" if reduce_to_number else "0"], check=True, capture_output=True, text=True)
    return json.loads(out.stdout)


def main():
    parser = argparse.ArgumentParser(description="Figures of the modelhost Python module")
    parser.add_argument("--build", default=str(pathlib.Path(__file__).resolve().parents[1] / "build" / "native"))
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    build = pathlib.Path(args.build).resolve()
    sys.path.insert(0, str(build / "python"))
    os.environ["PYTHONPATH"] = os.pathsep.join(filter(None, [str(build / "python"), os.environ.get("PYTHONPATH")]))
    import modelhost

    library = str(build / "bin" / "libBrenvik.so")
    cores = os.cpu_count()
    quick = args.quick
    run_ticks = 1_000_000 if quick else 10_000_000
    loop_ticks = 100_000 if quick else 1_000_000
    cases = 32 if quick else 256
    case_ticks = 100_000 if quick else 1_000_000
    rows = []

    # run(): every output and signal into numpy.
    rates = {}
    for in_process in (False, True):
        trace_holder = {}

        def recorded_run():
            trace_holder["t"] = modelhost.run(library, run_ticks, inputs=HELD, in_process=in_process)

        seconds = best_of(3, recorded_run)
        trace = trace_holder.pop("t")
        assert len(trace) == run_ticks and len(trace.names) == 4
        rates[in_process] = run_ticks / seconds
        where = "in process" if in_process else "worker"
        rows.append((f"run(): {run_ticks:,} ticks, every output and signal into numpy, {where}",
                     f"{seconds:.3f} s, {rates[in_process] / 1e6:.1f} M ticks/s, {seconds / run_ticks * 1e9:.0f} ns/tick",
                     ">= 10 M ticks/s" if not in_process else ""))
        del trace

    # step(1) and four port reads per tick, in a Python loop.
    for in_process in (False, True):
        with modelhost.Model(library, in_process=in_process) as m:
            for name, value in HELD.items():
                m[name] = value
            names = m.outputs + m.signals

            def python_loop():
                a, b, c, d = names
                step = m.step
                for _ in range(loop_ticks):
                    step(1)
                    m[a], m[b], m[c], m[d]

            seconds = best_of(3, python_loop)
        where = "in process" if in_process else "worker"
        rows.append((f"Python loop: step(1) and 4 port reads per tick, {where}",
                     f"{seconds / loop_ticks * 1e6:.2f} us per tick ({loop_ticks / seconds / 1e6:.2f} M ticks/s)",
                     "<= 5 us" if not in_process else ""))

    # Per call.
    for in_process in (False, True):
        with modelhost.Model(library, in_process=in_process) as m:
            m["Gain"] = 2.0
            calls = 200_000 if quick else 1_000_000
            nothing_ns = min(timeit.repeat(lambda: None, number=calls, repeat=5)) / calls * 1e9
            read_ns = min(timeit.repeat(lambda: m["FilteredSignal"], number=calls, repeat=5)) / calls * 1e9
            step_ns = min(timeit.repeat("s()", globals={"s": m.step}, number=calls, repeat=5)) / calls * 1e9
        where = "in process" if in_process else "worker"
        rows.append((f"m.step(), one tick, {where}", f"{step_ns:.0f} ns per call", ""))
        rows.append((f'm["FilteredSignal"], a port read, {where}', f"{read_ns - nothing_ns:.0f} ns per call", ""))

    # Sweeps: every core against one worker, whole traces and one number per case.
    for reduce_to_number in (False, True):
        what = "one number through reduce" if reduce_to_number else "whole traces (4 columns)"
        one = min(sweep_times(build, library, cases, case_ticks, 1, reduce_to_number)[1:])
        first, *later = sweep_times(build, library, cases, case_ticks, cores, reduce_to_number)
        every = min(later)
        rows.append((f"sweep, {what}: {cases} cases x {case_ticks:,} ticks, 1 worker",
                     f"{one:.2f} s ({cases * case_ticks / one / 1e6:.1f} M ticks/s)", ""))
        rows.append((f"sweep, {what}: the same on {cores} workers, the first sweep of a script",
                     f"{first:.2f} s, speed-up {one / first:.1f} x = {one / first / cores:.2f} x cores",
                     ">= 0.8 x cores"))
        rows.append((f"sweep, {what}: the same on {cores} workers, a later sweep",
                     f"{every:.2f} s, speed-up {one / every:.1f} x = {one / every / cores:.2f} x cores",
                     ">= 0.9 x cores"))

    print("| | figure | goal |")
    print("|---|---|---|")
    for what, figure, goal in rows:
        print(f"| {what} | {figure} | {goal} |")


if __name__ == "__main__":
    main()
