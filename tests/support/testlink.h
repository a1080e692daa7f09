#pragma once
// Making symbolic links for the workspace tests. Natively: std::filesystem. Under Wine,
// CreateSymbolicLinkW reports success and makes nothing, but a Unix link inside the Wine drive is
// what a hostile layout there looks like, so the test makes one with the system's own ln (Wine
// runs Unix programs through CreateProcessW). On real Windows the first attempt either makes the
// link or, without the privilege, fails and the case is skipped.

#include <filesystem>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

namespace velmor::test {

#ifdef _WIN32
inline bool underWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
}

inline std::string unixName(const std::filesystem::path& p) {
  if (p.is_relative()) {
    std::string s = p.generic_string();
    return s;
  }
  using Fn = char*(CDECL*)(LPCWSTR);
  auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!fn) return {};
  char* u = fn(p.wstring().c_str());
  if (!u) return {};
  std::string s(u);
  ::HeapFree(::GetProcessHeap(), 0, u);
  return s;
}

inline void runUnix(const std::wstring& program, const std::string& args) {
  std::wstring cmd = program + L" " + std::wstring(args.begin(), args.end());
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(program.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &si, &pi))
    return;
  ::WaitForSingleObject(pi.hProcess, 10000);
  DWORD code = 1;
  ::GetExitCodeProcess(pi.hProcess, &code);
  (void)code;
  ::CloseHandle(pi.hProcess);
  ::CloseHandle(pi.hThread);
}
#endif

/// Whether a link to a file can be told from the file here: not under Wine, whose listing
/// marks only links to folders.
inline bool fileLinksShow() {
#ifdef _WIN32
  return !underWine();
#else
  return true;
#endif
}

/// Makes `link` point at `target`; false when this system makes no links.
inline bool makeLink(const std::filesystem::path& target, const std::filesystem::path& link,
                     bool dir) {
  std::error_code ec;
  if (dir)
    std::filesystem::create_directory_symlink(target, link, ec);
  else
    std::filesystem::create_symlink(target, link, ec);
  if (!ec && std::filesystem::is_symlink(std::filesystem::symlink_status(link, ec))) return true;
#ifdef _WIN32
  if (!underWine()) return false;
  std::string t = unixName(target), l = unixName(link);
  if (t.empty() || l.empty() || t.find_first_of(" '\"") != std::string::npos ||
      l.find_first_of(" '\"") != std::string::npos)
    return false;
  runUnix(L"Z:\\bin\\ln", "-sn " + t + " " + l);
  // Wine neither waits for a Unix child nor hands back its exit status; the parent's listing
  // shows the link once ln has made it.
  for (int i = 0; i < 200; ++i) {
    WIN32_FIND_DATAW fd{};
    HANDLE f = ::FindFirstFileExW(link.wstring().c_str(), FindExInfoBasic, &fd,
                                  FindExSearchNameMatch, nullptr, 0);
    if (f != INVALID_HANDLE_VALUE) {
      ::FindClose(f);
      return true;
    }
    ::Sleep(10);
  }
  return false;
#else
  return false;
#endif
}

/// Makes a named pipe at `p`; false where none can be made. Windows makes none in a folder
/// (under Wine a Unix pipe made beside the program shows as a plain file in a listing, but its
/// handle is a pipe, which the workspace handle reports as neither file nor folder).
inline bool makeFifo(const std::filesystem::path& p) {
#ifdef _WIN32
  (void)p;
  return false;
#else
  return ::mkfifo(p.c_str(), 0600) == 0;
#endif
}

/// Removes a link made by makeLink without following it.
inline void removeLink(const std::filesystem::path& link) {
#ifdef _WIN32
  if (underWine()) {
    std::string l = unixName(link);
    if (l.empty()) return;
    runUnix(L"Z:\\bin\\rm", "-f " + l);
    for (int i = 0; i < 200; ++i) {
      WIN32_FIND_DATAW fd{};
      HANDLE f = ::FindFirstFileExW(link.wstring().c_str(), FindExInfoBasic, &fd,
                                    FindExSearchNameMatch, nullptr, 0);
      if (f == INVALID_HANDLE_VALUE) return;
      ::FindClose(f);
      ::Sleep(10);
    }
    return;
  }
#endif
  std::error_code ec;
  std::filesystem::remove(link, ec);
}

/// Links made through trackedLink are removed (never followed) by removeTrackedLinks, newest
/// first, so a test's fixture can clear its hostile layout before the folder goes.
inline std::vector<std::filesystem::path>& trackedLinks() {
  static std::vector<std::filesystem::path> links;
  return links;
}

inline bool trackedLink(const std::filesystem::path& target, const std::filesystem::path& link,
                        bool dir) {
  bool ok = makeLink(target, link, dir);
  if (ok) trackedLinks().push_back(link);
  return ok;
}

inline void removeTrackedLinks() {
  auto& links = trackedLinks();
  for (auto it = links.rbegin(); it != links.rend(); ++it) removeLink(*it);
  links.clear();
}

}  // namespace velmor::test
