#!/usr/bin/env bash
# One journal entry with its fsync beside the same append without it, on the disk under the
# current folder (VELMOR_BENCH_DIR to choose another). Built with optimisation.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build/bench-testing
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMOR_TESTING=ON >/dev/null
cmake --build "$build" --target velmor-journal-bench >/dev/null
"$build/devtools/velmor-journal-bench" --benchmark_min_time=2 --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true 2>/dev/null | grep -E '^(Synced|Unsynced)'
