#!/usr/bin/env bash
# Byte identity of `modelhost run` between two builds (say, main before a change and after it):
# the same runs through both, their outputs, summaries (less timings, command line and paths),
# standard error and exit codes compared byte for byte; a MAT file past its 128-byte header,
# which holds the time it was written.
#
#   tests/identity/compare_binaries.sh OLD_BIN NEW_BIN      folders holding modelhost and libBrenvik.so
#   IDENTITY_SEED=N (default 7)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
old=$(cd "$1" && pwd); new=$(cd "$2" && pwd)
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
cd "$work"
python3 "$here/make_stimulus.py" --seed "${IDENTITY_SEED:-7}" --ticks 200000 --csv stim.csv --reinit reinit.txt
re=(); while read -r t; do re+=(--reinit-at "$t"); done <reinit.txt
demo=(--set 'Singal=step(0.1,0,1)' --set Gain=2 --set 'Command1=step(0.2,0,1)' --set 'Feedback=step(1,0,0.5)')
fail=0
check() { # NAME EXT ARGS...
  local name=$1 ext=$2; shift 2
  for side in old new; do
    local bin=$old; [[ $side == new ]] && bin=$new
    "$bin/modelhost" run "$bin/libBrenvik.so" "$@" -o "$name.$side.$ext" --summary "$name.$side.json" --quiet \
      2>"$name.$side.err"; echo $? >"$name.$side.rc"
    python3 -c 'import json, sys
try:
    d = json.load(open(sys.argv[1]))
except OSError:
    sys.exit(0)
for k in ("wallSeconds", "ticksPerSecond", "commandLine", "library", "output"):
    d.pop(k, None)
json.dump(d, open(sys.argv[1] + ".n", "w"), indent=1, sort_keys=True)' "$name.$side.json"
  done
  for f in "$ext" err rc json.n; do
    [[ -e $name.old.$f || -e $name.new.$f ]] || continue
    local skip=0; [[ $f == mat ]] && skip=128
    cmp -s -i $skip "$name.old.$f" "$name.new.$f" || { echo "identity: $name: $f differs"; fail=1; }
  done
}
check demo csv --stop-time 10 "${demo[@]}"
check demo-hex csv --stop-time 10 "${demo[@]}" --hex --record '*'
check demo-in csv --stop-time 10 "${demo[@]}" --in-process
check random csv --ticks 200000 --input stim.csv "${re[@]}" --record '*' --hex
check random-decimated csv --ticks 200000 --input stim.csv "${re[@]}" --record '*' --decimate 7
check random-in csv --ticks 200000 --input stim.csv "${re[@]}" --record '*' --in-process
check noise csv --ticks 100000 --set 'Singal=uniform(-1,1,3)' --set 'Gain=uniform(0,4,5)' --set 'Command1=sine(1,3)' \
  --set 'Feedback=square(1,2)'
if "$new/modelhost" --help 2>/dev/null | grep -q mat; then
  check random-mat mat --ticks 200000 --input stim.csv "${re[@]}" --record '*'
fi
check bad-record csv --ticks 10 --record Nope
check bad-set csv --ticks 10 --set Nope=1
echo "identity: $([[ $fail == 0 ]] && echo "every output identical" || echo "outputs DIFFER")"
exit $fail
