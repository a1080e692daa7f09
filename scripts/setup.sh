#!/usr/bin/env bash
# Installs everything the builds and tests need on a fresh Debian 12 machine (run as root,
# or with sudo available), the MCP SDK client used by the tests, and the assistants' own
# command-line tools (claude, codex) that the registration tests drive.
set -euo pipefail
cd "$(dirname "$0")/.."
packages=(cmake ninja-build g++ clang libclang-rt-14-dev libssl-dev libcurl4-openssl-dev
          googletest libgtest-dev libbenchmark-dev libtomlplusplus-dev g++-mingw-w64-x86-64-posix wine64
          hyperfine socat procps time clang-format clang-tidy dpkg-dev unzip ccache)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node.js may come from elsewhere than Debian (with its own npm): only install it when missing.
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
if [ ! -d tests/sdk/node_modules/@modelcontextprotocol/sdk ]; then
  (cd tests/sdk && npm ci --no-audit --no-fund --loglevel=error)
fi
if [ ! -x tests/clients/node_modules/.bin/claude ] || [ ! -x tests/clients/node_modules/.bin/codex ]; then
  (cd tests/clients && npm ci --no-audit --no-fund --loglevel=error)
fi
