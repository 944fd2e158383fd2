#!/usr/bin/env bash
# MDF 4 recording against CSV: 10 M ticks of the four outputs and signals written as CSV, as
# .mf4 and as compressed .mf4 (best wall time of 3 and its peak RSS), each file's size and the
# MDF file's overhead over its records (8 bytes of time and 4 a value per row), and compare of
# two such MDF files against the run that wrote one. Prints figures; asserts nothing.
#
#   bench/mdf.sh                 uses build/bench (bench preset, built if missing)
#   BENCH_BUILD=build/native     another build folder
#   BENCH_TICKS=1000000          shorter runs
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD:-$root/build/bench}
ticks=${BENCH_TICKS:-10000000}
runs=${BENCH_RUNS:-3}
if [[ ! -x $build/bin/modelhost ]]; then
  (cd "$root" && cmake --preset bench >/dev/null && cmake --build "$build" -j 4 --target modelhost Brenvik >/dev/null)
fi
host=$build/bin/modelhost
lib=$build/bin/libBrenvik.so
work=$(mktemp -d "${BENCH_WORK:-${TMPDIR:-/tmp}}/mdf-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
stimuli=(--set 'Singal=step(0.5,0,1)' --set Gain=2 --set 'Command1=square(1,2)' --set 'Feedback=ramp(0,0.1)')

# best CMD...: "seconds KB" of the fastest of $runs runs
best() {
  local top="" line i
  for ((i = 0; i < runs; ++i)); do
    /usr/bin/time -o "$work/time" -f '%e %M' "$@" >/dev/null 2>"$work/err" || { cat "$work/err" >&2; return 1; }
    line=$(tail -1 "$work/time")
    if [[ -z $top ]] || python3 -c 'import sys; sys.exit(float(sys.argv[1].split()[0]) >= float(sys.argv[2].split()[0]))' "$line" "$top"; then
      top=$line
    fi
  done
  echo "$top"
}
row() { # label seconds KB [file]
  python3 - "$@" "$ticks" <<'PY'
import os, sys
label, seconds, kb = sys.argv[1], float(sys.argv[2]), int(sys.argv[3])
path = sys.argv[4] if len(sys.argv) > 5 else None
ticks = int(sys.argv[-1])
text = f"| {label:<34} | {ticks / max(seconds, 0.01) / 1e6:6.2f} M ticks/s ({seconds:.2f} s) | {kb / 1024:6.1f} MiB |"
if path:
    size = os.path.getsize(path)
    records = ticks * (8 + 4 * 4)
    text += f" {size / 1e6:8.1f} MB | {size / ticks:5.2f} B/row |"
    text += f" {100 * (size - records) / records:+.3f} % |" if path.endswith(".mf4") else " |"
else:
    text += " | | |"
print(text)
PY
}
echo "| run of $ticks ticks, 4 columns     | speed (best of $runs)           | peak RSS   | file        | per row    | over records |"
echo "|------------------------------------|--------------------------------|------------|-------------|------------|--------------|"
read -r t m < <(best "$host" run "$lib" --ticks "$ticks" "${stimuli[@]}" --quiet --no-sync -o "$work/run.csv")
row "CSV" "$t" "$m" "$work/run.csv"
rm -f "$work/run.csv"
read -r t m < <(best "$host" run "$lib" --ticks "$ticks" "${stimuli[@]}" --quiet --no-sync -o "$work/run.mf4")
row "MDF 4 (.mf4)" "$t" "$m" "$work/run.mf4"
run_seconds=$t
read -r t m < <(best "$host" run "$lib" --ticks "$ticks" "${stimuli[@]}" --quiet --no-sync --compress -o "$work/packed.mf4")
row "MDF 4 --compress" "$t" "$m" "$work/packed.mf4"
cp "$work/run.mf4" "$work/other.mf4"
read -r t m < <(best "$host" compare "$work/run.mf4" "$work/other.mf4")
python3 -c 'import sys; t, r, m = float(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3]); print(f"| compare of two {sys.argv[4]}-row .mf4 files | {t:.2f} s, {t / r:.2f}x the run that wrote one | {m / 1024:.1f} MiB |")' "$t" "$run_seconds" "$m" "$ticks"
read -r t m < <(best "$host" compare "$work/packed.mf4" "$work/run.mf4")
python3 -c 'import sys; t, r, m = float(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3]); print(f"| compare, compressed against plain | {t:.2f} s, {t / r:.2f}x | {m / 1024:.1f} MiB |")' "$t" "$run_seconds" "$m"
