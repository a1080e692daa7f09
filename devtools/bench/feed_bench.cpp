// The activity feed's cost per poll on a large journal: one `events` call at a position deep in a
// 100 MB audit.jsonl, beside a plain read of 8 KiB at the same place, and the summary of one line
// alone.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "approval/agent.h"
#include "approval/audit.h"
#include "platform/fs.h"
#include "station/feed.h"

namespace {

namespace stdfs = std::filesystem;

// A 100 MB journal of ordinary lines, made once per run.
struct Journal {
  stdfs::path path;
  std::uint64_t size = 0;
  std::string line;
  Journal() {
    path = stdfs::temp_directory_path() / ("velmor-feed-bench-" + std::to_string(::getpid()));
    velmor::agent a;
    a.client = "Codex";
    line = velmor::journalLine(a, "search_files", "планы на неделю", velmor::Stage::Done,
                               std::chrono::system_clock::now());
    std::string block;
    while (block.size() < (1u << 20)) block += line;
    std::ofstream f(path, std::ios::binary);
    while (size < 100u * 1000 * 1000) {
      f << block;
      size += block.size();
    }
  }
  ~Journal() { stdfs::remove(path); }
};

Journal& journal() {
  static Journal j;
  return j;
}

// Positions spread over the file, each at a line's start, so every call reads from a new place.
std::uint64_t positionAt(std::uint64_t i) {
  const auto& j = journal();
  std::uint64_t lines = j.size / j.line.size();
  return (i * 7919 % lines) * j.line.size();
}

void Events(benchmark::State& state) {
  std::uint64_t i = 0;
  for (auto _ : state) {
    std::uint64_t pos = positionAt(i++);
    benchmark::DoNotOptimize(velmor::station::events(journal().path.string(), pos));
  }
}
BENCHMARK(Events);

void Read8KiB(benchmark::State& state) {
  std::uint64_t i = 0;
  for (auto _ : state) {
    auto bytes = velmor::fs::readAt(journal().path.string(), positionAt(i++), 8192);
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(Read8KiB);

void SummaryOfOneLine(benchmark::State& state) {
  std::string line = journal().line;
  line.pop_back();
  for (auto _ : state) benchmark::DoNotOptimize(velmor::station::summary(line));
}
BENCHMARK(SummaryOfOneLine);

}  // namespace

BENCHMARK_MAIN();
