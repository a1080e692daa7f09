#!/usr/bin/env bash
# Builds every build from this tree and runs every test, each once, in the build that catches most:
#   the Windows x64 build (MinGW-w64) with its unit tests under Wine,
#   the Linux ASan+UBSan build with its unit tests and the black-box tests of both executables
#   (the Windows one under Wine), the TSan build of the tests of the modules that run threads,
#   the libFuzzer harnesses (corpus replay and a short run of each; FUZZ_SECONDS, default 20),
#   the release packages (Windows zip, Linux .tar.gz and .deb) with their contents checked,
#   the Windows test kit beside the zip, unpacked and run by its run-tests.cmd under Wine's cmd,
#   and clang-tidy over every source (the plain Linux tree is configured for its compile
#   commands, not built: the ASan+UBSan tree runs every test that tree would).
# Steps that do not depend on each other run side by side: clang-tidy and the sanitizer builds
# from the start, the Windows unit tests while the release tree and the packages are made. Each
# such lane's output is shown whole when it ends; each step's time and start are listed at the
# end of the run. Every tree compiles through ccache and clang-tidy remembers the files that
# passed (scripts/tidy.mjs), so a second run redoes only what a change touched.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}  # JOBS=4 leaves room for other builds on the machine
run=$(mktemp -d /tmp/velmor-test.XXXXXX)  # the lanes' output, the step times, the Wine prefixes
# One Wine prefix for the black-box tests, one for the packages and one for the Windows unit
# tests, which may run side by side.
export WINEPREFIX="${WINEPREFIX:-$run/wine}"
export WINEDEBUG=-all
summary=$run/summary
times=$run/times
# Each step's wall time and its start in the run, printed at the end (or where it stopped).
started=$SECONDS
step_name="" step_start=$SECONDS
end_step() {
  [ -n "$step_name" ] && printf '%5d s  (from %4d s)  %s\n' $((SECONDS - step_start)) \
    $((step_start - started)) "$step_name" >>"$times"
  step_name=""
}
step() {
  end_step
  printf '\n== %s ==\n' "$*"
  step_name=$* step_start=$SECONDS
}

# lane NAME FUNCTION: runs FUNCTION's steps in the background, in a process group of its own,
# its output kept in $run/NAME.log until `join NAME`. On a machine of fewer than 8 cores (or with
# VELMOR_TEST_LANES=0) the lanes run one after another in the foreground instead: there, steps side
# by side would only share the same cores, and tests that wait for a program to start would wait
# behind the builds. VELMOR_TEST_LANES=1 runs them side by side anyway.
side_by_side=${VELMOR_TEST_LANES:-$([ "$jobs" -ge 8 ] && echo 1 || echo 0)}
declare -A lane_pid=()
lane() {
  if [ "$side_by_side" != 1 ]; then
    "$2"
    end_step
    return
  fi
  # A lane started from a lane stays in that lane's process group.
  [ "$BASHPID" != "$$" ] || set -m
  (
    step_name=""
    trap end_step EXIT
    "$2"
  ) </dev/null >"$run/$1.log" 2>&1 &
  lane_pid[$1]=$!
  set +m
}
# join NAME: waits for the lane, shows its output, and fails the run when the lane failed.
join() {
  [ -v "lane_pid[$1]" ] || return 0  # ran in the foreground already
  local status=0
  wait "${lane_pid[$1]}" || status=$?
  unset "lane_pid[$1]"
  cat "$run/$1.log"
  [ "$status" = 0 ] || {
    echo "the lane \"$1\" failed (status $status)" >&2
    exit "$status"
  }
}
finish() {
  local status=$?
  # A run that stopped ends the lanes still running, with everything they started.
  for pid in "${lane_pid[@]}"; do kill -- "-$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  end_step
  printf '\n== Step times ==\n'
  sort -s -k4,4n "$times"
  printf '%5d s  total\n' $((SECONDS - started))
  rm -rf "$run"
  exit "$status"
}
trap finish EXIT
trap 'exit 130' INT TERM
# Compiling runs at a lower priority than the tests beside them, which start programs and wait
# for them: the builds take what CPU the tests leave. clang-tidy, whose answer is wanted only at
# the end, runs lower still, so that the builds the tests wait for come first.
build() { nice -n 5 cmake --build "$@"; }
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

step "Module graph (includes against DEPS)"
# Every include is named in its module's DEPS and the graph runs one way (ARCHITECTURE.md).
scripts/check-includes.sh

step "Linux configuration"
# The Linux test tree's configuration is all clang-tidy reads (its compile commands), so the
# static checks start at once, beside the builds.
cmake --preset linux -DVELMOR_WINDOWS_BUILD="$PWD/build/windows" -DVELMOR_WINDOWS_RELEASE="$PWD/build/windows-release" \
  -DVELMOR_LINUX_RELEASE="$PWD/build/linux-release" >/dev/null
static_checks() {
  step "Static checks (clang-tidy)"
  # The checks in .clang-tidy over every Linux source and test (the path analyzer over the
  # program's own sources only: scripts/tidy.mjs says why); any finding fails the run.
  git ls-files 'src/*.cpp' 'tests/*.cpp' | grep -v '_windows' | xargs nice -n 15 node scripts/tidy.mjs -p build/linux -j "$jobs"
}
lane static-checks static_checks

step "Linux release build"
# First, since the black-box tests look at it (a release build's menu, its lack of test seams).
cmake --preset linux-release >/dev/null
build --preset linux-release -j "$jobs"

# The sanitizer builds and the fuzzing build, with their tests, beside everything else.
sanitizers() {
  step "ASan + UBSan build"
  # The tree that runs every Linux test, and later the black-box tests of the other trees.
  cmake --preset linux-asan -DVELMOR_WINDOWS_BUILD="$PWD/build/windows" \
    -DVELMOR_WINDOWS_RELEASE="$PWD/build/windows-release" -DVELMOR_LINUX_RELEASE="$PWD/build/linux-release" >/dev/null
  build --preset linux-asan -j "$jobs"
  touch "$run/asan-built"
  asan_tests() {
    step "ASan + UBSan tests"
    run_ctest --preset linux-asan -LE other-trees
  }
  lane asan-tests asan_tests

  step "ThreadSanitizer build (the MCP server's input thread, the station loop and its job worker)"
  cmake --preset linux-tsan >/dev/null
  build --preset linux-tsan -j "$jobs"
  tsan_tests() {
    step "ThreadSanitizer tests"
    run_ctest --preset linux-tsan
  }
  lane tsan-tests tsan_tests

  step "Fuzzing build"
  cmake --preset fuzz >/dev/null
  build --preset fuzz -j "$jobs"
  step "Fuzzing"
  # The harnesses run side by side, each over its corpus and then FUZZ_SECONDS of fuzzing; each
  # one's report follows once all have ended.
  local harness name pids=() status=0
  for harness in build/fuzz/fuzz/*_fuzz; do
    name=$(basename "$harness" _fuzz)
    (
      corpus=fuzz/corpus/$name
      "$harness" -runs=0 "$corpus" 2>&1 | tail -n 1
      work=$(mktemp -d)
      trap 'rm -rf "$work"' EXIT
      "$harness" -max_total_time="${FUZZ_SECONDS:-20}" -print_final_stats=1 "$work" "$corpus" 2>&1 |
        grep -E '^stat::number_of_executed_units' | sed "s/^/$name: /"
    ) >"$run/fuzz-$name.log" 2>&1 &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid" || status=1; done
  cat "$run"/fuzz-*.log
  [ "$status" = 0 ] || return "$status"
  end_step
  join tsan-tests
  join asan-tests
}
lane sanitizers sanitizers

step "Windows build (with tests)"
cmake --preset windows >/dev/null
build --preset windows -j "$jobs"

windows_static_checks() {
  step "Static checks of the Windows sources (clang-tidy)"
  # The Windows backends with the Windows build's flags (its compile database), parsed for the
  # MinGW target against MinGW's C++ and system headers; clang's own builtin headers stand in
  # for GCC's.
  local mingw_cxx
  mingw_cxx=$(x86_64-w64-mingw32-g++-posix -E -x c++ - -v </dev/null 2>&1 |
    sed -n '/<\.\.\.> search starts here/,/End of search/s/^ \(\/.*\/c++.*\)/--extra-arg=-isystem\1/p')
  # Each word of $mingw_cxx names one include folder.
  git ls-files 'src/*.cpp' 'tests/*.cpp' | grep '_windows' |
    xargs -n 1 -P "$jobs" nice -n 15 clang-tidy -p build/windows --quiet \
      --extra-arg=--target=x86_64-w64-mingw32 $mingw_cxx \
      --extra-arg=-isystem/usr/x86_64-w64-mingw32/include 2>/dev/null
}
lane windows-static-checks windows_static_checks

windows_unit_tests() {
  step "Windows unit tests under Wine"
  export WINEPREFIX=$run/wine-unit
  run_ctest --preset windows
}
lane windows-unit windows_unit_tests

step "Windows release build"
cmake --preset windows-release >/dev/null
build --preset windows-release -j "$jobs"

packages() {
  step "Packages, and the Windows test kit under Wine"
  export WINEPREFIX=$run/wine-packages
  scripts/check-packages.sh
}
lane packages packages

step "Black-box tests of the Windows executable under Wine and of the release trees (ASan + UBSan tree)"
# They drive the other trees' programs with the ASan + UBSan tree's test programs, once it is built.
until [ -e "$run/asan-built" ]; do
  [ -v "lane_pid[sanitizers]" ] && kill -0 "${lane_pid[sanitizers]}" 2>/dev/null || {
    join sanitizers
    echo "the ASan + UBSan tree was not built" >&2
    exit 1
  }
  sleep 2
done
run_ctest --preset linux-asan -L other-trees -j 8
end_step

join packages
join windows-unit
join static-checks
join windows-static-checks
join sanitizers

step "All tests passed"
total=$(sed -n 's/.*tests passed, 0 tests failed out of \([0-9]*\).*/\1/p' "$summary" | awk '{s += $1} END {print s + 0}')
echo "${total} passed, 0 failed"
