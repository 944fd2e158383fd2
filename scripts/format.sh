#!/usr/bin/env bash
# Formats the project's C and C++ sources with the .clang-format at the top (clang-format-14).
#
#   scripts/format.sh                  rewrites every source file that differs from the format
#   scripts/format.sh --check          changes nothing: names each file that differs, with the
#                                      number of its lines that would change; exit 1 if any does
#   scripts/format.sh [--check] FILE...   only these files
# The sources: the C and C++ files git knows in host/ fmu/ python/src/ model/ wrapper/ tests/
# bench/ fuzz/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
format=${CLANG_FORMAT:-clang-format-14}
command -v "$format" >/dev/null || { echo "format: $format not found (Debian package clang-format-14)" >&2; exit 2; }

check=0
if [[ ${1:-} == --check ]]; then
  check=1
  shift
fi
if (($#)); then
  files=("$@")
else
  mapfile -t files < <(git ls-files -- host fmu python/src model wrapper tests bench fuzz |
    grep -E '\.(c|cc|cpp|h|hpp)$')
fi

if ((!check)); then
  printf '%s\0' "${files[@]}" | xargs -0 -n 16 -P "$(nproc)" "$format" -i --style=file
  echo "format: formatted ${#files[@]} files"
  exit 0
fi

differing=0 lines=0
for f in "${files[@]}"; do
  [[ -f $f ]] || { echo "format: $f: no such file" >&2; exit 2; }
  # The lines of the file that the format would replace or remove.
  n=$("$format" --style=file "$f" | diff --changed-group-format='%<' --unchanged-line-format='' "$f" - | wc -l) || true
  if ((n > 0)); then
    printf '%6d  %s\n' "$n" "$f"
    differing=$((differing + 1)) lines=$((lines + n))
  fi
done
echo "format: $differing of ${#files[@]} files differ from .clang-format; $lines of their lines would change"
((differing == 0))
