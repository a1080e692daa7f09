#!/usr/bin/env bash
# The module graph, held. For every module src/<module>/ (its sources and its unit tests):
#   - each #include "<other>/…" of another module names a module in <module>'s DEPS
#     (src/<module>/CMakeLists.txt), so the build's graph is the graph of the code;
#   - DEPS name only modules below <module> in the graph that docs/ARCHITECTURE.md draws (the
#     table below), so no include runs back up: text uses nothing of ours, platform only text,
#     the MCP server and the phone station (mcp, station) never each other, nothing reaches main;
#   - only main/codex_config.cpp includes toml++, and outside platform/ and the unit tests only
#     main/entry.cpp and world/desktop.h test _WIN32.
# Unit tests may also include the shared test helpers ("support/…", or a bare name from
# tests/support). The black-box tests, fuzz harnesses and developer tools are programs of their
# own and are not checked here. Prints each breach (file, include, what is missing) and exits 1
# when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."

# What each module may name in its DEPS: the modules below it, nothing else.
declare -A below=(
  [text]=""
  [platform]="text"
  [json]="platform text"
  [usb]="platform text"
  [world]="usb platform text"
  [tools]="world usb json platform text"
  [flash]="world usb platform text"
  [approval]="world tools usb json platform text"
  [mcp]="approval world tools usb json platform text"
  [station]="approval world tools usb json platform text"
  [main]="mcp station flash approval world tools usb json platform text"
)
# Outside platform/ and the unit tests, the only sources that test _WIN32 (see ARCHITECTURE.md,
# "Where OS code lives").
win32_allowed=" src/main/entry.cpp src/world/desktop.h "
toml_allowed=" src/main/codex_config.cpp "

failures=0
breach() {
  printf '%s\n' "$*" >&2
  failures=$((failures + 1))
}

# The modules velmor_module(<name> DEPS …) names in a CMakeLists.txt, one a line.
deps_of() {
  perl -0777 -ne 'while (/velmor_module\(\s*\w+([^)]*)\)/g) {
      my $args = $1;
      print map { s/^velmor_//r . "\n" } split " ", $1 if $args =~ /\bDEPS\b((?:\s+velmor_\w+)*)/;
    }' "$1" | sort -u
}

for dir in src/*/; do
  module=$(basename "$dir")
  if [[ ! -v below[$module] ]]; then
    breach "$dir: a module the graph does not place: add it to scripts/check-includes.sh and docs/ARCHITECTURE.md"
    continue
  fi
  deps=" $(deps_of "$dir/CMakeLists.txt" | tr '\n' ' ') "
  for dep in $deps; do
    [[ " ${below[$module]} " == *" $dep "* ]] ||
      breach "$dir""CMakeLists.txt: DEPS names $dep, which $module must never use"
  done
  for file in "$dir"*.cpp "$dir"*.h "$dir"*.inc; do
    [[ -f $file ]] || continue
    test_file=false
    [[ $file == *_test.cpp ]] && test_file=true
    while IFS=: read -r line include; do
      top=${include%%/*}
      if [[ $top == toml++ && $toml_allowed != *" $file "* ]]; then
        breach "$file:$line: #include <$include>: toml++ is included by src/main/codex_config.cpp alone"
      fi
      [[ $top == "$include" ]] && continue  # a name in the same folder, or a test helper
      if [[ $top == support ]]; then
        $test_file || breach "$file:$line: #include \"$include\": test helpers are for unit tests"
        continue
      fi
      [[ -d src/$top ]] || continue  # not one of our modules
      [[ $top == "$module" ]] && continue
      [[ $deps == *" $top "* ]] ||
        breach "$file:$line: #include \"$include\": $module's DEPS do not name $top"
    done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]' "$file" |
      sed -E 's/^([0-9]+):[^"<]*["<]([^">]*)[">].*/\1:\2/' || true)
    if [[ $module != platform ]] && ! $test_file && [[ $win32_allowed != *" $file "* ]] &&
      grep -qE '^[[:space:]]*#[[:space:]]*(if|ifdef|ifndef|elif).*_WIN32' "$file"; then
      breach "$file: tests _WIN32 outside platform/ (use the constants of platform/system.h)"
    fi
  done
done

if ((failures > 0)); then
  echo "include check: $failures breach(es) of the module graph" >&2
  exit 1
fi
echo "include check: every include is named in its module's DEPS, and the graph runs one way"
