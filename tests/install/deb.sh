#!/usr/bin/env bash
# The Debian package on a fresh Debian 12: `cpack -G DEB` of BUILD, installed with apt (its
# dependencies from Debian's archive) into a copy of a clean bookworm root, where `modelhost
# describe`, `run` (bit for bit with this build's modelhost), `fmu` (its adapters found in
# /usr/lib/modelhost) and `import modelhost` work. Needs root (chroot) and the archive.
#   tests/install/deb.sh BUILD        BUILD a native build (scripts/debian-root.sh bookworm makes the root)
set -uo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?usage: deb.sh BUILD}" && pwd)
if ((EUID != 0)); then
  echo "deb: skipped: installing into a root needs root (chroot)"
  exit 77
fi
clean=$("$here/scripts/debian-root.sh" bookworm) || exit 1
(cd "$build" && cpack -G DEB >/dev/null) || { echo "deb: cpack -G DEB failed in $build"; exit 1; }
deb=$(ls -t "$build"/modelhost_*_amd64.deb | head -1)
echo "deb: $deb"
dpkg-deb -f "$deb" Package Version Depends

work=$(mktemp -d) || exit 1
root=$work/root
cleanup() {
  umount "$root/proc" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
cp -a "$clean" "$root"
cp "$deb" "$root/tmp/"
cp /etc/resolv.conf "$root/etc/resolv.conf"
mount -t proc proc "$root/proc" || exit 1
in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root "$@"; }

in_root apt-get update -qq >"$work/apt.log" 2>&1 &&
  in_root apt-get install -y -qq --no-install-recommends "/tmp/$(basename "$deb")" >>"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log"; echo "deb: FAIL: apt-get install of the package"; exit 1; }
echo "deb: installed into a clean Debian $(cat "$root/etc/debian_version") root"

failed=0
fail() { echo "deb: FAIL: $*"; failed=1; }
lib=/usr/lib/libBrenvik.so
in_root modelhost describe "$lib" | head -4 || fail "modelhost describe $lib"
run=(--ticks 500 --set 'Singal=step(0.1,0,1)' --set Gain=2 --set 'Command1=sine(1,0.5)' --record '*' --hex)
in_root modelhost run "$lib" "${run[@]}" >"$work/installed.csv" || fail "modelhost run in the root"
"$build/bin/modelhost" run "$build/bin/libBrenvik.so" "${run[@]}" >"$work/build.csv" || fail "modelhost run of the build"
cmp -s "$work/installed.csv" "$work/build.csv" && echo "deb: run: $(($(wc -l <"$work/build.csv") - 1)) rows, the same bytes as the build's" ||
  fail "the installed modelhost's run differs from the build's"
in_root sh -c "cd /tmp && modelhost fmu $lib -o /tmp/Brenvik.fmu && modelhost fmu $lib --fmi 3 -o /tmp/Brenvik3.fmu" ||
  fail "modelhost fmu in the root"
in_root python3 -c 'import modelhost; print("deb: import modelhost", modelhost.__version__, "from", modelhost.__file__); print("deb: python describe:", [m["name"] for m in modelhost.describe("/usr/lib/libBrenvik.so")["models"]])' ||
  fail "import modelhost in the root"
((failed == 0)) && echo "deb: the package installs on Debian 12 and describe, run, fmu and import modelhost work"
exit $failed
