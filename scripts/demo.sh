#!/usr/bin/env bash
# The main job on the robot emulator: builds velmor, starts the emulated robot on a
# pseudo-terminal, pairs it in a fresh home folder and runs an MCP session against the server.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset linux >/dev/null
cmake --build --preset linux -j "$(nproc)" --target velmor velmor-robot
exec devtools/demo/session.sh build/linux
