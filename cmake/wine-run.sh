#!/usr/bin/env bash
# Runs a Windows executable under Wine in a throw-away prefix shared by one build tree's tests.
# WINEPREFIX may be set by the caller; otherwise one prefix per user under /tmp.
set -euo pipefail
: "${WINEPREFIX:=${TMPDIR:-/tmp}/velmor-wine-$(id -u)}"
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine=/usr/lib/wine/wine64
if [ ! -f "$WINEPREFIX/.velmor-ready" ]; then
  mkdir -p "$WINEPREFIX"
  (
    flock 9
    if [ ! -f "$WINEPREFIX/.velmor-ready" ]; then
      "$wine" wineboot --init >/dev/null 2>&1 || true
      /usr/lib/wine/wineserver -w || true
      touch "$WINEPREFIX/.velmor-ready"
    fi
  ) 9>"$WINEPREFIX.lock"
fi
exec "$wine" "$@"
