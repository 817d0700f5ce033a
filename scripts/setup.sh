#!/usr/bin/env bash
# Installs the Debian packages Velmora-bot builds and tests with. Idempotent and quiet when all are present.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  ninja-build ccache lld
  libsqlite3-dev
  nlohmann-json3-dev
  libfmt-dev
  libcli11-dev
  libutf8proc-dev
  libssl-dev
  libbackward-cpp-dev libdw-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libcurl4-openssl-dev libcpp-httplib-dev libarchive-dev
  python3 yt-dlp ffmpeg  # the media extractor runs under the system Python; FFmpeg decodes for playback
  nodejs libjs-bootstrap5  # the extractor's script runtime; the web page's stylesheet, copied beside the program
  chromium  # page tests run in headless Chromium
  stress-ng  # loads both cores to check that tests hold on a busy machine
)

# The page tests' browser driver (test tooling only), pinned by its lockfile; nothing else comes from npm.
install_page_test_tools() {
  local dir
  dir="$(dirname "$0")/../tests/web/browser"
  if [ ! -d "$dir/node_modules/playwright-core" ]; then
    # Debian's nodejs comes without npm (Node.js from other sources carries its own).
    if ! command -v npm >/dev/null 2>&1; then
      ${SUDO-} apt-get install -y -qq --no-install-recommends npm >/dev/null
    fi
    (cd "$dir" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  fi
}

SUDO=
[ "$(id -u)" -ne 0 ] && SUDO=sudo

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  install_page_test_tools
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
else
  SUDO=
fi
echo "Instalando pacotes: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
install_page_test_tools
