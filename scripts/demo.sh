#!/usr/bin/env bash
# The main job: build what is missing of both targets, describe the Brenvik library, run step
# responses of both sub-models through modelhost (a CSV trace and a plot), and put both
# libraries and the FMU of both targets into out/.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh >/dev/null
# The FMU's Linux adapters are linked against a Debian 11 root's C library (made once under
# build/roots, about 30 s; needs root); without it they need this machine's glibc.
native_args=()
if linux_root=$(scripts/debian-root.sh bullseye 2>/dev/null); then
  native_args=(-DBRENVIK_LINUX_ROOT="$linux_root")
elif ! grep -qs '^BRENVIK_LINUX_ROOT:PATH=.' build/native/CMakeCache.txt; then
  echo "demo: no Debian 11 root (scripts/debian-root.sh bullseye needs root): the FMU's Linux adapters need this machine's glibc"
fi
if [[ ! -f build/native/CMakeCache.txt || ${#native_args[@]} -gt 0 ]]; then
  cmake --preset native "${native_args[@]}" >/dev/null
fi
[[ -f build/win32/CMakeCache.txt ]] || cmake --preset win32 >/dev/null
echo "demo: building the native library, modelhost and the FMU adapters (build/native), the DLL and its adapters (build/win32)"
cmake --build --preset native -j "$(nproc)" --target Brenvik modelhost brenvik_fmu >/dev/null
cmake --build --preset win32 -j "$(nproc)" --target Brenvik modelhost_fmu_adapter modelhost_fmu3_adapter >/dev/null

host=build/native/bin/modelhost
lib=build/native/bin/libBrenvik.so
mkdir -p out

"$host" describe "$lib"
echo

# A unit step at 0.1 s into "Model" (Singal, with Gain 2) and one at 0.2 s into "Model1"
# (Command1, with Feedback 0.5 from 1 s on): 3 s at the library's 10 ms period.
"$host" run "$lib" --stop-time 3 \
  --set 'Singal=step(0.1,0,1)' --set Gain=2 \
  --set 'Command1=step(0.2,0,1)' --set 'Feedback=step(1,0,0.5)' \
  --record '*' -o out/demo.csv --plot out/demo.png --summary out/demo-summary.json --quiet

echo "demo: the trace around the first step (0.08 s to 0.14 s):"
sed -n '1p;10,16p' out/demo.csv | column -t -s, 2>/dev/null || sed -n '1p;10,16p' out/demo.csv
echo "demo: trace   $(pwd)/out/demo.csv ($(($(wc -l <out/demo.csv) - 1)) rows)"
echo "demo: plot    $(pwd)/out/demo.png"
echo "demo: summary $(pwd)/out/demo-summary.json"
# Both targets' libraries, and the model as an FMI 2.0 co-simulation FMU carrying both.
cp build/native/bin/libBrenvik.so build/win32/bin/Brenvik.dll out/
"$host" fmu build/native/bin/libBrenvik.so build/win32/bin/Brenvik.dll -o out/Brenvik.fmu >/dev/null
echo "demo: libraries $(pwd)/out/libBrenvik.so, $(pwd)/out/Brenvik.dll"
echo "demo: FMU       $(pwd)/out/Brenvik.fmu (binaries/linux64, binaries/win32)"
