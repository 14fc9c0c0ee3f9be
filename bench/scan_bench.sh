#!/usr/bin/env bash
# Vesk beside a bare FTS5 table, as whole processes, in one run. For each corpus
# size it generates N note-like files (bench/scan_corpus.py: Zipf vocabulary of
# 200,000 words), loads them into a plain FTS5 table t(title, body) with the
# sqlite3 shell (WAL, one transaction), then in a fresh workspace runs
# `vesk project add` (incremental scan into an empty index), `vesk system scan`
# (full rescan), `vesk project update` with nothing changed and with one file
# changed, and prints seconds and peak resident memory per step. Then, with
# hyperfine, the two sides taking turns in rounds, `vesk search lexical` for a
# rare, a mid and a frequent word beside the same query on the same database
# file through the sqlite3 shell, and `vesk --version` beside `sqlite3 --version`.
#
# Usage: bench/scan_bench.sh [N ...]        (default: 5000 50000; 500000 is the large run)
# Environment: VESK_BENCH_DIR (work folder, default a fresh temporary one; a
#              corpus already there is reused),
#              VESK_BIN (a built vesk; default: a RelWithDebInfo build in build/scan-bench),
#              VESK_BENCH_ROUNDS, VESK_BENCH_RUNS (rounds of runs of each timed command; 10 and 10)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(5000 50000)
python=/usr/bin/python3
for tool in sqlite3 hyperfine; do
  command -v "$tool" >/dev/null || { echo "scan_bench: $tool is needed (bash scripts/setup.sh installs it)" >&2; exit 1; }
done

if [ -z "${VESK_BIN:-}" ]; then
  cmake -S "$root" -B "$root/build/scan-bench" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVESK_BUILD_TESTS=OFF -DVESK_BUILD_BENCH=OFF >/dev/null 2>&1
  cmake --build "$root/build/scan-bench" --target vesk -j 6 >/dev/null 2>&1
  VESK_BIN="$root/build/scan-bench/vesk"
fi
work=${VESK_BENCH_DIR:-$(mktemp -d -t vesk-scan-bench-XXXXXX)}
mkdir -p "$work"
echo "scan_bench: work folder $work, binary $VESK_BIN, load $(cut -d' ' -f1-3 /proc/loadavg)"

# shellcheck source=bench/interleave_lib.sh
source "$root/bench/interleave_lib.sh"

for n in "${sizes[@]}"; do
  corpus="$work/corpus-$n"
  [ -d "$corpus" ] || "$python" "$root/bench/scan_corpus.py" --files "$n" --out "$corpus"
  home="$work/home-$n"
  rm -rf "$home" "$work/fts-$n.sqlite"*
  mkdir -p "$home"
  export HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_STATE_HOME="$home/state" XDG_DATA_HOME="$home/data"
  unset VESK_DEFAULT_WORKSPACE VESK_VERBOSE NO_COLOR

  read -r fts_s fts_m < <(measure "$work" sqlite3 "fts-$n.sqlite" \
    "PRAGMA journal_mode = WAL;
     CREATE VIRTUAL TABLE t USING fts5(title, body, tokenize = 'porter unicode61');
     BEGIN;
     INSERT INTO t(title, body) SELECT name, CAST(readfile(name) AS TEXT) FROM fsdir('corpus-$n') WHERE mode & 61440 = 32768;
     COMMIT;")
  read -r add_s add_m < <(measure "$work" "$VESK_BIN" project add "$corpus" --name corpus)
  read -r full_s full_m < <(measure "$work" "$VESK_BIN" system scan)
  read -r same_s same_m < <(measure "$work" "$VESK_BIN" project update corpus --default-search)
  changed=$(find "$corpus" -type f -name '*.md' | LC_ALL=C sort | sed -n 1p)
  printf '\nchanged by the benchmark at %s\n' "$(date +%s%N)" >>"$changed"
  read -r one_s one_m < <(measure "$work" "$VESK_BIN" project update corpus --default-search)

  # Queries run on Vesk's own database file, so both sides read the same index.
  db=$XDG_STATE_HOME/vesk/main.sqlite
  query_rows=()
  for rank_name in "rare:20000" "mid:1000" "frequent:5"; do
    word=$("$python" "$root/bench/scan_corpus.py" --word-at "${rank_name#*:}")
    # The match expression Vesk builds for one word: that word as a prefix.
    bare="SELECT d.project_name, d.path, d.title, bm25(fts_index) FROM fts_index \
JOIN documents AS d ON d.id = fts_index.rowid WHERE fts_index MATCH '\"$word\"*' \
AND d.extraction_status = 'ready' ORDER BY bm25(fts_index), d.project_name, d.path LIMIT 20"
    read -r vesk_ms bare_ms < <(medians "'$VESK_BIN' search lexical --limit 20 '$word'" "sqlite3 '$db' \"$bare\"")
    query_rows+=("$n|query, ${rank_name%%:*} word '$word', --limit 20|$vesk_ms|$bare_ms")
  done
  read -r version_ms sqlite_version_ms < <(medians "'$VESK_BIN' --version" "sqlite3 --version")

  echo
  row "files" "step" "Vesk" "peak MiB" "bare FTS5" "ratio"
  row "$n" "first project add (empty index), s" "$add_s" "$add_m" "$fts_s" "$(ratio "$add_s" "$fts_s")"
  row "$n" "system scan (full rescan), s" "$full_s" "$full_m" "$fts_s" "$(ratio "$full_s" "$fts_s")"
  row "$n" "  system scan / first add" "" "" "" "$(ratio "$full_s" "$add_s")"
  row "$n" "project update, nothing changed, s" "$same_s" "$same_m" "-" "-"
  row "$n" "project update, one file changed, s" "$one_s" "$one_m" "-" "-"
  for entry in "${query_rows[@]}"; do
    IFS='|' read -r size label vesk_ms bare_ms <<<"$entry"
    row "$size" "$label, ms" "$vesk_ms" "-" "$bare_ms" "$(ratio "$vesk_ms" "$bare_ms")"
  done
  row "$n" "--version (beside sqlite3 --version), ms" "$version_ms" "-" "$sqlite_version_ms" \
    "$(ratio "$version_ms" "$sqlite_version_ms")"
  echo "load after the run: $(cut -d' ' -f1-3 /proc/loadavg)"
done
