#!/usr/bin/env bash
# The main job: build what is missing, describe the Brenvik library and run step responses
# of both sub-models through modelhost, writing a CSV trace and a plot into out/.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh >/dev/null
if [[ ! -x build/native/bin/modelhost || ! -f build/native/bin/libBrenvik.so ]]; then
  echo "demo: building the native library and modelhost (build/native)"
  cmake --preset native >/dev/null
  cmake --build --preset native -j "$(nproc)" --target Brenvik modelhost >/dev/null
fi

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
# The library as an FMI 2.0 co-simulation FMU: linux64, and win32 too once build/win32 is built.
cmake --build --preset native --target brenvik_fmu >/dev/null && cp build/native/bin/Brenvik.fmu out/Brenvik.fmu
echo "demo: FMU     $(pwd)/out/Brenvik.fmu"
