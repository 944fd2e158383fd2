#!/usr/bin/env bash
# The Linux FMU adapters need nothing but an x86-64 Linux of glibc 2.31 or later: in each of
# build/bin's adapters (the ones the FMUs carry: checked byte for byte) objdump -T lists no
# GLIBC_ version above 2.31 and no GLIBCXX_, CXXABI_ or GCC_ version at all, the dynamic
# section needs the C library, the loader and glibc 2.31's libm/libdl/libpthread only, and the
# only exports are the FMI functions. Then, in a Debian 11 root: the root's ldd lists the
# adapters' libraries, and the project's FMU importers, built against the root's C library
# and run on its loader, load each FMU's adapter and match `modelhost run` bit for bit.
#   tests/fmu/portable.sh BUILD ROOT      BUILD a native build configured with -DBRENVIK_LINUX_ROOT=ROOT
# Exit 77 (skipped) when BUILD has no adapters built against a root.
set -uo pipefail
build=${1:?usage: portable.sh BUILD ROOT}
root=${2:?usage: portable.sh BUILD ROOT}
bin=$build/bin
portable=$build/linux-adapters/bin
if [[ ! -x $portable/fmu_importer_test || ! -f $root/lib64/ld-linux-x86-64.so.2 ]]; then
  echo "portable: skipped: $build was not configured with -DBRENVIK_LINUX_ROOT=<a Debian 11 root> (scripts/debian-root.sh bullseye)"
  exit 77
fi
for tool in objdump readelf unzip cmp; do
  command -v $tool >/dev/null || { echo "portable: skipped: $tool is not installed"; exit 77; }
done
for fmu in Brenvik.fmu Brenvik3.fmu Brenvik3-clocked.fmu; do
  [[ -f $bin/$fmu ]] || { echo "portable: FAIL: no $bin/$fmu (cmake --build $build builds it)"; exit 1; }
done
failed=0
fail() { echo "portable: FAIL: $*"; failed=1; }
allowed="libc.so.6 ld-linux-x86-64.so.2 libm.so.6 libdl.so.2 libpthread.so.0"

check_adapter() {
  local adapter=$1 prefix=$2
  local versions newest needed exports
  versions=$(objdump -T "$adapter" | grep -o '\b[A-Z]*_[0-9][0-9.]*\b' | grep -E '^(GLIBC|GLIBCXX|CXXABI|GCC)_' | sort -Vu)
  echo "$(basename "$adapter"): versions $(echo $versions)"
  newest=$(echo "$versions" | grep '^GLIBC_' | sort -V | tail -1)
  [[ -n $newest ]] || fail "$adapter: objdump -T shows no GLIBC_ version"
  if [[ $(printf '%s\nGLIBC_2.31\n' "$newest" | sort -V | tail -1) != GLIBC_2.31 ]]; then
    fail "$adapter needs $newest, above GLIBC_2.31"
  fi
  if grep -qE '^(GLIBCXX|CXXABI|GCC)_' <<<"$versions"; then
    fail "$adapter takes $(grep -E '^(GLIBCXX|CXXABI|GCC)_' <<<"$versions" | tr '\n' ' ')from a shared C++ runtime or libgcc"
  fi
  needed=$(readelf -d "$adapter" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  echo "$(basename "$adapter"): needs $(echo $needed)"
  for library in $needed; do
    [[ " $allowed " == *" $library "* ]] || fail "$adapter needs $library"
  done
  exports=$(objdump -T "$adapter" | awk '$4 != "*UND*" && $2 ~ /g/ {print $NF}' | grep -v "^$prefix" | sort -u)
  [[ -z $exports ]] || fail "$adapter exports more than the $prefix functions: $(echo $exports)"
}

check_adapter "$bin/modelhost-fmu-adapter.so" fmi2
check_adapter "$bin/modelhost-fmu3-adapter.so" fmi3

# The FMUs carry exactly these adapters.
for pair in Brenvik.fmu:binaries/linux64/Brenvik.so:modelhost-fmu-adapter.so \
  Brenvik3.fmu:binaries/x86_64-linux/Brenvik.so:modelhost-fmu3-adapter.so \
  Brenvik3-clocked.fmu:binaries/x86_64-linux/Brenvik.so:modelhost-fmu3-adapter.so; do
  IFS=: read -r fmu entry adapter <<<"$pair"
  unzip -p "$bin/$fmu" "$entry" | cmp -s - "$bin/$adapter" || fail "$fmu's $entry is not $bin/$adapter"
done

# ldd in the Debian 11 root (in a chroot as root; otherwise the root's loader on its own
# libraries): it lists what each adapter needs and fails on a version its glibc lacks.
work=$(mktemp -d "${TMPDIR:-/tmp}/portable-XXXXXX") || exit 1
trap 'rm -rf "$work" "$root/tmp/$(basename "$work")"' EXIT
libs=$root/lib/x86_64-linux-gnu:$root/usr/lib/x86_64-linux-gnu
echo "Debian $(cat "$root/etc/debian_version"), $("$root/lib64/ld-linux-x86-64.so.2" --library-path "$libs" "$root/lib/x86_64-linux-gnu/libc.so.6" | head -1)"
for adapter in modelhost-fmu-adapter.so modelhost-fmu3-adapter.so; do
  if ((EUID == 0)) && mkdir -p "$root/tmp/$(basename "$work")" && cp "$bin/$adapter" "$root/tmp/$(basename "$work")/"; then
    how="chroot $root ldd" listing=$(chroot "$root" /lib64/ld-linux-x86-64.so.2 --list "/tmp/$(basename "$work")/$adapter" 2>&1)
  else
    how="the root's ld.so --list" listing=$("$root/lib64/ld-linux-x86-64.so.2" --library-path "$libs" --list "$bin/$adapter" 2>&1)
  fi
  if (($? == 0)); then
    echo "$how $adapter:"
    sed 's/^/  /' <<<"$listing"
  else
    fail "the Debian 11 loader refuses $adapter: $listing"
  fi
done

# The importers on Debian 11's loader and C library (from the root); the reference runs are
# this build's modelhost, outside.
for case in fmu_importer_test:Brenvik.fmu fmu3_importer_test:Brenvik3.fmu fmu3_importer_test:Brenvik3-clocked.fmu; do
  IFS=: read -r importer fmu <<<"$case"
  if "$root/lib64/ld-linux-x86-64.so.2" --library-path "$libs" "$portable/$importer" --fmu "$bin/$fmu" \
    --modelhost "$bin/modelhost" >"$work/$importer.log" 2>&1; then
    echo "glibc 2.31: $(tail -1 "$work/$importer.log")"
  else
    cat "$work/$importer.log"
    fail "$importer on glibc 2.31 failed on $fmu"
  fi
done
((failed == 0)) && echo "portable: both Linux adapters need glibc 2.31 at most and run on Debian 11 bit for bit"
exit $failed
