#!/usr/bin/env bash
# Installs the Debian packages Velmora-bot builds and tests with, and the page tests' browser driver.
# Idempotent and quiet when all are present. The only step of the project that needs root (or sudo) and the
# network, and only when something is missing: apt-get for Debian's packages, npm for the page tests'
# driver (test tooling only). Building, running and testing afterwards need neither.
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
  libcurl4-openssl-dev libcpp-httplib-dev libarchive-dev libebur128-dev libopus-dev libogg-dev
  libzip-dev  # the ZIP file a downloaded list is packed into
  python3 yt-dlp ffmpeg  # the media extractor runs under the system Python; FFmpeg decodes for playback
  nodejs libjs-bootstrap5  # the extractor's script runtime; the web page's stylesheet, copied beside the program
  chromium  # page tests run in headless Chromium
)
# Debian's nodejs comes without npm (Node.js from other sources carries its own); npm fetches the page
# tests' driver.
command -v npm >/dev/null 2>&1 || packages+=(npm)

SUDO=
[ "$(id -u)" -ne 0 ] && SUDO=sudo

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Instalando pacotes (requer root e rede): ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # The package lists of a fresh system are empty or old: refresh them before any install.
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The page tests' browser driver, pinned by its lockfile to a release that runs on Debian's Node.js;
# nothing else comes from npm. Installed again when the lockfile names another version.
dir="$(dirname "$0")/../tests/web/browser"
wanted=$(cd "$dir" && node -p "require('./package-lock.json').packages['node_modules/playwright-core'].version")
installed=$(cd "$dir" && node -p "try { require('./node_modules/playwright-core/package.json').version } catch { '' }")
if [ "$wanted" != "$installed" ]; then
  echo "Instalando playwright-core $wanted para os testes da página (requer rede)"
  (cd "$dir" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error >/dev/null)
fi
# A driver that refuses this Node.js fails only when the page test runs: say so now.
if ! (cd "$dir" && node -e "require('playwright-core')" >/dev/null 2>&1); then
  echo "Aviso: playwright-core $wanted não carrega com o Node.js $(node --version); o teste da página vai falhar." >&2
fi
