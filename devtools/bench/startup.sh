#!/usr/bin/env bash
# Start-up and protocol figures of `velmor mcp Codex` beside the official Node filesystem
# server, measured in one run on this machine:
#   - time from process start to the first initialize reply (median of RUNS starts), velmor
#     and a static C program that reads one line and answers one (the floor) started in turn
#   - peak resident memory of a session (initialize, tools/list, end of input)
#   - tools/list round trip in a running server (median of CALLS requests)
# Usage: devtools/bench/startup.sh [build dir, default build/linux-release]
#   BEFORE=<another build dir> also starts that build's velmor in the same turns (floor, before,
#   this build), so a change to the start is measured side by side with what it changed.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/linux-release}
runs=${RUNS:-50}
calls=${CALLS:-2000}
bench=build/bench/velmor-mcp-bench
floor=build/bench/oneline
mkdir -p build/bench
g++ -O2 -std=c++20 -o "$bench" devtools/bench/mcp_bench.cpp
cc -O2 -static -o "$floor" devtools/bench/oneline.c
[ -d devtools/bench/node_modules/@modelcontextprotocol/server-filesystem ] ||
  (cd devtools/bench && npm ci --no-audit --no-fund --loglevel=error)

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/home/Velmor" "$root/config/Velmor"
printf '{"Serial":"VM-1","Public":"04%s"}' "$(printf 'ab%.0s' {1..64})" >"$root/config/Velmor/robot.json"
export HOME="$root/home" XDG_CONFIG_HOME="$root/config"
ours=("$build/velmor" mcp Codex)
peer=(node devtools/bench/node_modules/@modelcontextprotocol/server-filesystem/dist/index.js "$root/home/Velmor")
list='{"jsonrpc":"2.0","id":1,"method":"tools/list"}'
session=$'{"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}}\n'"$list"$'\n'

peak() {  # peak RSS in KiB of one short session
  local out
  out=$( { printf '%s' "$session"; sleep 1; } | /usr/bin/time -f '%M' "$@" 2>&1 >/dev/null | tail -n 1)
  echo "$out"
}

echo "machine: $(nproc) cores, $(uname -sr); velmor build: $build; peer: @modelcontextprotocol/server-filesystem $(node -p 'require("./devtools/bench/node_modules/@modelcontextprotocol/server-filesystem/package.json").version') on node $(node --version)"
if [ -n "${BEFORE:-}" ]; then
  echo "the floor, velmor of $BEFORE and velmor of $build, started in turn:"
  "$bench" startup "$runs" -- "$floor" -- "$BEFORE/velmor" mcp Codex -- "${ours[@]}" | sed 's/^/  /'
else
  echo "the floor and velmor, started in turn:"
  "$bench" startup "$runs" -- "$floor" -- "${ours[@]}" | sed 's/^/  /'
fi
echo "$(ldd "$build/velmor" | wc -l) objects mapped at start ($(ldd "$build/velmor" | awk '{print $1}' | tr '\n' ' '))"
echo "peer    $("$bench" startup "$((runs / 5 > 5 ? runs / 5 : 5))" -- "${peer[@]}")"
echo "velmor  peak_rss_kib=$(peak "${ours[@]}")"
echo "peer    peak_rss_kib=$(peak "${peer[@]}")"
echo "velmor  tools/list $("$bench" call "$calls" "$list" -- "${ours[@]}")"
echo "peer    tools/list $("$bench" call "$calls" "$list" -- "${peer[@]}")"
