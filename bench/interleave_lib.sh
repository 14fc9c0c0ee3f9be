# shellcheck shell=bash
# Timing helpers shared by the benchmarks that set a Vesk figure beside its bare
# reference (scan_bench.sh, sync_scale_bench.sh); sourced, not run. Needs
# $python and $work set, hyperfine on PATH.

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

# Median milliseconds of each of two commands: "<first> <second>". The two take
# turns, a few runs at a time, so that a change in the machine's load while they
# run weighs on both alike.
# With MEDIANS_PREPARE set, that command runs before every run of either.
medians() {
  local rounds=${VESK_BENCH_ROUNDS:-10} runs=${VESK_BENCH_RUNS:-10} round prepare=()
  [ -z "${MEDIANS_PREPARE:-}" ] || prepare=(--prepare "$MEDIANS_PREPARE")
  for round in $(seq "$rounds"); do
    hyperfine -N --style none --warmup "${VESK_BENCH_WARMUP:-2}" --runs "$runs" "${prepare[@]}" \
      --export-json "$work/hyperfine-$round.json" "$1" "$2" >/dev/null 2>"$work/hyperfine-$round.err" ||
      { cat "$work/hyperfine-$round.err" >&2; return 1; }
  done
  "$python" - "$work" "$rounds" <<'PY'
import json, statistics, sys
work, rounds = sys.argv[1], int(sys.argv[2])
times = [[], []]
for round in range(1, rounds + 1):
    for i, result in enumerate(json.load(open(f"{work}/hyperfine-{round}.json"))["results"]):
        times[i] += result["times"]
print(*(f"{statistics.median(t) * 1000:.2f}" for t in times))
PY
}

ratio() { "$python" -c "print(f'{$1 / $2:.2f}x')"; }
row() { printf '%-8s %-44s %10s %10s %12s %10s\n' "$@"; }
