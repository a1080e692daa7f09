#!/usr/bin/env bash
# One poll's own cost: a desktop post to the test service on 127.0.0.1 with the connection kept,
# over HTTPS and over plain HTTP, and the body's encoding. Built with optimisation.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build/bench-testing
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMOR_TESTING=ON >/dev/null
cmake --build "$build" --target velmor-post-bench >/dev/null
tests/service/with-service.sh "$build/devtools/velmor-post-bench" --benchmark_min_time=2 2>/dev/null |
  grep -E '^(PostDesktop|EncodeBody)'
