#!/usr/bin/env bash
# Installs what building and testing Brenvik needs, from Debian's archive, when missing.
# As root it installs; otherwise it prints the exact command to run and fails.
set -euo pipefail

packages=(
  cmake make g++ python3 git
  libgtest-dev googletest libbenchmark-dev
  libcli11-dev nlohmann-json3-dev libfmt-dev libmatio-dev gnuplot-nox
  g++-mingw-w64-i686 binutils-mingw-w64-i686 wine wine32:i386
  clang-14 libclang-rt-14-dev clang-format-14 valgrind time rt-tests
  libzip-dev libpugixml-dev debootstrap python3-build python3-setuptools python3-wheel python3-venv
  pybind11-dev python3-dev python3-numpy python3-pytest python3-distributed python3-pandas python3-matplotlib
  libcivetweb-dev chromium chromium-driver python3-selenium
)
# npm for the page's chart library: Debian's, unless a node.js of another origin brings its own.
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]} == 0)); then
  echo "setup: all build and test packages are installed"
else
  need_i386=0
  for p in "${missing[@]}"; do [[ "$p" == *:i386 ]] && need_i386=1; done
  if [[ $(id -u) -ne 0 ]]; then
    echo "setup: missing Debian packages: ${missing[*]}" >&2
    echo "setup: install them as root with:" >&2
    ((need_i386)) && echo "  dpkg --add-architecture i386" >&2
    echo "  apt-get update && apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
  echo "setup: installing ${missing[*]}"
  if ((need_i386)) && ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}" >/dev/null
  echo "setup: done"
fi

# The page of `modelhost serve`: its chart library from npm, as web/package-lock.json pins it.
web="$(dirname "$0")/../web"
if [[ ! -f "$web/node_modules/uplot/dist/uPlot.esm.js" ]] || [[ "$web/package-lock.json" -nt "$web/node_modules" ]]; then
  echo "setup: installing the page's JavaScript packages (npm ci in web/)"
  (cd "$web" && npm ci --no-audit --no-fund --loglevel=error)
fi

# Create the Wine prefix once, before tests run Wine in parallel.
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [[ ! -f "${WINEPREFIX:-$HOME/.wine}/system.reg" ]]; then
  echo "setup: creating the Wine prefix"
  wineboot --init >/dev/null 2>&1 || true
  wineserver -w || true
fi
