#!/usr/bin/env bash
# Sets up, builds (release with debug info) and runs the main job on the sample.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_BUILD_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)" --target vesk
./build/release/vesk --version
