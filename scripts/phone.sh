#!/usr/bin/env bash
# Phone mode on the test service and the robot emulator: builds velmor, starts both, queues a
# few phone jobs and runs the station until they are done.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset linux >/dev/null
cmake --build --preset linux -j "$(nproc)" --target velmor velmor-robot
exec devtools/demo/phone.sh build/linux
