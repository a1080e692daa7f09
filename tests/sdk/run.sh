#!/usr/bin/env bash
# Runs the SDK client against velmor with its folders in a fresh temporary home.
#   run.sh list <velmor command...>
# A binding record is written for VELMOR_PUBLIC (any 130-hex key when unset) and serial
# VELMOR_SERIAL (default "VM-1"). For the Windows build the folders are passed as Windows paths.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
scenario=$1
shift
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/home" "$root/config/Velmor"
public=${VELMOR_PUBLIC:-04$(printf 'ab%.0s' {1..64})}
# With VELMOR_ROBOT_EXE set, the robot emulator answers (VELMOR_ROBOT_RULES: its --rule values,
# separated by spaces); for the Windows build it is reached through a Wine COM port.
if [ -n "${VELMOR_ROBOT_EXE:-}" ]; then
  robot_args=(--log "$root/requests.log")
  for r in ${VELMOR_ROBOT_RULES:-}; do robot_args+=(--rule "$r"); done
  port_name=""
  if [[ "$*" == *.exe* ]]; then
    prefix=${WINEPREFIX:-${TMPDIR:-/tmp}/velmor-wine-$(id -u)}
    # COM numbers 500 to 699 are the SDK sessions' own (tests/robot.h lists whose are whose).
    n=$((500 + $$ % 200))
    mkdir -p "$prefix/dosdevices"
    robot_args+=(--link "$prefix/dosdevices/com$n")
    port_name="COM$n"
  fi
  coproc ROBOT { exec "$VELMOR_ROBOT_EXE" "${robot_args[@]}"; }
  # Kept: bash unsets ROBOT_PID once the emulator ends, and "kill 0" would end our whole
  # process group (the caller included).
  robot_pid=$ROBOT_PID
  trap 'kill -KILL "$robot_pid" 2>/dev/null || true; [ -z "$port_name" ] || rm -f "$prefix/dosdevices/com$n"; rm -rf "$root"' EXIT
  read -r _ slave <&"${ROBOT[0]}"
  read -r _ public <&"${ROBOT[0]}"
  export VELMOR_TEST_PORTS="${port_name:-$slave},303A,1001,${VELMOR_SERIAL:-VM-1}"
fi
printf '{"Serial":"%s","Public":"%s"}' "${VELMOR_SERIAL:-VM-1}" "$public" > "$root/config/Velmor/robot.json"
export HOME="$root/home" XDG_CONFIG_HOME="$root/config"
if [[ "$*" == *.exe* ]]; then
  win=${root//\//\\}
  export VELMOR_WIN_USERPROFILE="Z:${win}\\home" VELMOR_WIN_APPDATA="Z:${win}\\config"
fi
if [ ! -d "$here/node_modules/@modelcontextprotocol/sdk" ]; then
  (cd "$here" && npm ci --no-audit --no-fund >/dev/null)
fi
status=0
node "$here/client.mjs" "$scenario" "$@" || status=$?
exit $status
