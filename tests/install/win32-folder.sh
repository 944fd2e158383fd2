#!/usr/bin/env bash
# The Windows build installed is one folder that runs where only Wine is: `cmake --install`
# of the win32 build into a scratch prefix gives bin/ with modelhost.exe, Brenvik.dll and the
# adapter DLLs; every file there imports Windows' own DLLs only (objdump -p: KERNEL32, msvcrt,
# and WS2_32 for modelhost.exe's XCP server; no mingw runtime such as libgcc_s, libstdc++ or
# libwinpthread), and modelhost.exe describes
# and runs Brenvik.dll from that folder in a fresh Wine prefix.
#   tests/install/win32-folder.sh WIN32_BUILD
set -uo pipefail
build=${1:?usage: win32-folder.sh WIN32_BUILD}
objdump=$(command -v i686-w64-mingw32-objdump || command -v objdump)
command -v wine >/dev/null || { echo "win32-folder: skipped: wine is not installed"; exit 77; }
[[ -f $build/bin/modelhost.exe ]] || { echo "win32-folder: skipped: no $build/bin/modelhost.exe (build the win32 preset)"; exit 77; }
work=$(mktemp -d) || exit 1
trap 'wineserver -k 2>/dev/null; rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null || { echo "win32-folder: FAIL: cmake --install $build"; exit 1; }
folder=$work/prefix/bin
failed=0
echo "win32-folder: $(cd "$folder" && ls | tr '\n' ' ')"
for file in "$folder"/*; do
  imports=$("$objdump" -p "$file" | sed -n 's/^[[:space:]]*DLL Name: //p' | sort -u | tr '\n' ' ')
  echo "  $(basename "$file") imports: $imports"
  for dll in $imports; do
    [[ $dll == KERNEL32.dll || $dll == msvcrt.dll || ($dll == WS2_32.dll && $(basename "$file") == modelhost.exe) ]] || { echo "win32-folder: FAIL: $(basename "$file") imports $dll"; failed=1; }
  done
done
export WINEPREFIX=$work/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEPATH=
wineboot --init >/dev/null 2>&1
cd "$folder" || exit 1
wine modelhost.exe describe Brenvik.dll >"$work/describe.txt" 2>&1 && grep -q '^Init export    slInit@0' "$work/describe.txt" ||
  { cat "$work/describe.txt"; echo "win32-folder: FAIL: modelhost.exe describe Brenvik.dll"; failed=1; }
wine modelhost.exe run Brenvik.dll --ticks 300 --set 'Singal=step(0.1,0,1)' --record '*' --hex -o 'Z:'"${work//\//\\}"'\run.csv' --quiet \
  >"$work/run.txt" 2>&1 && (($(wc -l <"$work/run.csv") == 301)) ||
  { cat "$work/run.txt"; echo "win32-folder: FAIL: modelhost.exe run Brenvik.dll"; failed=1; }
((failed == 0)) && echo "win32-folder: the installed folder runs in a fresh Wine prefix: describe, and a run of 300 ticks"
exit $failed
