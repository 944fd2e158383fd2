"""Finds the native build (MODELHOST_BUILD_DIR, default build/native) and makes its modelhost
module importable, so that `/usr/bin/python3 -m pytest tests/python` works after the build."""

import os
import pathlib
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("MODELHOST_BUILD_DIR", ROOT / "build" / "native")).resolve()
PYTHON_DIR = BUILD / "python"

if not (PYTHON_DIR / "modelhost").is_dir():
    raise pytest.UsageError(f"no modelhost module in {PYTHON_DIR}: build the native preset first "
                            "(or set MODELHOST_BUILD_DIR to the build folder)")
sys.path.insert(0, str(PYTHON_DIR))
# Worker processes of the sweeps and subprocesses find it the same way.
os.environ["PYTHONPATH"] = os.pathsep.join(filter(None, [str(PYTHON_DIR), os.environ.get("PYTHONPATH")]))


@pytest.fixture(scope="session")
def build_dir():
    return BUILD


@pytest.fixture(scope="session")
def brenvik():
    return str(BUILD / "bin" / "libBrenvik.so")


@pytest.fixture(scope="session")
def modelhost_program():
    return str(BUILD / "bin" / "modelhost")


@pytest.fixture(scope="session")
def crash_library():
    return str(BUILD / "tests" / "python" / "fixtures" / "fixture_crash.so")


@pytest.fixture(scope="session")
def probe_library():
    """The end-to-end tests' probe: rows of 0.02 s and 0.01 s, step counters and their order."""
    return str(BUILD / "tests" / "e2e" / "fixtures" / "fixture_probe.so")


@pytest.fixture(scope="session")
def e2e_fixture():
    return lambda variant: str(BUILD / "tests" / "e2e" / "fixtures" / f"fixture_{variant}.so")
