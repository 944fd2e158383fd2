"""The filter's step response over several gains: one sweep, one plot.

    PYTHONPATH=build/native/python /usr/bin/python3 examples/gain_sweep.py --out gain_sweep.png

Each gain is a case of the sweep, run on its own instance of the library in worker
processes; --scheduler tcp://HOST:8786 sends the cases to a dask.distributed cluster instead
(its workers need the modelhost Python package; the sweep sends them the library's bytes, so
they need not see this machine's files). BRENVIK_LIBRARY names another build of the library.
"""

import argparse
import os
import pathlib

import matplotlib

matplotlib.use("Agg")  # files only, no display needed
import matplotlib.pyplot as plt

import modelhost

HERE = pathlib.Path(__file__).resolve().parent
LIBRARY = os.environ.get("BRENVIK_LIBRARY", str(HERE.parent / "build" / "native" / "bin" / "libBrenvik.so"))


def filter_response(trace):
    """What each worker sends back: the time and the filter's output only."""
    return trace.time, trace["FilteredSignal"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default="gain_sweep.png", help="the plot (PNG or SVG)")
    parser.add_argument("--gains", type=float, nargs="+", default=[0.5, 1.0, 1.5, 2.0, 3.0, 4.0])
    parser.add_argument("--workers", type=int, default=None, help="worker processes (default: one per core)")
    parser.add_argument("--scheduler", help="address of a dask.distributed scheduler")
    args = parser.parse_args()

    cases = [{"stop_time": 1.0, "inputs": {"Singal": "step(0.1,0,1)", "Gain": gain}, "record": "FilteredSignal"}
             for gain in args.gains]
    client = None
    if args.scheduler:
        from distributed import Client

        client = Client(args.scheduler)
    results = modelhost.sweep(LIBRARY, cases, workers=args.workers, client=client, reduce=filter_response)

    figure, axes = plt.subplots(figsize=(8, 4.5))
    for gain, result in zip(args.gains, results):
        if isinstance(result, modelhost.CaseFailure):
            print(f"gain {gain:g}: {result}")
            continue
        time, filtered = result
        axes.step(time, filtered, where="post", label=f"Gain = {gain:g}")
        # stop_time=1.0 runs up to 1 s; the last row is the tick before it (0.99 s).
        print(f"gain {gain:g}: FilteredSignal at {time[-1]:g} s = {filtered[-1]:.6g}")
    axes.set(xlabel="time [s]", ylabel="FilteredSignal", title="Filter step response (Singal: 0 -> 1 at 0.1 s)")
    axes.grid(True, alpha=0.3)
    axes.legend()
    figure.tight_layout()
    figure.savefig(args.out)
    print(f"wrote {args.out}")
    if client is not None:
        client.close()


if __name__ == "__main__":
    main()
