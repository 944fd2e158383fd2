#!/usr/bin/python3
"""Figures of the Python module (BENCHMARKS.md, "Python"), printed as a Markdown table.

    PYTHONPATH=build/native/python /usr/bin/python3 bench/python_bench.py [--build build/native] [--quick]

  run()          10 M ticks recording every output and signal into numpy, inputs held
  Python loop    step() and a read of every output and signal per tick, in a plain for loop
  sweep          256 cases of 1 M ticks each on every core, and on one worker
  per call       step() and a port read, best of several timeit repetitions

--quick runs shorter versions of each (a smoke run; figures are rough).
"""

import argparse
import os
import pathlib
import sys
import time
import timeit


def best_of(repeats, action):
    best = float("inf")
    for _ in range(repeats):
        started = time.perf_counter()
        action()
        best = min(best, time.perf_counter() - started)
    return best


def final_values(trace):
    return {name: float(trace[name][-1]) for name in trace}


HELD = {"Singal": 1.0, "Gain": 2.0, "Command1": 1.0, "Feedback": 0.5}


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
    trace_holder = {}

    def recorded_run():
        trace_holder["t"] = modelhost.run(library, run_ticks, inputs=HELD)

    seconds = best_of(3, recorded_run)
    trace = trace_holder.pop("t")
    assert len(trace) == run_ticks and len(trace.names) == 4
    run_rate = run_ticks / seconds
    rows.append(("run(): %s ticks, every output and signal into numpy" % f"{run_ticks:,}",
                 f"{seconds:.3f} s, {run_rate / 1e6:.1f} M ticks/s, {seconds / run_ticks * 1e9:.0f} ns/tick",
                 ">= 10 M ticks/s"))
    del trace

    # The same in a Python loop: step() and a read of every recorded port per tick.
    with modelhost.Model(library) as m:
        for name, value in HELD.items():
            m[name] = value
        names = m.outputs + m.signals

        def python_loop():
            a, b, c, d = names
            step = m.step
            for _ in range(loop_ticks):
                step()
                m[a], m[b], m[c], m[d]

        seconds = best_of(3, python_loop)
    loop_rate = loop_ticks / seconds
    rows.append(("Python loop: step() and 4 port reads per tick",
                 f"{loop_rate / 1e6:.2f} M ticks/s, {seconds / loop_ticks * 1e9:.0f} ns/tick; "
                 f"run() is {run_rate / loop_rate:.0f} x faster", "run() >= 10 x the loop"))

    # Per call.
    with modelhost.Model(library) as m:
        m["Gain"] = 2.0
        calls = 200_000 if quick else 2_000_000
        step_ns = min(timeit.repeat(m.step, number=calls, repeat=5)) / calls * 1e9
        read_ns = min(timeit.repeat(lambda: m["FilteredSignal"], number=calls, repeat=5)) / calls * 1e9
        nothing_ns = min(timeit.repeat(lambda: None, number=calls, repeat=5)) / calls * 1e9
        bound = m.__getitem__
        read_bound_ns = min(timeit.repeat("r('FilteredSignal')", globals={"r": bound}, number=calls, repeat=5)) / calls * 1e9
        step_bound_ns = min(timeit.repeat("s()", globals={"s": m.step}, number=calls, repeat=5)) / calls * 1e9
    rows.append(("m.step(), one tick", f"{step_bound_ns:.0f} ns per call", ""))
    rows.append(('m["FilteredSignal"], a port read', f"{read_ns - nothing_ns:.0f} ns per call "
                 f"({read_bound_ns:.0f} ns through the bound method)", ""))

    # Sweep: all cores against one.
    sweep_cases = [{"ticks": case_ticks, "inputs": dict(HELD, Gain=1.0 + i / cases)} for i in range(cases)]

    def sweep_on(workers):
        results = modelhost.sweep(library, sweep_cases, workers=workers, reduce=final_values)
        failures = [r for r in results if isinstance(r, modelhost.CaseFailure)]
        assert not failures, failures[:3]
        return results

    from modelhost import _sweep

    def cold(action):
        # Runners are kept between sweeps: end them first (untimed), so the start is measured.
        _sweep._close_idle_runners()
        started = time.perf_counter()
        action()
        return time.perf_counter() - started

    start = min(cold(lambda: modelhost.sweep(library, [{"ticks": 1}] * cores, workers=cores)) for _ in range(2))
    rows.append((f"sweep: starting {cores} worker processes (a sweep of {cores} one-tick cases)", f"{start:.2f} s", ""))
    one = best_of(1, lambda: sweep_on(1))
    first = cold(lambda: sweep_on(cores))
    every = best_of(2, lambda: sweep_on(cores))
    rows.append((f"sweep: {cases} cases x {case_ticks:,} ticks, 1 worker", f"{one:.2f} s "
                 f"({cases * case_ticks / one / 1e6:.1f} M ticks/s)", ""))
    rows.append((f"sweep: the same on {cores} workers, the first sweep (runners started)",
                 f"{first:.2f} s, speed-up {one / first:.1f} x = {one / first / cores:.2f} x cores", ""))
    rows.append((f"sweep: the same on {cores} workers, a sweep after it (runners kept)",
                 f"{every:.2f} s, speed-up {one / every:.1f} x = {one / every / cores:.2f} x cores",
                 f">= {0.8 * cores:.1f} x (0.8 x cores)"))

    print("| | figure | goal |")
    print("|---|---|---|")
    for what, figure, goal in rows:
        print(f"| {what} | {figure} | {goal} |")


if __name__ == "__main__":
    main()
