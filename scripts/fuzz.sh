#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer in build/fuzz, then runs each one for a bounded
# time (VESK_FUZZ_SECONDS, default 60) from the seed corpus in tests/fuzz.
# Fails on the first crash, sanitizer report or broken invariant; the input
# that caused it is kept under build/fuzz/artifacts.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
seconds=${VESK_FUZZ_SECONDS:-60}
targets=(lexical_query lexical_projector model_messages semantic_chunker)

[ -f .deps/sqlite3/sqlite3.c ] || bash scripts/setup.sh

cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DVESK_FUZZ=ON -DVESK_BUILD_TESTS=OFF -DVESK_BUILD_BENCH=OFF >/dev/null
cmake --build build/fuzz -j "$(nproc)" --target vesk_fuzz_targets

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p build/fuzz/artifacts
for target in "${targets[@]}"; do
  echo "fuzz: running $target for ${seconds}s"
  # New inputs go to a scratch corpus so the seeds in the repository stay as they are.
  mkdir -p "$work/$target"
  dict=tests/fuzz/$target.dict
  [ -f "$dict" ] || dict=tests/fuzz/lexical_query.dict
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "build/fuzz/tests/fuzz/fuzz_$target" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -dict="$dict" \
    -artifact_prefix="build/fuzz/artifacts/$target-" \
    "$work/$target" "tests/fuzz/corpus/$target" 2>"$work/$target.log" || {
      tail -n 60 "$work/$target.log" >&2
      echo "fuzz: $target failed; reproducer under build/fuzz/artifacts" >&2
      exit 1
    }
  grep -E '^stat::number_of_executed_units' "$work/$target.log" || true
done
echo "fuzz: all targets ran without a crash"
