#!/usr/bin/env bash
# Makes (once) a minimal Debian root from Debian's archive, kept under build/roots/:
#   scripts/debian-root.sh bullseye   Debian 11 (glibc 2.31): the C library the Linux FMU
#                                     adapters are linked against, and where they are tried
#   scripts/debian-root.sh bookworm   Debian 12: where the .deb package is installed and tried
# Prints the root's folder. Needs root (debootstrap) and the archive; a root that is there
# already is used as it is. DEBIAN_MIRROR chooses the archive (default deb.debian.org).
set -euo pipefail
cd "$(dirname "$0")/.."
suite=${1:?usage: scripts/debian-root.sh bullseye|bookworm}
case $suite in
  bullseye) packages=libc6-dev,libpugixml-dev,libzip-dev ;;
  bookworm) packages= ;;
  *) echo "debian-root.sh: $suite: give bullseye or bookworm" >&2; exit 2 ;;
esac
root=$PWD/build/roots/$suite
if [[ -f $root/.complete ]]; then
  echo "$root"
  exit 0
fi
if ((EUID != 0)); then
  echo "debian-root.sh: making $root needs root (debootstrap)" >&2
  exit 1
fi
command -v debootstrap >/dev/null || { echo "debian-root.sh: debootstrap is not installed (scripts/setup.sh)" >&2; exit 1; }
rm -rf "$root"
mkdir -p "$(dirname "$root")"
start=$SECONDS
debootstrap --variant=minbase ${packages:+--include=$packages} "$suite" "$root" \
  "${DEBIAN_MIRROR:-http://deb.debian.org/debian}" >"$root.log" 2>&1 ||
  { echo "debian-root.sh: debootstrap $suite failed; see $root.log" >&2; exit 1; }
# Links by absolute path point out of the root when it is used as a sysroot (the loader's
# /lib64 link above all): each becomes the same link relative to its folder.
find "$root" -xdev -type l -lname '/*' -print0 |
  while IFS= read -r -d '' link; do
    target=$(readlink "$link")
    ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$root$target")" "$link"
  done
# Nothing in it runs from the archive again: the package lists and caches go.
rm -rf "$root"/var/cache/apt/archives/*.deb "$root"/var/lib/apt/lists/*
touch "$root/.complete"
echo "debian-root.sh: made $root in $((SECONDS - start)) s" >&2
echo "$root"
