#!/usr/bin/env bash
# Cross-compiles the Windows process code (command-line repair, job object,
# child processes, converter processes, host platform, data folders and the
# file-system tests) with its tests for 64-bit Windows and runs them under
# Wine. The whole program is not built: its
# libraries have no MinGW builds in Debian. GoogleTest is built once with the
# same compiler and kept under build/windows/.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

cxx=x86_64-w64-mingw32-g++-posix
wine=""
for candidate in /usr/lib/wine/wine64 "$(command -v wine64 || true)" "$(command -v wine || true)"; do
  if [ -n "$candidate" ] && [ -x "$candidate" ]; then wine=$candidate; break; fi
done
command -v "$cxx" >/dev/null || { echo "test-windows: $cxx is missing (run scripts/setup.sh)" >&2; exit 1; }
[ -n "$wine" ] || { echo "test-windows: the wine64 launcher is missing (run scripts/setup.sh)" >&2; exit 1; }

out="$root/build/windows"
mkdir -p "$out/obj"
flags=(-std=c++20 -O1 -g0 -Wall -Wextra -Werror -D_WIN32_WINNT=0x0A00 -DUNICODE -D_UNICODE)

# GoogleTest from Debian's sources, rebuilt only when that package changes.
gtest_src=/usr/src/googletest/googletest
gtest_stamp="$out/gtest/stamp"
gtest_key="$($cxx --version | head -1) $(dpkg-query -W -f='${Version}' googletest 2>/dev/null || ls -l --time-style=+%s "$gtest_src/src/gtest-all.cc")"
if [ ! -f "$gtest_stamp" ] || [ "$(cat "$gtest_stamp")" != "$gtest_key" ]; then
  echo "test-windows: building GoogleTest with $cxx"
  mkdir -p "$out/gtest"
  "$cxx" -std=c++20 -O1 -I"$gtest_src/include" -I"$gtest_src" -c "$gtest_src/src/gtest-all.cc" -o "$out/gtest/gtest-all.o"
  rm -f "$out/gtest/libgtest.a"
  x86_64-w64-mingw32-ar rcs "$out/gtest/libgtest.a" "$out/gtest/gtest-all.o"
  printf '%s' "$gtest_key" >"$gtest_stamp"
fi

sources=(
  src/vesk/infra/runtime/windows_command_line.cpp
  src/vesk/infra/runtime/windows_job.cpp
  src/vesk/infra/runtime/child_process_windows.cpp
  src/vesk/infra/extraction/converter_process.cpp
  src/vesk/infra/extraction/converter_process_windows.cpp
  src/vesk/support/host_file_system_windows.cpp
  src/vesk/support/host_platform.cpp
  src/vesk/support/paths.cpp
  src/vesk/support/parallel.cpp
  tests/windows/text_stand_in.cpp
  tests/windows/windows_test_main.cpp
  tests/windows/windows_command_line_test.cpp
  tests/windows/windows_job_test.cpp
  tests/windows/child_process_windows_test.cpp
  tests/windows/converter_process_windows_test.cpp
  tests/windows/host_file_system_windows_test.cpp
  tests/windows/host_platform_windows_test.cpp
  tests/windows/parallel_windows_test.cpp
)
objects=()
for source in "${sources[@]}"; do
  object="$out/obj/$(echo "$source" | tr '/' '_').o"
  objects+=("$object")
  # Rebuilt when the source or any header of the project is newer.
  if [ ! -f "$object" ] || [ "$source" -nt "$object" ] ||
    [ -n "$(find src tests/windows -name '*.hpp' -newer "$object" -print -quit)" ]; then
    "$cxx" "${flags[@]}" -Isrc -Itests/windows -I"$gtest_src/include" -c "$source" -o "$object"
  fi
done
exe="$out/vesk_windows_tests.exe"
"$cxx" -static -o "$exe" "${objects[@]}" "$out/gtest/libgtest.a" -lws2_32 -lshell32

# A fresh Wine prefix per run; its server is ended with it, since a lingering
# one would hold the output open.
prefix=$(mktemp -d)
wineserver="$(dirname "$wine")/wineserver"
stop_wine() { WINEPREFIX="$prefix" timeout 20 "$wineserver" -k >/dev/null 2>&1 || true; }
trap 'stop_wine; rm -rf "$prefix"' EXIT
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
timeout 120 "$wine" wineboot --init >/dev/null 2>&1 || true
log="$prefix/tests.log"
status=0
timeout 300 "$wine" "$exe" --gtest_brief=1 "$@" >"$log" 2>&1 || status=$?
stop_wine
tr -d '\r' <"$log"
if [ "$status" -ne 0 ]; then
  [ "$status" -eq 124 ] && echo "test-windows: the tests did not end within 300 s" >&2
  echo "test-windows: FAILED (exit status $status)" >&2
  exit 1
fi
echo "test-windows: all Windows tests passed under $("$wine" --version 2>/dev/null || echo Wine)"
