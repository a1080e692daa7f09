#!/usr/bin/env bash
# Makes the release packages from the release build trees and checks what a person gets:
#   build/windows-release: velmor-<version>-windows-x64.zip (velmor.exe, README.md,
#     docs/installing.md, docs/receipts.md, the licence when the tree has one; resources/ when the build ships firmware)
#     and beside it the test kit velmor-<version>-windows-tests.zip from the Windows test tree
#     build/windows (every test program and helper it built, every module's testdata/, the test
#     service, run-tests.cmd, the release velmor.exe), which scripts/check-test-kit.sh then runs
#     under Wine
#   build/linux-release:   velmor-<version>-linux-x86_64.tar.gz and velmor_<version>_amd64.deb
# The .deb is installed with dpkg into a private root and database (nothing on this machine
# changes), the installed velmor is run, then the package is removed again.
# Both release trees and the Windows test tree must be built (scripts/test.sh does that first).
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
work=$(mktemp -d /tmp/velmor-packages.XXXXXX)
# The Windows program runs under Wine in one session for the whole check (cmake/wine-run.sh).
cmake/wine-run.sh --start
trap 'cmake/wine-run.sh --stop; rm -rf "$work"' EXIT
fail() {
  echo "package check: $*" >&2
  exit 1
}
docs="README.md docs/installing.md docs/receipts.md"
[ -f LICENSE ] && docs+=" LICENSE"

# Lists an archive's files (not its folders) below its top folder, sorted, one per line.
files_of() { sed -n 's|^[^/]*/||p' | grep -v '/$' | grep -v '^$' | sort; }
expect_files() {  # name, actual list, wanted words[, what to say instead of the list]
  local name=$1 got=$2 want
  want=$(printf '%s\n' $3 | sort)
  [ "$got" = "$want" ] || fail "$name holds
$got
instead of
$want"
  echo "$name: ${4:-$(echo "$got" | tr '\n' ' ')}"
}

# Runs a program the way a person would after unpacking, in a throw-away home: the command
# line is refused with the usage text and status 1, and an mcp start without a pairing says so.
smoke() {  # command...
  local home=$work/home out status
  rm -rf "$home" && mkdir -p "$home/config"
  # The Windows build takes its folders from the Wine runner (the Unix root is drive Z:).
  export VELMOR_WIN_USERPROFILE VELMOR_WIN_APPDATA VELMOR_WINE_ENV=$PWD/build/windows/tests/velmor-wine-env.exe
  VELMOR_WIN_USERPROFILE=$(printf 'Z:%s' "$home" | tr / '\\')
  VELMOR_WIN_APPDATA=$VELMOR_WIN_USERPROFILE\\config
  status=0
  out=$(HOME=$home XDG_CONFIG_HOME=$home/config "$@" install now 2>&1) || status=$?
  [ "$status" = 1 ] && [ "$out" = "usage: velmor [install | uninstall | doctor | station | receipts | receipts key | receipts verify [FILE] [--key KEY] | mcp Codex | mcp Claude | --version]" ] ||
    fail "$* install now: status $status, output: $out"
  status=0
  out=$(HOME=$home XDG_CONFIG_HOME=$home/config "$@" mcp Codex </dev/null 2>&1) || status=$?
  [ "$status" = 1 ] && [ "$out" = "Velmor отключён" ] || fail "$* mcp Codex: status $status, output: $out"
}

# Every relative link in the documents a package holds leads to a file the package holds beside it.
check_links() {  # folder that holds README.md as unpacked or installed, name to report
  local dir=$1 doc target
  for doc in README.md docs/installing.md docs/receipts.md; do
    [ -f "$dir/$doc" ] || fail "$2 has no $doc"
    while read -r target; do
      target=${target%%#*}
      case "$target" in "" | *://* | mailto:*) continue ;; esac
      [ -e "$(dirname "$dir/$doc")/$target" ] || fail "$2: $doc links to $target, which it does not hold"
    done < <(grep -o '\]([^)]*)' "$dir/$doc" | sed 's/^](//; s/)$//')
  done
  echo "$2: every link in its documents leads to a file it holds"
}

version=$(sed -n 's/^project(velmor VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)

# Windows zip, as built.
(cd build/windows-release && cpack -G ZIP -B "$work/win" >/dev/null)
zip=$work/win/velmor-$version-windows-x64.zip
[ -f "$zip" ] || fail "no $zip"
expect_files "$(basename "$zip")" "$(unzip -Z1 "$zip" | files_of)" "velmor.exe $docs"
unzip -q "$zip" -d "$work/win/unpacked"
exe=$work/win/unpacked/velmor-$version-windows-x64/velmor.exe
check_links "$work/win/unpacked/velmor-$version-windows-x64" "$(basename "$zip")"
tests/imports.sh "$exe"
smoke cmake/wine-run.sh "$exe"

# The test kit beside it: what the Windows test tree built and the tests read, found the way the
# kit finds it (no list of tests here either), and the very velmor.exe of the release zip.
kit=$work/win/velmor-$version-windows-tests.zip
[ -f "$kit" ] || fail "no $kit beside the release zip (is build/windows built?)"
[ -f "$kit.sha256" ] || fail "no $kit.sha256"
(cd "$work/win" && sha256sum -c --quiet "$(basename "$kit").sha256") || fail "$kit.sha256 does not match"
programs=$(cd build/windows && find . -path '*/CMakeFiles' -prune -o -name '*.exe' -print |
  grep -v -e '^\./resources/' -e '^\./test-firmware/' | xargs -n 1 basename | sed 's|^|bin/|')
programs+=" $(cd build/windows && find resources -type f | sed 's|^|bin/|')"
testdata=$(git ls-files 'src/*/testdata/*' 'tests/*/testdata/*')
expect_files "$(basename "$kit")" "$(unzip -Z1 "$kit" | files_of)" \
  "run-tests.cmd velmor.exe windows-acceptance.md tests/service/service.mjs $([ -f LICENSE ] && echo LICENSE)
   $programs $testdata" \
  "run-tests.cmd velmor.exe windows-acceptance.md tests/service/service.mjs $(echo $programs) and \
$(echo "$testdata" | wc -l) test data files"
unzip -p "$kit" "velmor-$version-windows-tests/velmor.exe" | cmp -s - "$exe" ||
  fail "the kit's velmor.exe is not the release zip's"
unzip -p "$kit" "velmor-$version-windows-tests/run-tests.cmd" | grep -q $'\r$' ||
  fail "the kit's run-tests.cmd lost its CR LF line ends"

# The same build shipping firmware (VELMOR_FIRMWARE_DIR): resources/ beside the program. A tree
# of its own beside the release tree is built with a stand-in firmware folder and packed, so the
# release tree's program never changes under the tests that run it meanwhile.
fw=$work/firmware
mkdir -p "$fw"
head -c 100000 /dev/zero | tr '\0' '\377' >"$fw/tova_os.bin"
printf 'MZ esptool stand-in' >"$fw/esptool.exe"
printf '# no older builds\n' >"$fw/known_builds.txt"
status=0
fwtree=build/windows-release-firmware
{ cmake --preset windows-release -B "$fwtree" -DVELMOR_FIRMWARE_DIR="$fw" >/dev/null &&
  cmake --build "$fwtree" >/dev/null &&
  (cd "$fwtree" && cpack -G ZIP -B "$work/win-fw" >/dev/null); } || status=$?
[ "$status" = 0 ] || fail "the release build with firmware did not pack"
zip=$work/win-fw/velmor-$version-windows-x64.zip
expect_files "$(basename "$zip") with firmware" "$(unzip -Z1 "$zip" | files_of)" \
  "velmor.exe $docs resources/tova_os.bin resources/esptool.exe resources/known_builds.txt"
unzip -p "$zip" "velmor-$version-windows-x64/resources/tova_os.bin" | cmp -s - "$fw/tova_os.bin" ||
  fail "resources/tova_os.bin is not the shipped image"
unzip -p "$work/win-fw/velmor-$version-windows-tests.zip" "velmor-$version-windows-tests/resources/tova_os.bin" |
  cmp -s - "$fw/tova_os.bin" ||
  fail "the test kit of a release with firmware has no resources/ beside its velmor.exe"

# A test tree that is not built stops cpack with a sentence that says so; with none named, the
# zip comes alone.
out=$(cmake -S . -B build/windows-release -DVELMOR_WINDOWS_TESTS="$work/unbuilt" >/dev/null &&
  cd build/windows-release && cpack -G ZIP -B "$work/win-unbuilt" 2>&1) && status=0 || status=$?
cmake -S . -B build/windows-release -DVELMOR_WINDOWS_TESTS= >/dev/null
(cd build/windows-release && cpack -G ZIP -B "$work/win-alone" >/dev/null)
cmake -S . -B build/windows-release -DVELMOR_WINDOWS_TESTS="$src/build/windows" >/dev/null
# CMake wraps the sentence: compared with its line breaks and spaces squeezed into one.
[ "$status" != 0 ] && tr -s '\n ' '  ' <<<"$out" |
  grep -qF "No test kit: $work/unbuilt is not a built Windows test tree. Build it first" ||
  fail "cpack with an unbuilt test tree: status $status, output: $out"
[ -f "$work/win-alone/velmor-$version-windows-x64.zip" ] &&
  [ ! -e "$work/win-alone/velmor-$version-windows-tests.zip" ] ||
  fail "cpack with VELMOR_WINDOWS_TESTS empty did not make the zip alone"
echo "cpack: an unbuilt test tree stops it with a sentence; without one the zip comes alone"

# The kit run as a maintainer runs it, under Wine's cmd (its closing line, its exit status, and
# that a failure shows).
scripts/check-test-kit.sh "$kit"

# Linux archive and package.
(cd build/linux-release && cpack -G "TGZ;DEB" -B "$work/linux" >/dev/null)
tgz=$work/linux/velmor-$version-linux-x86_64.tar.gz
deb=$work/linux/velmor_${version}_amd64.deb
[ -f "$tgz" ] && [ -f "$deb" ] || fail "no $tgz or $deb"
linux_docs=$(printf 'share/doc/velmor/%s ' $docs)
expect_files "$(basename "$tgz")" "$(tar tzf "$tgz" | files_of)" "bin/velmor $linux_docs"
mkdir -p "$work/tgz" && tar xzf "$tgz" -C "$work/tgz"
check_links "$work/tgz/velmor-$version-linux-x86_64/share/doc/velmor" "$(basename "$tgz")"
smoke "$work/tgz/velmor-$version-linux-x86_64/bin/velmor"

[ "$(dpkg-deb -f "$deb" Package)" = velmor ] || fail "$deb is not the package velmor"
expect_files "$(basename "$deb")" "$(dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|x/|' | files_of)" \
  "usr/bin/velmor $(printf 'usr/share/doc/velmor/%s ' $docs)"
# The program loads the C library, and libcurl when phone mode first posts: the package says so.
depends=$(dpkg-deb -f "$deb" Depends)
grep -q 'libc6' <<<"$depends" || fail "$deb does not depend on libc6 ($depends)"
grep -q 'libcurl4' <<<"$(dpkg-deb -f "$deb" Recommends)" || fail "$deb does not recommend libcurl4"
root=$work/dpkg
mkdir -p "$root/admin/info" "$root/admin/updates" "$root/inst"
touch "$root/admin/status"
# The private database knows no packages, so the C library the host has stands in for libc6.
dpkg=(dpkg --admindir="$root/admin" --instdir="$root/inst" --force-not-root --force-depends)
"${dpkg[@]}" -i "$deb" >/dev/null
[ -x "$root/inst/usr/bin/velmor" ] || fail "dpkg -i did not install /usr/bin/velmor"
check_links "$root/inst/usr/share/doc/velmor" "$(basename "$deb") as installed"
smoke "$root/inst/usr/bin/velmor"
"${dpkg[@]}" -r velmor >/dev/null
[ ! -e "$root/inst/usr/bin/velmor" ] || fail "dpkg -r left /usr/bin/velmor"
echo "$(basename "$deb"): installed with dpkg, ran /usr/bin/velmor, removed"
