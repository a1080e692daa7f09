#!/usr/bin/env bash
# The Wine runner (cmake/wine-run.sh) keeps Wine's own set-up away from the programs it runs, in
# a prefix of its own with no server running:
#   - a program started when no session runs gets its answer, and once it has ended nothing of
#     Wine holds its output (the session's services were not started from it);
#   - programs started together on a stopped server all run;
#   - --start boots a session that --stop ends.
#   wine-session.sh <velmor.exe>
set -euo pipefail
exe=$1
runner=$(cd "$(dirname "$0")/../cmake" && pwd)/wine-run.sh
WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/velmor-wine-session.XXXXXX")
export WINEPREFIX
work=$(mktemp -d)
cleanup() {
  "$runner" --stop || true
  rm -rf "$WINEPREFIX" "$WINEPREFIX.lock" "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
running() { /usr/lib/wine/wineserver -k0 2>/dev/null; }
export HOME=$work/home XDG_CONFIG_HOME=$work/config
mkdir -p "$HOME" "$XDG_CONFIG_HOME"

# The processes that hold FILE open for writing (this shell reads it).
writers() {
  local f p flags
  for f in /proc/[0-9]*/fd/*; do
    [ "$(readlink "$f" 2>/dev/null)" = "$1" ] || continue
    flags=$(sed -n 's/^flags:[[:space:]]*//p' "${f%/fd/*}/fdinfo/${f##*/}" 2>/dev/null)
    [ -n "$flags" ] && [ $((0$flags & 3)) != 0 ] || continue
    p=${f#/proc/}
    p=${p%%/*}
    echo "$p $(tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null)"
  done | sort -u
}

# The prefix is made by the first run; end its server so the next run meets none.
"$runner" "$exe" mcp Codex </dev/null >/dev/null 2>&1 || true
"$runner" --stop
running && fail "--stop left the server running"

# One program on a stopped server, its output read through a pipe until the runner has ended.
mkfifo "$work/out"
status=0
"$runner" "$exe" mcp Codex </dev/null >"$work/out" 2>&1 &
runner_pid=$!
exec 3<"$work/out"
wait "$runner_pid" || status=$?
left=$(writers "$work/out")
out=$(timeout 120 cat <&3 || true)
exec 3<&-
[ -z "$left" ] || fail "after the program ended, Wine processes hold its output:
$left"
[ "$status" = 1 ] && [ "$out" = "Velmor отключён" ] || fail "status $status, output: $out"

# Programs started together on a stopped server.
"$runner" --stop
pids=()
for i in 1 2 3 4; do
  "$runner" "$exe" mcp Codex </dev/null >"$work/run$i" 2>&1 &
  pids+=($!)
done
for i in 1 2 3 4; do
  status=0
  wait "${pids[$((i - 1))]}" || status=$?
  [ "$status" = 1 ] && [ "$(cat "$work/run$i")" = "Velmor отключён" ] ||
    fail "run $i of 4 started together: status $status, output: $(cat "$work/run$i")"
done

# A session from --start lasts until --stop.
"$runner" --start
running || fail "--start left no server running"
"$runner" "$exe" mcp Codex </dev/null >/dev/null 2>&1 || true
running || fail "the session from --start ended after a program"

# In that session a program with a window (Notepad, which ends at once here: there is no
# display) leaves nothing holding its output, while another program of the session runs, even
# after the session has been idle long enough for Wine to end an unused desktop.
sleep 10
mkfifo "$work/in"
exec 4<>"$work/in"
"$runner" cmd.exe /q /k <"$work/in" >/dev/null 2>&1 4>&- &
other=$!
mkfifo "$work/notepad"
"$runner" notepad.exe </dev/null >"$work/notepad" 2>&1 4>&- &
runner_pid=$!
exec 3<"$work/notepad"
wait "$runner_pid" || true
left=$(writers "$work/notepad")
timeout 120 cat <&3 >/dev/null || true
exec 3<&- 4>&-
wait "$other" || true
[ -z "$left" ] || fail "after Notepad ended, Wine processes hold its output:
$left"
"$runner" --stop
running && fail "--stop left the server running"
echo "wine runner: programs kept apart from Wine's session set-up"
