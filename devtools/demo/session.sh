#!/usr/bin/env bash
# The first run on the robot emulator, in a throw-away home folder: `velmor install` pairs the
# emulated robot, copies the program into the agent folder and connects the assistants found
# (the real `claude` and `codex` tools when they are on the PATH; Claude Desktop through its
# folder, made here as the desktop app leaves it); then an MCP session with the SDK client runs
# against the installed copy, as an assistant would start it.
#   devtools/demo/session.sh <build dir with velmor and devtools/velmor-robot>
# VELMOR_DEMO_INTERACTIVE=1 lets you play the robot: each request waits for y/n on this terminal
# (install asks twice, then each tool call).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
root=$(mktemp -d)
robot_args=(--log "$root/requests.log")
[ -z "${VELMOR_DEMO_INTERACTIVE:-}" ] || robot_args+=(--interactive)
coproc ROBOT { exec "$build/devtools/velmor-robot" "${robot_args[@]}" 2>"$root/robot.err"; }
# Kept: bash unsets ROBOT_PID once the emulator ends, and "kill 0" would end our whole
# process group (the caller included).
robot_pid=$ROBOT_PID
trap 'kill -KILL "$robot_pid" 2>/dev/null || true; rm -rf "$root"' EXIT
read -r _ port <&"${ROBOT[0]}"
read -r _ public <&"${ROBOT[0]}"
echo "robot emulator on $port, key ${public:0:18}…"
# The assistants' own settings go into the throw-away home too (claude: ~/.claude.json,
# codex: $CODEX_HOME), so nothing of this machine's setup changes.
export HOME="$root/home" XDG_CONFIG_HOME="$root/config" CODEX_HOME="$root/home/.codex"
export VELMOR_TEST_PORTS="$port,303A,1001,VM-DEMO"
# The assistants' tools that scripts/setup.sh installs for the tests count as installed here.
clients=$here/../../tests/clients/node_modules/.bin
[ ! -x "$clients/claude" ] || export PATH="$(cd "$clients" && pwd):$PATH"
export DISABLE_TELEMETRY=1 CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1
mkdir -p "$HOME" "$CODEX_HOME" "$XDG_CONFIG_HOME/Claude"

echo
echo "\$ velmor install"
status=0
"$build/velmor" install || status=$?
agent=$XDG_CONFIG_HOME/Velmor
[ -f "$agent/robot.json" ] || { echo "install did not pair the robot (status $status)" >&2; exit 1; }
echo
echo "what install wrote:"
for f in "$agent"/* "$HOME/Velmor"; do
  printf '  %s %s\n' "$(stat -c %A "$f")" "${f#"$root"/}"
done
echo "  robot.json: $(cut -c1-60 "$agent/robot.json")…"
if [ -f "$XDG_CONFIG_HOME/Claude/claude_desktop_config.json" ]; then
  echo "  Claude Desktop's claude_desktop_config.json:"
  sed 's/^/    /' "$XDG_CONFIG_HOME/Claude/claude_desktop_config.json"
  echo
fi
for tool in claude codex; do
  if command -v "$tool" >/dev/null; then
    echo "  $tool mcp get velmor:"
    # (codex warns that its helper links cannot live under /tmp: not ours to show)
    # Run from the home folder: claude checks a server's health only for a folder it trusts.
    (cd "$HOME" && "$tool" mcp get velmor 2>&1) | grep -v '^WARNING: proceeding' | sed 's/^/    /' || true
  fi
done

[ -d "$here/../../tests/sdk/node_modules/@modelcontextprotocol/sdk" ] ||
  (cd "$here/../../tests/sdk" && npm ci --no-audit --no-fund --loglevel=error)
echo
echo "\$ $agent/velmor mcp Codex   (the installed copy, driven by the MCP SDK client)"
node "$here/session.mjs" "$agent/velmor" mcp Codex
kill -KILL "$robot_pid" 2>/dev/null && wait "$robot_pid" 2>/dev/null || true
echo
echo "request lines the robot received:"
sed 's/^/  /' "$root/requests.log"
echo "audit journal ($agent/audit.jsonl):"
sed 's/^/  /' "$agent/audit.jsonl"
