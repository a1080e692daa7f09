#!/usr/bin/env bash
# `velmor receipts verify FILE --key KEY` (the linux-release build) on 10,000 receipts (on all
# cores and on one) and on 200,000, signed by a fresh P-256 key, beside OpenSSL's own rate of
# bare P-256 verifications on one core (`openssl speed ecdsap256`) in the same run; the peak
# memory of each check, to show it stays flat; and the wall time of one `receipts::keep` on a file that already holds 10,000 receipts,
# on the disk under the current folder (VELMOR_BENCH_DIR to choose another).
set -euo pipefail
cd "$(dirname "$0")/../.."
release=build/linux-release
build=build/bench-testing
cmake --preset linux-release >/dev/null
cmake --build --preset linux-release --target velmor >/dev/null
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMOR_TESTING=ON >/dev/null
cmake --build "$build" --target velmor-receipts-bench >/dev/null
gen=$build/devtools/velmor-receipts-bench

root=$(mktemp -d)
disk=$(mktemp -d "${VELMOR_BENCH_DIR:-$PWD}/velmor-receipts-bench.XXXXXX")
trap 'rm -rf "$root" "$disk"' EXIT
mkdir -p "$root/home" "$root/config"
export HOME="$root/home" XDG_CONFIG_HOME="$root/config"
key10=$("$gen" write "$root/10k.jsonl" 10000)
key200=$("$gen" write "$root/200k.jsonl" 200000)

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(uname -sr); load: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "files: 10,000 receipts, $(stat -c %s "$root/10k.jsonl") bytes; 200,000 receipts, $(stat -c %s "$root/200k.jsonl") bytes"
# On one core too (taskset), to set beside openssl's rate, which is one core's.
hyperfine -N --style basic --warmup 2 --runs "${RUNS:-10}" \
  -n '10,000 receipts' "$release/velmor receipts verify $root/10k.jsonl --key $key10" \
  -n '10,000 receipts, one core' "taskset -c 0 $release/velmor receipts verify $root/10k.jsonl --key $key10"
hyperfine -N --style basic --runs "${RUNS_LARGE:-3}" \
  -n '200,000 receipts' "$release/velmor receipts verify $root/200k.jsonl --key $key200"
echo "openssl: $(openssl version)"
openssl speed -seconds 3 ecdsap256 2>/dev/null | grep -E '^ *sign +verify|nistp256'
for n in 10k 200k; do
  key=$key10
  [ "$n" = 200k ] && key=$key200
  peak=$(/usr/bin/time -f '%M' "$release/velmor" receipts verify "$root/$n.jsonl" --key "$key" 2>&1 >/dev/null | tail -n 1)
  echo "peak resident memory, $n: $peak KiB"
done

mkdir -p "$disk/agent"
"$gen" write "$disk/agent/receipts.jsonl" 10000 >/dev/null
"$gen" keep "$disk/agent" "${CALLS:-200}"
