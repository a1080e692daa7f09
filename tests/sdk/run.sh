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
printf '{"Serial":"%s","Public":"%s"}' "${VELMOR_SERIAL:-VM-1}" "$public" > "$root/config/Velmor/robot.json"
export HOME="$root/home" XDG_CONFIG_HOME="$root/config"
if [[ "$*" == *.exe* ]]; then
  win=${root//\//\\}
  export VELMOR_WIN_USERPROFILE="Z:${win}\\home" VELMOR_WIN_APPDATA="Z:${win}\\config"
fi
if [ ! -d "$here/node_modules/@modelcontextprotocol/sdk" ]; then
  (cd "$here" && npm ci --no-audit --no-fund >/dev/null)
fi
exec node "$here/client.mjs" "$scenario" "$@"
