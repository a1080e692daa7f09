#!/usr/bin/env bash
# One MCP session against velmor with the robot emulator as the robot, in a fresh home folder.
#   devtools/demo/session.sh <build dir with velmor and devtools/velmor-robot>
# VELMOR_DEMO_INTERACTIVE=1 lets you play the robot: each request waits for y/n on this terminal.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
root=$(mktemp -d)
robot_args=(--log "$root/requests.log")
[ -z "${VELMOR_DEMO_INTERACTIVE:-}" ] || robot_args+=(--interactive)
coproc ROBOT { exec "$build/devtools/velmor-robot" "${robot_args[@]}" 2>"$root/robot.err"; }
trap 'kill -KILL ${ROBOT_PID:-0} 2>/dev/null || true; rm -rf "$root"' EXIT
read -r _ port <&"${ROBOT[0]}"
read -r _ public <&"${ROBOT[0]}"
echo "robot emulator on $port, key ${public:0:18}…"
mkdir -p "$root/home/Velmor" "$root/config/Velmor"
printf '{"Serial":"VM-DEMO","Public":"%s"}' "$public" >"$root/config/Velmor/robot.json"
echo "paired robot VM-DEMO in $root/config/Velmor/robot.json"
export HOME="$root/home" XDG_CONFIG_HOME="$root/config" VELMOR_TEST_PORTS="$port,303A,1001,VM-DEMO"
[ -d "$here/../../tests/sdk/node_modules/@modelcontextprotocol/sdk" ] ||
  (cd "$here/../../tests/sdk" && npm ci --no-audit --no-fund --loglevel=error)
node "$here/session.mjs" "$build/velmor" mcp Codex
kill -KILL ${ROBOT_PID:-0} 2>/dev/null && wait ${ROBOT_PID:-0} 2>/dev/null || true
echo
echo "request lines the robot received:"
sed 's/^/  /' "$root/requests.log"
echo "audit journal ($root/config/Velmor/audit.jsonl):"
sed 's/^/  /' "$root/config/Velmor/audit.jsonl"
