#!/usr/bin/env bash
# The activity feed on a 100 MB journal: one poll's `events` beside a plain 8 KiB read at the
# same place (the file stays in the page cache, as a journal read every second does). Built
# with optimisation.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build/bench-testing
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMOR_TESTING=ON >/dev/null
cmake --build "$build" --target velmor-feed-bench >/dev/null
"$build/devtools/velmor-feed-bench" --benchmark_min_time=2 2>/dev/null |
  grep -E '^(Events|Read8KiB|SummaryOfOneLine)'
