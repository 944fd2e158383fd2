"""The examples in examples/ run as a user runs them, against this build's library."""

import os
import pathlib
import subprocess
import sys

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"


def example_env(brenvik):
    return dict(os.environ, BRENVIK_LIBRARY=brenvik)


def test_regression_example_passes(brenvik, tmp_path):
    done = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                           str(EXAMPLES / "test_brenvik_regression.py")],
                          cwd=tmp_path, env=example_env(brenvik), capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "4 passed" in done.stdout


def test_gain_sweep_example_plots_every_gain(brenvik, tmp_path):
    plot = tmp_path / "gains.png"
    done = subprocess.run([sys.executable, str(EXAMPLES / "gain_sweep.py"), "--out", str(plot), "--workers", "2",
                           "--gains", "1", "2.5"],
                          cwd=tmp_path, env=example_env(brenvik), capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    # stop_time=1 runs ticks 0 .. 99: the last row is at 0.99 s.
    assert "gain 1: FilteredSignal at 0.99 s = 0.99997" in done.stdout
    assert "gain 2.5: FilteredSignal at 0.99 s = 2.49992" in done.stdout
    assert plot.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
