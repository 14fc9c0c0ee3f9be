#!/usr/bin/env bash
# Whole-process time of one `vesk sync` of a mixed folder (Markdown, text,
# HTML, PDF and docx), from an empty index and processing cache, beside the
# bare tools doing the same work one after another, in the same run (hyperfine):
#   - the converters run directly on the same files with the command lines the
#     extractor gives them (HTML, Markdown and text need none: Vesk reads them
#     as text);
#   - a bare FTS5 load of every text into a fresh database (sqlite3 shell, the
#     same tokenizer as Vesk's full-text table);
#   - the model server launched as Vesk launches it, /health polled every 10 ms,
#     and the very model calls Vesk's sync made (recorded: token counts and
#     embedding batches), made again with one curl, one after another (Vesk
#     overlaps its token counts with the embedding calls); apart, the same
#     with the embedding calls alone.
# Writes $work/sync.md and prints the ratio.
#
# Usage: bench/sync_bench.sh [N]       (default: 240 files)
# Environment: VESK_BENCH_DIR (work folder, default a fresh temporary one; an
#              existing one keeps its corpus), VESK_BIN, VESK_LLAMA_SERVER/VESK_LLAMA_MODELS,
#              LLAMA_ARG_THREADS.
# shellcheck source=bench/model_bench_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/model_bench_lib.sh" sync_bench
files=${1:-240}
command -v pandoc >/dev/null || { echo "sync_bench: pandoc is needed (bash scripts/setup.sh installs it)" >&2; exit 1; }
lay_out_runtime
corpus="$work/sync-corpus"
if [ ! -f "$corpus/.complete" ]; then
  rm -rf "$corpus"
  /usr/bin/python3 "$root/bench/model_corpus.py" --mixed --files "$files" --out "$corpus"
  touch "$corpus/.complete"
fi
"$VESK_BIN" -w sync project add --name corpus "$corpus" >/dev/null 2>&1 || true

# Before each timed sync: no index and no processing cache, as on first use.
prepare="rm -f '$XDG_STATE_HOME/vesk/sync.sqlite'* '$XDG_STATE_HOME/vesk/caches/cache.sqlite'*"
bare="$work/sync"
rm -rf "$bare" && mkdir -p "$bare/text"
sh -c "$prepare"
record_calls "$bare/calls.jsonl" -w sync sync
port=$(free_port)
calls curl-config "$bare/calls.jsonl" "$port" "$bare" >/dev/null

cat >"$bare/load.sql" <<SQL
CREATE VIRTUAL TABLE fts_index USING fts5(title, body, tokenize = 'porter unicode61');
BEGIN;
INSERT INTO fts_index (title, body) SELECT name, CAST(data AS TEXT) FROM fsdir('$corpus')
  WHERE name GLOB '*.md' OR name GLOB '*.txt' OR name GLOB '*.html';
INSERT INTO fts_index (title, body) SELECT name, CAST(data AS TEXT) FROM fsdir('$bare/text') WHERE name GLOB '*.txt';
COMMIT;
SQL
cat >"$bare/convert.sh" <<SCRIPT
#!/bin/sh
set -e
rm -f "$bare/text/"*.txt
for f in \$(find "$corpus" -name '*.pdf'); do
  "$pdf_tool" pdf --extract -i "\$f" -o "$bare/text/\$(basename "\$f").txt"
done
for f in \$(find "$corpus" -name '*.docx'); do
  pandoc --from=docx --to=markdown --output=- "\$f" >"$bare/text/\$(basename "\$f").txt"
done
SCRIPT
cat >"$bare/fts.sh" <<SCRIPT
#!/bin/sh
rm -f "$bare/fts.sqlite"
exec sqlite3 "$bare/fts.sqlite" ".read $bare/load.sql"
SCRIPT
cat >"$bare/model.sh" <<SCRIPT
#!/bin/sh
"$VESK_LLAMA_SERVER" --host 127.0.0.1 --port $port --models-preset "$bare/calls.jsonl.preset.ini" --models-max 5 \\
  --models-autoload >"$bare/server.log" 2>&1 &
pid=\$!
until curl -sf -o /dev/null http://127.0.0.1:$port/health; do sleep 0.01; done
curl -K "\${1:-$bare/calls.curl}"
kill \$pid
wait \$pid || true
SCRIPT
cat >"$bare/bare.sh" <<SCRIPT
#!/bin/sh
"$bare/convert.sh" && "$bare/fts.sh" && exec "$bare/model.sh"
SCRIPT
chmod 700 "$bare"/*.sh
"$bare/bare.sh"
texts=$(sqlite3 "$bare/fts.sqlite" "SELECT COUNT(*) FROM fts_index")

kinds=$(find "$corpus" -type f ! -name .complete | sed 's/.*\.//' | sort | uniq -c | awk '{printf "%s%s %s", sep, $1, $2; sep=", "}')
echo "sync_bench: $files files ($kinds) in $corpus; bare FTS5 load of $texts texts"
echo "sync_bench: model calls of the sync: $(calls summary "$bare/calls.jsonl")"
echo "sync_bench: load before $(load)"
hyperfine -N --warmup 1 --runs 5 --export-json "$bare/sync.json" --export-markdown "$work/sync.md" \
  -n "vesk sync (whole process, empty index)" --prepare "sh -c \"$prepare\"" "'$VESK_BIN' -w sync sync" \
  -n "bare: converters + FTS5 load + model server + model calls" "$bare/bare.sh" \
  -n "  of which converters" "$bare/convert.sh" \
  -n "  of which FTS5 load" "$bare/fts.sh" \
  -n "  of which model server + model calls" "$bare/model.sh" \
  -n "  model server + the embedding calls alone" "$bare/model.sh '$bare/calls-v1-embeddings.curl'"
echo "sync_bench: load after $(load)"
/usr/bin/python3 - "$bare/sync.json" <<'PY'
import json, sys
vesk, bare = [r["median"] for r in json.load(open(sys.argv[1]))["results"]][:2]
print("sync_bench: vesk / bare = %.2f (%.2f s vs %.2f s)" % (vesk / bare, vesk, bare))
PY
