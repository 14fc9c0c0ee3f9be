#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer in build/fuzz, then runs each one for a bounded
# time (VESK_FUZZ_SECONDS, default 60) from the seed corpus in tests/fuzz,
# half as many at once as there are processors. Fails when any target finds a
# crash, sanitizer report or broken invariant; the input that caused it is
# kept under build/fuzz/artifacts.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
seconds=${VESK_FUZZ_SECONDS:-60}
targets=(lexical_query lexical_projector model_messages semantic_chunker
         yaml_config json_reader ignore_patterns archive_paths run_request)
jobs=${VESK_FUZZ_JOBS:-$(( $(nproc) / 2 ))}
[ "$jobs" -ge 1 ] || jobs=1

[ -f .deps/sqlite3/sqlite3.c ] || bash scripts/setup.sh

cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DVESK_FUZZ=ON -DVESK_BUILD_TESTS=OFF -DVESK_BUILD_BENCH=OFF >/dev/null
cmake --build build/fuzz -j "$jobs" --target vesk_fuzz_targets

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p build/fuzz/artifacts
run_target() {
  local target=$1
  # New inputs go to a scratch corpus so the seeds in the repository stay as they are.
  mkdir -p "$work/$target"
  local dict=tests/fuzz/$target.dict
  [ -f "$dict" ] || dict=tests/fuzz/lexical_query.dict
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "build/fuzz/tests/fuzz/fuzz_$target" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -dict="$dict" \
    -artifact_prefix="build/fuzz/artifacts/$target-" \
    "$work/$target" "tests/fuzz/corpus/$target" >"$work/$target.log" 2>&1
}

declare -A pids=()
failed=()
wait_one() {
  # Reaps whichever running target ends first and records a failure.
  local done_pid status=0
  wait -n -p done_pid "${!pids[@]}" || status=$?
  local target=${pids[$done_pid]}
  unset "pids[$done_pid]"
  if [ "$status" -ne 0 ]; then
    tail -n 60 "$work/$target.log" >&2
    echo "fuzz: $target failed; reproducer under build/fuzz/artifacts" >&2
    failed+=("$target")
  else
    echo "fuzz: $target: $(grep -E '^stat::number_of_executed_units' "$work/$target.log" || true)"
  fi
}
for target in "${targets[@]}"; do
  while [ "${#pids[@]}" -ge "$jobs" ]; do wait_one; done
  echo "fuzz: running $target for ${seconds}s"
  run_target "$target" &
  pids[$!]=$target
done
while [ "${#pids[@]}" -gt 0 ]; do wait_one; done
if [ "${#failed[@]}" -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: all targets ran without a crash"
