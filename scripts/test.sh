#!/usr/bin/env bash
# Builds every build from this tree and runs every test:
#   the Windows x64 build (MinGW-w64) with its unit tests under Wine,
#   the Linux build with its unit tests and the black-box tests of both executables,
#   the release packages (Windows zip, Linux .tar.gz and .deb) with their contents checked,
#   the Windows test kit beside the zip, unpacked and run by its run-tests.cmd under Wine's cmd,
#   the ASan+UBSan Linux build with its tests, the TSan build of the MCP server's and robot
#   link's tests, and the libFuzzer harnesses (corpus replay and
#   a short run of each; FUZZ_SECONDS, default 20).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}  # JOBS=4 leaves room for other builds on the machine
export WINEPREFIX="${WINEPREFIX:-$(mktemp -d /tmp/velmor-wine.XXXXXX)}"
export WINEDEBUG=-all
summary=$(mktemp)
times=$(mktemp)
# Each step's wall time, printed at the end of the run (or where it stopped).
started=$SECONDS
step_name="" step_start=$SECONDS
end_step() {
  [ -n "$step_name" ] && printf '%5d s  %s\n' $((SECONDS - step_start)) "$step_name" >>"$times"
  step_name=""
}
step() {
  end_step
  printf '\n== %s ==\n' "$*"
  step_name=$* step_start=$SECONDS
}
print_times() {
  end_step
  printf '\n== Step times ==\n'
  cat "$times"
  printf '%5d s  total\n' $((SECONDS - started))
}
trap 'print_times; rm -f "$summary" "$times"' EXIT
# Runs ctest and keeps its count of tests for the closing line.
run_ctest() {
  ctest "$@" | tee -a "$summary"
  return "${PIPESTATUS[0]}"
}

step "Setup"
scripts/setup.sh

step "Format"
# Every C++ file follows .clang-format; a file that does not fails the run.
git ls-files '*.cpp' '*.h' | grep -v '/testdata/' | xargs clang-format --dry-run -Werror

step "Windows build (with tests)"
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs"

step "Windows release build"
cmake --preset windows-release >/dev/null
cmake --build --preset windows-release -j "$jobs"

step "Linux build (with tests)"
cmake --preset linux -DVELMOR_WINDOWS_BUILD="$PWD/build/windows" -DVELMOR_WINDOWS_RELEASE="$PWD/build/windows-release" \
  -DVELMOR_LINUX_RELEASE="$PWD/build/linux-release" >/dev/null
cmake --build --preset linux -j "$jobs"

step "Linux release build"
cmake --preset linux-release >/dev/null
cmake --build --preset linux-release -j "$jobs"

step "Static checks (clang-tidy)"
# The checks in .clang-tidy over every Linux source and test; any finding fails the run.
git ls-files 'src/*.cpp' 'tests/*.cpp' | grep -v '_windows' |
  xargs -n 4 -P "$jobs" clang-tidy -p build/linux --quiet 2>/dev/null

step "Packages, and the Windows test kit under Wine"
scripts/check-packages.sh

step "Linux tests (and the Windows executable under Wine, black-box)"
run_ctest --preset linux

step "Windows unit tests under Wine"
run_ctest --preset windows

step "ASan + UBSan"
cmake --preset linux-asan >/dev/null
cmake --build --preset linux-asan -j "$jobs"
run_ctest --preset linux-asan

step "ThreadSanitizer (the MCP server's input thread, the station loop and its job worker)"
cmake --preset linux-tsan >/dev/null
cmake --build --preset linux-tsan -j "$jobs"
run_ctest --preset linux-tsan

step "Fuzzing"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"
for harness in build/fuzz/fuzz/*_fuzz; do
  name=$(basename "$harness" _fuzz)
  corpus=fuzz/corpus/$name
  "$harness" -runs=0 "$corpus" 2>&1 | tail -n 1
  work=$(mktemp -d)
  "$harness" -max_total_time="${FUZZ_SECONDS:-20}" -print_final_stats=1 "$work" "$corpus" 2>&1 |
    grep -E '^stat::number_of_executed_units' | sed "s/^/$name: /"
  rm -rf "$work"
done

step "All tests passed"
total=$(sed -n 's/.*tests passed, 0 tests failed out of \([0-9]*\).*/\1/p' "$summary" | awk '{s += $1} END {print s + 0}')
echo "${total} passed, 0 failed"
