#!/usr/bin/env bash
# Sets up, builds (release with debug info) and runs the main job on the
# sample folder: a fresh workspace in a temporary folder, the sample
# registered (which scans it), and a lexical search printed.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_BUILD_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)" --target vesk
vesk="$root/build/release/vesk"
"$vesk" --version

demo=$(mktemp -d)
trap 'rm -rf "$demo"' EXIT
mkdir -p "$demo/home" "$demo/workspace"
export HOME="$demo/home" XDG_CONFIG_HOME="$demo/config" XDG_STATE_HOME="$demo/state" XDG_DATA_HOME="$demo/data"
unset VESK_DEFAULT_WORKSPACE VESK_VERBOSE
# A directory-local workspace takes projects inside its folder only.
cp -r "$root/tests/fixtures/sample" "$demo/workspace/sample"
cd "$demo/workspace"
"$vesk" init
"$vesk" project add sample --name sample
query=${1:-tomato}
echo "\$ vesk search lexical $query"
"$vesk" search lexical "$query"
