#!/usr/bin/env bash
# Load on `vesk server` over a generated workspace: health, project files and
# lexical searches through the run endpoint from several loopback clients at
# once (bench/http_server_bench.cpp), beside the same search as a whole
# `vesk search lexical` process (hyperfine), in the same run.
#
# Usage: bench/server_bench.sh [N] [clients] [requests]   (default: 5000 documents, 8 clients, 200 requests)
# Environment: VESK_BENCH_DIR (work folder, default a fresh temporary one; an
#              existing one is reused as it is),
#              VESK_BUILD (a RelWithDebInfo build folder; default build/server-bench)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
files=${1:-5000}
clients=${2:-8}
requests=${3:-200}
command -v hyperfine >/dev/null || { echo "server_bench: hyperfine is needed (bash scripts/setup.sh installs it)" >&2; exit 1; }
build=${VESK_BUILD:-$root/build/server-bench}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target vesk vesk_http_server_bench -j 6 >/dev/null
vesk="$build/vesk"

work=${VESK_BENCH_DIR:-$(mktemp -d -t vesk-server-bench-XXXXXX)}
mkdir -p "$work/home"
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" XDG_STATE_HOME="$work/home/state" \
  XDG_DATA_HOME="$work/home/data"
unset VESK_DEFAULT_WORKSPACE
if [ ! -d "$work/corpus" ]; then
  /usr/bin/python3 "$root/bench/scan_corpus.py" --files "$files" --out "$work/corpus"
  "$vesk" project add --name corpus "$work/corpus" >/dev/null
fi
asset="/assets/corpus/$(cd "$work/corpus" && find . -type f -name "*.md" -print -quit | sed 's|^\./||')"
query="lantern harbour"

# A port that nothing listens on; the server refuses a busy one, so a clash shows.
port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$vesk" server --port "$port" 2>"$work/server.err" &
server=$!
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null || true' EXIT
for _ in $(seq 100); do grep -q listening "$work/server.err" && break; sleep 0.1; done
grep -q listening "$work/server.err" || { cat "$work/server.err" >&2; exit 1; }

echo "server_bench: $files documents, work folder $work"
"$build/bench/vesk_http_server_bench" "$port" "$asset" "$query" "$clients" "$requests"
echo
hyperfine --warmup 3 --runs 30 -n "vesk search lexical (process)" "'$vesk' search lexical --format json '$query'"
