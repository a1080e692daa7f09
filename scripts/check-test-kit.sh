#!/usr/bin/env bash
# Runs the Windows test kit as a maintainer runs it on Windows, here under Wine's cmd:
#   scripts/check-test-kit.sh [velmor-<version>-windows-tests.zip]
# (by default the kit cpack made in build/windows-release). The kit is unpacked into a fresh
# folder and run-tests.cmd runs in a throw-away Wine prefix whose only drives are C: and the
# kit's folder: no Z: drive, so the Linux side, this build tree and the host's tools are out of
# reach, as on a bare Windows machine, and a test that still needed them would fail or skip.
# Checked: the closing line "N passed, 0 failed" with exit status 0, the tests that cannot run
# here skipped with their reasons; then, in the same kit, a test made to fail by damaging its
# data in the kit and a test program that dies without a report, which must end the run with
# "N passed, 2 failed" and a non-zero status.
set -euo pipefail
cd "$(dirname "$0")/.."
version=$(sed -n 's/^project(velmor VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
zip=${1:-build/windows-release/velmor-$version-windows-tests.zip}
[ -f "$zip" ] || { echo "test kit: no $zip (cpack in build/windows-release makes it)" >&2; exit 1; }
zip=$(realpath "$zip")
work=$(mktemp -d /tmp/velmor-kit.XXXXXX)
export WINEPREFIX=$work/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  /usr/lib/wine/wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "test kit: $*" >&2
  exit 1
}

mkdir -p "$work/kit"
unzip -q "$zip" -d "$work/kit"
kit=$work/kit/$(basename "$zip" .zip)
[ -f "$kit/run-tests.cmd" ] || fail "$zip has no run-tests.cmd at its top"

/usr/lib/wine/wine64 wineboot --init >/dev/null 2>&1 || true
/usr/lib/wine/wineserver -w
rm "$WINEPREFIX/dosdevices/z:"
ln -s "$work/kit" "$WINEPREFIX/dosdevices/k:"

# run-tests.cmd ARGS... under Wine's cmd from the kit's folder; output in $work/out.
run_kit() {
  local status=0
  (cd "$kit" && /usr/lib/wine/wine64 cmd /c run-tests.cmd -j 2 "$@") </dev/null >"$work/out" 2>&1 || status=$?
  tr -d '\r' <"$work/out" >"$work/out.txt"
  return "$status"
}

status=0
run_kit || status=$?
cat "$work/out.txt"
closing=$(tail -n 1 "$work/out.txt")
[[ "$closing" =~ ^([0-9]+)\ passed,\ 0\ failed$ ]] || fail "the run ended with \"$closing\" (status $status)"
[ "${BASH_REMATCH[1]}" -gt 0 ] || fail "no test ran"
[ "$status" = 0 ] || fail "\"$closing\" but exit status $status"
grep -q '^Running under Wine ' "$work/out.txt" || fail "the runner did not see Wine"
grep -q '^  ok      velmor.exe (release): 2 passed, 0 failed$' "$work/out.txt" ||
  fail "the release velmor.exe was not checked"
# Every test program of the Windows build ran from the kit.
for exe in "$kit"/bin/velmor_*_test.exe; do
  name=$(basename "$exe" .exe)
  grep -q "^  ok      $name: " "$work/out.txt" || fail "$name did not run"
done
# What Wine and a machine without Node.js cannot show is skipped, each with its reason.
grep -q 'no HTTPS test service: it needs Node.js and openssl' "$work/out.txt" ||
  fail "the HTTPS tests did not say why they skip"
skipped=$(sed -n 's/^Skipped here (\([0-9]*\)):$/\1/p' "$work/out.txt")
[ -n "$skipped" ] || fail "nothing was skipped under Wine"
# Each skipped test ("  program  Suite.Test") is followed by its reason, indented further.
silent=$(awk '/^Skipped here/ {list = 1; next}
              /^(Failed|[0-9]+ passed)/ {list = 0}
              list && /^  [^ ]/ {if (open) n++; open = 1; next}
              list && /^      [^ ]/ {open = 0}
              END {print n + open}' "$work/out.txt")
[ "$silent" = 0 ] || fail "$silent skipped tests gave no reason"
echo "test kit under Wine: $closing, exit status $status, $skipped skipped with their reasons"

# A failure must show. The kit's own copy of a JSON test file is damaged (the test reads the
# kit's data, not this tree's), and a program that dies without a report joins bin\.
json=$(find "$kit/src/json/testdata" -name 'y_*.json' | sort | head -n 1)
printf '[' >"$json"
cp "$kit/bin/velmor-fake-esptool.exe" "$kit/bin/velmor_dies_test.exe"
status=0
run_kit json dies || status=$?
closing=$(tail -n 1 "$work/out.txt")
[[ "$closing" =~ ^[0-9]+\ passed,\ 2\ failed$ ]] || { cat "$work/out.txt"; fail "with two faults the run ended with \"$closing\""; }
[ "$status" = 1 ] || fail "\"$closing\" with exit status $status"
grep -q '^  velmor_json_test  JsonParse.JsonTestSuiteConformance$' "$work/out.txt" ||
  fail "the damaged test data did not fail its test"
grep -q '^      ended with status [0-9]* and left no test report$' "$work/out.txt" ||
  fail "the dying program was not counted as failed"
echo "test kit under Wine with a damaged test file and a dying program: $closing, exit status $status"
