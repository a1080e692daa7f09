// The parts of one robot_status call against the robot emulator answering at once:
// port listing and discovery, opening the port (with the robot's lock), one status exchange (write,
// the robot's answer, the answer read and checked), and the signature check alone.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "emulator_client.h"
#include "platform/serial.h"
#include "usb/discovery.h"
#include "usb/link.h"

namespace {

velmor::test::Emulator& robot() {
  static velmor::test::Emulator emu;
  static bool once = [] {
    setenv("VELMOR_TEST_PORTS", (emu.port + ",303A,1001,VM-BENCH").c_str(), 1);
    return true;
  }();
  (void)once;
  return emu;
}

// The agent directory where each link takes the robot's lock, as the program's links do;
// removed when the benchmark ends.
const std::string& agentDir() {
  struct Dir {
    std::string path;
    Dir() {
      std::string pattern = std::filesystem::temp_directory_path() / "velmor-bench-XXXXXX";
      if (char* made = mkdtemp(pattern.data())) path = made;
    }
    ~Dir() {
      std::error_code ec;
      if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
  };
  static Dir dir;
  return dir.path;
}

void Discovery(benchmark::State& state) {
  robot();
  for (auto _ : state) benchmark::DoNotOptimize(velmor::usb::findDevice("VM-BENCH"));
}
BENCHMARK(Discovery)->Unit(benchmark::kMicrosecond);

void SystemPortListing(benchmark::State& state) {
  // The real sysfs walk the shipped program does (no test ports).
  const char* saved = std::getenv("VELMOR_TEST_PORTS");
  std::string keep = saved ? saved : "";
  unsetenv("VELMOR_TEST_PORTS");
  for (auto _ : state) benchmark::DoNotOptimize(velmor::serial::listPorts());
  if (saved) setenv("VELMOR_TEST_PORTS", keep.c_str(), 1);
}
BENCHMARK(SystemPortListing)->Unit(benchmark::kMicrosecond);

void OpenPort(benchmark::State& state) {
  robot();
  for (auto _ : state) {
    auto l = velmor::usb::connect("VM-BENCH", robot().publicKey, "Codex", agentDir(),
                                  velmor::usb::serialTransport, velmor::usb::findDevice,
                                  velmor::systemClock());
    if (!l) state.SkipWithError(l.errorText().c_str());
  }
}
BENCHMARK(OpenPort)->Unit(benchmark::kMicrosecond);

void StatusExchange(benchmark::State& state) {
  auto l = velmor::usb::connect("VM-BENCH", robot().publicKey, "Codex", agentDir(),
                                velmor::usb::serialTransport, velmor::usb::findDevice,
                                velmor::systemClock());
  if (!l) {
    state.SkipWithError(l.errorText().c_str());
    return;
  }
  for (auto _ : state) {
    auto r = velmor::usb::ask(*l, "status", "-", "", velmor::usb::kStatusWait);
    if (!r) state.SkipWithError(r.errorText().c_str());
  }
}
BENCHMARK(StatusExchange)->Unit(benchmark::kMicrosecond);

void Verify(benchmark::State& state) {
  // A real signed answer, taken once from the emulator.
  auto l = velmor::usb::connect("VM-BENCH", "", "Codex", agentDir(), velmor::usb::serialTransport,
                                velmor::usb::findDevice, velmor::systemClock());
  std::string line = "VL1 00112233445566778899aabbccddeeff Codex status -";
  auto sig = velmor::usb::exchange(*l, "status", "-", "00112233445566778899aabbccddeeff",
                                   velmor::usb::kStatusWait, true);
  if (!sig) {
    state.SkipWithError(sig.errorText().c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(velmor::usb::verify(line, robot().publicKey, *sig));
}
BENCHMARK(Verify)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
