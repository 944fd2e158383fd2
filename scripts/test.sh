#!/usr/bin/env bash
# Builds both targets and runs every test: the native suite, the same suite under Wine
# against the real Brenvik.dll, and the proofs (sanitizers, fuzzers, valgrind, identity).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

jobs=$(nproc)

# Outside clients the tests check against, built from ../shared/tools when it is there (the
# tests that need one skip with a reason otherwise).
tools=$PWD/../shared/tools
mkdir -p build
if [[ -f $tools/xcp/setup.sh ]]; then
  if bash "$tools/xcp/setup.sh" "$PWD/build/tools/xcp" >build/xcp-setup.log 2>&1; then
    export MODELHOST_PYXCP=$PWD/build/tools/xcp MODELHOST_PYXCP_PROBE=$tools/xcp/probe.py
  else
    echo "test.sh: pyxcp could not be set up (see build/xcp-setup.log); its tests skip" >&2
  fi
fi

# CI (CI=true) makes every warning in the project's own code an error.
werror=-DBRENVIK_WARNINGS_AS_ERRORS=$([[ ${CI:-} == true ]] && echo ON || echo OFF)
step() { printf '\n==== %s\n' "$*"; }

step "build: 32-bit Windows (mingw-w64 i686)"
cmake --preset win32 "$werror" >/dev/null
cmake --build --preset win32 -j "$jobs"

step "build: native x86-64 Linux"
# The Linux FMU adapters are linked against Debian 11's C library, from a root made once
# under build/roots (debootstrap, about 30 s); without root rights they need this machine's.
linux_root=$(scripts/debian-root.sh bullseye) || linux_root=
cmake --preset native "$werror" -DBRENVIK_WIN32_BUILD_DIR="$PWD/build/win32" -DBRENVIK_FMU_WIN32=ON -DBRENVIK_LINUX_ROOT="$linux_root" >/dev/null
cmake --build --preset native -j "$jobs"

failed=()
step "tests: native"
ctest --preset native || failed+=(native)
step "tests: Python module and examples (pytest)"
PYTHONPATH="$PWD/build/native/python" /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/python || failed+=(python)
step "tests: 32-bit Windows under Wine"
ctest --preset win32 || failed+=(win32)

if [[ -x scripts/proof.sh ]]; then
  step "proofs: sanitizers, fuzzers, valgrind, cross-target identity"
  scripts/proof.sh || failed+=(proofs)
fi

if ((${#failed[@]})); then
  printf '\nFAILED: %s\n' "${failed[*]}" >&2
  exit 1
fi
printf '\nAll tests of both targets passed.\n'
