#!/usr/bin/env bash
# Cross-target identity: one long seeded stimulus, run by the native modelhost on
# libBrenvik.so and by the Windows modelhost.exe on Brenvik.dll under Wine, every input,
# output and signal recorded as bit patterns; the traces must be identical, with any NaN equal
# to any NaN. Then the same run under Wine from a process whose x87 unit is switched to
# extended precision before the first step, and once more with double precision (what Windows
# gives a new process; Wine starts processes in extended precision): the trace must not change.
#
#   tests/identity/run.sh [NATIVE_BUILD [WIN32_BUILD]]      default build/native, build/win32
#   IDENTITY_SEED=N       stimulus seed (default 20240611); IDENTITY_TICKS=N (default 1000000)
#   IDENTITY_WORK=DIR     keep the stimulus and the traces there (default: a temporary folder)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
native=$(cd "${1:-$root/build/native}" && pwd)/bin
win32=$(cd "${2:-$root/build/win32}" && pwd)/bin
seed=${IDENTITY_SEED:-20240611}
ticks=${IDENTITY_TICKS:-1000000}
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

if [[ -n ${IDENTITY_WORK:-} ]]; then
  work=$IDENTITY_WORK; mkdir -p "$work"
else
  work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
fi
for f in "$native/modelhost" "$native/libBrenvik.so" "$win32/modelhost.exe" "$win32/modelhost_x87.exe" \
  "$win32/Brenvik.dll"; do
  [[ -f $f ]] || { echo "identity: $f is missing: build the native and win32 presets first" >&2; exit 2; }
done

say() { printf 'identity: %s\n' "$*"; }
seconds_since() { python3 -c 'import sys,time; print("%.1f" % (time.time() - float(sys.argv[1])))' "$1"; }

say "stimulus: seed $seed, $ticks ticks"
python3 "$here/make_stimulus.py" --seed "$seed" --ticks "$ticks" --csv "$work/stimulus.csv" --reinit "$work/reinit.txt"
reinit=()
while read -r t; do reinit+=(--reinit-at "$t"); done <"$work/reinit.txt"
say "$((${#reinit[@]} / 2)) re-initialisations"

# Relative file names inside the work folder serve both the native and the Windows program.
run_args=(--ticks "$ticks" --input stimulus.csv "${reinit[@]}" --record '*' --hex --quiet)
winlib=$(winepath -w "$win32/Brenvik.dll" 2>/dev/null)

failed=0
start=$(date +%s.%N)
(cd "$work" && "$native/modelhost" run "$native/libBrenvik.so" "${run_args[@]}" -o native.csv)
say "native run: $(seconds_since "$start") s"
python3 "$here/check_trace.py" "$work/stimulus.csv" "$work/native.csv" "$ticks" | sed 's/^/identity: native trace: /'

compare() { # name trace
  if (cd "$work" && "$native/modelhost" compare native.csv "$2" >"$2.compare" 2>&1); then
    say "$1: identical to the native trace"
  else
    say "$1: DIFFERS from the native trace:"; sed 's/^/    /' "$work/$2.compare" | head -20
    failed=1
  fi
}

start=$(date +%s.%N)
(cd "$work" && wine "$win32/modelhost.exe" run "$winlib" "${run_args[@]}" -o wine.csv)
say "Windows run under Wine: $(seconds_since "$start") s"
compare "Windows build under Wine" wine.csv

# The same program with the x87 unit switched before main; it fails the run if the
# floating-point settings are not the same at its end.
for precision in extended double; do
  start=$(date +%s.%N)
  (cd "$work" && MODELHOST_X87_PRECISION=$precision wine "$win32/modelhost_x87.exe" run "$winlib" "${run_args[@]}" \
    -o "wine-x87-$precision.csv")
  say "Windows run under Wine, x87 in $precision precision: $(seconds_since "$start") s"
  compare "Windows build under Wine with x87 $precision precision" "wine-x87-$precision.csv"
done

exit $failed
