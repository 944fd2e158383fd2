#!/usr/bin/env bash
# Runs every built fuzz target for a bounded time and says what each found.
#
#   fuzz/run.sh [TARGET...]       default: every fuzz_* in build/fuzz/bin
#   FUZZ_SECONDS=600 fuzz/run.sh  longer runs (60 s per target by default)
#   FUZZ_JOBS=2                   targets run side by side (default: one per core, at most 5)
#   FUZZ_BUILD=DIR                build folder of the fuzz preset (default build/fuzz)
#
# Each target starts from its committed seeds (fuzz/corpus/NAME, read only) and a work corpus
# that persists between runs in the build folder. A crash, a failed check, a leak, a timeout
# or running out of memory leaves the input in FUZZ_BUILD/artifacts/NAME/ and fails the run;
# add it to fuzz/corpus/NAME/ as a regression seed once the fault is fixed.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD:-$root/build/fuzz}
seconds=${FUZZ_SECONDS:-60}
cores=$(nproc)
jobs=${FUZZ_JOBS:-$(( cores > 5 ? 5 : cores ))}

targets=("$@")
if ((${#targets[@]} == 0)); then
  for exe in "$build"/bin/fuzz_*; do [[ -x $exe ]] && targets+=("$(basename "$exe")"); done
fi
if ((${#targets[@]} == 0)); then
  echo "fuzz: no fuzz targets in $build/bin (build them: cmake --preset fuzz && cmake --build --preset fuzz)" >&2
  exit 1
fi

run_one() {
  local target=$1 name=${1#fuzz_}
  local work=$build/corpus-work/$name artifacts=$build/artifacts/$name log=$build/logs/$name.log
  mkdir -p "$work" "$artifacts" "$(dirname "$log")"
  local dict=() seeds=()
  [[ -f $root/fuzz/$name.dict ]] && dict=(-dict="$root/fuzz/$name.dict")
  [[ -d $root/fuzz/corpus/$name ]] && seeds=("$root/fuzz/corpus/$name")
  # First every seed once, as a regression run, then the bounded search.
  if ((${#seeds[@]})) && ! "$build/bin/$target" -runs=0 -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$artifacts/" "${seeds[@]}" >"$log.seeds" 2>&1; then
    echo "FAIL $target: a committed seed fails (see $log.seeds)"
    return 1
  fi
  "$build/bin/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "${dict[@]}" "$work" "${seeds[@]}" >"$log" 2>&1
  local rc=$?
  local stats
  stats=$(grep -E '^#[0-9]+.*DONE' "$log" | tail -1 | sed -E 's/^#([0-9]+)[[:space:]]+DONE[[:space:]]+/\1 runs, /')
  if ((rc == 0)); then
    echo "ok   $target: ${stats:-no stats} in ${seconds} s"
  else
    echo "FAIL $target (exit $rc): $(grep -m1 -E 'ERROR|fuzz check failed|runtime error|Timeout|out-of-memory' "$log")"
    echo "     input kept in $artifacts/ ; log $log"
  fi
  return $rc
}

failed=0
running=0
results=$(mktemp -d)
for target in "${targets[@]}"; do
  (run_one "$target" >"$results/$target") &
  running=$((running + 1))
  if ((running >= jobs)); then wait -n || failed=1; running=$((running - 1)); fi
done
while ((running > 0)); do wait -n || failed=1; running=$((running - 1)); done
cat "$results"/*
rm -rf "$results"
exit $failed
