#pragma once
// Making symbolic links for the workspace tests. On Linux: std::filesystem. Under Wine,
// CreateSymbolicLinkW reports success and makes nothing, but a Unix link inside the Wine drive is
// what a hostile layout there looks like, so the test makes one with the system's own ln (Wine
// runs Unix programs through CreateProcessW; where the Linux side is out of reach, as in the test
// kit, no link is made and the case is skipped). On Windows (whose C++ library makes no links)
// CreateSymbolicLinkW, allowed without elevation in Developer Mode; without that privilege a
// folder link is a junction, which needs none, and a file link cannot be made: those cases skip.

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <winioctl.h>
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

inline bool isReparsePoint(const std::filesystem::path& p) {
  DWORD attributes = ::GetFileAttributesW(p.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// A junction (a mount point reparse point) at `link` to the folder `target`, as `mklink /J`
// makes it: an empty folder carrying the target's NT path.
inline bool makeJunction(const std::filesystem::path& target, const std::filesystem::path& link) {
  std::wstring full = std::filesystem::absolute(target).make_preferred().wstring();
  if (full.rfind(L"\\\\?\\", 0) == 0) full.erase(0, 4);
  const std::wstring substitute = L"\\??\\" + full;
  // REPARSE_DATA_BUFFER's mount point form (the DDK's ntifs.h): tag, sizes, offsets, then the
  // substitute and print names, each ending in a NUL.
  const std::size_t names = (substitute.size() + 1 + full.size() + 1) * sizeof(wchar_t);
  std::vector<unsigned char> buffer(8 + 8 + names);
  auto put16 = [&](std::size_t at, std::size_t v) {
    buffer[at] = static_cast<unsigned char>(v & 0xff);
    buffer[at + 1] = static_cast<unsigned char>(v >> 8);
  };
  const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(buffer.data(), &tag, sizeof tag);
  put16(4, 8 + names);                                   // ReparseDataLength
  put16(8, 0);                                           // SubstituteNameOffset
  put16(10, substitute.size() * sizeof(wchar_t));        // SubstituteNameLength
  put16(12, (substitute.size() + 1) * sizeof(wchar_t));  // PrintNameOffset
  put16(14, full.size() * sizeof(wchar_t));              // PrintNameLength
  std::memcpy(buffer.data() + 16, substitute.c_str(), (substitute.size() + 1) * sizeof(wchar_t));
  std::memcpy(buffer.data() + 16 + (substitute.size() + 1) * sizeof(wchar_t), full.c_str(),
              (full.size() + 1) * sizeof(wchar_t));
  if (!::CreateDirectoryW(link.c_str(), nullptr)) return false;
  HANDLE h = ::CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  bool made = false;
  if (h != INVALID_HANDLE_VALUE) {
    DWORD returned = 0;
    made = ::DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buffer.data(),
                             static_cast<DWORD>(buffer.size()), nullptr, 0, &returned, nullptr);
    ::CloseHandle(h);
  }
  if (!made) ::RemoveDirectoryW(link.c_str());
  return made;
}

// A link as a person on Windows can make one: a symbolic link where the account may (Developer
// Mode, or elevated), else for a folder a junction. A relative target is taken from the link's
// folder, as for a Unix link.
inline bool makeWindowsLink(const std::filesystem::path& target, const std::filesystem::path& link,
                            bool dir) {
  std::filesystem::path to = target;
  to.make_preferred();
  DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  if (dir) flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
  bool made = ::CreateSymbolicLinkW(link.c_str(), to.c_str(), flags);
  // Systems before Windows 10 1703 know no unprivileged links and refuse the flag itself.
  if (!made && ::GetLastError() == ERROR_INVALID_PARAMETER)
    made = ::CreateSymbolicLinkW(
        link.c_str(), to.c_str(),
        flags & ~static_cast<DWORD>(SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE));
  if (made && isReparsePoint(link)) return true;
  if (!dir) return false;
  return makeJunction(target.is_relative() ? link.parent_path() / target : target, link);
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

/// Whether a link to a file can be made here and told from the file: not under Wine, whose
/// listing marks only links to folders, nor on Windows for an account that may not make
/// symbolic links (Developer Mode off and not elevated).
inline bool fileLinksShow() {
#ifdef _WIN32
  if (underWine()) return false;
  static const bool canMake = [] {
    wchar_t folder[MAX_PATH + 1];
    DWORD n = ::GetTempPathW(MAX_PATH + 1, folder);
    if (n == 0 || n > MAX_PATH) return false;
    const std::filesystem::path probe =
        std::filesystem::path(folder) /
        ("velmor-link-probe-" + std::to_string(::GetCurrentProcessId()));
    bool made = makeWindowsLink(L"nowhere.txt", probe, false);
    if (made) ::DeleteFileW(probe.c_str());
    return made;
  }();
  return canMake;
#else
  return true;
#endif
}

/// Why a test that needs a link made none here.
inline const char* noLinksHere() {
#ifdef _WIN32
  if (underWine())
    return "no symbolic links here: Wine makes none, and the Linux side's ln is out of reach";
  return "no symbolic links here: this account may not make them (turn on Developer Mode or run "
         "elevated); folders are linked by junctions, files cannot be";
#else
  return "no symbolic links here";
#endif
}

/// Makes `link` point at `target`; false when this system makes no links.
inline bool makeLink(const std::filesystem::path& target, const std::filesystem::path& link,
                     bool dir) {
#ifdef _WIN32
  if (!underWine()) return makeWindowsLink(target, link, dir);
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
  std::error_code ec;
  if (dir)
    std::filesystem::create_directory_symlink(target, link, ec);
  else
    std::filesystem::create_symlink(target, link, ec);
  return !ec && std::filesystem::is_symlink(std::filesystem::symlink_status(link, ec));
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
  // The link itself, never what it leads to: a folder link or junction goes as a folder.
  DWORD attributes = ::GetFileAttributesW(link.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY)
    ::RemoveDirectoryW(link.c_str());
  else
    ::DeleteFileW(link.c_str());
#else
  std::error_code ec;
  std::filesystem::remove(link, ec);
#endif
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
