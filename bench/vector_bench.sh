#!/usr/bin/env bash
# Whole-process time of `vesk search vector` on a workspace of tens of thousands
# of embedded chunks, beside the bare work it stands for, in the same run
# (hyperfine):
#   - the bare sqlite-vec KNN query (the same SQL, k and query vector as Vesk's
#     first pass) on the same vector table of the same database file, with the
#     sqlite3 shell and the extension; apart, the count of the partition's rows
#     Vesk runs before it, and the shell's own start;
#   - the query embedding Vesk must make: the model server launched as Vesk
#     launches it (same executable, preset and switches), its /health polled
#     every 10 ms, then the very request Vesk sent (recorded), made with curl;
#   - the same with /health polled every 500 ms as Vesk polls it, its first
#     probe at launch failing as Vesk's does;
#   - model server + embedding + KNN one after another: the bare whole.
# Writes $work/vector.md and prints the ratios.
#
# Usage: bench/vector_bench.sh [N]     (default: 12000 documents, about 20,000 chunks)
# Environment: VESK_BENCH_DIR (work folder, default a fresh temporary one; an
#              existing one keeps its corpus and index, so only the first run
#              embeds), VESK_BIN, VESK_LLAMA_SERVER/VESK_LLAMA_MODELS, LLAMA_ARG_THREADS.
# shellcheck source=bench/model_bench_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/model_bench_lib.sh" vector_bench
files=${1:-12000}
query=${VESK_BENCH_QUERY:-"money kept in the river bank by the city"}
lay_out_runtime
ensure_vector_workspace "$files"
chunks=$(sqlite3 "$db" ".load $vec_extension" "SELECT COUNT(*) FROM vectors")

bare="$work/vector"
mkdir -p "$bare"
record_calls "$bare/calls.jsonl" -w vector search vector "$query"
port=$(free_port)
calls curl-config "$bare/calls.jsonl" "$port" "$bare" >/dev/null
write_server_scripts "$bare" "$bare/calls.jsonl.preset.ini" "$port"
"$bare/start.sh"
hex=$(calls query-vector "$bare/calls.jsonl" "$port")
"$bare/stop.sh"

# Vesk's first pass: k is the limit (20) in the one project's partition.
knn_sql "$hex" >"$bare/knn.sql"
# Vesk widens k (doubling) while the top k chunks fall in fewer than 20
# documents: count the passes it makes for this query.
passes=0
for k in 20 40 80 160 320 640 1280 2560 4096; do
  passes=$((passes + 1))
  documents=$(sqlite3 "$db" ".load $vec_extension" "SELECT COUNT(DISTINCT e.document_id) FROM vectors AS v
    JOIN embeddings AS e ON e.id = v.rowid WHERE v.embedding MATCH X'$hex' AND k = $k AND v.project_name = 'corpus'")
  [ "$documents" -lt 20 ] || break
done

# Vesk probes /health right at launch, always too early, then every 500 ms:
# the 0.5 variant waits out that first interval the same way.
for poll in 0.01 0.5; do
  first_wait=":"
  [ "$poll" = 0.01 ] || first_wait="sleep $poll"
  cat >"$bare/embed-$poll.sh" <<SCRIPT
#!/bin/sh
"$VESK_LLAMA_SERVER" --host 127.0.0.1 --port $port --models-preset "$bare/calls.jsonl.preset.ini" --models-max 5 \
  --models-autoload >"$bare/server.log" 2>&1 &
pid=\$!
$first_wait
until curl -sf -o /dev/null http://127.0.0.1:$port/health; do sleep $poll; done
curl -K "$bare/calls.curl"
kill \$pid
wait \$pid
SCRIPT
done
# Before its KNN, Vesk counts the partition's rows, to cap k.
printf '.load %s\nSELECT COUNT(*) FROM vectors WHERE project_name = %s;\n' "$vec_extension" "'corpus'" >"$bare/count.sql"
printf '.load %s\n' "$vec_extension" >"$bare/load.sql"
cat >"$bare/whole.sh" <<SCRIPT
#!/bin/sh
"$bare/embed-0.01.sh" && exec sqlite3 "$db" ".read $bare/knn.sql"
SCRIPT
chmod 700 "$bare"/*.sh

echo "vector_bench: $chunks chunks in $db; query \"$query\" (Vesk makes $passes KNN pass(es), k from 20 to $k)"
echo "vector_bench: load before $(load)"
hyperfine -N --warmup 3 --runs 20 --export-json "$bare/vector.json" --export-markdown "$work/vector.md" \
  -n "vesk search vector (whole process)" "'$VESK_BIN' -w vector search vector --limit 20 '$query'" \
  -n "bare whole: model server + embedding + KNN" "$bare/whole.sh" \
  -n "bare sqlite-vec KNN (sqlite3 shell)" "sqlite3 '$db' '.read $bare/knn.sql'" \
  -n "the partition's row count Vesk runs first (sqlite3 shell)" "sqlite3 '$db' '.read $bare/count.sql'" \
  -n "sqlite3 shell start + extension load alone" "sqlite3 '$db' '.read $bare/load.sql'" \
  -n "model server + embedding, 10 ms health poll" "$bare/embed-0.01.sh" \
  -n "model server + embedding, 500 ms health poll" "$bare/embed-0.5.sh"
echo "vector_bench: load after $(load)"
/usr/bin/python3 - "$bare/vector.json" <<'PY'
import json, sys
rows = [r["median"] for r in json.load(open(sys.argv[1]))["results"]]
vesk, whole, knn, count, shell, embed, embed_slow = rows
print("vector_bench: vesk / bare whole = %.2f (%.0f ms vs %.0f ms)" % (vesk / whole, vesk * 1e3, whole * 1e3))
print("vector_bench: vesk less the model side polled as Vesk polls = %.0f ms, beside the bare KNN %.0f ms (%.2fx);"
      " of the shell's runs, the KNN takes %.0f ms and the row count %.0f ms" % (
          (vesk - embed_slow) * 1e3, knn * 1e3, (vesk - embed_slow) / knn, (knn - shell) * 1e3, (count - shell) * 1e3))
PY
