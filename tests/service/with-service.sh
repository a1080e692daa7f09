#!/usr/bin/env bash
# Runs a test program with the test service (service.mjs) listening on 127.0.0.1:
#   with-service.sh PROGRAM [ARGS...]
# The program finds the service through VELMOR_TEST_SERVICE, the service's ready line (JSON:
# the ports of its listeners and its control API, the test authority's file and DER). A
# Windows program (*.exe) runs under Wine through cmake/wine-run.sh.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/velmor-service.XXXXXX")
node "$here/service.mjs" --dir "$work" >"$work/ready" 2>"$work/log" &
service=$!
cleanup() {
  kill "$service" 2>/dev/null || true
  wait "$service" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
for _ in $(seq 1 300); do
  [ -s "$work/ready" ] && break
  kill -0 "$service" 2>/dev/null || break
  sleep 0.1
done
if [ ! -s "$work/ready" ]; then
  echo "the test service did not start:" >&2
  cat "$work/log" >&2
  exit 1
fi
VELMOR_TEST_SERVICE=$(head -n 1 "$work/ready")
export VELMOR_TEST_SERVICE
case "$1" in
  *.exe) "$here/../../cmake/wine-run.sh" "$@" ;;
  *) "$@" ;;
esac
