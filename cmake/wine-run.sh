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
# The wine server outlives the program it was started for and writes on the streams it was
# given; start it here, detached from ours, so nothing of it reaches a test's standard error.
/usr/lib/wine/wineserver -p30 </dev/null >/dev/null 2>&1 || true

# Wine sets USERPROFILE and AppData itself for a process started from Linux, so folders a test
# wants are handed over through cmd, whose children inherit what it sets.
if [ -n "${VELMOR_WIN_USERPROFILE:-}" ] || [ -n "${VELMOR_WIN_APPDATA:-}" ]; then
  prog=$1
  shift
  case "$prog" in
    /*) prog="Z:${prog//\//\\}" ;;
  esac
  line=""
  [ -n "${VELMOR_WIN_USERPROFILE:-}" ] && line+="set USERPROFILE=${VELMOR_WIN_USERPROFILE}&& "
  [ -n "${VELMOR_WIN_APPDATA:-}" ] && line+="set AppData=${VELMOR_WIN_APPDATA}&& "
  line+="$prog"
  for a in "$@"; do line+=" $a"; done
  exec "$wine" cmd /c "$line"
fi
exec "$wine" "$@"
