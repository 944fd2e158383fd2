#!/usr/bin/env bash
# Byte identity between two builds: modelhost and libBrenvik.so of this checkout (as it is in
# the working tree) against those built from another git revision, in a temporary worktree
# under /tmp with the native preset. Each build runs its own library on the same cases and
# every output is compared byte for byte:
#   demo          the run of scripts/demo.sh (step responses, --stop-time 3)
#   seed S        a seeded random stimulus from make_stimulus.py, with its re-initialisations
# each recorded as a CSV file, as a --hex CSV on standard output, and as a MAT file (where the
# build has libmatio); the demo once more in process and decimated. A MAT file's first 116
# bytes are matio's text header, which holds the time it was written: they are skipped.
# Not run by CI (it builds twice); use it before and after a change of the run path.
#
#   tests/identity/compare_builds.sh REV [BUILD]     BUILD: this checkout's build (default build/native)
#   COMPARE_SEEDS="1 2 3"   stimulus seeds (default 1 2 3); COMPARE_TICKS=N ticks per seed (default 200000)
#   COMPARE_JOBS=N          build parallelism (default 4)
#   COMPARE_KEEP=1          keep the worktree, its build and the outputs (printed at the end)
# Exit status: 0 every output identical, 1 some output differs, 2 usage or a build or run failed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
say() { printf 'compare_builds: %s\n' "$*"; }
fail() { say "$*" >&2; exit 2; }

(($# >= 1 && $# <= 2)) || fail "usage: tests/identity/compare_builds.sh REV [BUILD]"
rev=$1
commit=$(git -C "$root" rev-parse --verify --quiet "$rev^{commit}") || fail "$rev: not a revision of $root"
build=${2:-$root/build/native}
seeds=${COMPARE_SEEDS:-1 2 3}
ticks=${COMPARE_TICKS:-200000}
jobs=${COMPARE_JOBS:-4}

work=$(mktemp -d /tmp/compare_builds.XXXXXX)
tree=$work/tree
cleanup() {
  if [[ -n ${COMPARE_KEEP:-} ]]; then
    say "kept $work (worktree $tree)"
  else
    git -C "$root" worktree remove --force "$tree" 2>/dev/null || true
    rm -rf "$work"
  fi
}
trap cleanup EXIT

# build NAME BUILD_DIR [CONFIGURE...]: runs CONFIGURE (when given), then builds the two targets
# the runs need; prints the end of the log when a step fails.
build() {
  local name=$1 dir=$2 log=$work/build-${1//[^A-Za-z0-9._-]/_}.log
  shift 2
  if ! { { (($# == 0)) || "$@"; } && cmake --build "$dir" -j "$jobs" --target Brenvik modelhost; } >"$log" 2>&1; then
    tail -30 "$log" >&2
    fail "the build of $name failed (log $log)"
  fi
}

changes=$(git -C "$root" diff --quiet HEAD || echo ', with changes')
say "this checkout: $root at $(git -C "$root" rev-parse --short HEAD)$changes, build $build"
if [[ -f $build/CMakeCache.txt ]]; then
  build this "$build" # brought up to date with the working tree
elif (($# < 2)); then
  build this "$build" cmake -S "$root" --preset native
else
  fail "$build is not a configured build"
fi

say "revision $rev: $(git -C "$root" log -1 --format='%h %s' "$commit")"
git -C "$root" worktree add --detach --quiet "$tree" "$commit"
say "building $rev in $tree/build/native (native preset, without the tests)"
build "$rev" "$tree/build/native" cmake -S "$tree" --preset native -DBRENVIK_BUILD_TESTS=OFF

a_host=$build/bin/modelhost a_lib=$build/bin/libBrenvik.so
b_host=$tree/build/native/bin/modelhost b_lib=$tree/build/native/bin/libBrenvik.so
formats="csv hex"
if ldd "$a_host" | grep -q libmatio && ldd "$b_host" | grep -q libmatio; then
  formats+=" mat"
else
  say "no MAT outputs: a build is without libmatio"
fi

out=$work/out
mkdir -p "$out/this" "$out/rev"
compared=0 differ=0
# run_case NAME FORMAT ARGS...: both builds run the case in $work (stimulus files are relative
# to it); FORMAT csv and mat write a file, hex writes to standard output.
run_case() {
  local name=$1 format=$2 side host lib file
  shift 2
  for side in this rev; do
    if [[ $side == this ]]; then host=$a_host lib=$a_lib; else host=$b_host lib=$b_lib; fi
    case $format in
      csv) file=$out/$side/$name.csv; (cd "$work" && "$host" run "$lib" "$@" --quiet -o "$file") ;;
      mat) file=$out/$side/$name.mat; (cd "$work" && "$host" run "$lib" "$@" --quiet -o "$file") ;;
      hex) file=$out/$side/$name.hex.csv; (cd "$work" && "$host" run "$lib" "$@" --quiet --hex >"$file") ;;
    esac || fail "$name ($format): the run of $side failed"
  done
  local skip=0 what
  [[ $format == mat ]] && skip=116
  local a=$out/this/${file##*/} b=$out/rev/${file##*/}
  what="$(stat -c %s "$a") bytes"
  ((skip)) && what+=" (after the $skip-byte text header)"
  compared=$((compared + 1))
  if cmp -s -i "$skip" "$a" "$b"; then
    say "identical  $name, $format: $what"
  else
    differ=$((differ + 1))
    what=$(cmp -i "$skip" "$a" "$b" 2>&1 | head -1) || true
    ((skip)) && what+=" (counted after the $skip-byte text header)"
    say "DIFFERS    $name, $format: $what"
    if [[ $format != mat ]]; then diff "$a" "$b" | head -8 | sed 's/^/    /' || true; fi
  fi
}

demo=(--stop-time 3 --set 'Singal=step(0.1,0,1)' --set Gain=2 --set 'Command1=step(0.2,0,1)'
      --set 'Feedback=step(1,0,0.5)' --record '*')
for format in $formats; do run_case demo "$format" "${demo[@]}"; done
run_case demo-in-process csv "${demo[@]}" --in-process
run_case demo-decimated hex "${demo[@]}" --decimate 7 --reinit-at 1.5

for seed in $seeds; do
  python3 "$here/make_stimulus.py" --seed "$seed" --ticks "$ticks" --csv "$work/stimulus-$seed.csv" \
    --reinit "$work/reinit-$seed.txt"
  reinit=()
  while read -r t; do reinit+=(--reinit-at "$t"); done <"$work/reinit-$seed.txt"
  say "seed $seed: $ticks ticks, $((${#reinit[@]} / 2)) re-initialisations"
  for format in $formats; do
    run_case "seed$seed" "$format" --ticks "$ticks" --input "stimulus-$seed.csv" "${reinit[@]}" --record '*'
  done
done

say "$compared outputs compared, this checkout against $rev ($(git -C "$root" rev-parse --short "$commit")): $((compared - differ)) identical, $differ differ"
((differ == 0)) || exit 1
