#!/usr/bin/env bash
# Whole-process time of `vesk search hybrid` with the real model server, beside
# the model calls it makes (query expansion, the query embeddings, the rerank)
# made directly with curl, in the same run (hyperfine):
#   - the calls, as recorded from Vesk, against a model server that already
#     runs with its models loaded: the model work alone, and each call alone;
#   - the model server launched as Vesk launches it (same executable, preset
#     and switches, /health polled every 10 ms) and the same calls: the bare
#     whole of the model side;
#   - the retrieval between the calls, bare: a KNN query per query embedding
#     and an FTS5 query per lexical input, in the sqlite3 shell.
# Vesk's whole process less the bare whole is the time Vesk adds around its
# model calls: start-up, waiting for the server, lexical and vector retrieval,
# fusion and output. Writes $work/hybrid.md and prints those differences.
#
# The test expansion model writes one typed line whose type is drawn at random
# (temperature 0.7), so the search passes --lex and --hyde and expands the query
# for its vector input; a run whose line is not a "vec:" line fails before any
# other model call. Only the runs that succeed count: they all make the same
# calls (the recorded ones).
#
# Usage: bench/hybrid_bench.sh [N]     (default: 12000 documents, the workspace of vector_bench.sh)
# Environment: as vector_bench.sh (both use the same workspace in VESK_BENCH_DIR),
#              and VESK_BENCH_RUNS (timed runs of each command, default 30).
# shellcheck source=bench/model_bench_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/model_bench_lib.sh" hybrid_bench
files=${1:-12000}
query=${VESK_BENCH_QUERY:-"money kept in the river bank by the city"}
lex="money bank"
hyde="The city kept its money in the bank by the river."
lay_out_runtime
ensure_vector_workspace "$files"
search=(-w vector search hybrid --limit 20 --lex "$lex" --hyde "$hyde" "$query")

bare="$work/hybrid"
rm -rf "$bare" && mkdir -p "$bare"
for attempt in $(seq 1 20); do
  if (record_calls "$bare/calls.jsonl" "${search[@]}") 2>/dev/null; then break; fi
  [ "$attempt" -lt 20 ] || { echo "hybrid_bench: no search succeeded in 20 attempts" >&2; tail "$bare/calls.jsonl.log" >&2; exit 1; }
done
lay_out_runtime
port=$(free_port)
read -r -a paths < <(calls curl-config "$bare/calls.jsonl" "$port" "$bare")
write_server_scripts "$bare" "$bare/calls.jsonl.preset.ini" "$port"
cat >"$bare/cold.sh" <<SCRIPT
#!/bin/sh
"$VESK_LLAMA_SERVER" --host 127.0.0.1 --port $port --models-preset "$bare/calls.jsonl.preset.ini" --models-max 5 \
  --models-autoload >"$bare/server.log" 2>&1 &
pid=\$!
until curl -sf -o /dev/null http://127.0.0.1:$port/health; do sleep 0.01; done
curl -K "$bare/calls.curl"
kill \$pid
wait \$pid
SCRIPT
chmod 700 "$bare/cold.sh"

# The retrieval Vesk runs between its model calls, bare: a KNN query (k = 40,
# the search's candidate count) for each query embedding of the recorded batch,
# and an FTS5 query for the query's words and for the --lex words, each word
# as a prefix, 40 rows (Vesk's query parser may phrase them otherwise).
"$bare/start.sh"
mapfile -t vectors < <(calls query-vector "$bare/calls.jsonl" "$port")
"$bare/stop.sh"
retrieval_sql "$query" "$lex" "${vectors[@]}" >"$bare/retrieval.sql"

# The warm rows need a second server on its own port, running throughout.
warm_port=$(free_port)
mkdir -p "$bare/warm"
write_server_scripts "$bare/warm" "$bare/calls.jsonl.preset.ini" "$warm_port"
"$bare/warm/start.sh"
trap '"$bare/warm/stop.sh"' EXIT
sed "s|127.0.0.1:$port/|127.0.0.1:$warm_port/|" "$bare/calls.curl" >"$bare/warm/calls.curl"
curl -K "$bare/warm/calls.curl"  # loads every model once
rows=(-n "model calls with curl, server running" "curl -K '$bare/warm/calls.curl'")
for i in "${!paths[@]}"; do
  sed "s|127.0.0.1:$port/|127.0.0.1:$warm_port/|" "$bare/call-$i.curl" >"$bare/warm/call-$i.curl"
  rows+=(-n "  of which ${paths[$i]}" "curl -K '$bare/warm/call-$i.curl'")
done

quoted=$(printf "'%s' " "$VESK_BIN" "${search[@]}")
echo "hybrid_bench: $(sqlite3 "$db" ".load $vec_extension" "SELECT COUNT(*) FROM vectors") chunks in $db; query \"$query\""
echo "hybrid_bench: model calls of the search: $(calls summary "$bare/calls.jsonl")"
echo "hybrid_bench: load before $(load)"
hyperfine -N -i --warmup 2 --runs "${VESK_BENCH_RUNS:-30}" --export-json "$bare/hybrid.json" \
  -n "vesk search hybrid (whole process)" "$quoted" \
  -n "model server start + model calls with curl" "$bare/cold.sh" \
  "${rows[@]}" \
  -n "bare retrieval: ${#vectors[@]} KNN + 2 FTS5 queries (sqlite3 shell)" "sqlite3 '$db' '.read $bare/retrieval.sql'"
echo "hybrid_bench: load after $(load)"
/usr/bin/python3 - "$bare/hybrid.json" "$work/hybrid.md" <<'PY'
import json, statistics, sys
results = json.load(open(sys.argv[1]))["results"]
lines = ["| Command | Median [ms] | Min [ms] | Max [ms] | Runs counted |", "|:---|---:|---:|---:|---:|"]
medians = []
for result in results:
    # Only the runs that exited 0 made every model call.
    times = [t for t, code in zip(result["times"], result["exit_codes"]) if code == 0]
    if not times:
        sys.exit("hybrid_bench: no successful run of " + result["command"] + "; raise VESK_BENCH_RUNS")
    medians.append(statistics.median(times))
    lines.append("| `%s` | %.1f | %.1f | %.1f | %d of %d |" % (result["command"].strip(), medians[-1] * 1e3,
                                                             min(times) * 1e3, max(times) * 1e3, len(times),
                                                             len(result["times"])))
open(sys.argv[2], "w").write("\n".join(lines) + "\n")
print("\n".join(lines))
vesk, cold, warm = medians[:3]
retrieval = medians[-1]
print("hybrid_bench: Vesk adds %.0f ms around its model calls beside the bare server start + calls (%.2fx),"
      " %.0f ms beside the calls alone on a running server; bare retrieval takes %.0f ms of it"
      % ((vesk - cold) * 1e3, vesk / cold, (vesk - warm) * 1e3, retrieval * 1e3))
PY
