"""modelhost fmu --reference: the reference package beside the FMU, an importer's result of its
_in.csv (a small FMI 2.0 co-simulation importer over ctypes, stepping at StepSize) and
modelhost compare of that result against _ref.csv with the options of _ref.opt."""

import csv
import ctypes
import pathlib
import re
import subprocess
import zipfile

import pytest

STIMULUS = "time,Singal,Gain,Command1,Feedback\n0,0,2,1,0\n0.1,1,2,1,0\n1,1,2,0.5,0.25\n1.5,-1,3,0.5,0.25\n2,0,3,0.5,0.25\n"

LOGGER = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_char_p)
ALLOCATE = ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.c_size_t, ctypes.c_size_t)
FREE = ctypes.CFUNCTYPE(None, ctypes.c_void_p)
STEP_FINISHED = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int)


class Callbacks(ctypes.Structure):
    _fields_ = [("logger", LOGGER), ("allocateMemory", ALLOCATE), ("freeMemory", FREE),
                ("stepFinished", STEP_FINISHED), ("componentEnvironment", ctypes.c_void_p)]


def simulate(fmu, folder, inputs_csv):
    """Steps the FMU from 0 to the last row of inputs_csv at the rows' spacing, setting the row's
    inputs before each step and recording the outputs at each communication point."""
    with zipfile.ZipFile(fmu) as archive:
        archive.extractall(folder)
    description = (folder / "modelDescription.xml").read_text()
    guid = re.search(r'guid="([^"]+)"', description).group(1)
    variables = re.findall(r'<ScalarVariable name="([^"]+)" valueReference="(\d+)"[^>]*causality="(\w+)"', description)
    refs = {name: int(ref) for name, ref, _ in variables}
    outputs = [name for name, _, causality in variables if causality == "output"]
    lib = ctypes.CDLL(str(folder / "binaries" / "linux64" / "Brenvik.so"))
    lib.fmi2Instantiate.restype = ctypes.c_void_p
    lib.fmi2Instantiate.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_char_p,
                                    ctypes.POINTER(Callbacks), ctypes.c_int, ctypes.c_int]
    for name in ("fmi2SetupExperiment", "fmi2EnterInitializationMode", "fmi2ExitInitializationMode", "fmi2SetReal",
                 "fmi2GetReal", "fmi2DoStep", "fmi2Terminate", "fmi2FreeInstance"):
        getattr(lib, name).argtypes = None
    libc = ctypes.CDLL(None)
    libc.calloc.restype = ctypes.c_void_p
    keep = (LOGGER(lambda *args: None), ALLOCATE(lambda n, size: libc.calloc(n, size)),
            FREE(lambda p: libc.free(ctypes.c_void_p(p))), STEP_FINISHED(lambda *args: None))
    callbacks = Callbacks(*keep, None)
    component = ctypes.c_void_p(lib.fmi2Instantiate(b"reference", 1, guid.encode(),
                                                    (folder / "resources").as_uri().encode(),
                                                    ctypes.byref(callbacks), 0, 0))
    assert component.value
    with open(inputs_csv) as handle:
        rows = list(csv.reader(handle))
    names, rows = rows[0][1:], [[float(x) for x in row] for row in rows[1:]]
    step = rows[1][0] - rows[0][0]
    assert lib.fmi2SetupExperiment(component, 0, ctypes.c_double(0), ctypes.c_double(0), 0, ctypes.c_double(0)) == 0
    assert lib.fmi2EnterInitializationMode(component) == 0
    assert lib.fmi2ExitInitializationMode(component) == 0
    output_refs = (ctypes.c_uint * len(outputs))(*[refs[n] for n in outputs])
    input_refs = (ctypes.c_uint * len(names))(*[refs[n] for n in names])
    values = (ctypes.c_double * len(outputs))()
    result = ['"time",' + ",".join(f'"{n}"' for n in outputs)]

    def record(t):
        assert lib.fmi2GetReal(component, output_refs, ctypes.c_size_t(len(outputs)), values) == 0
        result.append(",".join(repr(v) for v in [t, *values]))

    t = 0.0
    record(t)
    for k, row in enumerate(rows):
        inputs = (ctypes.c_double * len(names))(*row[1:])
        assert lib.fmi2SetReal(component, input_refs, ctypes.c_size_t(len(names)), inputs) == 0
        assert lib.fmi2DoStep(component, ctypes.c_double(t), ctypes.c_double(step), 1) == 0
        t = (k + 1) * step  # as an importer computes its communication points
        record(t)
    lib.fmi2Terminate(component)
    lib.fmi2FreeInstance(component)
    return "\n".join(result) + "\n"


def test_the_reference_package_is_what_an_importer_computes(modelhost_program, brenvik, tmp_path):
    (tmp_path / "stimulus.csv").write_text(STIMULUS)
    fmu = tmp_path / "out" / "Brenvik.fmu"
    fmu.parent.mkdir()
    done = subprocess.run([modelhost_program, "fmu", brenvik, "-o", str(fmu), "--reference",
                           str(tmp_path / "stimulus.csv")], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    package = fmu.parent
    assert sorted(p.name for p in package.iterdir()) == ["Brenvik.fmu", "Brenvik_ReadMe.txt", "Brenvik_in.csv",
                                                          "Brenvik_ref.csv", "Brenvik_ref.opt"]
    # Through the tick of the stimulus's last row (time 2): its values reach the inputs and the outputs.
    assert (package / "Brenvik_ref.opt").read_text() == ("StartTime, 0.0\nStopTime,  2.01\nStepSize,  0.01\n"
                                                         "RelTol,    1e-06\n")
    inputs = (package / "Brenvik_in.csv").read_text().splitlines()
    assert inputs[0] == "time,Singal,Gain,Command1,Feedback" and len(inputs) == 202
    assert inputs[151] == "1.5,-1,3,0.5,0.25" and inputs[-1] == "2,0,3,0.5,0.25"
    reference = (package / "Brenvik_ref.csv").read_text().splitlines()
    assert reference[0] == "time,FilteredSignal,regulator"
    assert reference[1].startswith("0.01,") and reference[-1].startswith("2.01,")
    readme = (package / "Brenvik_ReadMe.txt").read_text()
    assert "through the tick of its last row" in readme and "--tol '*=bits'" in readme

    result = tmp_path / "result.csv"
    result.write_text(simulate(fmu, tmp_path / "unpacked", package / "Brenvik_in.csv"))
    compared = subprocess.run([modelhost_program, "compare", str(result), str(package / "Brenvik_ref.csv")],
                              capture_output=True, text=True)
    assert compared.returncode == 0, compared.stdout + compared.stderr
    assert "agree: 201 rows, 2 signals, bit for bit" in compared.stdout
    assert "is a reference: its rows and columns are compared, with times within 1e-08 s" in compared.stderr
    # The same comparison without the .opt: the importer's accumulated times are not the ticks'.
    plain = subprocess.run([modelhost_program, "compare", str(result), str(package / "Brenvik_ref.csv"),
                            "--no-reference-options"], capture_output=True, text=True)
    assert plain.returncode == 1, plain.stdout

    # A result one ulp off in one output from the reference is caught, at its time.
    lines = result.read_text().splitlines()
    time, filtered, regulator = lines[120].split(",")
    nudged = float(regulator) * (1 + 2 ** -23)
    lines[120] = ",".join([time, filtered, repr(nudged)])
    result.write_text("\n".join(lines) + "\n")
    compared = subprocess.run([modelhost_program, "compare", str(result), str(package / "Brenvik_ref.csv"),
                               "--ulps", "0"], capture_output=True, text=True)
    assert compared.returncode == 1, compared.stdout
    assert "regulator: 1 of 201 rows outside ulps:0; the first at tick 119, time 1.19" in compared.stdout
    # The .opt's RelTol lets the ulp through; the ReadMe's bit-for-bit comparison does not.
    for extra, code in (([], 0), (["--tol", "*=bits"], 1)):
        compared = subprocess.run([modelhost_program, "compare", str(result), str(package / "Brenvik_ref.csv"), *extra],
                                  capture_output=True, text=True)
        assert compared.returncode == code, compared.stdout


@pytest.mark.parametrize("tol, code, words", [("0", 0, "RelTol,    0\n"), ("1e-9", 0, "RelTol,    1e-09\n"),
                                               ("-1", 2, "--reference-tol -1: expected a relative tolerance"),
                                               ("nan", 2, "--reference-tol nan: expected")])
def test_the_reference_tolerance_is_the_opt_files_reltol(modelhost_program, brenvik, tmp_path, tol, code, words):
    (tmp_path / "s.csv").write_text(STIMULUS)
    done = subprocess.run([modelhost_program, "fmu", brenvik, "-o", str(tmp_path / "Brenvik.fmu"), "--reference",
                           str(tmp_path / "s.csv"), "--reference-tol", tol], capture_output=True, text=True)
    assert done.returncode == code, done.stderr
    if code == 0:
        assert words in (tmp_path / "Brenvik_ref.opt").read_text()
    else:
        assert words in done.stderr and not (tmp_path / "Brenvik.fmu").exists()


def test_a_reference_stimulus_must_end_after_time_0(modelhost_program, brenvik, tmp_path):
    (tmp_path / "s.csv").write_text("time,Gain\n0,1\n")
    done = subprocess.run([modelhost_program, "fmu", brenvik, "-o", str(tmp_path / "B.fmu"), "--reference",
                           str(tmp_path / "s.csv")], capture_output=True, text=True)
    assert done.returncode == 2
    assert "its last row is at time 0" in done.stderr
