// A stand-in for an assistant's command-line tool ("claude", "codex"), for the failure roads
// the real tools cannot be made to take. Every call appends its arguments as one JSON array
// line to VELMOR_FAKE_LOG. "mcp get …" prints VELMOR_FAKE_GET_OUT and exits with
// VELMOR_FAKE_GET_STATUS (1 when unset: no such server); "mcp add …" exits with
// VELMOR_FAKE_ADD_STATUS (0 when unset).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "json/json.h"

#ifdef _WIN32
#include <windows.h>

#include "platform/winstr.h"
#endif

namespace {

std::string env(const char* name) {
#ifdef _WIN32
  std::wstring w = velmor::win::widen(name);
  DWORD n = GetEnvironmentVariableW(w.c_str(), nullptr, 0);
  if (n == 0) return {};
  std::wstring v(n, L'\0');
  n = GetEnvironmentVariableW(w.c_str(), v.data(), n);
  v.resize(n);
  return velmor::win::narrow(v);
#else
  const char* v = std::getenv(name);
  return v ? v : "";
#endif
}

int fake(const std::vector<std::string>& args) {
  velmor::json::Array words;
  for (const auto& a : args) words.emplace_back(a);
  if (std::string log = env("VELMOR_FAKE_LOG"); !log.empty()) {
    std::ofstream f(std::filesystem::u8path(log), std::ios::binary | std::ios::app);
    f << velmor::json::Out(words).dump() << '\n';
  }
  auto status = [](const std::string& s, int otherwise) {
    return s.empty() ? otherwise : std::atoi(s.c_str());
  };
  if (args.size() >= 2 && args[0] == "mcp" && args[1] == "get") {
    std::string out = env("VELMOR_FAKE_GET_OUT");
    (void)std::fwrite(out.data(), 1, out.size(), stdout);
    return status(env("VELMOR_FAKE_GET_STATUS"), 1);
  }
  if (args.size() >= 2 && args[0] == "mcp" && args[1] == "add")
    return status(env("VELMOR_FAKE_ADD_STATUS"), 0);
  return 2;
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(velmor::win::narrow(argv[i]));
  return fake(args);
}
#else
int main(int argc, char** argv) { return fake(std::vector<std::string>(argv + 1, argv + argc)); }
#endif
