#!/usr/bin/env bash
# The whole pipeline at scale: N notes of bench/scan_corpus.py's natural
# vocabulary in a directory-local workspace, embedded through the stand-in model
# server (release-built) behind the llama-server entry of a laid-out live tree.
# Each Vesk figure stands beside its bare reference, measured in the same run,
# the two taking turns (interleave_lib.sh):
#   - first `vesk sync` after `project add` (seconds and peak memory, once);
#   - `vesk sync` with nothing to do, beside `project update` with nothing changed;
#   - `vesk sync` after 1% of the files changed, beside `project update` of those
#     files followed by the model calls that sync made (recorded), replayed with
#     curl against a freshly started stand-in;
#   - `vesk search vector`, beside the bare whole (stand-in start, the recorded
#     embedding request with curl, the same KNN through sqlite-vec in the sqlite3
#     shell on the same file), and the bare KNN alone;
#   - a hybrid search through `vesk server`'s /api/run (curl), beside its
#     recorded model calls replayed on a running stand-in plus the bare
#     retrieval queries (one KNN per query embedding, one FTS5 query per
#     lexical line) in the sqlite3 shell;
#   - `vesk get` of a glob of about 3,000 documents with bodies, beside one
#     sqlite3 query reading the same bodies;
#   - `vesk search lexical` for a rare, a mid and a frequent word, beside the
#     same query through the sqlite3 shell on the same database file.
# The machine's load is printed before and after; the table goes to stdout and
# to $work/sync-scale-N.txt.
#
# Usage: bench/sync_scale_bench.sh [N]   (default 50000; 500000 is the large run)
# Environment: VESK_BENCH_DIR (work folder; a corpus there is reused, the
#              workspace is rebuilt), VESK_BIN and VESK_STAND_IN (built
#              binaries; default a RelWithDebInfo build in build/sync-scale-bench),
#              VESK_BENCH_ROUNDS, VESK_BENCH_RUNS (rounds and runs of the short
#              pairs; 5 and 5), VESK_BENCH_SYNC_ROUNDS (rounds of one run each
#              of the sync pairs; 3).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
files=${1:-50000}
python=/usr/bin/python3
if [ -z "${VESK_BIN:-}" ] || [ -z "${VESK_STAND_IN:-}" ]; then
  build="$root/build/sync-scale-bench"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_BUILD_BENCH=OFF >/dev/null
  cmake --build "$build" --target vesk vesk_stand_in_model_server -j 6 >/dev/null
  VESK_BIN="$build/vesk"
  VESK_STAND_IN="$build/tests/vesk_stand_in_model_server"
fi
export VESK_BIN VESK_BENCH_DIR=${VESK_BENCH_DIR:-$(mktemp -d -t vesk-sync-scale-XXXXXX)}
mkdir -p "$VESK_BENCH_DIR/models"
# The stand-in takes llama-server's command line; it needs only the port.
cat >"$VESK_BENCH_DIR/stand-in-llama-server" <<SCRIPT
#!/bin/sh
while [ \$# -gt 0 ]; do case "\$1" in --port) port=\$2;; esac; shift; done
exec "$VESK_STAND_IN" --port "\$port" >/dev/null
SCRIPT
chmod 700 "$VESK_BENCH_DIR/stand-in-llama-server"
touch "$VESK_BENCH_DIR/models/"{embed,expand,rerank}.gguf
export VESK_LLAMA_SERVER="$VESK_BENCH_DIR/stand-in-llama-server" VESK_LLAMA_MODELS="$VESK_BENCH_DIR/models"
# shellcheck source=bench/model_bench_lib.sh
source "$root/bench/model_bench_lib.sh" sync_scale_bench
# shellcheck source=bench/interleave_lib.sh
source "$root/bench/interleave_lib.sh"
export VESK_BENCH_ROUNDS=${VESK_BENCH_ROUNDS:-5} VESK_BENCH_RUNS=${VESK_BENCH_RUNS:-5}
sync_pairs() {
  VESK_BENCH_ROUNDS=${VESK_BENCH_SYNC_ROUNDS:-3} VESK_BENCH_RUNS=1 VESK_BENCH_WARMUP=0 medians "$@"
}
lay_out_runtime

# A directory-local workspace holding the corpus: every command names it by
# the digest of its folder's path, as a user's would.
ws="$work/ws-$files"
corpus="$ws/corpus"
if [ ! -f "$work/corpus-$files.complete" ]; then
  rm -rf "$ws"
  "$python" "$root/bench/scan_corpus.py" --files "$files" --out "$corpus"
  touch "$work/corpus-$files.complete"
fi
rm -rf "$ws/.vesk" "$XDG_STATE_HOME"
cd "$ws"
"$VESK_BIN" init >/dev/null
db="$ws/.vesk/local.sqlite"
results=()
add_row() { results+=("$1|$2|$3|$4|$5"); }
echo "sync_scale_bench: $files files in $corpus, work folder $work"
load_before=$(load)
echo "sync_scale_bench: load before $load_before"

# First sync: the scan of project add, then chunking and embedding.
read -r add_s add_m < <(measure "$ws" "$VESK_BIN" project add corpus --name corpus)
read -r first_s first_m < <(measure "$ws" "$VESK_BIN" sync)
add_row "project add (scan into an empty index), s" "$add_s" "$add_m" "-" "-"
add_row "first sync after project add, s" "$first_s" "$first_m" "-" "-"
chunks=$(sqlite3 "$db" "SELECT COUNT(*) FROM embeddings")

read -r idle_s idle_m < <(measure "$ws" "$VESK_BIN" sync)
read -r same_s same_m < <(measure "$ws" "$VESK_BIN" project update corpus --default-search)
read -r idle_ms same_ms < <(sync_pairs "'$VESK_BIN' sync" "'$VESK_BIN' project update corpus --default-search")
add_row "sync, nothing to do (peak of one run), ms" "$idle_ms" "$idle_m" "$same_ms" "$(ratio "$idle_ms" "$same_ms")"
add_row "  project update, nothing changed (its peak)" "" "" "$same_m" ""

# 1% of the files (every 100th in path order) get a new line before each run.
find "$corpus" -type f | LC_ALL=C sort | awk 'NR % 100 == 1' >"$work/changed.txt"
changed=$(wc -l <"$work/changed.txt")
cat >"$work/change.sh" <<SCRIPT
#!/bin/sh
stamp=\$(date +%s%N)
while read -r f; do printf '\nchanged by the benchmark at %s\n' "\$stamp" >>"\$f"; done <"$work/changed.txt"
SCRIPT
chmod 700 "$work/change.sh"
bare="$work/bare"
rm -rf "$bare" && mkdir -p "$bare"
"$work/change.sh"
record_calls "$bare/sync.jsonl" sync
port=$(free_port)
calls curl-config "$bare/sync.jsonl" "$port" "$bare/sync" >/dev/null
write_server_scripts "$bare/sync" "$bare/sync.jsonl.preset.ini" "$port"
cat >"$bare/changed-bare.sh" <<SCRIPT
#!/bin/sh
set -e
'$VESK_BIN' project update corpus --default-search >/dev/null
"$bare/sync/start.sh"
curl -K "$bare/sync/calls.curl"
kill "\$(cat "$bare/sync/server.pid")"  # Vesk does not wait for the server's exit either
SCRIPT
chmod 700 "$bare/changed-bare.sh"
"$work/change.sh"
read -r changed_s changed_m < <(measure "$ws" "$VESK_BIN" sync)
read -r changed_ms bare_changed_ms < <(MEDIANS_PREPARE="$work/change.sh" sync_pairs "'$VESK_BIN' sync" "$bare/changed-bare.sh")
"$VESK_BIN" sync >/dev/null 2>&1
add_row "sync after $changed files changed (peak of one run), ms" "$changed_ms" "$changed_m" "$bare_changed_ms" \
  "$(ratio "$changed_ms" "$bare_changed_ms")"
sync_calls=$(calls summary "$bare/sync.jsonl")

# Vector search: the query embedding and Vesk's first KNN pass (k = the limit).
# The bare side's stand-in runs throughout, for the vector and hybrid searches.
word() { "$python" "$root/bench/scan_corpus.py" --word-at "$1"; }
query="$(word 40) $(word 300) $(word 2000)"
record_calls "$bare/vector.jsonl" search vector --limit 20 "$query"
warm_port=$(free_port)
calls curl-config "$bare/vector.jsonl" "$warm_port" "$bare/vector" >/dev/null
write_server_scripts "$bare/vector" "$bare/vector.jsonl.preset.ini" "$warm_port"
"$bare/vector/start.sh"
trap '"$bare/vector/stop.sh"' EXIT
hex=$(calls query-vector "$bare/vector.jsonl" "$warm_port")
knn_sql "$hex" >"$bare/knn.sql"
cat >"$bare/vector-whole.sh" <<SCRIPT
#!/bin/sh
set -e
curl -K "$bare/vector/calls.curl"
exec sqlite3 "$db" ".read $bare/knn.sql"
SCRIPT
chmod 700 "$bare/vector-whole.sh"
read -r vector_ms whole_ms < <(medians "'$VESK_BIN' search vector --limit 20 '$query'" "$bare/vector-whole.sh")
read -r _ knn_ms < <(medians "'$VESK_BIN' search vector --limit 20 '$query'" "sqlite3 '$db' '.read $bare/knn.sql'")
add_row "search vector, ms (bare: embedding request + KNN)" "$vector_ms" "-" "$whole_ms" \
  "$(ratio "$vector_ms" "$whole_ms")"
add_row "  bare sqlite-vec KNN alone (sqlite3 shell), ms" "" "" "$knn_ms" ""

# Hybrid search through the server's run endpoint; its model server stays up.
# Every input given, so no expansion call: the stand-in's lines are not what
# the expansion grammar needs.
lex="$(word 40) $(word 300)"
vec="$query $(word 60)"
hyde="$(word 40) $(word 2000) $(word 7) $(word 300) $(word 90)."
"$python" - "$query" "$lex" "$vec" "$hyde" >"$bare/hybrid-request.json" <<'PY'
import json, sys
query, lex, vec, hyde = sys.argv[1:]
print(json.dumps({"command": "search.hybrid", "args": [query],
                  "options": {"lex": lex, "vec": vec, "hyde": hyde, "format": "json"}}))
PY
start_server() {
  server_port=$(free_port)
  "$VESK_BIN" server --port "$server_port" 2>"$bare/server.err" &
  server=$!
  for _ in $(seq 100); do grep -q listening "$bare/server.err" && break; sleep 0.1; done
  grep -q listening "$bare/server.err" || { cat "$bare/server.err" >&2; exit 1; }
  hybrid="curl -sf -H 'Content-Type: application/json' --data-binary @$bare/hybrid-request.json http://127.0.0.1:$server_port/api/run"
}
stop_server() { kill "$server"; wait "$server" 2>/dev/null || true; }
rm -f "$bare/hybrid.jsonl" "$bare/hybrid.jsonl.preset.ini"
lay_out_runtime record "$bare/hybrid.jsonl"
start_server
sh -c "$hybrid" >"$bare/hybrid-answer.json" ||
  { echo "sync_scale_bench: the hybrid request failed" >&2; cat "$bare/server.err" >&2; exit 1; }
stop_server
lay_out_runtime
grep -q '"results":\[{' "$bare/hybrid-answer.json" ||
  { echo "sync_scale_bench: the hybrid search found nothing:" >&2; cat "$bare/hybrid-answer.json" >&2; exit 1; }
calls curl-config "$bare/hybrid.jsonl" "$warm_port" "$bare/hybrid" >/dev/null
mapfile -t vectors < <(calls query-vector "$bare/hybrid.jsonl" "$warm_port")
retrieval_sql "$query" "$lex" "${vectors[@]}" >"$bare/retrieval.sql"
cat >"$bare/hybrid-bare.sh" <<SCRIPT
#!/bin/sh
set -e
curl -K "$bare/hybrid/calls.curl"
exec sqlite3 "$db" ".read $bare/retrieval.sql"
SCRIPT
chmod 700 "$bare/hybrid-bare.sh"
start_server
sh -c "$hybrid" >/dev/null  # the server's model server starts and loads here, once
read -r hybrid_ms hybrid_bare_ms < <(medians "$hybrid -o /dev/null" "$bare/hybrid-bare.sh")
stop_server
add_row "hybrid search via server /api/run, ms (bare: calls + SQL)" "$hybrid_ms" "-" "$hybrid_bare_ms" \
  "$(ratio "$hybrid_ms" "$hybrid_bare_ms")"
hybrid_calls=$(calls summary "$bare/hybrid.jsonl")

# get: the notes numbered 1000 to 3999 (scan_corpus.py names each "<words>-<number>.<ext>"),
# or every note of a smaller corpus.
if [ "$files" -ge 4000 ]; then
  glob='corpus/**/*-{1,2,3}???.*'
  where="d.path GLOB '*-[123][0-9][0-9][0-9].*'"
else
  glob='corpus/**'
  where="1"
fi
bodies="SELECT c.body FROM documents AS d JOIN contents AS c ON c.content_hash = d.content_hash \
WHERE d.project_name = 'corpus' AND $where ORDER BY d.path"
matched=$("$VESK_BIN" get "$glob" -f paths | wc -l)
bare_matched=$(sqlite3 "$db" "SELECT COUNT(*) FROM documents AS d WHERE d.project_name = 'corpus' AND $where")
[ "$matched" = "$bare_matched" ] ||
  { echo "sync_scale_bench: $glob matches $matched documents, the bare query $bare_matched" >&2; exit 1; }
read -r get_ms get_bare_ms < <(medians "'$VESK_BIN' get '$glob' --max-size 1MiB" "sqlite3 '$db' \"$bodies\"")
add_row "get of $matched documents with bodies, ms" "$get_ms" "-" "$get_bare_ms" "$(ratio "$get_ms" "$get_bare_ms")"

for rank_name in "rare:20000" "mid:1000" "frequent:5"; do
  word=$(word "${rank_name#*:}")
  # The match expression Vesk builds for one word: that word as a prefix.
  lexical="SELECT d.project_name, d.path, d.title, bm25(fts_index) FROM fts_index \
JOIN documents AS d ON d.id = fts_index.rowid WHERE fts_index MATCH '\"$word\"*' \
AND d.extraction_status = 'ready' ORDER BY bm25(fts_index), d.project_name, d.path LIMIT 20"
  read -r vesk_ms bare_ms < <(medians "'$VESK_BIN' search lexical --limit 20 '$word'" "sqlite3 '$db' \"$lexical\"")
  add_row "search lexical, ${rank_name%%:*} word '$word', ms" "$vesk_ms" "-" "$bare_ms" "$(ratio "$vesk_ms" "$bare_ms")"
done
load_after=$(load)

{
  echo
  echo "$files files, $chunks embedded chunks; database $db"
  echo "model calls of the 1%-changed sync: $sync_calls"
  echo "model calls of the hybrid search: $hybrid_calls"
  printf '%-58s %10s %9s %10s %8s\n' "step" "Vesk" "peak MiB" "bare" "ratio"
  for entry in "${results[@]}"; do
    IFS='|' read -r label vesk peak reference factor <<<"$entry"
    printf '%-58s %10s %9s %10s %8s\n' "$label" "$vesk" "$peak" "$reference" "$factor"
  done
  echo "load before $load_before; after $load_after"
} | tee "$work/sync-scale-$files.txt"
