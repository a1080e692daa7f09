#!/usr/bin/env bash
# cmake/firmware.cmake, the build step that pins the shipped firmware: a sound folder gives the
# digests, the table and the resources (esptool still executable); each bad folder stops the
# build with its message and writes nothing.
set -euo pipefail
script=$(cd "$(dirname "$0")/.." && pwd)/cmake/firmware.cmake
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
failures=0

fresh() {
  rm -rf "$root/fw" "$root/res" "$root/pins.cpp"
  mkdir -p "$root/fw"
  head -c 100000 /dev/urandom >"$root/fw/tova_os.bin"
  printf '#!/bin/sh\nexit 0\n' >"$root/fw/esptool"
  chmod 755 "$root/fw/esptool"
  printf '# older builds\n\n150000 %064d\n' 0 >"$root/fw/known_builds.txt"
}
pin() {
  cmake -DFIRMWARE_DIR="$root/fw" -DESPTOOL=esptool -DPINS="$root/pins.cpp" -DRESOURCES="$root/res" \
    -P "$script" 2>&1
}
check() {  # name, condition text, result of the test
  if [ "$3" = 0 ]; then echo "ok: $1"; else echo "FAILED: $1 ($2)"; failures=$((failures + 1)); fi
}

fresh
pin >/dev/null
image=$(sha256sum "$root/fw/tova_os.bin" | cut -d' ' -f1)
tool=$(sha256sum "$root/fw/esptool" | cut -d' ' -f1)
grep -qF "{\"$image\", \"$tool\", {" "$root/pins.cpp" &&
  grep -qF "{100000u, \"$image\"}," "$root/pins.cpp" &&
  grep -qF "{150000u, \"$(printf '%064d' 0)\"}," "$root/pins.cpp"
check "sound folder pinned" "digests and table in pins.cpp" $?
[ -x "$root/res/esptool" ] && cmp -s "$root/res/tova_os.bin" "$root/fw/tova_os.bin"
check "resources copied, esptool executable" "res/" $?

bad() {  # name, expected message part, change
  fresh
  eval "$3"
  out=$(pin) && status=0 || status=$?
  out=$(tr '\n' ' ' <<<"$out" | tr -s ' ')  # CMake wraps its messages
  [ "$status" != 0 ] && grep -qF "$2" <<<"$out" && [ ! -e "$root/pins.cpp" ] && [ ! -e "$root/res" ]
  check "$1" "$2" $?
}
bad "image of 99,999 bytes" "tova_os.bin is 99999 bytes" 'head -c 99999 /dev/zero >"$root/fw/tova_os.bin"'
bad "image of 0x3F0000 bytes" "tova_os.bin is 4128768 bytes" 'head -c 4128768 /dev/zero >"$root/fw/tova_os.bin"'
bad "esptool missing" "has no esptool" 'rm "$root/fw/esptool"'
bad "known_builds.txt missing" "has no known_builds.txt" 'rm "$root/fw/known_builds.txt"'
bad "short digest" "is not \"LENGTH SHA256\"" 'echo "150000 abc" >"$root/fw/known_builds.txt"'
bad "no length" "is not \"LENGTH SHA256\"" 'printf "%064d\n" 0 >"$root/fw/known_builds.txt"'
bad "length beyond the slot" "does not fit the slot" 'printf "4128769 %064d\n" 0 >"$root/fw/known_builds.txt"'
bad "four further builds" "more than three builds" 'for i in 1 2 3 4; do printf "%d %064d\n" $((100000 + i)) 0; done >"$root/fw/known_builds.txt"'

[ "$failures" = 0 ]
