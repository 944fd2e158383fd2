"""A regression test of the Brenvik library against a golden trace, as a test engineer writes it.

    PYTHONPATH=build/native/python /usr/bin/python3 -m pytest examples/test_brenvik_regression.py

The golden trace was recorded once with the command line:

    modelhost run build/native/bin/libBrenvik.so --stop-time 3 --set 'Singal=step(0.1,0,1)' \
      --set Gain=2 --set Command1=1 --set 'Feedback=ramp(1,0.5)' --reinit-at 2 \
      -o examples/golden/brenvik_step_response.csv

BRENVIK_LIBRARY names another build of the library to check.
"""

import os
import pathlib

import pytest

import modelhost
from modelhost.testing import assert_trace_matches

HERE = pathlib.Path(__file__).resolve().parent
LIBRARY = os.environ.get("BRENVIK_LIBRARY", str(HERE.parent / "build" / "native" / "bin" / "libBrenvik.so"))
GOLDEN = HERE / "golden" / "brenvik_step_response.csv"

STEP_RESPONSE = dict(
    stop_time=3,
    inputs={"Singal": "step(0.1,0,1)", "Gain": 2, "Command1": 1, "Feedback": "ramp(1,0.5)"},
    reinit_at=2,
)


@pytest.fixture(scope="module")
def trace():
    return modelhost.run(LIBRARY, **STEP_RESPONSE)


def test_step_response_matches_the_golden_trace_bit_for_bit(trace):
    verdict = modelhost.compare(trace, GOLDEN)
    assert verdict, verdict.report


def test_step_response_matches_within_the_agreed_tolerances(trace):
    # A failure names the first differing tick, its time and values, and shows every signal's verdict.
    assert_trace_matches(trace, GOLDEN, tol={"regulator": "ulps:2", "Model*": "abs:1e-6,rel:1e-5"})


def test_filter_settles_at_the_gain(trace):
    frame = trace.to_pandas()
    before_reinit = frame.loc[1.5:1.99, "FilteredSignal"]
    assert before_reinit.sub(2.0).abs().max() < 1e-3


def test_the_library_describes_itself():
    models = [m["name"] for m in modelhost.describe(LIBRARY)["models"]]
    assert models == ["Model", "Model1"]
