#include <windows.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/handle.h"
#include "platform/process.h"
#include "platform/winstr.h"
#include "text/text.h"

namespace velmor::process {
namespace {

// A full path only: a bare name would be looked up on a search path or in the current folder.
Status absoluteProgram(const std::string& program) {
  if (fs::isAbsolute(program)) return {};
  return fail("program path is not absolute: " + program);
}

bool isFile(const std::wstring& p) {
  DWORD a = GetFileAttributesW(p.c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

std::wstring lower(std::wstring s) {
  for (auto& c : s)
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  return s;
}

bool endsWith(const std::wstring& s, const std::wstring& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// PATH and PATHEXT as cmd.exe reads them: ";" separates entries except inside double quotes,
// which are dropped.
std::vector<std::wstring> splitList(const std::wstring& list) {
  std::vector<std::wstring> out(1);
  bool quoted = false;
  for (wchar_t c : list) {
    if (c == L'"')
      quoted = !quoted;
    else if (c == L';' && !quoted)
      out.emplace_back();
    else
      out.back() += c;
  }
  return out;
}

// One word for cmd.exe's own parser: in quotes, so that "&", "|", "<", ">", "^", "(", ")" and
// spaces stay literal; trailing backslashes doubled, so the program's own argument parser does
// not read the closing quote as escaped. A "%" has no escape that holds in every cmd.exe (one
// expands %NAME% even inside quotes, and a lone "%" vanishes in another), so it is refused.
Result<std::wstring> batchWord(const std::wstring& arg) {
  for (wchar_t c : arg) {
    if (c != L'%' && c != L'"' && !text::isControl(char32_t{c})) continue;
    std::string shown = win::narrow(arg);
    for (auto& b : shown)
      if (text::isControl(b)) b = '?';
    return fail("cannot pass \"" + shown +
                "\" through cmd.exe unchanged: it holds a percent sign, a double quote or a "
                "control character");
  }
  std::wstring out = L"\"";
  std::size_t slashes = 0;
  auto closeQuote = [&] {
    out.append(slashes, L'\\');
    slashes = 0;
    out += L'"';
  };
  for (wchar_t c : arg) {
    if (c == L'\\') {
      out += c;
      ++slashes;
      continue;
    }
    slashes = 0;
    out += c;
  }
  closeQuote();
  return out;
}

// The null device, open for reading and writing, inheritable: the standard streams a program
// gets where it must not have ours (they may carry the protocol).
Result<os::Handle> inheritableNull() {
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.bInheritHandle = TRUE;
  os::Handle null(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
  if (!null.valid()) return os::lastError("cannot open NUL: ");
  return null;
}

// The command line that starts `app` with `args`, each quoted by the standard rules.
std::wstring commandLine(const std::wstring& app, const std::vector<std::wstring>& args) {
  std::wstring line = quoteArg(app);
  for (const auto& a : args) line += L" " + quoteArg(a);
  return line;
}

std::vector<std::wstring> widened(const std::vector<std::string>& args) {
  std::vector<std::wstring> wide;
  wide.reserve(args.size());
  for (const auto& a : args) wide.push_back(win::widen(a));
  return wide;
}

// An inheritable copy of one of our standard handles; none when we have none.
os::Handle inheritableStd(DWORD which) {
  HANDLE h = GetStdHandle(which);
  HANDLE copy = nullptr;
  if (h == nullptr || h == INVALID_HANDLE_VALUE ||
      !DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, TRUE,
                       DUPLICATE_SAME_ACCESS))
    return os::Handle();
  return os::Handle(copy);
}

}  // namespace

Result<std::wstring> batchCommandLine(const std::wstring& cmd, const std::wstring& script,
                                      const std::vector<std::wstring>& args) {
  // /d: no AutoRun commands from the registry; /v:off: "!" is literal; /s /c: cmd.exe strips
  // exactly the outer pair of quotes and runs what is between them.
  std::wstring line = quoteArg(cmd) + L" /d /v:off /s /c \"";
  auto first = batchWord(script);
  if (!first) return first.error();
  line += *first;
  for (const auto& a : args) {
    auto word = batchWord(a);
    if (!word) return word.error();
    line += L" " + *word;
  }
  line += L"\"";
  return line;
}

std::string searchPath(std::string_view name) {
  std::wstring bare = win::widen(name);
  if (bare.empty() || bare.find_first_of(L"\\/:") != std::wstring::npos) return {};
  std::wstring pathext = win::widen(env::get("PATHEXT"));
  if (pathext.empty()) pathext = L".COM;.EXE;.BAT;.CMD";
  std::vector<std::wstring> exts;
  for (auto& e : splitList(pathext))
    if (!e.empty()) exts.push_back(e);
  // The system looks in the current folder before PATH: a program found there would be the
  // one it runs, so the search fails rather than fall through to PATH.
  for (const auto& e : exts)
    if (isFile(bare + e)) return {};
  for (const auto& dir : splitList(win::widen(env::get("PATH")))) {
    if (dir.empty()) continue;
    for (const auto& e : exts) {
      std::wstring candidate = dir;
      if (candidate.back() != L'\\' && candidate.back() != L'/') candidate += L'\\';
      candidate += bare + lower(e);
      if (!isFile(candidate)) continue;
      return fs::isAbsolute(win::narrow(dir)) ? win::narrow(candidate) : std::string();
    }
  }
  return {};
}

namespace {

bool isBatch(const std::wstring& program) {
  std::wstring ext = lower(program);
  return endsWith(ext, L".cmd") || endsWith(ext, L".bat");
}

}  // namespace

namespace {

// Starts `app` with the command `line` and the standard streams `in`, `out` and `err`, which are
// all it inherits (PROC_THREAD_ATTRIBUTE_HANDLE_LIST). Where that list cannot be set every
// inheritable handle goes along; ours are created non-inheritable, so these are still the only
// ones. `flags` are more creation flags (CREATE_SUSPENDED). The caller owns the process and
// thread handles returned.
Result<PROCESS_INFORMATION> startWith(const std::wstring& app, std::wstring& line, HANDLE in,
                                      HANDLE out, HANDLE err, const std::string& program,
                                      DWORD flags = 0, const wchar_t* folder = nullptr) {
  std::vector<HANDLE> inherited{in};
  if (out != in) inherited.push_back(out);
  if (err != in && err != out) inherited.push_back(err);

  STARTUPINFOEXW si{};
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = err;
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> attrs(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrs.data());
  bool haveList = size > 0 && InitializeProcThreadAttributeList(list, 1, 0, &size);
  os::Defer deleteList([&] {
    if (haveList) DeleteProcThreadAttributeList(list);
  });
  if (haveList &&
      UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
    si.lpAttributeList = list;
    si.StartupInfo.cb = sizeof si;
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  } else {
    si.StartupInfo.cb = sizeof si.StartupInfo;
  }
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, TRUE, flags, nullptr, folder,
                      &si.StartupInfo, &pi))
    return os::lastError("cannot start " + program + ": ");
  return pi;
}

}  // namespace

Status passable(const std::string& program, const std::vector<std::string>& args) {
  std::wstring app = win::widen(program);
  if (!isBatch(app)) return {};
  std::vector<std::wstring> wide;
  for (const auto& a : args) wide.push_back(win::widen(a));
  auto line = batchCommandLine(L"cmd.exe", app, wide);
  if (!line) return line.error();
  return {};
}

namespace {

// `run` and `runIn`: `path` is what is started, with the working folder `folder` when that is
// not empty; `program` is what errors name.
Result<Exit> runAt(const std::string& path, const std::string& program, const std::wstring& folder,
                   const std::vector<std::string>& args, Output output,
                   std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  std::wstring app = win::widen(path);
  const std::vector<std::wstring> wide = widened(args);

  std::wstring line;
  if (isBatch(app)) {
    // A batch file is run by cmd.exe, which parses the whole command line again; left to
    // CreateProcessW, "&" or "%NAME%" in an argument would split or change the command.
    wchar_t sys[MAX_PATH];
    UINT n = GetSystemDirectoryW(sys, MAX_PATH);
    if (n == 0 || n >= MAX_PATH)
      return fail("cannot find cmd.exe: " + win::systemText(GetLastError()));
    std::wstring cmd = std::wstring(sys, n) + L"\\cmd.exe";
    auto built = batchCommandLine(cmd, app, wide);
    if (!built) return fail("cannot start " + program + ": " + built.errorText());
    line = *built;
    app = cmd;
  } else {
    line = commandLine(app, wide);
  }

  auto null = inheritableNull();
  if (!null) return null.error();
  os::Handle readOut, writeOut;
  if (output == Output::Capture) {
    SECURITY_ATTRIBUTES sa{};
    sa.nLength = sizeof sa;
    sa.bInheritHandle = TRUE;
    HANDLE r = nullptr, w = nullptr;
    // Room for a whole answer, so that a program seldom waits for us to read.
    if (!CreatePipe(&r, &w, &sa, 65536)) return os::lastError("pipe: ");
    readOut.reset(r);
    writeOut.reset(w);
    // Only the child's end is inherited.
    SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);
  }

  // The program and every process it starts belong to one job, which ends them all when its
  // last handle closes: ours, at the latest when this process ends, however it ends.
  os::Handle job(CreateJobObjectW(nullptr, nullptr));
  if (!job.valid()) return os::lastError("cannot start " + program + ": ");
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                               sizeof limits))
    return os::lastError("cannot start " + program + ": ");
  // With Output::Console the program writes to our console or pipes through copies it may
  // inherit; where we have none, to the null device.
  os::Handle ourOut, ourErr;
  HANDLE out = null->get(), err = null->get();
  switch (output) {
    case Output::Capture: out = writeOut.get(); break;
    case Output::Discard: break;
    case Output::Console:
      ourOut = inheritableStd(STD_OUTPUT_HANDLE);
      ourErr = inheritableStd(STD_ERROR_HANDLE);
      if (ourOut.valid()) out = ourOut.get();
      if (ourErr.valid()) err = ourErr.get();
      break;
  }
  // Suspended until it is in the job, so that nothing it starts can escape it.
  auto pi = startWith(app, line, null->get(), out, err, program, CREATE_SUSPENDED,
                      folder.empty() ? nullptr : folder.c_str());
  if (!pi) return pi.error();
  os::Handle thread(pi->hThread), process(pi->hProcess);
  if (!AssignProcessToJobObject(job.get(), process.get()) ||
      ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    Error e = os::lastError("cannot start " + program + ": ");
    TerminateProcess(process.get(), 1);
    WaitForSingleObject(process.get(), INFINITE);
    return e;
  }
  // Our copy of the write end goes, so the pipe breaks when the program's copies are closed.
  writeOut.reset();

  Exit result;
  detail::Waiting waiting(deadline);
  for (;;) {
    const bool exited = !waiting.ended() && WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0;
    if (!waiting.goOn(exited, readOut.valid())) break;
    if (readOut.valid()) {
      // An anonymous pipe cannot be waited on: ask what is there, so a read never blocks.
      DWORD ready = 0;
      if (!PeekNamedPipe(readOut.get(), nullptr, 0, nullptr, &ready, nullptr)) {
        readOut.reset();  // broken: every write end is closed
        continue;
      }
      if (ready > 0) {
        // Read to the end even past the limit: a program blocked on a full pipe would never exit.
        char buf[65536];
        auto n = os::detail::readOnce(readOut.get(), buf, std::min<std::size_t>(ready, sizeof buf));
        if (!n || *n == 0) {
          readOut.reset();
          continue;
        }
        detail::keep(result.out, buf, *n);
        continue;
      }
    }
    const auto pause = static_cast<DWORD>(waiting.pause());
    if (waiting.ended())
      systemClock().wait(std::chrono::milliseconds(pause));
    else
      WaitForSingleObject(process.get(), pause);
  }
  readOut.reset();

  if (waiting.late() || waiting.strays()) {
    TerminateJobObject(job.get(), 1);
  } else {
    // It ended of itself: whatever it left running, not holding its output, is its own affair.
    limits.BasicLimitInformation.LimitFlags = 0;
    SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);
  }
  WaitForSingleObject(process.get(), INFINITE);
  if (waiting.late()) return detail::timedOut(program, limit);
  DWORD code = 0;
  if (!GetExitCodeProcess(process.get(), &code)) code = 1;
  result.status = static_cast<int>(code);
  return result;
}

}  // namespace

Result<Exit> run(const std::string& program, const std::vector<std::string>& args, Output output,
                 std::chrono::milliseconds limit) {
  if (auto st = absoluteProgram(program); !st) return st.error();
  return runAt(program, program, std::wstring(), args, output, limit);
}

Result<Exit> runIn(const wsdir::Dir& folder, const std::string& name, const std::string& shown,
                   const std::vector<std::string>& args, Output output,
                   std::chrono::milliseconds limit) {
  if (name.empty() || name.find_first_of("/\\:") != std::string::npos || name == "." ||
      name == "..")
    return fail("program name is not a plain name: " + name);
  // The folder's path as the system names the held folder now: wherever it was moved, it is
  // the folder itself.
  auto held = folder.holdFolder(".");
  if (!held) return fail("cannot start " + shown + ": " + held.errorText());
  auto path = folder.pathOf(*held);
  if (!path) return fail("cannot start " + shown + ": " + path.errorText());
  return runAt(fs::join(*path, name), shown, win::widen(*path), args, output, limit);
}

std::wstring quoteArg(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  std::size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    // Backslashes are literal unless a quote follows them: then each one is doubled and
    // the quote escaped.
    if (c == L'"') {
      out.append(slashes * 2 + 1, L'\\');
    } else {
      out.append(slashes, L'\\');
    }
    slashes = 0;
    out += c;
  }
  // The closing quote follows, so trailing backslashes are doubled too.
  out.append(slashes * 2, L'\\');
  out += L'"';
  return out;
}

unsigned long selfId() { return GetCurrentProcessId(); }

unsigned cores() {
  DWORD_PTR mine = 0, system = 0;
  unsigned n = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &mine, &system))
    for (; mine != 0; mine &= mine - 1) ++n;
  return n > 0 ? n : std::max(1U, std::thread::hardware_concurrency());
}

Status spawnDetached(const std::string& program, const std::vector<std::string>& args) {
  if (auto st = absoluteProgram(program); !st) return st;
  const std::wstring app = win::widen(program);
  std::wstring line = commandLine(app, widened(args));
  // The program's standard streams go to the null device, never to ours (they may carry
  // the protocol), and that one handle is all it inherits.
  auto null = inheritableNull();
  if (!null) return null.error();
  auto pi = startWith(app, line, null->get(), null->get(), null->get(), program);
  if (!pi) return pi.error();
  // Released at once: we never wait for the program or ask how it ended.
  os::Handle thread(pi->hThread), process(pi->hProcess);
  return {};
}

}  // namespace velmor::process
