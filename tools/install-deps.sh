#!/usr/bin/env bash
# Installs what the build and the tests need on Debian 12: the Debian
# packages of tools/apt-packages.txt (as root; otherwise prints the one line
# to run), the page's and the bridge's npm packages (npm ci).
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t wanted < <(grep -vE '^\s*(#|$)' tools/apt-packages.txt)
missing=()
for p in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# Node.js and npm may come from a package that bundles both.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  missing+=(nodejs npm)
fi
if ((${#missing[@]})); then
  if [ "$(id -u)" -eq 0 ]; then
    echo "📦 Installiere Debian-Pakete: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
  else
    echo "Es fehlen Debian-Pakete. Bitte einmal ausführen:" >&2
    echo "sudo apt-get install --no-install-recommends ${missing[*]}" >&2
    exit 1
  fi
fi

if [ -f ui/package.json ]; then
  stamp=ui/node_modules/.package-lock.json
  if [ ! -f "$stamp" ] || [ ui/package-lock.json -nt "$stamp" ]; then
    (cd ui && npm ci --no-audit --no-fund)
  fi
fi

if [ -f scripts/package.json ]; then
  stamp=scripts/node_modules/.package-lock.json
  if [ ! -f "$stamp" ] || [ scripts/package-lock.json -nt "$stamp" ]; then
    (cd scripts && npm ci --no-audit --no-fund)
  fi
fi

# The agent program the SDK package brings, which the bridge starts (and the agent end-to-end
# suite runs against a stand-in model API): it must be executable however the package was unpacked.
agent=scripts/node_modules/@anthropic-ai/claude-agent-sdk-linux-x64/claude
if [ -f "$agent" ] && [ ! -x "$agent" ]; then
  chmod +x "$agent"
fi
