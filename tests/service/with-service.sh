#!/usr/bin/env bash
# Runs a test program with the test service (service.mjs) listening on 127.0.0.1:
#   with-service.sh [--wine-trust] PROGRAM [ARGS...]
# The program finds the service through VELMOR_TEST_SERVICE, the service's ready line (JSON:
# the ports of its listeners and its control API, the test authority's file and DER). A
# Windows program (*.exe) runs under Wine through cmake/wine-run.sh.
#
# Wine 8 takes its trusted roots from the host's bundle, not from a certificate added to the
# prefix's root store. So for a Windows program, or with --wine-trust for a Linux program that
# starts one, the program runs in a private mount namespace where the host's bundle also holds
# the test authority, with a Wine session of its own started inside it. Wine copies the bundle
# into the session's registry once, in the first process that checks a certificate, and the
# processes that check one while it lives take that copy: a process of a shared session that
# sees the host's own bundle could make the copy, and nothing in the session would then trust
# the test authority. Linux programs are not given this: they must trust the authority through
# SSL_CERT_FILE, as users do.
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
wine_trust=0
if [ "${1:-}" = "--wine-trust" ]; then
  wine_trust=1
  shift
fi
runner=$here/../../cmake/wine-run.sh
case "$1" in
  *.exe) wine_trust=1; set -- "$runner" "$@" ;;
esac
if [ "$wine_trust" = 1 ]; then
  bundle=/etc/ssl/certs/ca-certificates.crt
  if [ -f "$bundle" ] && unshare -rm true 2>/dev/null; then
    cat "$bundle" "$work/ca.pem" >"$work/trusted.crt"
    # The session's prefix goes with the service's folder; the session ends before it does.
    export WINEPREFIX=$work/wine
    unshare -rm sh -c '
      mount --bind "$0" "$1" || exit 1
      runner=$2
      shift 2
      "$runner" --start || exit 1
      status=0
      "$@" || status=$?
      "$runner" --stop
      exit "$status"' "$work/trusted.crt" "$bundle" "$runner" "$@"
    exit
  fi
  echo "note: no private mount namespace here; Wine will not trust the test authority" >&2
fi
"$@"
