#include <windows.h>

#include <string>
#include <vector>

#include "platform/handle.h"
#include "platform/process.h"
#include "platform/winstr.h"

namespace velmor::process {
namespace {

bool absoluteWindowsPath(const std::wstring& p) {
  auto sep = [](wchar_t c) { return c == L'\\' || c == L'/'; };
  if (p.size() >= 3 && ((p[0] >= L'A' && p[0] <= L'Z') || (p[0] >= L'a' && p[0] <= L'z')) &&
      p[1] == L':' && sep(p[2]))
    return true;
  return p.size() > 2 && sep(p[0]) && sep(p[1]);
}

}  // namespace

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

Status spawnDetached(const std::string& program, const std::vector<std::string>& args) {
  std::wstring app = win::widen(program);
  if (!absoluteWindowsPath(app)) return fail("program path is not absolute: " + program);

  std::wstring line = quoteArg(app);
  for (const auto& a : args) line += L" " + quoteArg(win::widen(a));

  // The program's standard streams go to the null device, never to ours (they may carry
  // the protocol), and that one handle is all it inherits.
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.bInheritHandle = TRUE;
  os::Handle null(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
  if (!null.valid()) return os::lastError("cannot open NUL: ");
  HANDLE nullHandle = null.get();

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nullHandle;
  si.StartupInfo.hStdOutput = nullHandle;
  si.StartupInfo.hStdError = nullHandle;

  DWORD flags = 0;
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> attrs(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrs.data());
  bool haveList = size > 0 && InitializeProcThreadAttributeList(list, 1, 0, &size);
  os::Defer deleteList([&] {
    if (haveList) DeleteProcThreadAttributeList(list);
  });
  if (haveList && UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &nullHandle,
                                            sizeof nullHandle, nullptr, nullptr)) {
    si.lpAttributeList = list;
    si.StartupInfo.cb = sizeof si;
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  } else {
    // Without the list every inheritable handle would go along; ours are created
    // non-inheritable, so the null device is still the only one.
    si.StartupInfo.cb = sizeof si.StartupInfo;
  }

  PROCESS_INFORMATION pi{};
  BOOL started = CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, TRUE, flags, nullptr,
                                nullptr, &si.StartupInfo, &pi);
  if (!started) return os::lastError("cannot start " + program + ": ");
  // Released at once: we never wait for the program or ask how it ended.
  os::Handle thread(pi.hThread), process(pi.hProcess);
  return {};
}

}  // namespace velmor::process
