#!/usr/bin/env bash
# Per-call time of reading a 32 KiB note and of a file-name search in a workspace of 10,000
# entries: velmor's approved calls (the robot emulator answering at once: three signed exchanges
# and the outcome notice per call) beside the Node filesystem server's read_text_file and
# search_files (which ask nobody), in one run on the same folder.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build/bench-testing
calls=${CALLS:-300}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMOR_TESTING=ON >/dev/null
cmake --build "$build" --target velmor velmor-robot >/dev/null
mkdir -p build/bench
g++ -O2 -std=c++20 -o build/bench/velmor-mcp-bench devtools/bench/mcp_bench.cpp
[ -d devtools/bench/node_modules/@modelcontextprotocol/server-filesystem ] ||
  (cd devtools/bench && npm ci --no-audit --no-fund --loglevel=error)

root=$(mktemp -d)
coproc ROBOT { exec "$build/devtools/velmor-robot" 2>/dev/null; }
# Kept: bash unsets ROBOT_PID once the emulator ends, and "kill 0" would end our whole
# process group (the caller included).
robot_pid=$ROBOT_PID
trap 'kill -KILL "$robot_pid" 2>/dev/null || true; rm -rf "$root"' EXIT
read -r _ port <&"${ROBOT[0]}"
read -r _ public <&"${ROBOT[0]}"
ws="$root/home/Velmor"
mkdir -p "$ws" "$root/config/Velmor"
printf '{"Serial":"VM-BENCH","Public":"%s"}' "$public" >"$root/config/Velmor/robot.json"
for d in $(seq -w 0 99); do
  mkdir "$ws/d$d"
  (cd "$ws/d$d" && touch $(seq -f "note%02g.txt" 0 98))
done
rm "$ws/d00/note98.txt"  # 100 folders and 9,899 notes, with big.txt below: 10,000 entries
head -c 32768 /dev/zero | tr '\0' 'a' >"$ws/big.txt"
entries=$(find "$ws" -mindepth 1 | wc -l)
export HOME="$root/home" XDG_CONFIG_HOME="$root/config" VELMOR_TEST_PORTS="$port,303A,1001,VM-BENCH"
ours=("$build/velmor" mcp Codex)
peer=(node devtools/bench/node_modules/@modelcontextprotocol/server-filesystem/dist/index.js "$ws")
bench=build/bench/velmor-mcp-bench
call() { printf '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"%s","arguments":%s}}' "$1" "$2"; }

echo "workspace: $entries entries; calls per figure: $calls"
echo "velmor read_text 32 KiB (approved)     $("$bench" call "$calls" "$(call read_text '{"path":"big.txt"}')" -- "${ours[@]}")"
echo "peer   read_text_file 32 KiB           $("$bench" call "$calls" "$(call read_text_file "{\"path\":\"$ws/big.txt\"}")" -- "${peer[@]}")"
echo "velmor search_files note50 (approved)  $("$bench" call "$calls" "$(call search_files '{"query":"note50"}')" -- "${ours[@]}")"
echo "peer   search_files **/*note50*        $("$bench" call "$calls" "$(call search_files "{\"path\":\"$ws\",\"pattern\":\"**/*note50*\"}")" -- "${peer[@]}")"
kill -KILL "$robot_pid" 2>/dev/null && wait "$robot_pid" 2>/dev/null || true
