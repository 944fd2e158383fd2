#!/usr/bin/env bash
# The proofs CI runs besides the test suites: the native preset's targets built with clang and
# their tests, the native tests and modelhost under AddressSanitizer and
# UndefinedBehaviorSanitizer, every fuzz target for a bounded time, a valgrind memcheck of a
# recorded modelhost run, the cross-target identity check, the Linux FMU adapters on Debian 11,
# `pip install .` from a fresh clone, the Debian package on a clean Debian 12, the installed
# Windows folder under Wine, and a build of the benchmarks (they are not run). Exits non-zero when any of them fails and ends with one summary line per proof.
# The clang build makes its warnings errors; the other builds do under CI (CI=true).
#
#   scripts/proof.sh                 after the native and win32 presets are built (scripts/test.sh)
#   PROOF_JOBS=N                     build parallelism (default: the number of cores)
#   PROOF_ONLY="clang asan ..."      run only these of: clang asan fuzz valgrind identity portable pip deb win32dir bench
#   FUZZ_SECONDS=N                   seconds per fuzz target (default 60)
#   PROOF_NATIVE_BUILD, PROOF_WIN32_BUILD   the release builds to use (default build/native, build/win32)
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=${PROOF_JOBS:-$(nproc)}
only=${PROOF_ONLY:-clang asan fuzz valgrind identity portable pip deb win32dir bench}
native=${PROOF_NATIVE_BUILD:-$root/build/native}
win32=${PROOF_WIN32_BUILD:-$root/build/win32}
logs=$root/build/proof-logs
mkdir -p "$logs"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
werror=-DBRENVIK_WARNINGS_AS_ERRORS=$([[ ${CI:-} == true ]] && echo ON || echo OFF)

summary=()
failed=0
# proof NAME DESCRIPTION FUNCTION: runs FUNCTION with its output in the log and on the console.
proof() {
  local name=$1 what=$2 fn=$3
  [[ " $only " == *" $name "* ]] || return 0
  printf '\n==== proof %s: %s\n' "$name" "$what"
  local start=$SECONDS rc
  "$fn" 2>&1 | tee "$logs/$name.log"
  rc=${PIPESTATUS[0]}
  local took=$((SECONDS - start))
  if ((rc == 0)); then
    summary+=("$(printf 'ok    %-9s %4d s  %s' "$name" "$took" "$what")")
  else
    summary+=("$(printf 'FAIL  %-9s %4d s  %s (exit %d; log %s)' "$name" "$took" "$what" "$rc" "$logs/$name.log")")
    failed=1
  fi
}

clang_build() {
  cmake --preset clang -DBRENVIK_WARNINGS_AS_ERRORS=ON -DBRENVIK_WIN32_BUILD_DIR="$win32" -DBRENVIK_FMU_WIN32=ON >/dev/null &&
    cmake --build build/clang -j "$jobs" &&
    ctest --preset clang -j "$jobs"
}

asan() {
  cmake --preset asan "$werror" -DBRENVIK_WIN32_BUILD_DIR="$win32" -DBRENVIK_FMU_WIN32=ON >/dev/null &&
    cmake --build build/asan -j "$jobs" &&
    ctest --preset asan -j "$jobs"
}

fuzz() {
  cmake --preset fuzz "$werror" >/dev/null &&
    cmake --build build/fuzz -j "$jobs" &&
    FUZZ_SECONDS=${FUZZ_SECONDS:-60} fuzz/run.sh
}

valgrind_run() {
  local out
  out=$(mktemp -d) || return 1
  # Every kind of stimulus, re-initialisations, every port recorded to a file, a summary: in
  # process, then (the second run) with the library in its worker process, both checked.
  valgrind --error-exitcode=1 --leak-check=full --show-leak-kinds=definite,indirect \
    --errors-for-leak-kinds=definite,indirect --track-origins=yes --quiet \
    "$native/bin/modelhost" run "$native/bin/libBrenvik.so" --ticks 2000 --in-process \
    --set 'Singal=sine(1,2,0.5,0.25)' --set 'Gain=step(0.5,1,2)' --set 'Command1=square(1,3,0.25)' \
    --set 'Feedback=uniform(-1,1,7)' --reinit-at 7.5 --reinit-at 12 --record '*' \
    -o "$out/trace.csv" --summary "$out/summary.json" --quiet
  local rc=$?
  if ((rc == 0)); then
    # A stimulus file, decimated recording of every port into a MAT file where libmatio is there.
    local second=trace.csv
    ldd "$native/bin/modelhost" | grep -q libmatio && second=trace.mat
    python3 tests/identity/make_stimulus.py --seed 3 --ticks 3000 --csv "$out/stimulus.csv" --reinit "$out/reinit.txt" &&
      valgrind --error-exitcode=1 --leak-check=full --show-leak-kinds=definite,indirect \
        --errors-for-leak-kinds=definite,indirect --track-origins=yes --quiet --trace-children=yes \
        "$native/bin/modelhost" run "$native/bin/libBrenvik.so" --ticks 3000 --input "$out/stimulus.csv" \
        --reinit-at 10 --decimate 3 --record '*' -o "$out/$second" --quiet
    rc=$?
  fi
  ((rc == 0)) && echo "valgrind: no errors in an in-process --set run recorded to CSV and a stimulus-file run recorded to $second by modelhost and its worker"
  rm -rf "$out"
  return $rc
}

identity() {
  tests/identity/run.sh "$native" "$win32"
}

# The Linux FMU adapters of the native build on Debian 11 (glibc 2.31): what they need, and the
# FMUs run there by the project's importers, bit for bit against modelhost run.
portable() {
  local root
  root=$(sed -n 's/^BRENVIK_LINUX_ROOT:PATH=//p' "$native/CMakeCache.txt")
  if [[ -z $root ]]; then
    echo "portable: $native was configured without -DBRENVIK_LINUX_ROOT (scripts/test.sh gives it)"
    return 1
  fi
  tests/fmu/portable.sh "$native" "$root"
}

# `pip install .` from a fresh clone of this commit into a venv over Debian's python3 (offline:
# no build isolation, no index), then `import modelhost` from another folder and the example
# regression test run by the venv's interpreter against the native build's library.
pip_install() {
  local work rc
  work=$(mktemp -d) || return 1
  git clone -q "$root" "$work/clone" &&
    /usr/bin/python3 -m venv --system-site-packages "$work/venv" &&
    CMAKE_BUILD_PARALLEL_LEVEL=$jobs "$work/venv/bin/pip" install -q --no-build-isolation --no-index "$work/clone" &&
    (cd "$work" && "$work/venv/bin/python" -c 'import modelhost, sys; print("pip: modelhost", modelhost.__version__, "from", modelhost.__file__)' &&
      BRENVIK_LIBRARY="$native/bin/libBrenvik.so" "$work/venv/bin/python" -m pytest -q -p no:cacheprovider \
        "$work/clone/examples/test_brenvik_regression.py")
  rc=$?
  rm -rf "$work"
  return $rc
}

deb_package() {
  tests/install/deb.sh "$native"
}

win32_folder() {
  tests/install/win32-folder.sh "$win32"
}

bench() {
  cmake --preset bench "$werror" >/dev/null && cmake --build build/bench -j "$jobs"
}

proof clang "the native preset's targets built by clang-14, warnings as errors, and their tests" clang_build
proof asan "native tests and modelhost under AddressSanitizer and UndefinedBehaviorSanitizer" asan
proof fuzz "fuzz targets, ${FUZZ_SECONDS:-60} s each, seeds first" fuzz
proof valgrind "valgrind memcheck of a recorded modelhost run" valgrind_run
proof identity "cross-target identity: native, Wine, Wine with the x87 unit in extended and in double precision" identity
proof portable "the Linux FMU adapters on Debian 11's glibc 2.31, bit for bit with modelhost run" portable
proof pip "pip install . from a fresh clone into a venv, import modelhost elsewhere, the example test" pip_install
proof deb "cpack -G DEB installed into a clean Debian 12 root: describe, run, fmu, import modelhost" deb_package
proof win32dir "the installed Windows folder: imports KERNEL32 and msvcrt only, runs in a fresh Wine prefix" win32_folder
proof bench "benchmarks build (not run)" bench

printf '\n==== proof summary\n'
printf '%s\n' "${summary[@]}"
if ((failed)); then
  echo "proofs: FAILED"
  exit 1
fi
echo "proofs: all passed"
