#!/usr/bin/env bash
# What Claude Code and Codex (the real tools, from tests/clients) do with a call of a Velmor tool
# before and after the settings docs/installing.md gives for making the robot the one approval,
# with a stand-in for their model services (model.mjs) and the robot emulator:
#   - neither runs the call where nobody can answer its own prompt (claude -p, codex exec), and
#     the robot sees nothing;
#   - with the settings both pass it to Velmor, and an action still waits for the robot.
#   approvals.sh [build dir with velmor and devtools/velmor-robot, default build/linux]
# Exits 77 (skipped) when the tools are not installed (scripts/setup.sh installs them).
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$src/build/linux}" && pwd)
tools=$src/tests/clients/node_modules/.bin
if [ ! -x "$tools/claude" ] || [ ! -x "$tools/codex" ]; then
  echo "skipped: the assistants' tools are not installed (scripts/setup.sh)"
  exit 77
fi
root=$(mktemp -d "${TMPDIR:-/tmp}/velmor-approvals.XXXXXX")
robot_pid="" model_pid=""
cleanup() {
  for p in $robot_pid $model_pid; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$root"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
# The assistants start the copy without our XDG_CONFIG_HOME: the pairing goes to the default.
unset XDG_CONFIG_HOME
export HOME=$root/home CODEX_HOME=$root/home/.codex PATH=$tools:/usr/bin:/bin
export DISABLE_TELEMETRY=1 CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1
mkdir -p "$CODEX_HOME"
cd "$HOME"

"$build/devtools/velmor-robot" --log "$root/robot.log" >"$root/robot.out" 2>"$root/robot.err" &
robot_pid=$!
for _ in $(seq 1200); do
  grep -q '^PUBLIC ' "$root/robot.out" && break
  sleep 0.05
done
export VELMOR_TEST_PORTS="$(sed -n 's/^PORT //p' "$root/robot.out"),303A,1001,VM-1"
installed=$("$build/velmor" install) || fail "velmor install: $installed"
grep -q '^Codex — подключён$' <<<"$installed" && grep -q '^Claude Code — подключён$' <<<"$installed" ||
  fail "velmor install did not connect both: $installed"
# Codex starts its servers with a few variables of its own choosing: hand it the port list.
printf '\n[mcp_servers.velmor.env]\nVELMOR_TEST_PORTS = "%s"\n' "$VELMOR_TEST_PORTS" >>"$CODEX_HOME/config.toml"

# Runs one assistant's call of TOOL with ARGS; prints what the tool call returned to the model
# and the requests the robot saw meanwhile.
call() {  # claude|codex TOOL ARGS
  local who=$1 tool=$2 args=$3 port seen
  : >"$root/results"
  # The redirections below happen in the new process, some time after this shell goes on: the
  # last call's port must be gone first, or it would be read as this one's and then vanish.
  rm -f "$root/port"
  # Its errors go to a file: this runs inside $(...), so a service left behind must not hold the
  # caller's output open.
  node "$src/devtools/approvals/model.mjs" "$root/results" "$tool" "$args" >"$root/port" \
    2>>"$root/model.err" &
  model_pid=$!
  # Node takes seconds to start on a machine busy with the other tests: up to 60 s.
  for _ in $(seq 1200); do
    [ -s "$root/port" ] && break
    kill -0 "$model_pid" 2>/dev/null || break
    sleep 0.05
  done
  port=$(cat "$root/port" 2>/dev/null || true)
  # The exit trap runs in the script, not in this $(...) subshell: the service is ended here.
  [ -n "$port" ] || {
    kill "$model_pid" 2>/dev/null || true
    fail "the stand-in model service did not start: $(cat "$root/model.err" 2>/dev/null)"
  }
  seen=$(wc -l <"$root/robot.log")
  case "$who" in
    claude)
      ANTHROPIC_BASE_URL=http://127.0.0.1:$port ANTHROPIC_API_KEY=stand-in timeout 300 \
        claude -p "call velmor $tool" --permission-prompts none --output-format json \
        </dev/null >"$root/out" 2>&1 || true ;;
    codex)
      sed -i '/^# stand-in model$/,/^# end$/d' "$CODEX_HOME/config.toml"
      { printf '# stand-in model\nmodel_provider = "standin"\nmodel = "stand-in"\n'
        printf '[model_providers.standin]\nname = "stand-in"\nbase_url = "http://127.0.0.1:%s/v1"\n' "$port"
        printf 'wire_api = "responses"\nenv_key = "STANDIN_KEY"\n# end\n'
        cat "$CODEX_HOME/config.toml"; } >"$root/config.toml"  # top-level keys before any table
      mv "$root/config.toml" "$CODEX_HOME/config.toml"
      STANDIN_KEY=stand-in timeout 300 codex exec --skip-git-repo-check "call velmor $tool" \
        </dev/null >"$root/out" 2>&1 || true ;;
  esac
  kill "$model_pid" 2>/dev/null || true
  wait "$model_pid" 2>/dev/null || true
  model_pid=""
  printf 'result: %s\n' "$(head -n 1 "$root/results")"
  tail -n +"$((seen + 1))" "$root/robot.log" | cut -d' ' -f3- | sed 's/^/robot: /'
}

expect() {  # what, output, wanted line (grep -E)...
  local what=$1 out=$2
  shift 2
  for want in "$@"; do
    grep -qE -- "$want" <<<"$out" || fail "$what: no line like \"$want\" in:
$out"
  done
  grep -q '^robot: ' <<<"$out" && [ "$*" = "${*/robot:/}" ] && fail "$what: the robot was asked:
$out"
  echo "$what: ok"
}

# As installed: each assistant's own approval, which nobody is there to give.
expect "claude -p, as installed" "$(call claude robot_status '{}')" \
  "^result: .*requested permissions to use mcp__velmor__robot_status"
expect "codex exec, as installed" "$(call codex robot_status '{}')" \
  "^result: .*interactive approval is unavailable in exec mode"

# The settings of docs/installing.md.
mkdir -p "$HOME/.claude"
printf '{ "permissions": { "allow": ["mcp__velmor"] } }\n' >"$HOME/.claude/settings.json"
sed -i 's/^args = \["mcp", "Codex"\]$/&\ndefault_tools_approval_mode = "approve"/' "$CODEX_HOME/config.toml"
for who in claude codex; do
  client=$([ "$who" = claude ] && echo Claude || echo Codex)
  expect "$who, robot_status allowed" "$(call "$who" robot_status '{}')" \
    "^result: .*velmor USB verified\. Host linux\." "^robot: $client status -$"
  expect "$who, list_dir allowed" "$(call "$who" list_dir '{"path":"."}')" \
    "^robot: $client status -$" "^robot: $client list Velmor$" "^robot: $client done -$"
done

# Installing again finds both entries, the new settings beside them, as its own. The port list
# handed to Codex above is a variable of the entry's own, which would make the entry another
# program's (it changes how the copy runs): it goes first.
sed -i '/^\[mcp_servers\.velmor\.env\]$/,/^VELMOR_TEST_PORTS = /d' "$CODEX_HOME/config.toml"
again=$("$build/velmor" install) || fail "velmor install again: $again"
grep -q '^Codex — подключён$' <<<"$again" && grep -q '^Claude Code — подключён$' <<<"$again" ||
  fail "the second installation did not find its entries: $again"
echo "installed again: both entries still Velmor's"
