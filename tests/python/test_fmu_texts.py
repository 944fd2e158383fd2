"""What an FMU package says of itself: the reference package's ReadMe names the FMU written,
and modelDescription.xml names every model library the FMU carries."""

import os
import pathlib
import re
import subprocess
import zipfile

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
WIN32_LIBRARY = pathlib.Path(os.environ.get("BRENVIK_WIN32_BUILD_DIR", ROOT / "build" / "win32")) / "bin" / "Brenvik.dll"


def description_of(fmu):
    with zipfile.ZipFile(fmu) as archive:
        xml = archive.read("modelDescription.xml").decode()
    return re.search(r'<fmiModelDescription [^>]*description="([^"]*)"', xml).group(1)


@pytest.mark.parametrize("options, fmu_name, model, version", [
    ([], "Brenvik.fmu", "Brenvik", "2.0"),
    (["--fmi", "3"], "Brenvik3.fmu", "Brenvik", "3.0"),
    (["--fmi", "3", "--clocked"], "clocked.fmu", "Brenvik", "3.0"),
    (["--model-name", "Plant"], "plant-2.fmu", "Plant", "2.0"),
])
def test_the_readme_names_the_fmu_written(modelhost_program, brenvik, tmp_path, options, fmu_name, model, version):
    (tmp_path / "stimulus.csv").write_text("time,Gain\n0,1\n0.05,2\n")
    done = subprocess.run([modelhost_program, "fmu", brenvik, "-o", str(tmp_path / fmu_name), "--reference",
                           str(tmp_path / "stimulus.csv")] + options, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    readme = (tmp_path / f"{model}_ReadMe.txt").read_text()
    assert readme.startswith(f"{model}: reference results of {fmu_name} (FMI {version} co-simulation), "
                             "made by modelhost fmu --reference.\n")


def test_a_one_platform_description_names_its_library(modelhost_program, brenvik, tmp_path):
    for options in ([], ["--fmi", "3"]):
        fmu = tmp_path / "one.fmu"
        done = subprocess.run([modelhost_program, "fmu", brenvik, "-o", str(fmu)] + options,
                              capture_output=True, text=True)
        assert done.returncode == 0, done.stderr
        assert description_of(fmu).startswith("The model library libBrenvik.so (2 models, base period 0.01 s) ")


@pytest.mark.skipif(not WIN32_LIBRARY.is_file(), reason=f"no win32 build of the library at {WIN32_LIBRARY}")
@pytest.mark.parametrize("options, platform", [([], "win32"), (["--fmi", "3"], "x86-windows")])
def test_a_two_platform_description_names_both_libraries(modelhost_program, brenvik, tmp_path, options, platform):
    adapters = pathlib.Path(modelhost_program).parent
    if not list(adapters.glob("modelhost-fmu*-adapter.dll")):
        pytest.skip(f"no win32 FMU adapters beside {modelhost_program} (the native build copies them from the "
                    "win32 build)")
    fmu = tmp_path / "both.fmu"
    done = subprocess.run([modelhost_program, "fmu", brenvik, str(WIN32_LIBRARY), "-o", str(fmu)] + options,
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert description_of(fmu).startswith(
        f"The model library libBrenvik.so and its {platform} build Brenvik.dll (2 models, base period 0.01 s) ")
