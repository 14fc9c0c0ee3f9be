#!/usr/bin/env bash
# Whole-process time of `vesk get` over a generated workspace (hyperfine): one
# document by virtual path, a glob over every document as paths only (no body
# is read), and the same glob with bodies. The glob runs show what listing and
# matching cost beside reading the bodies.
#
# Usage: bench/get_bench.sh [N]               (default: 5000 documents)
# Environment: VESK_BENCH_DIR (work folder, default a fresh temporary one; an
#              existing one is reused as it is),
#              VESK_BIN (a built vesk; default: a RelWithDebInfo build in build/get-bench)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
files=${1:-5000}
command -v hyperfine >/dev/null || { echo "get_bench: hyperfine is needed (bash scripts/setup.sh installs it)" >&2; exit 1; }
if [ -z "${VESK_BIN:-}" ]; then
  cmake -S "$root" -B "$root/build/get-bench" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVESK_BUILD_TESTS=OFF -DVESK_BUILD_BENCH=OFF >/dev/null
  cmake --build "$root/build/get-bench" --target vesk -j "$(nproc)" >/dev/null
  VESK_BIN="$root/build/get-bench/vesk"
fi
work=${VESK_BENCH_DIR:-$(mktemp -d -t vesk-get-bench-XXXXXX)}
mkdir -p "$work/home"
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" XDG_STATE_HOME="$work/home/state" \
  XDG_DATA_HOME="$work/home/data"
unset VESK_DEFAULT_WORKSPACE

db="$XDG_STATE_HOME/vesk/bench.sqlite"
# A work folder from an earlier run keeps its corpus and index, so builds can be compared on the same data.
if [ ! -f "$db" ]; then
  /usr/bin/python3 "$root/bench/scan_corpus.py" --files "$files" --out "$work/corpus"
  "$VESK_BIN" -w bench project add --name corpus "$work/corpus" >/dev/null
fi
[ -f "$db" ] || { echo "get_bench: no index at $db" >&2; exit 1; }

one=$("$VESK_BIN" -w bench project files corpus | sed -n 1p)
echo "get_bench: $files documents, single target $one, work folder $work"
hyperfine --warmup 3 --runs 20 --export-markdown "$work/get.md" \
  -n "vesk get (one document)" "'$VESK_BIN' -w bench get '$one'" \
  -n "vesk get glob -f paths" "'$VESK_BIN' -w bench get 'vesk://corpus/**/*.md' -f paths" \
  -n "vesk get glob (bodies)" "'$VESK_BIN' -w bench get 'vesk://corpus/**/*.md' --max-size 1MiB"
