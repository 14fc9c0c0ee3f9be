#!/usr/bin/env bash
# Whole-process time of `vesk search lexical` over a generated workspace, beside
# a bare FTS5 query of the same terms on the same database file with the sqlite3
# shell, in the same run (hyperfine). The figure that matters is the ratio of
# the medians.
#
# Usage: bench/search_bench.sh [N]            (default: 5000 documents)
# Environment: VESK_BENCH_DIR (work folder, default a fresh temporary one; an
#              existing one is reused as it is),
#              VESK_BIN (a built vesk; default: a RelWithDebInfo build in build/search-bench)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
files=${1:-5000}
for tool in sqlite3 hyperfine; do
  command -v "$tool" >/dev/null || { echo "search_bench: $tool is needed (bash scripts/setup.sh installs it)" >&2; exit 1; }
done
if [ -z "${VESK_BIN:-}" ]; then
  cmake -S "$root" -B "$root/build/search-bench" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVESK_BUILD_TESTS=OFF -DVESK_BUILD_BENCH=OFF >/dev/null
  cmake --build "$root/build/search-bench" --target vesk -j 6 >/dev/null
  VESK_BIN="$root/build/search-bench/vesk"
fi
work=${VESK_BENCH_DIR:-$(mktemp -d -t vesk-search-bench-XXXXXX)}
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
[ -f "$db" ] || { echo "search_bench: no index at $db" >&2; exit 1; }

# A rare, a mid and a frequent word of the corpus's Zipf vocabulary, each as
# the prefix match Vesk builds for one word.
commands=()
for rank in 20000 1000 5; do
  word=$(/usr/bin/python3 "$root/bench/scan_corpus.py" --word-at "$rank")
  bare="SELECT d.project_name, d.path, d.title, bm25(fts_index) FROM fts_index \
JOIN documents AS d ON d.id = fts_index.rowid WHERE fts_index MATCH '\"$word\"*' \
AND d.extraction_status = 'ready' ORDER BY bm25(fts_index), d.project_name, d.path LIMIT 20"
  commands+=(-n "vesk search lexical $word (rank $rank)" "'$VESK_BIN' -w bench search lexical --limit 20 '$word'"
             -n "bare FTS5 $word (sqlite3 shell)" "sqlite3 '$db' \"$bare\"")
done
echo "search_bench: $files documents, work folder $work, load $(cut -d' ' -f1-3 /proc/loadavg)"
hyperfine -N --warmup 3 --runs 30 --export-markdown "$work/search.md" "${commands[@]}"
