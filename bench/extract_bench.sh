#!/usr/bin/env bash
# Extraction overhead: `vesk system extract` over N generated PDF and docx
# files (half each, cold processing cache, every document pending) beside
# calling the same converters directly on the same files with the same
# command lines, one after another as the extract phase runs them. The
# difference is Vesk's own cost: hashing, cache, index writes, progress.
#
# Usage: bench/extract_bench.sh [N]          (default: 200 files)
# Environment: VESK_BENCH_DIR (work folder, default a fresh temporary one),
#              VESK_BIN (a built vesk; default: a RelWithDebInfo build in build/extract-bench)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
files=${1:-200}
for tool in hyperfine pandoc pdftotext; do
  command -v "$tool" >/dev/null || { echo "extract_bench: $tool is needed (bash scripts/setup.sh installs it)" >&2; exit 1; }
done
if [ -z "${VESK_BIN:-}" ]; then
  cmake -S "$root" -B "$root/build/extract-bench" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVESK_BUILD_TESTS=OFF -DVESK_BUILD_BENCH=OFF >/dev/null
  cmake --build "$root/build/extract-bench" --target vesk -j 6 >/dev/null
  VESK_BIN="$root/build/extract-bench/vesk"
fi
work=${VESK_BENCH_DIR:-$(mktemp -d -t vesk-extract-bench-XXXXXX)}
mkdir -p "$work/home" "$work/tmp"
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" XDG_STATE_HOME="$work/home/state" \
  XDG_DATA_HOME="$work/home/data" TMPDIR="$work/tmp"
unset VESK_DEFAULT_WORKSPACE

pdf_tool="$root/tests/tools/pdf_text_tool.sh"
platform="$(uname -s | tr '[:upper:]' '[:lower:]')-$(uname -m)"
/usr/bin/python3 "$root/bench/lay_out_live_tree.py" "$root/resources/artifacts/artifacts.json" "$XDG_DATA_HOME" \
  "$platform" "pdfium=$pdf_tool" "pandoc=$(command -v pandoc)"
if [ ! -d "$work/corpus" ]; then
  /usr/bin/python3 "$root/bench/extract_corpus.py" --files "$files" --out "$work/corpus"
fi
cd "$work"
"$VESK_BIN" -w bench project add --name corpus "$work/corpus" >/dev/null 2>&1 || true

# The converters alone, with the command lines the extractor gives them.
cat >"$work/direct.sh" <<SCRIPT
#!/bin/sh
for f in "$work"/corpus/*.pdf; do "$pdf_tool" pdf --extract -i "\$f" -o "$work/tmp/direct.pdf.txt"; done
for f in "$work"/corpus/*.docx; do pandoc --from=docx --to=markdown --output=- "\$f" >/dev/null; done
rm -f "$work/tmp/direct.pdf.txt"
SCRIPT
chmod +x "$work/direct.sh"

# Before each timed extract: an empty processing cache and every document pending again.
prepare="rm -f '$XDG_STATE_HOME/vesk/caches/cache.sqlite'* && '$VESK_BIN' -w bench system scan >/dev/null 2>&1"
echo "extract_bench: $files files in $work/corpus"
hyperfine --warmup 1 --runs 5 --export-json "$work/extract.json" --export-markdown "$work/extract.md" \
  -n "converters directly" "$work/direct.sh" \
  -n "vesk system extract" --prepare "$prepare" "'$VESK_BIN' -w bench system extract"
/usr/bin/python3 - "$work/extract.json" <<'PY'
import json, sys
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
direct = results["converters directly"]["mean"]
vesk = results["vesk system extract"]["mean"]
print("extract_bench: vesk / converters = %.3f (%.2f s vs %.2f s)" % (vesk / direct, vesk, direct))
PY
left=$(find "$work/tmp" -mindepth 1 | wc -l)
echo "extract_bench: entries left in the temporary folder: $left"
