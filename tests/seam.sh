#!/usr/bin/env bash
# Release builds carry no test switch: none of the names below is in them (the port-list
# switches of discovery, the pause before an atomic replace). "present" checks a test build
# instead, so the check cannot pass by looking for the wrong thing.
set -euo pipefail
want=$1 exe=$2
[ -f "$exe" ] || { echo "no program at $exe" >&2; exit 1; }
found=$(LC_ALL=C grep -aoE 'VELMOR_TEST_(PORTS(_FILE)?|PAUSE_REPLACE)' "$exe" | sort -u | tr '\n' ' ' || true)
case "$want" in
  absent) [ -z "$found" ] || { echo "$exe is a release build but reads: $found" >&2; exit 1; } ;;
  present)
    [ "$found" = "VELMOR_TEST_PAUSE_REPLACE VELMOR_TEST_PORTS VELMOR_TEST_PORTS_FILE " ] ||
      { echo "$exe is a test build but reads only: ${found:-nothing}" >&2; exit 1; } ;;
  *) echo "usage: seam.sh absent|present PROGRAM" >&2; exit 2 ;;
esac
echo "$exe: test seam $want"
