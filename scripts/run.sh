#!/usr/bin/env bash
# Builds Velmora-bot and starts it with its data under ./data; extra arguments go to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_BUILD_TESTS=OFF >/dev/null
cmake --build build/release -j"$(nproc 2>/dev/null || echo 2)" --target velmora-bot
exec build/release/bin/velmora-bot --data-dir ./data "$@"
