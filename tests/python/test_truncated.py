"""A library file cut short is refused by the in-process loader with the part that is missing,
instead of faulting (SIGBUS) inside the interpreter; a device or FIFO is refused before it is
read."""

import os
import subprocess
import sys

import pytest

import modelhost


@pytest.fixture(scope="module")
def whole(brenvik):
    with open(brenvik, "rb") as handle:
        return handle.read()


@pytest.mark.parametrize("fraction", [0.01, 0.25, 0.5, 0.75, 0.999])
def test_a_truncated_library_is_refused_by_model_and_describe(tmp_path, whole, fraction):
    size = int(len(whole) * fraction)
    path = tmp_path / "truncated.so"
    path.write_bytes(whole[:size])
    # In a child interpreter: without the check the fault would end the test run itself.
    script = (
        "import sys, modelhost\n"
        "for call in (modelhost.Model, modelhost.describe):\n"
        "    try:\n"
        "        call(sys.argv[1])\n"
        "    except Exception as error:\n"
        "        print(type(error).__name__, error)\n"
        "    else:\n"
        "        print('loaded')\n"
    )
    done = subprocess.run([sys.executable, "-c", script, str(path)], capture_output=True, text=True, timeout=120,
                          env=os.environ)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert len(lines) == 2, done.stdout
    for line in lines:
        assert " is truncated: " in line and f"but the file has {size} bytes" in line, line


def test_a_fifo_is_refused_without_waiting_for_a_writer(tmp_path):
    fifo = tmp_path / "fifo.so"
    os.mkfifo(fifo)
    for call in (modelhost.Model, modelhost.describe):
        with pytest.raises(Exception, match="a FIFO"):
            call(str(fifo))
