#!/usr/bin/env bash
# Runs a Windows executable under Wine in a throw-away prefix shared by one build tree's tests.
# WINEPREFIX may be set by the caller; otherwise one prefix per user under /tmp.
#
#   wine-run.sh PROGRAM [ARGS...]   run PROGRAM in the prefix's Wine session
#   wine-run.sh --start             make the prefix and a session that lasts until --stop
#   wine-run.sh --stop              end the session (its server and Wine's own services)
#
# A program never sets up Wine itself. The prefix is made once, and a session (the wine server
# and the services Wine starts in it: services.exe, winedevice.exe, plugplay, ...) is booted
# here, under a lock, with its streams on /dev/null, before the program runs. Otherwise the first
# program of a session boots it: it waits seconds for Wine's boot under load, the session's
# services inherit its standard streams and hold them open long after it ends, and a program
# started while an idle server shuts its session down (stopping those services, then killing
# what is left) fails to start at all. The test run keeps one session from --start to --stop
# (a CTest fixture), so its server never shuts down under it; a run outside that gets a server
# that ends 30 seconds after its last program.
set -euo pipefail
: "${WINEPREFIX:=${TMPDIR:-/tmp}/velmor-wine-$(id -u)}"
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
mkdir -p "$WINEPREFIX"

# Boots the session when no server runs for the prefix: a server that lingers `$1` (seconds, or
# empty for until it is killed), then Wine's boot, waited for. Called with the lock held.
boot_session() {
  "$wineserver" -k0 2>/dev/null && return 0
  "$wineserver" "-p$1" </dev/null >/dev/null 2>&1
  # The first program of a session runs wineboot and waits for it; cmd /c exit is the smallest.
  "$wine" cmd /c exit </dev/null >/dev/null 2>&1
}

# Runs a command under the prefix's lock, with none of our streams but standard error. The
# command's own children do not get the lock's descriptor: a wine server started here would
# otherwise hold the lock for as long as it runs.
with_lock() {
  (
    flock 9
    "$@" 9>&-
  ) 9>"$WINEPREFIX.lock" </dev/null >/dev/null
}

make_prefix() {
  [ -f "$WINEPREFIX/.velmor-ready" ] && return 0
  "$wine" wineboot --init </dev/null >/dev/null 2>&1 || true
  "$wineserver" -w || true
  touch "$WINEPREFIX/.velmor-ready"
}

case "${1:-}" in
  --start)
    with_lock make_prefix
    # A session left by a run outside the fixture would end under us: replace it.
    with_lock sh -c '"$0" -k0 2>/dev/null || exit 0; "$0" -k; "$0" -w' "$wineserver"
    with_lock boot_session ""
    # Wine's desktop (explorer.exe /desktop) ends a moment after the last program that uses it.
    # The next program with a window (a test's notepad.exe) then starts it again, and it inherits
    # that program's standard error, which Wine's processes keep for their debug output: the
    # test's output stays open, and the test is not over, for as long as any program of the
    # session runs. A program that uses the desktop and never ends, started here with its
    # streams on /dev/null, keeps the first desktop up until --stop: cmd.exe reading commands from
    # a pipe that only it holds open, so it waits for ever and ends with the session.
    keep="$WINEPREFIX/.velmor-keep"
    rm -f "$keep"
    mkfifo "$keep"
    with_lock sh -c 'setsid "$0" cmd.exe /q /k <>"$1" >/dev/null 2>&1 &' "$wine" "$keep"
    exit 0
    ;;
  --stop)
    with_lock sh -c '"$0" -k0 2>/dev/null || exit 0; "$0" -k; "$0" -w' "$wineserver"
    rm -f "$WINEPREFIX/.velmor-keep"
    exit 0
    ;;
esac

[ -f "$WINEPREFIX/.velmor-ready" ] || with_lock make_prefix
"$wineserver" -k0 2>/dev/null || with_lock boot_session 30

# Wine sets USERPROFILE and AppData itself for a process started from Linux, so folders a test
# wants are handed over through velmor-wine-env.exe (VELMOR_WINE_ENV: built with the tests of the
# Windows build, tests/velmor-wine-env.exe), whose children inherit what it sets.
if [ -n "${VELMOR_WIN_USERPROFILE:-}" ] || [ -n "${VELMOR_WIN_APPDATA:-}" ]; then
  prog=$1
  shift
  launcher=${VELMOR_WINE_ENV:-}
  [ -f "$launcher" ] || {
    echo "wine-run.sh: VELMOR_WINE_ENV names no velmor-wine-env.exe ('$launcher')" >&2
    exit 2
  }
  case "$prog" in
    /*) prog="Z:${prog//\//\\}" ;;
  esac
  settings=()
  [ -n "${VELMOR_WIN_USERPROFILE:-}" ] && settings+=("USERPROFILE=${VELMOR_WIN_USERPROFILE}")
  [ -n "${VELMOR_WIN_APPDATA:-}" ] && settings+=("AppData=${VELMOR_WIN_APPDATA}")
  exec "$wine" "$launcher" "${settings[@]}" -- "$prog" "$@"
fi
exec "$wine" "$@"
