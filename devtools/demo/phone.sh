#!/usr/bin/env bash
# Phone mode against the test service and the robot emulator, in a fresh home folder that holds
# the emulated robot's pairing (robot.json, written here as an installation writes it): the
# service queues a few phone jobs, `velmor station` runs them through the robot, and at the end
# the script shows what the service received, what the robot was asked and the journal.
#   devtools/demo/phone.sh <build dir with velmor and devtools/velmor-robot>
# VELMOR_DEMO_INTERACTIVE=1 lets you play the robot: each request waits for y/n on this terminal.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
root=$(mktemp -d)
cleanup() {
  kill ${STATION:-0} ${SERVICE:-0} 2>/dev/null || true
  kill -KILL ${ROBOT_PID:-0} 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$root"
}
trap cleanup EXIT

robot_args=(--log "$root/requests.log")
[ -z "${VELMOR_DEMO_INTERACTIVE:-}" ] || robot_args+=(--interactive)
coproc ROBOT { exec "$build/devtools/velmor-robot" "${robot_args[@]}" 2>"$root/robot.err"; }
read -r _ port <&"${ROBOT[0]}"
read -r _ public <&"${ROBOT[0]}"
echo "robot emulator on $port, key ${public:0:18}…"
mkdir -p "$root/home/Velmor" "$root/config/Velmor"
printf '{"Serial":"VM-DEMO","Public":"%s"}' "$public" >"$root/config/Velmor/robot.json"
printf 'Список покупок: хлеб, молоко\n' >"$root/home/Velmor/shopping.txt"

node "$here/../../tests/service/service.mjs" --dir "$root/service" --public "$public" \
  >"$root/service.ready" 2>"$root/service.log" &
SERVICE=$!
for _ in $(seq 1 300); do [ -s "$root/service.ready" ] && break; sleep 0.1; done
ready=$(cat "$root/service.ready")
field() { node -e 'const r=JSON.parse(process.argv[1]); const p=process.argv[2].split(".");
  let v=r; for (const k of p) v=v[k]; console.log(v)' "$ready" "$1"; }
good=$(field listeners.good)
control=$(field control)
echo "test service on https://127.0.0.1:$good/v1/ (control API on port $control)"
ctl() { node -e 'fetch(process.argv[1], {method: process.argv[2], body: process.argv[3] || undefined})
  .then(r => r.text()).then(t => process.stdout.write(t))' "http://127.0.0.1:$control$1" "$2" "${3:-}"; }

ctl /jobs POST '{"jobs":[{"ID":"1","Op":"status"},{"ID":"2","Op":"note","Arg":"Позвонить маме"},
  {"ID":"3","Op":"search","Arg":"shopping"},{"ID":"4","Op":"list"},{"ID":"5","Op":"weather"}]}' >/dev/null
echo "queued phone jobs: status, note, search, list, weather"
echo

export HOME="$root/home" XDG_CONFIG_HOME="$root/config" VELMOR_TEST_PORTS="$port,303A,1001,VM-DEMO"
export SSL_CERT_FILE="$root/service/ca.pem" VELMOR_SERVICE_URL="https://127.0.0.1:$good/v1/"
"$build/velmor" station 2>"$root/station.err" &
STATION=$!
# Until all five results are in and the feed has told the journal's last line.
for _ in $(seq 1 600); do
  state=$(ctl /state GET)
  n=$(node -e 'console.log(Object.keys(JSON.parse(process.argv[1]).results).length)' "$state")
  [ "$n" -ge 5 ] && break
  sleep 0.2
done
sleep 12
# Phone mode runs until its window is closed: the demo ends it the same way (SIGTERM), so only
# a station that stopped on its own has an error line to show.
if kill -0 $STATION 2>/dev/null; then
  kill -TERM $STATION
  wait $STATION || true
  echo "station stopped, as closing its window stops it"
else
  wait $STATION || true
  echo "station ended on its own: $(cat "$root/station.err")"
fi
echo
echo "results the service received:"
node -e 'for (const [id, r] of Object.entries(JSON.parse(process.argv[1]).results))
  console.log(`  ${id}: ${r.replace(/\n/g, " | ")}`)' "$(ctl /state GET)"
echo "activity feed lines the service received:"
node -e 'for (const r of JSON.parse(process.argv[1])) if (r.path === "/v1/desktop") {
  const e = JSON.parse(r.body).event; if (e) console.log("  " + e) }' "$(ctl /requests GET)"
echo "request lines the robot received:"
sed 's/^/  /' "$root/requests.log"
echo "audit journal:"
sed 's/^/  /' "$root/config/Velmor/audit.jsonl"
