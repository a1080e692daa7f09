// The workspace handle on Windows: one directory handle on the workspace folder, and every name
// opened from it one component at a time with NtCreateFile relative to the handle before it
// (OBJECT_ATTRIBUTES.RootDirectory), so no full path and no Win32 name rewriting is involved.
// Each component is opened with FILE_OPEN_REPARSE_POINT and refused when it is a reparse point
// (symbolic link, junction, mount point): a link is never followed, inside or out.

#include <windows.h>
#include <winternl.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "platform/handle.h"
#include "platform/winstr.h"
#include "platform/wsdir.h"

extern "C" NTSTATUS NTAPI NtQueryDirectoryFile(HANDLE FileHandle, HANDLE Event,
                                               PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                                               PIO_STATUS_BLOCK IoStatusBlock,
                                               PVOID FileInformation, ULONG Length,
                                               FILE_INFORMATION_CLASS FileInformationClass,
                                               BOOLEAN ReturnSingleEntry, PUNICODE_STRING FileName,
                                               BOOLEAN RestartScan);

namespace velmor::wsdir {

namespace {

constexpr NTSTATUS kNoMoreFiles = static_cast<NTSTATUS>(0x80000006L);
constexpr NTSTATUS kNoSuchFile = static_cast<NTSTATUS>(0xC000000FL);
constexpr NTSTATUS kNameNotFound = static_cast<NTSTATUS>(0xC0000034L);
constexpr NTSTATUS kPathNotFound = static_cast<NTSTATUS>(0xC000003AL);
// Our own marker for "a reparse point was met"; it never comes from the system.
constexpr NTSTATUS kIsLink = static_cast<NTSTATUS>(0xE0000001L);

struct BasicInfo {
  LARGE_INTEGER creation, access, write, change;
  ULONG attributes;
};
struct StandardInfo {
  LARGE_INTEGER allocation, endOfFile;
  ULONG links;
  BOOLEAN deletePending, directory;
};

struct FileDisposition {
  BOOLEAN deleteFile;
};
struct FileRename {
  BOOLEAN replaceIfExists;
  HANDLE rootDirectory;
  ULONG fileNameLength;
  WCHAR fileName[1];
};

constexpr NTSTATUS kNameCollision = static_cast<NTSTATUS>(0xC0000035L);

using os::Handle;

// A name for a temporary beside the note: hidden (the name checks refuse a leading dot), so no
// listing ever offers it, and unlikely to be taken (creation tries again when it is).
std::wstring temporaryName() {
  static std::atomic<unsigned> counter{0};
  LARGE_INTEGER now{};
  ::QueryPerformanceCounter(&now);
  wchar_t buf[64];
  (void)std::swprintf(buf, 64, L".velmor-%lu-%u-%lld.tmp", ::GetCurrentProcessId(),
                      counter.fetch_add(1), static_cast<long long>(now.QuadPart));
  return buf;
}

std::string statusText(const char* what, NTSTATUS st) {
  if (st == kIsLink) return std::string(what) + ": a link or other reparse point is on the path";
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08lx", static_cast<unsigned long>(st));
  return std::string(what) + ": status 0x" + buf;
}

// The kind comes from the Win32 code the status stands for, as for every other system error.
Error statusError(const char* what, NTSTATUS st) {
  ErrorKind kind = st == kIsLink ? ErrorKind::LinkRefused : os::kindOf(::RtlNtStatusToDosError(st));
  return fail(kind, statusText(what, st));
}

bool missing(NTSTATUS st) {
  return st == kNameNotFound || st == kPathNotFound || st == kNoSuchFile;
}

// UTF-8 to UTF-16 that refuses invalid UTF-8 rather than guessing at another name.
bool widenStrict(std::string_view s, std::wstring& out) {
  out.clear();
  if (s.empty()) return true;
  int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()),
                                nullptr, 0);
  if (n <= 0) return false;
  out.resize(static_cast<std::size_t>(n));
  return ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()),
                               out.data(), n) == n;
}

// The components of a relative name. Besides what lets a name climb out, refused here: a ":"
// (drive or stream), wildcards (they would turn the directory query below into a pattern),
// control characters, and invalid UTF-8.
bool split(std::string_view rel, std::vector<std::wstring>& out) {
  out.clear();
  std::vector<std::string_view> parts;
  if (!detail::split(rel, parts)) return false;
  for (std::string_view c : parts) {
    for (char ch : c) {
      auto u = static_cast<unsigned char>(ch);
      if (u < 0x20 || ch == ':' || ch == '*' || ch == '?' || ch == '<' || ch == '>' || ch == '"' ||
          ch == '|')
        return false;
    }
    std::wstring w;
    if (!widenStrict(c, w) || w.size() > 255) return false;
    out.push_back(std::move(w));
  }
  return true;
}

NTSTATUS openRel(HANDLE parent, const std::wstring& name, ACCESS_MASK access, ULONG disposition,
                 ULONG options, Handle& out, ULONG attributes = 0) {
  UNICODE_STRING us;
  us.Buffer = const_cast<PWSTR>(name.c_str());
  us.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  us.MaximumLength = us.Length;
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &us, OBJ_CASE_INSENSITIVE, parent, nullptr);
  IO_STATUS_BLOCK iosb{};
  HANDLE h = nullptr;
  NTSTATUS st =
      ::NtCreateFile(&h, access | SYNCHRONIZE, &oa, &iosb, nullptr, attributes,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, disposition,
                     options | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT, nullptr, 0);
  if (NT_SUCCESS(st)) out = Handle(h);
  return st;
}

NTSTATUS basicOf(HANDLE h, BasicInfo& b) {
  IO_STATUS_BLOCK iosb{};
  return ::NtQueryInformationFile(h, &iosb, &b, sizeof b, static_cast<FILE_INFORMATION_CLASS>(4));
}

NTSTATUS standardOf(HANDLE h, StandardInfo& s) {
  IO_STATUS_BLOCK iosb{};
  return ::NtQueryInformationFile(h, &iosb, &s, sizeof s, static_cast<FILE_INFORMATION_CLASS>(5));
}

// The attributes the parent folder's listing gives `name`. Besides the handle's own attributes
// this is a second witness: some file systems (Wine's mapping of Unix links among them) follow
// a link despite FILE_OPEN_REPARSE_POINT but still mark it in the listing. A directory handle
// keeps its first query pattern, so the query runs on a fresh handle of the same folder.
NTSTATUS listedAttributes(HANDLE parent, const std::wstring& name, ULONG& attributes) {
  Handle dir;
  NTSTATUS st =
      openRel(parent, std::wstring(), FILE_LIST_DIRECTORY, FILE_OPEN, FILE_DIRECTORY_FILE, dir);
  if (!NT_SUCCESS(st)) return st;
  alignas(8) unsigned char buf[sizeof(FILE_DIRECTORY_INFORMATION) + 600];
  UNICODE_STRING mask;
  mask.Buffer = const_cast<PWSTR>(name.c_str());
  mask.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  mask.MaximumLength = mask.Length;
  IO_STATUS_BLOCK iosb{};
  st = ::NtQueryDirectoryFile(dir.get(), nullptr, nullptr, nullptr, &iosb, buf, sizeof buf,
                              FileDirectoryInformation, TRUE, &mask, TRUE);
  if (st == kNoMoreFiles) return kNoSuchFile;
  if (!NT_SUCCESS(st)) return st;
  attributes = reinterpret_cast<FILE_DIRECTORY_INFORMATION*>(buf)->FileAttributes;
  return 0;
}

// Opens `name` below `parent` with FILE_OPEN_REPARSE_POINT and refuses a reparse point, by the
// listing and by the handle.
NTSTATUS openChecked(HANDLE parent, const std::wstring& name, ACCESS_MASK access, ULONG options,
                     Handle& out) {
  ULONG listed = 0;
  NTSTATUS st = listedAttributes(parent, name, listed);
  if (!NT_SUCCESS(st)) return st;
  if (listed & FILE_ATTRIBUTE_REPARSE_POINT) return kIsLink;
  Handle h;
  st = openRel(parent, name, access | FILE_READ_ATTRIBUTES, FILE_OPEN, options, h);
  if (!NT_SUCCESS(st)) return st;
  BasicInfo b{};
  st = basicOf(h.get(), b);
  if (!NT_SUCCESS(st)) return st;
  if (b.attributes & FILE_ATTRIBUTE_REPARSE_POINT) return kIsLink;
  out = std::move(h);
  return 0;
}

// Opens the first `n` components below `root`: folders on the way, then the last one with
// `access` and `options`. n == 0 opens the workspace folder again.
NTSTATUS walk(HANDLE root, const std::vector<std::wstring>& comps, std::size_t n,
              ACCESS_MASK access, ULONG options, Handle& out) {
  if (n == 0)
    return openRel(root, std::wstring(), access, FILE_OPEN, options | FILE_DIRECTORY_FILE, out);
  Handle cur;
  for (std::size_t i = 0; i < n; ++i) {
    bool last = i + 1 == n;
    Handle next;
    NTSTATUS st = openChecked(cur.valid() ? cur.get() : root, comps[i],
                              last ? access : FILE_TRAVERSE | FILE_LIST_DIRECTORY,
                              last ? options : FILE_DIRECTORY_FILE, next);
    if (!NT_SUCCESS(st)) return st;
    cur = std::move(next);
  }
  out = std::move(cur);
  return 0;
}

// Whether an open non-directory is a file on a disk rather than a pipe or a device. NTFS keeps
// sockets and WSL's pipes and devices as reparse points, refused as links; Wine maps a Unix pipe
// or socket in a folder to a plain-looking entry whose handle is a pipe, or that cannot be opened.
bool onDisk(HANDLE h) { return ::GetFileType(h) == FILE_TYPE_DISK; }

Result<Info> infoOfHandle(HANDLE h, const char* what) {
  BasicInfo b{};
  StandardInfo s{};
  NTSTATUS st = basicOf(h, b);
  if (NT_SUCCESS(st)) st = standardOf(h, s);
  if (!NT_SUCCESS(st)) return statusError(what, st);
  Info i;
  if (b.attributes & FILE_ATTRIBUTE_REPARSE_POINT)
    i.kind = Kind::Link;
  else if (s.directory || (b.attributes & FILE_ATTRIBUTE_DIRECTORY))
    i.kind = Kind::Folder;
  else if (onDisk(h))
    i.kind = Kind::File;
  else
    i.kind = Kind::Other;
  i.size = s.endOfFile.QuadPart > 0 ? static_cast<std::uint64_t>(s.endOfFile.QuadPart) : 0;
  return i;
}

// The kind of a listed entry that is neither folder nor reparse point: a file only when it
// opens as one. The listing alone cannot tell (see onDisk).
Kind fileOrOther(HANDLE folder, std::wstring_view name) {
  Handle h;
  NTSTATUS st = openRel(folder, std::wstring(name), FILE_READ_ATTRIBUTES, FILE_OPEN,
                        FILE_NON_DIRECTORY_FILE, h);
  return NT_SUCCESS(st) && onDisk(h.get()) ? Kind::File : Kind::Other;
}

}  // namespace

Result<Info> lstatPath(const std::string& path) {
  std::wstring w;
  if (path.empty() || !widenStrict(path, w) || w.find(L'\0') != std::wstring::npos)
    return fail("lstat: bad path");
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(w.c_str(), GetFileExInfoStandard, &data)) {
    DWORD e = ::GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return Info{};
    return os::systemError(e, "lstat: ");
  }
  Info i;
  DWORD attrs = data.dwFileAttributes;
  // The folder's own entry in its parent's listing, which marks a link where the attributes
  // of the path itself may not.
  WIN32_FIND_DATAW fd{};
  HANDLE f = ::FindFirstFileExW(w.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
  if (f != INVALID_HANDLE_VALUE) {
    attrs |= fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT;
    ::FindClose(f);
  }
  if (attrs & FILE_ATTRIBUTE_REPARSE_POINT)
    i.kind = Kind::Link;
  else if (attrs & FILE_ATTRIBUTE_DIRECTORY)
    i.kind = Kind::Folder;
  else
    i.kind = Kind::File;
  i.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return i;
}

Result<bool> mayAddFiles(const std::string& path) {
  std::wstring w;
  if (path.empty() || !widenStrict(path, w) || w.find(L'\0') != std::wstring::npos)
    return fail("access: bad path");
  constexpr DWORD kAdd = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY;
  constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  // The folder's security descriptor, read through a handle that asks for nothing else.
  os::Handle folder(::CreateFileW(w.c_str(), READ_CONTROL, kShareAll, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                  nullptr));
  if (!folder.valid()) return os::lastError("access: ");
  constexpr SECURITY_INFORMATION kParts =
      OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  DWORD size = 0;
  (void)::GetKernelObjectSecurity(folder.get(), kParts, nullptr, 0, &size);
  if (size == 0) return os::lastError("access: ");
  std::vector<unsigned char> descriptor(size);
  if (!::GetKernelObjectSecurity(folder.get(), kParts, descriptor.data(), size, &size))
    return os::lastError("access: ");
  // The rights this process's own token is granted by that descriptor: AccessCheck takes an
  // impersonation token, so the process token is copied as one. Unlike opening the folder with
  // the rights, this is not waived for a process that holds the backup privilege.
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, &raw))
    return os::lastError("access: ");
  const os::Handle process(raw);
  raw = nullptr;
  if (!::DuplicateToken(process.get(), SecurityImpersonation, &raw))
    return os::lastError("access: ");
  const os::Handle token(raw);
  GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                          FILE_ALL_ACCESS};
  PRIVILEGE_SET privileges{};
  DWORD privilegesSize = sizeof(privileges);
  DWORD granted = 0;
  BOOL allowed = FALSE;
  if (!::AccessCheck(descriptor.data(), token.get(), kAdd, &mapping, &privileges, &privilegesSize,
                     &granted, &allowed))
    return os::lastError("access: ");
  if (!allowed) return false;
  // What the descriptor grants, the volume may still refuse (read-only media): the folder opened
  // with the rights shows that, and opens nothing for writing.
  os::Handle h(::CreateFileW(w.c_str(), kAdd, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (h.valid()) return true;
  const DWORD e = ::GetLastError();
  if (e == ERROR_ACCESS_DENIED || e == ERROR_WRITE_PROTECT) return false;
  return os::systemError(e, "access: ");
}

Result<Dir> Dir::open(const std::string& path, Ways ways) {
  std::wstring w;
  if (path.empty() || !widenStrict(path, w) || w.find(L'\0') != std::wstring::npos)
    return fail("open: bad path");
  // The one place a full path is used: the workspace folder itself, opened as the link if it is
  // one.
  Handle h(::CreateFileW(
      w.c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.valid()) return os::lastError("open: ");
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info)) return os::lastError("open: ");
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
    return fail("open: the folder is a link");
  Result<Info> listed = lstatPath(path);
  if (!listed || listed->kind != Kind::Folder) return fail("open: the folder is a link");
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return fail("open: not a folder");
  Dir d;
  d.root_ = std::move(h);
  d.ways_ = ways;
  return d;
}

Result<Info> Dir::lstat(std::string_view rel) const {
  if (!root_.valid()) return fail("lstat: not open");
  std::vector<std::wstring> comps;
  if (!split(rel, comps)) return fail("lstat: name outside the folder");
  if (comps.empty()) return infoOfHandle(root_.get(), "lstat");
  Handle parent;
  NTSTATUS st = walk(root_.get(), comps, comps.size() - 1, FILE_TRAVERSE | FILE_LIST_DIRECTORY,
                     FILE_DIRECTORY_FILE, parent);
  if (missing(st)) return Info{};
  if (!NT_SUCCESS(st)) return statusError("lstat", st);
  ULONG listed = 0;
  st = listedAttributes(parent.get(), comps.back(), listed);
  if (missing(st)) return Info{};
  if (!NT_SUCCESS(st)) return statusError("lstat", st);
  if (listed & FILE_ATTRIBUTE_REPARSE_POINT) return Info{Kind::Link, 0};
  Handle h;
  st = openRel(parent.get(), comps.back(), FILE_READ_ATTRIBUTES, FILE_OPEN, 0, h);
  if (missing(st)) return Info{};
  if (!NT_SUCCESS(st)) return statusError("lstat", st);
  return infoOfHandle(h.get(), "lstat");
}

Result<Info> Dir::stat(std::string_view rel) const {
  if (!root_.valid()) return fail("stat: not open");
  std::vector<std::wstring> comps;
  if (!split(rel, comps)) return fail("stat: name outside the folder");
  if (comps.empty()) return infoOfHandle(root_.get(), "stat");
  // Following a reparse point while staying below the folder cannot be checked here, so a
  // link anywhere on the path fails.
  Handle h;
  NTSTATUS st = walk(root_.get(), comps, comps.size(), FILE_READ_ATTRIBUTES, 0, h);
  if (missing(st)) return Info{};
  if (!NT_SUCCESS(st)) return statusError("stat", st);
  return infoOfHandle(h.get(), "stat");
}

Result<Reader> Dir::openRead(std::string_view rel) const {
  if (!root_.valid()) return fail("open: not open");
  std::vector<std::wstring> comps;
  if (!split(rel, comps) || comps.empty()) return fail("open: name outside the folder");
  Handle h;
  NTSTATUS st = walk(root_.get(), comps, comps.size(), FILE_READ_DATA, FILE_NON_DIRECTORY_FILE, h);
  if (!NT_SUCCESS(st)) return statusError("open", st);
  if (!onDisk(h.get())) return fail("open: not a regular file");
  Reader r;
  r.h_ = std::move(h);
  return r;
}

Status Dir::createExclusive(std::string_view rel, std::string_view data, unsigned) const {
  if (!root_.valid()) return fail("create: not open");
  std::vector<std::wstring> comps;
  if (!split(rel, comps) || comps.empty()) return fail("create: name outside the folder");
  Handle parent;
  NTSTATUS st =
      walk(root_.get(), comps, comps.size() - 1,
           FILE_TRAVERSE | FILE_LIST_DIRECTORY | FILE_ADD_FILE, FILE_DIRECTORY_FILE, parent);
  if (!NT_SUCCESS(st)) return statusError("create", st);
  // The note is written in full under a hidden temporary name in the same folder and only then
  // renamed by its handle to its own name, never replacing anything: a failed write leaves
  // nothing behind, and the name never shows a part of a note. The new file takes the folder's
  // inherited access list, which belongs to the user.
  Handle h;
  std::wstring tmp;
  for (int attempt = 0; attempt < 8; ++attempt) {
    tmp = temporaryName();
    st = openRel(parent.get(), tmp, FILE_GENERIC_WRITE | DELETE, FILE_CREATE,
                 FILE_NON_DIRECTORY_FILE, h, FILE_ATTRIBUTE_NORMAL);
    if (st != kNameCollision) break;
  }
  if (!NT_SUCCESS(st)) return statusError("create", st);
  // Until the rename succeeds the temporary is deleted when its handle closes.
  bool keep = false;
  os::Defer drop([&] {
    if (keep) return;
    FileDisposition gone{TRUE};
    IO_STATUS_BLOCK iosb{};
    ::NtSetInformationFile(h.get(), &iosb, &gone, sizeof gone,
                           static_cast<FILE_INFORMATION_CLASS>(13));  // FileDispositionInformation
  });
  if (Status written = os::writeAll(h.get(), data); !written)
    return fail(ErrorKind::Write, "write: " + written.errorText());
  // On the disk before it gets its name: a name that survives a power cut never shows a note
  // shorter than the one reported made.
  if (!::FlushFileBuffers(h.get())) return fail(ErrorKind::Write, os::lastError("write: ").text);
  const std::wstring& name = comps.back();
  std::vector<unsigned char> buf(sizeof(FileRename) + name.size() * sizeof(wchar_t));
  auto* rename = reinterpret_cast<FileRename*>(buf.data());
  rename->replaceIfExists = FALSE;
  rename->rootDirectory = parent.get();
  rename->fileNameLength = static_cast<ULONG>(name.size() * sizeof(wchar_t));
  std::memcpy(rename->fileName, name.data(), name.size() * sizeof(wchar_t));
  IO_STATUS_BLOCK iosb{};
  st = ::NtSetInformationFile(h.get(), &iosb, rename, static_cast<ULONG>(buf.size()),
                              static_cast<FILE_INFORMATION_CLASS>(10));  // FileRenameInformation
  if (!NT_SUCCESS(st)) return statusError("create", st);
  keep = true;
  // Flushing the file again commits the file system's log, the rename in it, so the name lasts.
  if (!::FlushFileBuffers(h.get())) return os::lastError("create: ");
  return {};
}

Status Dir::removeFile(std::string_view rel) const {
  if (!root_.valid()) return fail("remove: not open");
  std::vector<std::wstring> comps;
  if (!split(rel, comps) || comps.empty()) return fail("remove: name outside the folder");
  Handle h;
  // Gone when its one handle closes, here; a reparse point goes itself, never what it names.
  NTSTATUS st = walk(root_.get(), comps, comps.size(), DELETE,
                     FILE_NON_DIRECTORY_FILE | FILE_DELETE_ON_CLOSE, h);
  if (!NT_SUCCESS(st)) return statusError("remove", st);
  return {};
}

Status Dir::settle(std::string_view rel, unsigned) const {
  if (!root_.valid()) return fail("settle: not open");
  std::vector<std::wstring> comps;
  if (!split(rel, comps) || comps.empty()) return fail("settle: name outside the folder");
  Handle h;
  // Files have no mode bits here: the folder's inherited access list is the user's.
  NTSTATUS st =
      walk(root_.get(), comps, comps.size(), FILE_GENERIC_WRITE, FILE_NON_DIRECTORY_FILE, h);
  if (!NT_SUCCESS(st)) return statusError("settle", st);
  if (!::FlushFileBuffers(h.get())) return os::lastError("settle: ");
  return {};
}

bool Dir::isAt(const std::string& path) const {
  if (!root_.valid()) return false;
  Handle named(::CreateFileW(win::widen(path).c_str(), FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  BY_HANDLE_FILE_INFORMATION a{}, b{};
  if (!named.valid() || !::GetFileInformationByHandle(root_.get(), &a) ||
      !::GetFileInformationByHandle(named.get(), &b))
    return false;
  // A handle opened without the right to read the volume's details may show its serial as 0
  // (Wine does): then the file's index on the one volume the folder lies on says it.
  const bool sameVolume = a.dwVolumeSerialNumber == b.dwVolumeSerialNumber ||
                          a.dwVolumeSerialNumber == 0 || b.dwVolumeSerialNumber == 0;
  return sameVolume && a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
}

Result<Held> Dir::holdFolder(std::string_view rel) const {
  if (!root_.valid()) return fail("open: not open");
  std::vector<std::wstring> comps;
  if (!split(rel, comps)) return fail("open: name outside the folder");
  Handle h;
  NTSTATUS st =
      walk(root_.get(), comps, comps.size(), FILE_READ_ATTRIBUTES, FILE_DIRECTORY_FILE, h);
  if (!NT_SUCCESS(st)) return statusError("open", st);
  Held held;
  held.h_ = std::move(h);
  return held;
}

namespace {

// The path the system keeps for an open handle, in its \\?\ form.
Result<std::wstring> finalPath(HANDLE h) {
  std::wstring buf(512, L'\0');
  for (;;) {
    DWORD n = ::GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                          FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return os::lastError("path: ");
    if (n < buf.size()) {
      buf.resize(n);
      return buf;
    }
    buf.resize(n + 1);
  }
}

// What a launched program takes: C:\x for \\?\C:\x, \\server\share\x for \\?\UNC\server\share\x.
std::wstring plainForm(const std::wstring& p) {
  if (p.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\\\" + p.substr(8);
  if (p.rfind(L"\\\\?\\", 0) == 0) return p.substr(4);
  return p;
}

NTSTATUS fileIdOf(HANDLE h, LARGE_INTEGER& id) {
  IO_STATUS_BLOCK iosb{};
  return ::NtQueryInformationFile(
      h, &iosb, &id, sizeof id,
      static_cast<FILE_INFORMATION_CLASS>(6));  // FileInternalInformation
}

}  // namespace

Result<std::string> Dir::pathOf(const Held& held) const {
  if (!root_.valid() || !held.h_.valid()) return fail("path: not open");
  Result<std::wstring> root = finalPath(root_.get());
  if (!root) return root.error();
  Result<std::wstring> path = finalPath(held.h_.get());
  if (!path) return path.error();
  std::wstring rel = L".";
  if (*path != *root) {
    std::wstring prefix = *root;
    if (prefix.back() != L'\\') prefix += L'\\';
    if (path->compare(0, prefix.size(), prefix) != 0)
      return fail(ErrorKind::NotFound, "path: " + win::narrow(*path) + " is outside the folder");
    rel = path->substr(prefix.size());
  }
  // The name must lead, without a reparse point, to the very object held.
  std::vector<std::wstring> comps;
  if (!split(win::narrow(rel), comps))
    return fail(ErrorKind::NotFound, "path: " + win::narrow(*path) + " has no name here");
  Handle again;
  NTSTATUS st = walk(root_.get(), comps, comps.size(), FILE_READ_ATTRIBUTES, 0, again);
  if (!NT_SUCCESS(st)) return statusError("path", st);
  LARGE_INTEGER a{}, b{};
  st = fileIdOf(held.h_.get(), a);
  if (NT_SUCCESS(st)) st = fileIdOf(again.get(), b);
  if (!NT_SUCCESS(st)) return statusError("path", st);
  if (a.QuadPart != b.QuadPart)
    return fail(ErrorKind::NotFound, "path: " + win::narrow(*path) + " names something else now");
  return win::narrow(plainForm(*path));
}

Result<std::vector<Entry>> Dir::entries(std::string_view rel, std::size_t max) const {
  if (!root_.valid()) return fail("open: not open");
  std::vector<std::wstring> comps;
  if (!split(rel, comps)) return fail("open: name outside the folder");
  Handle h;
  // FILE_TRAVERSE: each file entry is opened below this handle to learn what it is.
  NTSTATUS st = walk(root_.get(), comps, comps.size(), FILE_LIST_DIRECTORY | FILE_TRAVERSE,
                     FILE_DIRECTORY_FILE, h);
  if (!NT_SUCCESS(st)) return statusError("open", st);
  std::vector<Entry> out;
  alignas(8) static thread_local unsigned char buf[64 * 1024];
  bool first = true;
  while (out.size() < max) {
    IO_STATUS_BLOCK iosb{};
    st = ::NtQueryDirectoryFile(h.get(), nullptr, nullptr, nullptr, &iosb, buf, sizeof buf,
                                FileDirectoryInformation, FALSE, nullptr, first ? TRUE : FALSE);
    first = false;
    if (st == kNoMoreFiles || st == kNoSuchFile) break;
    if (!NT_SUCCESS(st)) return fail(ErrorKind::Read, statusText("read", st));
    std::size_t off = 0;
    for (;;) {
      auto* e = reinterpret_cast<FILE_DIRECTORY_INFORMATION*>(buf + off);
      std::wstring_view name(e->FileName, e->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") {
        if (out.size() >= max) break;
        Entry en;
        en.name = win::narrow(name);
        if (e->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
          en.kind = Kind::Link;
        else if (e->FileAttributes & FILE_ATTRIBUTE_DIRECTORY)
          en.kind = Kind::Folder;
        else
          en.kind = fileOrOther(h.get(), name);
        out.push_back(std::move(en));
      }
      if (e->NextEntryOffset == 0) break;
      off += e->NextEntryOffset;
    }
  }
  return out;
}

}  // namespace velmor::wsdir
