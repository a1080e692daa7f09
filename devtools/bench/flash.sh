#!/usr/bin/env bash
# verifyLayout on a 16 MiB backup beside a bare SHA-256 of the image region, one run, release
# optimisation (devtools/bench/flash_bench.cpp).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build/bench-testing
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMOR_TESTING=ON >/dev/null
cmake --build "$build" --target velmor-flash-bench >/dev/null
"$build/devtools/velmor-flash-bench" --benchmark_min_time=1 --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true 2>/dev/null | grep -E '_median'
