// verifyLayout on a 16 MiB backup beside a bare SHA-256 of the image region it must hash, in
// the same run. The robot holds a 1.5 MB build; four builds are known (1.2, 1.5, 1.8 and 2 MB).
// "Known" finds the robot's build; "Unknown" holds a build of 2 MB that none matches, so every
// known length is hashed (up to 2 MB).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "flash/layout.h"
#include "flashimage.h"
#include "platform/crypto.h"

namespace {

namespace fx = velmor::fixture;
using velmor::flash::KnownBuild;

struct Bench {
  std::string robotBuild = fx::appImage(1500000, 1);
  std::string other = fx::appImage(2000000, 9);
  std::string known = fx::robotFlash(robotBuild);
  std::string unknown = fx::robotFlash(other);
  std::vector<KnownBuild> builds;
  Bench() {
    for (std::uint32_t len : {1200000u, 1800000u, 2000000u})
      builds.push_back({len, velmor::flash::checksum(fx::appImage(len, len))});
    builds.push_back({1500000, velmor::flash::checksum(robotBuild)});
  }
};

const Bench& bench() {
  static const Bench b;
  return b;
}

void VerifyLayoutKnown(benchmark::State& state) {
  const auto& b = bench();
  for (auto _ : state) benchmark::DoNotOptimize(velmor::flash::verifyLayout(b.known, b.builds));
}
BENCHMARK(VerifyLayoutKnown)->Unit(benchmark::kMicrosecond);

void Sha256Of1500000(benchmark::State& state) {
  const auto& b = bench();
  std::string_view region = std::string_view(b.known).substr(0x20000, 1500000);
  for (auto _ : state) benchmark::DoNotOptimize(velmor::crypto::sha256(region));
}
BENCHMARK(Sha256Of1500000)->Unit(benchmark::kMicrosecond);

void VerifyLayoutUnknown(benchmark::State& state) {
  const auto& b = bench();
  for (auto _ : state) benchmark::DoNotOptimize(velmor::flash::verifyLayout(b.unknown, b.builds));
}
BENCHMARK(VerifyLayoutUnknown)->Unit(benchmark::kMicrosecond);

void Sha256Of2000000(benchmark::State& state) {
  const auto& b = bench();
  std::string_view region = std::string_view(b.unknown).substr(0x20000, 2000000);
  for (auto _ : state) benchmark::DoNotOptimize(velmor::crypto::sha256(region));
}
BENCHMARK(Sha256Of2000000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
