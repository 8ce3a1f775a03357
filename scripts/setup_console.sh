#!/usr/bin/env bash
# Installs what the console's browser tests need: Chromium from Debian, Node
# with npm when there is no node on PATH, and the pinned npm packages of
# tests/console. Quick and silent when everything is already there.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
CONSOLE="$ROOT/tests/console"

packages=()
installed() { [[ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null || true)" == "install ok installed" ]]; }
installed chromium || packages+=(chromium)
if ! command -v node >/dev/null 2>&1; then
  installed nodejs || packages+=(nodejs)
  installed npm || packages+=(npm)
elif ! command -v npm >/dev/null 2>&1; then
  installed npm || packages+=(npm)
fi

if ((${#packages[@]} > 0)); then
  "$ROOT/scripts/setup.sh" "${packages[@]}"
fi

# The npm packages: skipped when node_modules already matches the lock file.
stamp="$CONSOLE/node_modules/.korvel-lock"
if [[ -f "$stamp" ]] && cmp -s "$stamp" "$CONSOLE/package-lock.json" 2>/dev/null; then
  exit 0
fi
# Playwright must never fetch a browser build of its own: the tests drive
# the Debian Chromium.
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
cd "$CONSOLE"
if [[ -f package-lock.json ]]; then
  npm ci --no-audit --no-fund --loglevel=error
else
  npm install --no-audit --no-fund --loglevel=error
fi
[[ -f package-lock.json ]] && cp package-lock.json "$stamp"
exit 0
