#!/usr/bin/env bash
# Builds Velmora-bot and starts it (the web manager unless told otherwise) with its data under ./data; extra
# arguments go to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
# Warnings stay warnings here, unless the caller (CI) asks otherwise.
export VELMORA_WERROR=${VELMORA_WERROR:-OFF}
. scripts/common.sh
velmora_build_release velmora-bot
# A login given in the environment needs a port to form a complete record; otherwise the terminal asks.
if [ -n "${VELMORA_BOT_WEB_USER:-}" ] && [ -n "${VELMORA_BOT_WEB_PASSWORD:-}" ]; then
  export VELMORA_BOT_WEB_PORT=${VELMORA_BOT_WEB_PORT:-10000}
fi
exec "$VELMORA_RELEASE_DIR"/bin/velmora-bot --data-dir ./data "$@"
