#!/usr/bin/env bash
# Builds Velmora-bot and starts it with its data under ./data; extra arguments go to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
. scripts/common.sh
velmora_build_release velmora-bot
exec "$VELMORA_RELEASE_DIR"/bin/velmora-bot --data-dir ./data "$@"
