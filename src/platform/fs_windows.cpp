#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/winstr.h"

namespace velmor::fs {

namespace {

// Errors name the operation and the path, as the POSIX backend's do: "remove <path>: <text>".
Error sysError(DWORD code, std::string_view what, const std::string& path) {
  return os::systemError(code, std::string(what) + " " + path + ": ");
}
Error lastError(std::string_view what, const std::string& path) {
  return sysError(GetLastError(), what, path);
}

// Paths longer than a classic Windows path (MAX_PATH, and 248 for a folder) reach the file
// system only in the \\?\ form, which takes the path as it is: full, with backslashes, cleaned
// (as join and GetModuleFileNameW give them). Shorter or relative paths stay as they are.
std::wstring extended(std::wstring path) {
  if (path.size() < 248 || path.rfind(LR"(\\?\)", 0) == 0) return path;
  if (path.rfind(LR"(\\)", 0) == 0) return LR"(\\?\UNC\)" + path.substr(2);
  if (path.size() >= 3 && path[1] == L':' && path[2] == L'\\') return LR"(\\?\)" + path;
  return path;
}

// A UTF-8 path as the W functions take it.
std::wstring wpath(const std::string& path) { return extended(win::widen(path)); }

Result<std::string> envVar(const char* name) {
  std::string value = env::get(name);
  if (value.empty()) return fail(std::string("%") + name + "% is not defined");
  return value;
}

bool isSep(char c) { return c == '\\' || c == '/'; }

// Reads an open file to its end; errors name the path.
Result<std::string> readAll(const os::Handle& f, const std::string& path) {
  Result<std::string> data = os::readUpTo(f.get(), std::string::npos);
  if (!data) return fail(data.errorKind(), "read " + path + ": " + data.errorText());
  return data;
}

// The running program's full path, however long: the buffer grows until the name fits.
Status modulePath(std::wstring& out) {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return fail("GetModuleFileNameW: " + win::systemText(GetLastError()));
    if (n < buf.size()) {
      buf.resize(n);
      out = std::move(buf);
      return {};
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

std::string join(std::string_view a, std::string_view b) {
  std::string whole(a);
  if (!whole.empty() && !b.empty()) whole += '\\';
  whole += b;
  for (auto& c : whole)
    if (c == '/') c = '\\';
  // Keep the volume ("C:", "\\server\share") and the root separator; clean the rest.
  std::string volume;
  size_t i = 0;
  if (whole.size() >= 2 && whole[1] == ':') {
    volume = whole.substr(0, 2);
    i = 2;
  } else if (whole.size() >= 2 && whole[0] == '\\' && whole[1] == '\\') {
    size_t server = whole.find('\\', 2);
    size_t share = server == std::string::npos ? std::string::npos : whole.find('\\', server + 1);
    volume = whole.substr(0, share == std::string::npos ? whole.size() : share);
    i = volume.size();
  }
  if (i < whole.size() && whole[i] == '\\') volume += whole[i++];
  return detail::cleanElements(volume, std::string_view(whole).substr(i), '\\');
}

Result<std::optional<std::string>> readFileIfExists(const std::string& path) {
  os::Handle f(CreateFileW(wpath(path).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f.valid()) {
    DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return std::optional<std::string>{};
    return sysError(e, "open", path);
  }
  auto data = readAll(f, path);
  if (!data) return data.error();
  return std::optional<std::string>(std::move(data).value());
}

Result<std::string> readAt(const std::string& path, std::uint64_t offset, std::size_t max) {
  os::Handle f(CreateFileW(wpath(path).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f.valid()) return sysError(GetLastError(), "open", path);
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(offset);
  // A position past the end is allowed: reading there gives nothing.
  if (offset > static_cast<std::uint64_t>(INT64_MAX) ||
      !SetFilePointerEx(f.get(), at, nullptr, FILE_BEGIN))
    return sysError(GetLastError(), "seek", path);
  Result<std::string> data = os::readUpTo(f.get(), max);
  if (!data) return fail(data.errorKind(), "read " + path + ": " + data.errorText());
  return data;
}

Result<std::uint64_t> fileSize(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA info{};
  if (!GetFileAttributesExW(wpath(path).c_str(), GetFileExInfoStandard, &info))
    return sysError(GetLastError(), "stat", path);
  return (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
}

Result<std::string> readFile(const std::string& path) {
  auto r = readFileIfExists(path);
  if (!r) return r.error();
  if (!r->has_value()) return sysError(ERROR_FILE_NOT_FOUND, "open", path);
  return std::move(**r);
}

namespace {

// Opens the entry itself (a link or junction is not followed) and keeps the handle only for an
// ordinary file on disk: a folder, a link, a device or a pipe is refused before any read. Only a
// missing file or folder gives an error of kind NotFound.
Result<os::Handle> openRegular(const std::string& path, DWORD access,
                               DWORD disposition = OPEN_EXISTING) {
  // Only an existing name can be a link, and OPEN_REPARSE_POINT opens that name itself, so a
  // creating open makes nothing through one.
  os::Handle f(CreateFileW(
      wpath(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      disposition, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!f.valid()) {
    DWORD e = GetLastError();
    Error err = os::systemError(e, "open " + path + ": ");
    bool missing = e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND;
    if (!missing && err.kind == ErrorKind::NotFound) err.kind = ErrorKind::Other;
    return err;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(f.get()) != FILE_TYPE_DISK || !GetFileInformationByHandle(f.get(), &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    return fail(ErrorKind::NotRegular, "open " + path + ": not a regular file");
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
    return fail(ErrorKind::LinkRefused, "open " + path + ": not a regular file (a link)");
  return f;
}

}  // namespace

bool isAt(const os::NativeHandle& h, const std::string& path) {
  os::Handle named(CreateFileW(wpath(path).c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  BY_HANDLE_FILE_INFORMATION a{}, b{};
  if (!named.valid() || !GetFileInformationByHandle(h.get(), &a) ||
      !GetFileInformationByHandle(named.get(), &b))
    return false;
  // A handle opened without the right to read the volume's details may show its serial as 0
  // (Wine does): then the file's index on the one volume says it.
  const bool sameVolume = a.dwVolumeSerialNumber == b.dwVolumeSerialNumber ||
                          a.dwVolumeSerialNumber == 0 || b.dwVolumeSerialNumber == 0;
  return sameVolume && a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
}

Result<os::NativeHandle> openLockFile(const std::string& path, unsigned) {
  // Read or write access, as a lock on the file needs; the user's profile keeps it the user's.
  return openRegular(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
}

namespace detail {
Result<os::NativeHandle> openRegularForReading(const std::string& path) {
  return openRegular(path, GENERIC_READ);
}

Error nameTaken(const std::string& path) { return sysError(ERROR_FILE_EXISTS, "open", path); }

Result<os::NativeHandle> openForAppend(const std::string& path, unsigned) {
  return openRegular(path, FILE_APPEND_DATA | FILE_READ_DATA | SYNCHRONIZE, OPEN_ALWAYS);
}

Result<os::NativeHandle> openExistingForAppend(const std::string& path) {
  return openRegular(path, FILE_APPEND_DATA | SYNCHRONIZE);
}
}  // namespace detail

Result<std::string> readExecutable() {
  std::wstring self;
  if (auto st = modulePath(self); !st) return st.error();
  std::string shown = win::narrow(self);
  os::Handle f(CreateFileW(extended(self).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f.valid()) return lastError("open", shown);
  return readAll(f, shown);
}

Result<Access> folderAccess(const std::string& path) {
  if (GetFileAttributesW(wpath(path).c_str()) != INVALID_FILE_ATTRIBUTES) return Access::Own;
  const DWORD e = GetLastError();
  if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return Access::Missing;
  return sysError(e, "stat", path);
}

// Nothing to read here, as for folderAccess; the folders above the profile's (a volume, a
// network share's server) need not even answer a look.
Result<Access> parentAccess(const std::string&) { return Access::Own; }

Status makeDirs(const std::string& path, unsigned) {
  std::string full = join(path, "");
  for (size_t i = 0; i <= full.size(); ++i) {
    if (i < full.size() && !isSep(full[i])) continue;
    std::string cur = full.substr(0, i);
    bool volume = cur.size() == 2 && cur[1] == ':';
    bool server = cur.rfind("\\\\", 0) == 0 && cur.find('\\', 2) == std::string::npos;
    if (cur.empty() || volume || server) continue;
    std::wstring w = wpath(cur);
    if (!CreateDirectoryW(w.c_str(), nullptr)) {
      DWORD e = GetLastError();
      if (e == ERROR_ALREADY_EXISTS || e == ERROR_ACCESS_DENIED) {
        DWORD attrs = GetFileAttributesW(w.c_str());
        if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) continue;
      }
      return sysError(e, "mkdir", cur);
    }
  }
  return {};
}

namespace {

// Windows answers "access denied" alike for a file in use (a program that runs from it, a
// handle open without FILE_SHARE_DELETE) and for one that is read-only or protected. Asked for
// the access a replacement or a deletion needs, the file itself tells them apart: only one in
// use answers with a sharing violation, and that is the error then (kind Busy).
Error accessError(DWORD e, const char* op, const std::string& path) {
  if (e == ERROR_ACCESS_DENIED) {
    os::Handle probe(CreateFileW(wpath(path).c_str(), DELETE | FILE_WRITE_DATA,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    DWORD why = probe.valid() ? ERROR_SUCCESS : GetLastError();
    if (os::kindOf(why) == ErrorKind::Busy) return sysError(why, op, path);
  }
  return sysError(e, op, path);
}

}  // namespace

Status removeFile(const std::string& path) {
  if (!DeleteFileW(wpath(path).c_str())) return accessError(GetLastError(), "remove", path);
  return syncFolder(folderOf(path));
}

Result<std::vector<std::string>> listFolder(const std::string& path) {
  WIN32_FIND_DATAW found{};
  HANDLE f = FindFirstFileExW(wpath(join(path, "*")).c_str(), FindExInfoBasic, &found,
                              FindExSearchNameMatch, nullptr, 0);
  if (f == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    // A folder whose listing is empty has no first entry (never the case with "." and "..").
    if (e == ERROR_FILE_NOT_FOUND && isDirectory(path)) return std::vector<std::string>{};
    return sysError(e, "open", path);
  }
  std::vector<std::string> names;
  do {
    const std::wstring_view name = found.cFileName;
    if (name != L"." && name != L"..") names.push_back(win::narrow(name));
  } while (FindNextFileW(f, &found));
  FindClose(f);
  return names;
}

Status removeEmptyFolder(const std::string& path) {
  if (!RemoveDirectoryW(wpath(path).c_str())) return lastError("rmdir", path);
  return {};
}

bool detail::removeUnheld(const std::string& path) {
  const DWORD a = GetFileAttributesW(wpath(path).c_str());
  if (a == INVALID_FILE_ATTRIBUTES ||
      (a & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)))
    return false;
  // createTemp's file is open with no sharing until it is renamed or removed, so the system
  // refuses the deletion (a sharing violation) while its process lives.
  return DeleteFileW(wpath(path).c_str()) != 0;
}

Status renameReplace(const std::string& from, const std::string& to) {
  if (!MoveFileExW(wpath(from).c_str(), wpath(to).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return accessError(GetLastError(), "rename", to);
  return {};
}

Status syncFolder(const std::string& path) {
  // NTFS writes a folder's changes with its log; flushing the folder commits the log. A file
  // system that cannot flush a folder, or a folder we may not open for writing, keeps its changes
  // as the system does: nothing more to do there.
  os::Handle dir(CreateFileW(wpath(path).c_str(), GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (dir.valid()) (void)FlushFileBuffers(dir.get());
  return {};
}

bool isDirectory(const std::string& path) {
  DWORD a = GetFileAttributesW(wpath(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

bool isRegularFile(const std::string& path) {
  DWORD a = GetFileAttributesW(wpath(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE));
}

bool exists(const std::string& path) {
  return GetFileAttributesW(wpath(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool isRunnable(const std::string& path) { return isRegularFile(path); }

bool isAbsolute(std::string_view p) {
  auto sep = [](char c) { return c == '\\' || c == '/'; };
  if (p.size() >= 3 && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) &&
      p[1] == ':' && sep(p[2]))
    return true;
  return p.size() > 2 && sep(p[0]) && sep(p[1]);
}

Result<std::string> makeUniqueDir(const std::string& dir, std::string_view prefix, unsigned) {
  std::random_device rd;
  std::uniform_int_distribution<unsigned long long> dist;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = join(dir, std::string(prefix) + std::to_string(dist(rd) % 10000000000ULL));
    if (CreateDirectoryW(win::widen(path).c_str(), nullptr)) return path;
    if (GetLastError() != ERROR_ALREADY_EXISTS) return os::lastError("mkdir " + path + ": ");
  }
  return os::systemError(ERROR_ALREADY_EXISTS,
                         "mkdir " + join(dir, std::string(prefix) + "*") + ": ");
}

namespace {

// Marks the open file `h` for deletion when its last handle closes, or lifts that mark.
bool markForDeletion(HANDLE h, bool gone) {
  FILE_DISPOSITION_INFO info{};
  info.DeleteFile = gone ? TRUE : FALSE;
  return SetFileInformationByHandle(h, FileDispositionInfo, &info, sizeof info) != 0;
}

}  // namespace

void detail::waitUnlessInterrupted(std::chrono::milliseconds d) { systemClock().wait(d); }

Result<File> File::createTempAt(const std::string& path) {
  // DELETE access lets the file be marked for deletion; nobody else may open it meanwhile.
  os::Handle f(CreateFileW(wpath(path).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr,
                           CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f.valid()) return lastError("open", path);
  File out(path, std::move(f));
  out.temp_ = true;
  // Marked, the file goes with its handle, which the system closes when the process ends, by
  // a console control event or a kill alike.
  out.held_ = markForDeletion(out.handle_.get(), true) ? 1u : 0u;
  return out;
}

Status File::replace(const std::string& target) {
  Status st = {};
  if (std::exchange(held_, 0u) != 0 && !markForDeletion(handle_.get(), false))
    st = lastError("rename", target);
  if (Status closed = close(); st) st = closed;
  if (st) st = renameReplace(path_, target);
  if (!st) (void)DeleteFileW(wpath(path_).c_str());
  temp_ = false;
  return st;
}

Status File::place(const std::string& target) {
  Status st = {};
  if (std::exchange(held_, 0u) != 0 && !markForDeletion(handle_.get(), false))
    st = lastError("rename", target);
  if (Status closed = close(); st) st = closed;
  if (st && !MoveFileExW(wpath(path_).c_str(), wpath(target).c_str(), MOVEFILE_WRITE_THROUGH))
    st = accessError(GetLastError(), "rename", target);
  if (!st) (void)DeleteFileW(wpath(path_).c_str());
  temp_ = false;
  return st;
}

void File::discard() {
  held_ = 0;
  (void)handle_.close();
  if (temp_) (void)DeleteFileW(wpath(path_).c_str());
  temp_ = false;
}

Result<File> File::createNew(const std::string& path, unsigned) {
  // CREATE_NEW fails on any existing name, a link included; nobody else may open the file
  // while it is written.
  os::Handle f(CreateFileW(wpath(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f.valid()) return lastError("open", path);
  return File(path, std::move(f));
}

Result<std::optional<char>> File::lastByte() {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(handle_.get(), &size)) return lastError("stat", path_);
  if (size.QuadPart == 0) return std::optional<char>{};
  // A read at an offset of its own: a handle that may only append writes at the end whatever
  // its file pointer says.
  const auto at = static_cast<unsigned long long>(size.QuadPart - 1);
  OVERLAPPED where{};
  where.Offset = static_cast<DWORD>(at & 0xFFFFFFFFu);
  where.OffsetHigh = static_cast<DWORD>(at >> 32);
  char c = 0;
  DWORD got = 0;
  if (!ReadFile(handle_.get(), &c, 1, &got, &where)) {
    if (GetLastError() == ERROR_HANDLE_EOF) return std::optional<char>{};
    return lastError("read", path_);
  }
  if (got == 0) return std::optional<char>{};
  return std::optional<char>(c);
}

Result<std::uint64_t> File::size() {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(handle_.get(), &size)) return lastError("stat", path_);
  return static_cast<std::uint64_t>(size.QuadPart);
}

Result<std::string> File::readAt(std::uint64_t offset, std::size_t max) {
  std::string data(max, '\0');
  std::size_t got = 0;
  while (got < max) {
    // Reads at offsets of their own: a handle that may only append writes at the end whatever
    // its file pointer says.
    const std::uint64_t at = offset + got;
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(at & 0xFFFFFFFFu);
    where.OffsetHigh = static_cast<DWORD>(at >> 32);
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(max - got, 1u << 20));
    DWORD n = 0;
    if (!ReadFile(handle_.get(), data.data() + got, want, &n, &where)) {
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      return lastError("read", path_);
    }
    if (n == 0) break;
    got += n;
  }
  data.resize(got);
  return data;
}

Status File::cutTo(std::uint64_t size) {
  // The handle may only append; a second handle to the very same file (not to whatever its
  // name may stand for by now) may set its end.
  os::Handle writer(ReOpenFile(handle_.get(), FILE_WRITE_DATA | SYNCHRONIZE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0));
  if (!writer.valid()) return lastError("truncate", path_);
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  if (!SetFileInformationByHandle(writer.get(), FileEndOfFileInfo, &end, sizeof end))
    return lastError("truncate", path_);
  if (!FlushFileBuffers(writer.get())) return lastError("flush", path_);
  return {};
}

namespace {

// The byte the program's writers lock to take turns: far past any data a file can hold, so the
// lock, binding on Windows, never stops a read or write of the file itself.
OVERLAPPED turnByte() {
  OVERLAPPED at{};
  at.Offset = 0xFFFFFFFEu;
  at.OffsetHigh = 0x7FFFFFFFu;
  return at;
}

}  // namespace

namespace detail {
LockTry tryLockOnce(HANDLE h) {
  OVERLAPPED at = turnByte();
  if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at))
    return LockTry::Taken;
  return GetLastError() == ERROR_LOCK_VIOLATION ? LockTry::Busy : LockTry::Failed;
}
}  // namespace detail

// Windows has no permission bits: files in the user's profile are the user's by its ACL.
Status File::chmod(unsigned) { return {}; }

Result<unsigned> File::permissions() const { return 0600u; }

Status File::sync() {
  if (!FlushFileBuffers(handle_.get())) return lastError("flush", path_);
  return {};
}

Status File::close() {
  // Released by hand: the system frees a closed handle's locks only some time later.
  if (locked_) {
    OVERLAPPED at = turnByte();
    (void)UnlockFileEx(handle_.get(), 0, 1, 0, &at);
    locked_ = false;
  }
  if (!handle_.close()) return lastError("close", path_);
  return {};
}

Result<std::string> homeDir() { return envVar("USERPROFILE"); }

Result<std::string> configDir() { return envVar("AppData"); }

Result<std::string> executablePath() {
  std::wstring self;
  if (auto st = modulePath(self); !st) return st.error();
  return win::narrow(self);
}

}  // namespace velmor::fs
