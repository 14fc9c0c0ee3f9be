#!/usr/bin/env bash
# Whole-process times of project scanning against a bare FTS5 load of the same
# files. For each corpus size it generates N Markdown files, loads them into a
# plain FTS5 table with the sqlite3 shell (readfile + fsdir), then runs in a
# fresh workspace: `vesk project add` (incremental scan into an empty index),
# `vesk system scan` (full rescan), and the incremental scan with nothing
# changed and with one file changed (through `vesk project update`). It prints
# seconds and peak resident memory per step, side by side.
#
# Usage: bench/scan_bench.sh [N ...]        (default: 5000 50000)
# Environment: VESK_BENCH_DIR (work folder, default a fresh temporary one),
#              VESK_BIN (a built vesk; default: a RelWithDebInfo build in build/scan-bench)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(5000 50000)
python=/usr/bin/python3
command -v sqlite3 >/dev/null || { echo "scan_bench: the sqlite3 shell is needed (apt-get install sqlite3)" >&2; exit 1; }

if [ -z "${VESK_BIN:-}" ]; then
  cmake -S "$root" -B "$root/build/scan-bench" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVESK_BUILD_TESTS=OFF -DVESK_BUILD_BENCH=OFF >/dev/null
  cmake --build "$root/build/scan-bench" --target vesk -j "$(nproc)" >/dev/null
  VESK_BIN="$root/build/scan-bench/vesk"
fi
work=${VESK_BENCH_DIR:-$(mktemp -d -t vesk-scan-bench-XXXXXX)}
mkdir -p "$work"
echo "scan_bench: work folder $work, binary $VESK_BIN"

# Runs a command in the given folder; prints "<seconds> <peak MiB>" of that one process.
measure() {
  local dir=$1
  shift
  "$python" - "$dir" "$@" <<'PY'
import os, subprocess, sys, time
folder, argv = sys.argv[1], sys.argv[2:]
start = time.monotonic()
child = subprocess.Popen(argv, cwd=folder, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
_, status, usage = os.wait4(child.pid, 0)
elapsed = time.monotonic() - start
if os.waitstatus_to_exitcode(status) != 0:
    sys.stderr.write(child.stderr.read().decode(errors="replace"))
    sys.exit("command failed: " + " ".join(argv))
print(f"{elapsed:.3f} {usage.ru_maxrss / 1024:.1f}")
PY
}

printf '\n%-8s %-40s %10s %10s %10s\n' "files" "step" "seconds" "peak MiB" "vs FTS5"
for n in "${sizes[@]}"; do
  corpus="$work/corpus-$n"
  [ -d "$corpus" ] || "$python" "$root/bench/scan_corpus.py" --files "$n" --out "$corpus"
  home="$work/home-$n"
  rm -rf "$home" "$work/fts-$n.sqlite"
  mkdir -p "$home"
  export HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_STATE_HOME="$home/state" XDG_DATA_HOME="$home/data"
  unset VESK_DEFAULT_WORKSPACE VESK_VERBOSE

  read -r fts_s fts_m < <(measure "$work" sqlite3 "fts-$n.sqlite" \
    "CREATE VIRTUAL TABLE docs USING fts5(path, body, tokenize='porter unicode61');
     INSERT INTO docs SELECT name, CAST(readfile(name) AS TEXT) FROM fsdir('corpus-$n') WHERE mode & 61440 = 32768;")
  read -r add_s add_m < <(measure "$work" "$VESK_BIN" project add "$corpus" --name corpus)
  read -r full_s full_m < <(measure "$work" "$VESK_BIN" system scan)
  read -r same_s same_m < <(measure "$work" "$VESK_BIN" project update corpus --default-search)
  changed="$corpus/d00/s00/note-000000.md"
  printf '\nchanged by the benchmark at %s\n' "$(date +%s%N)" >>"$changed"
  read -r one_s one_m < <(measure "$work" "$VESK_BIN" project update corpus --default-search)

  ratio() { "$python" -c "print(f'{$1 / $2:.2f}x')"; }
  printf '%-8s %-40s %10s %10s %10s\n' "$n" "bare FTS5 load (sqlite3 shell)" "$fts_s" "$fts_m" "1.00x"
  printf '%-8s %-40s %10s %10s %10s\n' "$n" "project add (incremental, empty index)" "$add_s" "$add_m" "$(ratio "$add_s" "$fts_s")"
  printf '%-8s %-40s %10s %10s %10s\n' "$n" "system scan (full rescan)" "$full_s" "$full_m" "$(ratio "$full_s" "$fts_s")"
  printf '%-8s %-40s %10s %10s %10s\n' "$n" "incremental, nothing changed" "$same_s" "$same_m" "-"
  printf '%-8s %-40s %10s %10s %10s\n' "$n" "incremental, one file changed" "$one_s" "$one_m" "-"
done
