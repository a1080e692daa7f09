#!/usr/bin/env bash
# `velmor receipts verify FILE --key KEY` (the linux-release build) on 10,000 receipts on one core
# and on 200,000 on all the cores of CORES (all by default), signed by a fresh P-256 key, each
# beside OpenSSL's own rate of bare P-256 verifications on the same cores (`openssl speed
# ecdsap256`, with -multi N for N cores) in the same round, three rounds; the peak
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

# The cores to measure on (CORES, a taskset list, all of them by default), and the first of them
# for one core: velmor and OpenSSL's bare verification each on the same cores, one after the other.
cores=${CORES:-0-$(($(nproc) - 1))}
count=$(taskset -c "$cores" nproc)
one=${cores%%[-,]*}
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(uname -sr); load: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "files: 10,000 receipts, $(stat -c %s "$root/10k.jsonl") bytes; 200,000 receipts, $(stat -c %s "$root/200k.jsonl") bytes"
echo "cores: $cores ($count), one core: $one; openssl: $(openssl version)"
rate() { # receipts, seconds -> per second
  awk -v n="$1" -v s="$2" 'BEGIN { printf "%.0f", n / s }'
}
for round in 1 2 3; do
  t1=$( { /usr/bin/time -f '%e' taskset -c "$one" "$release/velmor" receipts verify "$root/10k.jsonl" --key "$key10" >/dev/null; } 2>&1 | tail -n 1)
  o1=$(taskset -c "$one" openssl speed -seconds 3 ecdsap256 2>/dev/null | awk '/nistp256/ { print $NF }')
  tn=$( { /usr/bin/time -f '%e' taskset -c "$cores" "$release/velmor" receipts verify "$root/200k.jsonl" --key "$key200" >/dev/null; } 2>&1 | tail -n 1)
  on=$(taskset -c "$cores" openssl speed -multi "$count" -seconds 3 ecdsap256 2>/dev/null | awk '/nistp256/ { print $NF }')
  r1=$(rate 10000 "$t1")
  rn=$(rate 200000 "$tn")
  echo "round $round: one core: velmor $r1/s (10,000 in $t1 s), openssl $o1/s, $(awk -v a="$r1" -v b="$o1" 'BEGIN { printf "%.2f", a / b }')x;" \
    "$count cores: velmor $rn/s (200,000 in $tn s), openssl -multi $count $on/s, $(awk -v a="$rn" -v b="$on" 'BEGIN { printf "%.2f", a / b }')x"
done
hyperfine -N --style basic --warmup 2 --runs "${RUNS:-10}" \
  -n '10,000 receipts' "taskset -c $cores $release/velmor receipts verify $root/10k.jsonl --key $key10"
for n in 10k 200k; do
  key=$key10
  [ "$n" = 200k ] && key=$key200
  peak=$(/usr/bin/time -f '%M' taskset -c "$cores" "$release/velmor" receipts verify "$root/$n.jsonl" --key "$key" 2>&1 >/dev/null | tail -n 1)
  echo "peak resident memory, $n: $peak KiB"
done

mkdir -p "$disk/agent"
"$gen" write "$disk/agent/receipts.jsonl" 10000 >/dev/null
"$gen" keep "$disk/agent" "${CALLS:-200}"
