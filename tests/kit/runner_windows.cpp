// The Windows test kit's runner, started by its run-tests.cmd:
//
//   velmor-test-kit.exe [-j N] [NAME...]
//
// runs every test program in the kit's bin folder (velmor_<module>_test.exe; NAME picks
// modules, "velmor" the program's own check), N at a time, each in a working folder of its own
// under results\ with its output in results\<program>.log and gtest's report beside it. Before
// them it starts the HTTPS test service (tests\service\service.mjs) when Node.js and openssl are
// on PATH, and otherwise tells the tests that need it why it is missing, so they skip with that
// reason. The release velmor.exe at the top of the kit is started twice, as a person would
// start it first. Then it lists the skipped tests with their reasons and the failures, and ends
// with one line "N passed, M failed"; the exit status is 0 only when nothing failed.
//
// The kit's folder comes from VELMOR_TEST_ROOT (which the tests read too) or is the folder
// above this program's own.

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cwchar>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console_texts.h"

#include "../support/tree_windows.h"
#include "platform/console.h"
#include "platform/handle.h"
#include "platform/process.h"
#include "platform/winstr.h"

namespace {

using velmor::console::print;
using velmor::test::removeTree;
using velmor::win::narrow;
using velmor::win::widen;

constexpr auto kProgramLimit = std::chrono::minutes(30);
constexpr auto kServiceStart = std::chrono::seconds(60);
constexpr const wchar_t* kMarker = L".velmor-test-results";

// ---- small Win32 helpers --------------------------------------------------------------------

std::wstring envW(const wchar_t* name) {
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring v(n, L'\0');
  n = GetEnvironmentVariableW(name, v.data(), n);
  v.resize(n);
  return v;
}

std::wstring fullPath(const std::wstring& p) {
  DWORD n = GetFullPathNameW(p.c_str(), 0, nullptr, nullptr);
  if (n == 0) return p;
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(p.c_str(), n, full.data(), nullptr);
  full.resize(n);
  while (full.size() > 3 && (full.back() == L'\\' || full.back() == L'/')) full.pop_back();
  return full;
}

std::wstring ownFolder() {
  std::wstring self(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
  self.resize(n);
  return self.substr(0, self.find_last_of(L"\\/"));
}

std::wstring searchPath(const wchar_t* name) {
  wchar_t found[MAX_PATH + 1];
  DWORD n = SearchPathW(nullptr, name, nullptr, MAX_PATH + 1, found, nullptr);
  if (n == 0 || n > MAX_PATH) return {};
  return std::wstring(found, n);
}

bool exists(const std::wstring& p) {
  return GetFileAttributesW(p.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string readFile(const std::wstring& p) {
  velmor::os::Handle h(CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return {};
  std::string data;
  char buf[65536];
  DWORD n = 0;
  while (ReadFile(h.get(), buf, sizeof buf, &n, nullptr) && n > 0) data.append(buf, n);
  return data;
}

// Why the last start failed (kept apart from GetLastError, which the cleanup may change).
DWORD startError = 0;

// A started program in a job of its own, so that ending it ends whatever it started too.
struct Started {
  velmor::os::Handle process, job;
};

// Starts `argv` in `folder` with its standard input on the null device and its output (both
// streams) in `output`; `environment` is a CreateProcessW block, or nullptr for ours.
std::optional<Started> start(const std::vector<std::wstring>& argv, const std::wstring& folder,
                             HANDLE output, HANDLE error, const wchar_t* environment = nullptr) {
  std::wstring line;
  for (const auto& a : argv) line += (line.empty() ? L"" : L" ") + velmor::process::quoteArg(a);
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  velmor::os::Handle null(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      &inherit, OPEN_EXISTING, 0, nullptr));
  // Only the three streams are handed down, whatever else this process holds.
  HANDLE streams[3] = {null.get(), output, error};
  std::size_t count = error == output ? 2 : 3;
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) {
    startError = GetLastError();
    return std::nullopt;
  }
  velmor::os::Defer freeing([attributes] { DeleteProcThreadAttributeList(attributes); });
  if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, streams,
                                 count * sizeof(HANDLE), nullptr, nullptr)) {
    startError = GetLastError();
    return std::nullopt;
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = null.get();
  si.StartupInfo.hStdOutput = output;
  si.StartupInfo.hStdError = error;
  si.lpAttributeList = attributes;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                      CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
                      const_cast<wchar_t*>(environment), folder.c_str(), &si.StartupInfo, &pi)) {
    startError = GetLastError();
    return std::nullopt;
  }
  Started s{velmor::os::Handle(pi.hProcess),
            velmor::os::Handle(CreateJobObjectW(nullptr, nullptr))};
  velmor::os::Handle thread(pi.hThread);
  if (s.job.valid()) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(s.job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);
    // Where jobs cannot nest, the program runs without one.
    if (!AssignProcessToJobObject(s.job.get(), s.process.get())) s.job = velmor::os::Handle();
  }
  ResumeThread(thread.get());
  return s;
}

void stop(Started& s) {
  if (s.job.valid())
    TerminateJobObject(s.job.get(), 1);
  else
    TerminateProcess(s.process.get(), 1);
  WaitForSingleObject(s.process.get(), 10000);
}

velmor::os::Handle createOutput(const std::wstring& path) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return velmor::os::Handle(CreateFileW(path.c_str(), GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, CREATE_ALWAYS,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
}

// ---- gtest's XML report -----------------------------------------------------------------------

struct Outcome {
  std::string test;    // Suite.Name
  std::string detail;  // the skip's reason or the failure's message
};

struct Report {
  bool read = false;
  int passed = 0;
  std::vector<Outcome> skipped, failed;
};

std::string decodeEntities(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    std::size_t end = s.find(';', i);
    if (end == std::string_view::npos) {
      out += s[i];
      continue;
    }
    std::string_view e = s.substr(i + 1, end - i - 1);
    static const std::map<std::string_view, char> named = {
        {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
    if (auto it = named.find(e); it != named.end()) {
      out += it->second;
    } else if (e.size() > 1 && e[0] == '#') {
      unsigned long code = e[1] == 'x'
                               ? std::strtoul(std::string(e.substr(2)).c_str(), nullptr, 16)
                               : std::strtoul(std::string(e.substr(1)).c_str(), nullptr, 10);
      std::wstring w(1, static_cast<wchar_t>(code));
      out += code < 0x80 ? std::string(1, static_cast<char>(code)) : narrow(w);
    } else {
      out.append(s.substr(i, end - i + 1));
    }
    i = end;
  }
  return out;
}

std::string attribute(std::string_view tag, std::string_view name) {
  const std::string key = " " + std::string(name) + "=\"";
  std::size_t at = tag.find(key);
  if (at == std::string_view::npos) return {};
  at += key.size();
  std::size_t end = tag.find('"', at);
  return decodeEntities(tag.substr(at, end == std::string_view::npos ? tag.size() - at : end - at));
}

// gtest's message starts with "file:line" on a line of its own; the reason follows.
std::string withoutPlace(const std::string& message) {
  std::size_t nl = message.find('\n');
  if (nl != std::string::npos && message.rfind(':', nl) != std::string::npos &&
      message.find(' ') > nl)
    return message.substr(nl + 1);
  return message;
}

Report parseReport(const std::string& xml) {
  Report r;
  if (xml.find("<testsuites") == std::string::npos) return r;
  r.read = true;
  std::size_t pos = 0;
  for (;;) {
    std::size_t open = xml.find("<testcase ", pos);
    if (open == std::string::npos) break;
    std::size_t close = xml.find('>', open);
    if (close == std::string::npos) break;
    std::string_view tag(xml.data() + open, close - open);
    const bool empty = tag.back() == '/';
    std::size_t bodyEnd = empty ? close : xml.find("</testcase>", close);
    if (bodyEnd == std::string::npos) bodyEnd = xml.size();
    std::string_view body(xml.data() + close, bodyEnd - close);
    pos = bodyEnd;
    if (attribute(tag, "status") == "notrun") continue;  // disabled
    Outcome o{attribute(tag, "classname") + "." + attribute(tag, "name"), ""};
    if (std::size_t f = body.find("<failure "); f != std::string_view::npos) {
      std::string message;
      for (; f != std::string_view::npos; f = body.find("<failure ", f + 1)) {
        std::size_t e = body.find('>', f);
        if (!message.empty()) message += "\n";
        message += attribute(body.substr(f, e - f), "message");
      }
      o.detail = message;
      r.failed.push_back(o);
    } else if (attribute(tag, "result") == "skipped") {
      if (std::size_t k = body.find("<skipped "); k != std::string_view::npos)
        o.detail = withoutPlace(attribute(body.substr(k, body.find('>', k) - k), "message"));
      r.skipped.push_back(o);
    } else {
      ++r.passed;
    }
  }
  return r;
}

// ---- one test program -------------------------------------------------------------------------

struct Run {
  std::wstring name;  // velmor_json_test
  std::wstring exe, folder, log;
  std::optional<Started> started;
  std::chrono::steady_clock::time_point since;
  bool timedOut = false;
  DWORD status = 0;
  Report report;
};

void indent(std::string& out, const std::string& text, const char* prefix) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::size_t end = nl == std::string::npos ? text.size() : nl;
    out += prefix;
    out.append(text, start, end - start);
    out += "\n";
    start = end + 1;
  }
}

std::string statusText(DWORD status) {
  char buf[32];
  std::snprintf(buf, sizeof buf, status > 255 ? "0x%08lX" : "%lu",
                static_cast<unsigned long>(status));
  return buf;
}

// Counts one finished program and says how it went; a failed one's whole output follows.
void finish(Run& r, std::vector<std::pair<std::string, Outcome>>& skipped,
            std::vector<std::pair<std::string, Outcome>>& failed, int& passed) {
  const std::string name = narrow(r.name);
  r.report = parseReport(readFile(r.folder + L"\\report.xml"));
  Report& rep = r.report;
  if (r.timedOut) {
    rep.failed.push_back({"(the program)", "did not end within 30 minutes and was stopped"});
  } else if (!rep.read) {
    rep.failed.push_back({"(the program)", "ended with status " + statusText(r.status) +
                                               " and left no test report"});
  } else if (r.status != 0 && rep.failed.empty()) {
    rep.failed.push_back({"(the program)", "ended with status " + statusText(r.status) +
                                               " although no test failed"});
  }
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - r.since)
          .count();
  std::string line = (rep.failed.empty() ? "  ok      " : "  FAILED  ") + name + ": " +
                     std::to_string(rep.passed) + " passed, " + std::to_string(rep.failed.size()) +
                     " failed, " + std::to_string(rep.skipped.size()) + " skipped (" +
                     std::to_string(seconds) + " s)\n";
  if (!rep.failed.empty()) indent(line, readFile(r.log), "      | ");
  print(line);
  passed += rep.passed;
  for (auto& o : rep.skipped) skipped.emplace_back(name, o);
  for (auto& o : rep.failed) failed.emplace_back(name, o);
}

// ---- the release program ----------------------------------------------------------------------

// An environment block of ours with these variables replaced.
std::wstring environmentWith(const std::map<std::wstring, std::wstring>& set) {
  std::wstring block;
  wchar_t* all = GetEnvironmentStringsW();
  for (const wchar_t* e = all; e && *e; e += std::wcslen(e) + 1) {
    std::wstring entry = e;
    std::size_t eq = entry.find(L'=', 1);
    std::wstring name = entry.substr(0, eq);
    bool replaced = false;
    for (const auto& [k, v] : set)
      replaced |= CompareStringOrdinal(k.c_str(), -1, name.c_str(), -1, TRUE) == CSTR_EQUAL;
    if (!replaced) block += entry + L'\0';
  }
  if (all) FreeEnvironmentStringsW(all);
  for (const auto& [k, v] : set) block += k + L"=" + v + L'\0';
  return block + L'\0';
}

// The release velmor.exe started as a person first would, in a profile of its own: a command
// line it does not know, and an assistant's start before any pairing.
void checkProgram(const std::wstring& root, const std::wstring& results, int& passed,
                  std::vector<std::pair<std::string, Outcome>>& failed) {
  const std::wstring exe = root + L"\\velmor.exe";
  const std::wstring home = results + L"\\velmor-home";
  CreateDirectoryW(home.c_str(), nullptr);
  CreateDirectoryW((home + L"\\AppData").c_str(), nullptr);
  const std::wstring env =
      environmentWith({{L"USERPROFILE", home}, {L"AppData", home + L"\\AppData"}});
  struct Case {
    const char* test;
    std::vector<std::wstring> args;
    std::string output;
  } cases[] = {
      {"velmor.UnknownCommandLine", {L"install", L"now"}, velmor::test::kUsage},
      {"velmor.AssistantBeforePairing", {L"mcp", L"Codex"}, "Velmor отключён\n"},
  };
  int ok = 0;
  std::string report;
  for (const auto& c : cases) {
    std::vector<std::wstring> argv = {exe};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const std::wstring outPath = results + L"\\velmor.out";
    std::string why;
    {
      velmor::os::Handle out = createOutput(outPath);
      auto s = start(argv, home, out.get(), out.get(), env.c_str());
      if (!s) {
        why = "could not be started: " + velmor::win::systemText(startError);
      } else if (WaitForSingleObject(s->process.get(), 60000) != WAIT_OBJECT_0) {
        stop(*s);
        why = "did not end within a minute";
      } else {
        DWORD status = 0;
        GetExitCodeProcess(s->process.get(), &status);
        out = velmor::os::Handle();
        std::string got = readFile(outPath);
        if (status != 1 || got != c.output)
          why = "status " + statusText(status) + " and output \"" + got +
                "\" instead of status 1 and \"" + c.output + "\"";
      }
    }
    if (why.empty()) {
      ++ok;
    } else {
      failed.emplace_back("velmor.exe", Outcome{c.test, why});
    }
  }
  passed += ok;
  print(std::string(ok == 2 ? "  ok      " : "  FAILED  ") + "velmor.exe (release): " +
        std::to_string(ok) + " passed, " + std::to_string(2 - ok) + " failed\n");
}

// ---- the test service -------------------------------------------------------------------------

struct ServiceRun {
  std::optional<Started> started;
  velmor::os::Handle readEnd;
};

// Starts tests\service\service.mjs with Node.js and waits for its ready line, which the tests
// read from VELMOR_TEST_SERVICE; where it cannot start, VELMOR_TEST_NO_SERVICE says why.
void startService(const std::wstring& root, const std::wstring& results, ServiceRun& service) {
  const std::wstring script = root + L"\\tests\\service\\service.mjs";
  const std::wstring node = searchPath(L"node.exe");
  const std::wstring openssl = searchPath(L"openssl.exe");
  std::string missing;
  if (!exists(script))
    missing = "the kit holds no tests\\service\\service.mjs";
  else if (node.empty())
    missing = "node.exe is not on PATH";
  else if (openssl.empty())
    missing = "openssl.exe is not on PATH";
  std::string why;
  if (missing.empty()) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    CreatePipe(&readEnd, &writeEnd, &inherit, 0);
    service.readEnd = velmor::os::Handle(readEnd);
    velmor::os::Handle writing(writeEnd);
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    velmor::os::Handle log = createOutput(results + L"\\service.log");
    service.started =
        start({node, script, L"--dir", results + L"\\service"}, results, writing.get(), log.get());
    writing = velmor::os::Handle();
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + kServiceStart;
    while (service.started && line.find('\n') == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      DWORD available = 0;
      if (!PeekNamedPipe(readEnd, nullptr, 0, nullptr, &available, nullptr)) break;
      if (available == 0) {
        Sleep(50);
        continue;
      }
      char buf[4096];
      DWORD n = 0;
      if (!ReadFile(readEnd, buf, std::min<DWORD>(available, sizeof buf), &n, nullptr)) break;
      line.append(buf, n);
    }
    if (std::size_t nl = line.find('\n'); nl != std::string::npos) {
      line.resize(nl);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      SetEnvironmentVariableW(L"VELMOR_TEST_SERVICE", widen(line).c_str());
      print("HTTPS test service: started with " + narrow(node) +
            "; Windows may ask twice about the test authority (to trust it, then to remove "
            "it): answer Yes\n");
      return;
    }
    if (service.started) stop(*service.started);
    service.started.reset();
    why = "the HTTPS test service did not start (see results\\service.log)";
  } else {
    why = "no HTTPS test service: it needs Node.js and openssl, and " + missing;
  }
  SetEnvironmentVariableW(L"VELMOR_TEST_NO_SERVICE", widen(why).c_str());
  print("HTTPS test service: not started (" + why + "); the tests that need it skip\n");
}

// ---- the run ----------------------------------------------------------------------------------

void waitForEnterIfOwnWindow() {
  // Started by a double click, the window closes with the script: keep the result readable.
  // run-tests.cmd tells a start through "cmd /c" with it (a double click, or another shell)
  // from one typed into a command prompt; from another shell more than cmd and this program
  // share the console.
  DWORD mode = 0;
  DWORD list[4];
  if (envW(L"VELMOR_KIT_PAUSE") != L"1") return;
  if (!GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode)) return;
  if (GetConsoleProcessList(list, 4) > 2) return;
  print("Press Enter to close this window.\n");
  (void)velmor::console::readLine();
}

int runAll(int argc, wchar_t** argv) {
  unsigned jobs = 0;
  std::vector<std::wstring> only;
  for (int i = 1; i < argc; ++i) {
    std::wstring a = argv[i];
    if ((a == L"-j" || a == L"--jobs") && i + 1 < argc) {
      jobs = static_cast<unsigned>(std::wcstoul(argv[++i], nullptr, 10));
    } else if (a == L"-h" || a == L"--help" || a == L"/?") {
      print(
          "usage: run-tests.cmd [-j N] [MODULE...]\n"
          "Runs the test programs in bin\\ (N at a time; MODULE: text, json, platform, ..., or\n"
          "velmor for the release program's check) and ends with \"N passed, M failed\".\n");
      return 0;
    } else {
      only.push_back(a);
    }
  }
  if (jobs == 0) {
    SYSTEM_INFO info{};
    GetNativeSystemInfo(&info);
    jobs = std::clamp<unsigned>(info.dwNumberOfProcessors / 2, 1, 4);
  }
  auto wanted = [&](const std::wstring& module) {
    return only.empty() || std::find(only.begin(), only.end(), module) != only.end();
  };

  std::wstring root = envW(L"VELMOR_TEST_ROOT");
  root = fullPath(root.empty() ? ownFolder() + L"\\.." : root);
  SetEnvironmentVariableW(L"VELMOR_TEST_ROOT", root.c_str());
  print("Velmor test kit in " + narrow(root) + "\n");
  using WineVersion = const char*(CDECL*)();
  if (auto v = reinterpret_cast<WineVersion>(reinterpret_cast<void*>(
          GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version"))))
    print(std::string("Running under Wine ") + v() +
          ": the tests Wine cannot show skip and say why; they run on Windows\n");

  // The last run's results go; a folder of that name that this runner did not make stays, and
  // the results go to the temporary folder instead (so does a kit folder that is read-only).
  std::wstring results = root + L"\\results";
  if (exists(results + L"\\" + kMarker)) removeTree(results);
  if (!CreateDirectoryW(results.c_str(), nullptr)) {
    results = fullPath(envW(L"TEMP")) + L"\\velmor-tests-" + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(results.c_str(), nullptr);
  }
  { velmor::os::Handle marker = createOutput(results + L"\\" + kMarker); }
  print("Output of each test program: " + narrow(results) + "\n");
  print(
      "Not in this kit, driven from Linux: the black-box tests of velmor.exe against the robot "
      "emulator, the MCP SDK client and the assistants' own tools (scripts/test.sh runs them "
      "under Wine)\n");

  std::vector<Run> runs;
  WIN32_FIND_DATAW found{};
  HANDLE h = FindFirstFileExW((root + L"\\bin\\velmor_*_test.exe").c_str(), FindExInfoBasic, &found,
                              FindExSearchNameMatch, nullptr, 0);
  if (h != INVALID_HANDLE_VALUE) {
    do {
      std::wstring file = found.cFileName;
      std::wstring name = file.substr(0, file.size() - 4);
      std::wstring module = name.substr(7, name.size() - 7 - 5);  // velmor_<module>_test
      if (!wanted(module)) continue;
      Run r;
      r.name = name;
      r.exe = root + L"\\bin\\" + file;
      r.folder = results + L"\\" + name;
      r.log = results + L"\\" + name + L".log";
      runs.push_back(std::move(r));
    } while (FindNextFileW(h, &found));
    FindClose(h);
  }
  std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.name < b.name; });

  int passed = 0;
  std::vector<std::pair<std::string, Outcome>> skipped, failed;
  if (runs.empty() && !wanted(L"velmor"))
    failed.emplace_back("run-tests", Outcome{"(the kit)", "no test program in bin\\ matches"});
  if (runs.empty() && only.empty())
    failed.emplace_back("run-tests", Outcome{"(the kit)", "bin\\ holds no test program"});

  ServiceRun service;
  if (!runs.empty()) startService(root, results, service);
  print("\n");
  if (wanted(L"velmor")) checkProgram(root, results, passed, failed);

  std::size_t next = 0;
  std::vector<Run*> running;
  while (next < runs.size() || !running.empty()) {
    while (next < runs.size() && running.size() < jobs) {
      Run& r = runs[next++];
      CreateDirectoryW(r.folder.c_str(), nullptr);
      velmor::os::Handle log = createOutput(r.log);
      r.since = std::chrono::steady_clock::now();
      // The report goes into the program's own folder by a relative name: gtest takes its
      // options through the narrow command line, where the kit's folder may not fit.
      r.started = start({r.exe, L"--gtest_output=xml:report.xml"}, r.folder, log.get(), log.get());
      if (!r.started) {
        r.status = startError;
        failed.emplace_back(
            narrow(r.name),
            Outcome{"(the program)", "could not be started: " + velmor::win::systemText(r.status)});
        continue;
      }
      running.push_back(&r);
    }
    if (running.empty()) continue;
    std::vector<HANDLE> handles;
    for (Run* r : running) handles.push_back(r->started->process.get());
    // Woken by the first program to end, or once a second to look at the time limit.
    (void)WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, 1000);
    for (std::size_t i = 0; i < running.size();) {
      Run& r = *running[i];
      const bool ended = WaitForSingleObject(r.started->process.get(), 0) == WAIT_OBJECT_0;
      if (!ended && std::chrono::steady_clock::now() - r.since > kProgramLimit) {
        r.timedOut = true;
        stop(*r.started);
      } else if (!ended) {
        ++i;
        continue;
      }
      GetExitCodeProcess(r.started->process.get(), &r.status);
      r.started.reset();
      finish(r, skipped, failed, passed);
      running.erase(running.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  if (service.started) stop(*service.started);

  std::string summary = "\n";
  if (!skipped.empty()) {
    summary += "Skipped here (" + std::to_string(skipped.size()) + "):\n";
    for (const auto& [program, o] : skipped) {
      summary += "  " + program + "  " + o.test + "\n";
      indent(summary, o.detail, "      ");
    }
  }
  if (!failed.empty()) {
    summary += "Failed (" + std::to_string(failed.size()) + "):\n";
    for (const auto& [program, o] : failed) {
      summary += "  " + program + "  " + o.test + "\n";
      indent(summary, o.detail, "      ");
    }
  }
  summary += std::to_string(passed) + " passed, " + std::to_string(failed.size()) + " failed\n";
  print(summary);
  {
    velmor::os::Handle file = createOutput(results + L"\\summary.txt");
    DWORD written = 0;
    WriteFile(file.get(), summary.data(), static_cast<DWORD>(summary.size()), &written, nullptr);
  }
  waitForEnterIfOwnWindow();
  return failed.empty() ? 0 : 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) { return runAll(argc, argv); }
