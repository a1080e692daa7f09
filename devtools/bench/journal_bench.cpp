// What putting each journal entry on the disk costs: one `audit` call as the program makes it
// (open, the writers' lock, the last byte, one write, fsync), beside the same append without the
// fsync, as entries were written before. A tool call writes three or four entries around a touch
// on the robot that takes seconds.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "approval/agent.h"
#include "approval/audit.h"
#include "platform/fs.h"

namespace {

namespace stdfs = std::filesystem;

// A journal folder on the disk the program would use (the folder under the home, not /tmp,
// which may be memory), made anew for each benchmark.
struct Folder {
  stdfs::path path;
  velmor::agent a;
  Folder() {
    const char* home = std::getenv("VELMOR_BENCH_DIR");
    path = stdfs::path(home ? home : stdfs::current_path().string()) /
           ("velmor-journal-bench-" + std::to_string(::getpid()));
    stdfs::create_directories(path);
    a.dir = path.string();
    a.client = "Codex";
  }
  ~Folder() { stdfs::remove_all(path); }
};

void Synced(benchmark::State& state) {
  Folder f;
  for (auto _ : state) {
    if (!velmor::audit(f.a, "create_note", "планы.txt", velmor::Stage::Done))
      state.SkipWithError("audit failed");
  }
}
BENCHMARK(Synced)->Unit(benchmark::kMicrosecond)->UseRealTime();

void Unsynced(benchmark::State& state) {
  Folder f;
  const std::string path = velmor::journalPath(f.a);
  for (auto _ : state) {
    auto file = velmor::fs::File::openAppend(path, 0600);
    if (!file) state.SkipWithError("open failed");
    (void)file->lock(std::chrono::milliseconds(2000), velmor::systemClock());
    (void)file->lastByte();
    (void)file->write(velmor::journalLine(f.a, "create_note", "планы.txt", velmor::Stage::Done,
                                          std::chrono::system_clock::now()));
    (void)file->close();
  }
}
BENCHMARK(Unsynced)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
