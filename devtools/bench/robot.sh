#!/usr/bin/env bash
# robot_status through a running server with the emulator answering at once: the round trip of
# the request line (in) to the reply line (out), and the parts of it (listing, open, exchange,
# verify). Built with optimisation and the test seam (the emulator is presented as the robot).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build/bench-testing
calls=${CALLS:-2000}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMOR_TESTING=ON >/dev/null
cmake --build "$build" --target velmor velmor-robot velmor-robot-bench >/dev/null
mkdir -p build/bench
g++ -O2 -std=c++20 -o build/bench/velmor-mcp-bench devtools/bench/mcp_bench.cpp

root=$(mktemp -d)
coproc ROBOT { exec "$build/devtools/velmor-robot" 2>/dev/null; }
# Kept: bash unsets ROBOT_PID once the emulator ends, and "kill 0" would end our whole
# process group (the caller included).
robot_pid=$ROBOT_PID
trap 'kill -KILL "$robot_pid" 2>/dev/null || true; rm -rf "$root"' EXIT
read -r _ port <&"${ROBOT[0]}"
read -r _ public <&"${ROBOT[0]}"
mkdir -p "$root/home/Velmor" "$root/config/Velmor"
printf '{"Serial":"VM-BENCH","Public":"%s"}' "$public" >"$root/config/Velmor/robot.json"
export HOME="$root/home" XDG_CONFIG_HOME="$root/config" VELMOR_TEST_PORTS="$port,303A,1001,VM-BENCH"
call='{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"robot_status","arguments":{}}}'
echo "robot_status $(build/bench/velmor-mcp-bench call "$calls" "$call" -- "$build/velmor" mcp Codex)"
"$build/devtools/velmor-robot-bench" --benchmark_min_time=0.5 2>/dev/null |
  grep -E '^(Discovery|SystemPortListing|OpenPort|StatusExchange|Verify)'
kill -KILL "$robot_pid" 2>/dev/null && wait "$robot_pid" 2>/dev/null || true
