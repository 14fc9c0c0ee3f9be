#!/usr/bin/env bash
# Sets up, builds and runs every test: the full suite on a Debug build, then the
# unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/setup.sh
jobs=$(nproc)
# The real llama-server and its test models, built once and cached outside the clone.
llama_paths=$(bash scripts/build-llama.sh)
mapfile -t llama <<<"$llama_paths"
export VESK_LLAMA_SERVER="${llama[0]}" VESK_LLAMA_MODELS="${llama[1]}"
# The real whisper runner and its generated model, cached the same way.
whisper_paths=$(bash scripts/build-whisper.sh)
mapfile -t whisper <<<"$whisper_paths"
export VESK_WHISPER_RUNNER="${whisper[0]}" VESK_WHISPER_MODEL="${whisper[1]}"

cmake -S . -B build/debug -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build build/debug -j "$jobs"
ctest --test-dir build/debug -j "$jobs" --output-on-failure

cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVESK_SANITIZE=ON -DVESK_BUILD_BENCH=OFF >/dev/null
cmake --build build/asan -j "$jobs" --target vesk_unit_tests
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan -j "$jobs" -L unit --output-on-failure

# The Windows process code, cross-compiled and run under Wine.
bash scripts/test-windows.sh

for fuzz in scripts/fuzz.sh; do
  [ -f "$fuzz" ] && bash "$fuzz"
done
echo "test: all suites passed"
