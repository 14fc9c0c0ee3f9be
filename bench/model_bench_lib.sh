# shellcheck shell=bash
# Shared set-up of the benchmarks that run the real model server
# (vector_bench.sh, sync_bench.sh, hybrid_bench.sh); sourced, not run.
#
# Gives: root, VESK_BIN (a RelWithDebInfo build in build/model-bench unless set),
# VESK_LLAMA_SERVER and VESK_LLAMA_MODELS (from scripts/build-llama.sh unless
# set), work (VESK_BENCH_DIR or a fresh temporary folder; an existing one is
# reused as it is), the XDG homes under it, vec_extension, pdf_tool, and the
# helpers below.
# LLAMA_ARG_THREADS (default 4) sets the model server's threads on both sides.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bench_name=$1
for tool in sqlite3 hyperfine curl; do
  command -v "$tool" >/dev/null || { echo "$bench_name: $tool is needed (bash scripts/setup.sh installs it)" >&2; exit 1; }
done
if [ -z "${VESK_BIN:-}" ]; then
  cmake -S "$root" -B "$root/build/model-bench" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVESK_BUILD_TESTS=OFF -DVESK_BUILD_BENCH=OFF >/dev/null
  cmake --build "$root/build/model-bench" --target vesk -j 6 >/dev/null
  VESK_BIN="$root/build/model-bench/vesk"
fi
if [ -z "${VESK_LLAMA_SERVER:-}" ] || [ -z "${VESK_LLAMA_MODELS:-}" ]; then
  { read -r VESK_LLAMA_SERVER; read -r VESK_LLAMA_MODELS; } < <(bash "$root/scripts/build-llama.sh")
fi
work=${VESK_BENCH_DIR:-$(mktemp -d -t "vesk-$bench_name-XXXXXX")}
mkdir -p "$work/home" "$work/tmp"
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" XDG_STATE_HOME="$work/home/state" \
  XDG_DATA_HOME="$work/home/data" TMPDIR="$work/tmp" LLAMA_ARG_THREADS=${LLAMA_ARG_THREADS:-4}
unset VESK_DEFAULT_WORKSPACE
platform="$(uname -s | tr '[:upper:]' '[:lower:]')-$(uname -m)"
extensions=("$root"/.deps/sqlite-vec/*/"$platform"/vec0.*)
vec_extension=${extensions[0]%.*}
pdf_tool="$root/tests/tools/pdf_text_tool.sh"

load() { cut -d' ' -f1-3 /proc/loadavg; }

calls() { /usr/bin/python3 "$root/bench/model_calls.py" "$@"; }

# The live artifact tree as a pull leaves it: the real llama-server and the
# test models, the converters of extract_bench.sh. With `record FILE`, the
# llama-server entry is the call recorder in front of the real server.
lay_out_runtime() {
  local server="$VESK_LLAMA_SERVER"
  if [ "${1:-}" = record ]; then
    server="$work/recording-llama-server"
    printf '#!/bin/sh\nexec /usr/bin/python3 %q --server %q --record %q -- "$@"\n' \
      "$root/bench/model_call_recorder.py" "$VESK_LLAMA_SERVER" "$2" >"$server"
    chmod 700 "$server"
  fi
  /usr/bin/python3 "$root/bench/lay_out_live_tree.py" "$root/resources/artifacts/artifacts.json" "$XDG_DATA_HOME" \
    "$platform" "llama-server=$server" "embed=$VESK_LLAMA_MODELS/embed.gguf" \
    "expand=$VESK_LLAMA_MODELS/expand.gguf" "rerank=$VESK_LLAMA_MODELS/rerank.gguf" \
    "pdfium=$pdf_tool" "pandoc=$(command -v pandoc || echo /bin/false)"
}

# Runs one vesk command behind the recorder and keeps its model calls in FILE
# (and the model preset it launched the server with in FILE.preset.ini).
record_calls() {
  local file=$1
  shift
  rm -f "$file" "$file.preset.ini"
  lay_out_runtime record "$file"
  "$VESK_BIN" "$@" >"$file.log" 2>&1 || { lay_out_runtime; tail -20 "$file.log" >&2; exit 1; }
  lay_out_runtime
  [ -s "$file" ] || { echo "$bench_name: \`vesk $*\` made no model call" >&2; exit 1; }
}

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Writes DIR/start.sh and DIR/stop.sh: the model server launched as Vesk
# launches it (same executable, preset and switches), ready when /health
# answers, polled every 10 ms.
write_server_scripts() {
  local dir=$1 preset=$2 port=$3
  cat >"$dir/start.sh" <<SCRIPT
#!/bin/sh
"$VESK_LLAMA_SERVER" --host 127.0.0.1 --port $port --models-preset "$preset" --models-max 5 --models-autoload \
  >"$dir/server.log" 2>&1 &
echo \$! >"$dir/server.pid"
until curl -sf -o /dev/null http://127.0.0.1:$port/health; do sleep 0.01; done
SCRIPT
  cat >"$dir/stop.sh" <<SCRIPT
#!/bin/sh
pid=\$(cat "$dir/server.pid")
kill \$pid
while kill -0 \$pid 2>/dev/null; do sleep 0.01; done
SCRIPT
  chmod 700 "$dir/start.sh" "$dir/stop.sh"
}

# The workspace "vector" (database in $db): N generated documents, embedded
# once by `vesk sync` and reused by later runs on the same work folder.
ensure_vector_workspace() {
  local files=$1
  db="$XDG_STATE_HOME/vesk/vector.sqlite"
  if [ -f "$db" ] && [ -f "$work/vector-synced" ]; then return; fi
  echo "$bench_name: writing $files documents and embedding them once (minutes)" >&2
  rm -rf "$work/vector-corpus"
  /usr/bin/python3 "$root/bench/model_corpus.py" --files "$files" --out "$work/vector-corpus"
  "$VESK_BIN" -w vector project add --name corpus "$work/vector-corpus" >/dev/null 2>&1 || true
  "$VESK_BIN" -w vector sync >"$work/vector-sync.log" 2>&1 || { tail -20 "$work/vector-sync.log" >&2; exit 1; }
  touch "$work/vector-synced"
}

# The bare retrieval of a hybrid search: a KNN query (k = 40, the search's
# candidate count) for each query embedding, and an FTS5 query for each line of
# words, each word as a prefix, 40 rows. Usage: retrieval_sql <query> <lex>
# <vector hex>... (prints the SQL).
retrieval_sql() {
  local query=$1 lex=$2 hex words
  shift 2
  echo ".load $vec_extension"
  for hex in "$@"; do
    echo "SELECT v.rowid, v.distance, d.path, c.body FROM vectors AS v JOIN embeddings AS e ON e.id = v.rowid"
    echo "  JOIN documents AS d ON d.id = e.document_id JOIN chunks AS c ON c.content_hash = e.content_hash"
    echo "  AND c.chunk_index = e.chunk_index WHERE v.embedding MATCH X'$hex' AND k = 40 AND v.project_name = 'corpus'"
    echo "  ORDER BY v.distance;"
  done
  for words in "$query" "$lex"; do
    echo "SELECT d.path, d.title, bm25(fts_index) FROM fts_index JOIN documents AS d ON d.id = fts_index.rowid"
    echo "  WHERE fts_index MATCH '$(fts_prefix_match "$words")' ORDER BY bm25(fts_index) LIMIT 40;"
  done
}
fts_prefix_match() {
  local match="" word
  for word in $1; do match+="${match:+ AND }\"$word\"*"; done
  echo "$match"
}

# Vesk's first vector pass, bare: k is the limit (20) in the one project's
# partition. Usage: knn_sql <vector hex> (prints the SQL).
knn_sql() {
  cat <<SQL
.load $vec_extension
WITH vector_hits AS (SELECT rowid AS embedding_id, distance FROM vectors
  WHERE embedding MATCH X'$1' AND k = 20 AND project_name = 'corpus')
SELECT d.project_name, d.path, d.title, e.content_hash, e.chunk_index, c.char_start_offset,
  c.char_end_offset, c.body AS evidence_body, vector_hits.distance FROM vector_hits
  JOIN embeddings AS e ON e.id = vector_hits.embedding_id JOIN documents AS d ON d.id = e.document_id
  JOIN chunks AS c ON c.content_hash = e.content_hash AND c.chunk_index = e.chunk_index
  WHERE d.extraction_status = 'ready' ORDER BY vector_hits.distance, d.project_name, d.path, e.chunk_index;
SQL
}
