#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "platform/fs.h"
#include "platform/winstr.h"

namespace velmor::fs {

namespace {

using os::lastError;

Result<std::string> envVar(const wchar_t* name, const char* shown) {
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return fail(std::string("%") + shown + "% is not defined");
  std::wstring w(n, L'\0');
  n = GetEnvironmentVariableW(name, w.data(), n);
  w.resize(n);
  if (w.empty()) return fail(std::string("%") + shown + "% is not defined");
  return win::narrow(w);
}

bool isSep(char c) { return c == '\\' || c == '/'; }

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
  os::Handle f(CreateFileW(win::widen(path).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f.valid()) {
    DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return std::optional<std::string>{};
    return os::systemError(e);
  }
  Result<std::string> data = os::readUpTo(f.get(), std::string::npos);
  if (!data) return data.error();
  return std::optional<std::string>(std::move(data).value());
}

Result<std::string> readAt(const std::string& path, std::uint64_t offset, std::size_t max) {
  os::Handle f(CreateFileW(win::widen(path).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f.valid()) return os::lastError();
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(offset);
  // A position past the end is allowed: reading there gives nothing.
  if (offset > static_cast<std::uint64_t>(INT64_MAX) ||
      !SetFilePointerEx(f.get(), at, nullptr, FILE_BEGIN))
    return os::lastError();
  return os::readUpTo(f.get(), max);
}

Result<std::uint64_t> fileSize(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA info{};
  if (!GetFileAttributesExW(win::widen(path).c_str(), GetFileExInfoStandard, &info))
    return os::lastError();
  return (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
}

Result<std::string> readFile(const std::string& path) {
  auto r = readFileIfExists(path);
  if (!r) return r.error();
  if (!r->has_value()) return os::systemError(ERROR_FILE_NOT_FOUND);
  return std::move(**r);
}

Status makeDirs(const std::string& path, unsigned) {
  std::string full = join(path, "");
  for (size_t i = 0; i <= full.size(); ++i) {
    if (i < full.size() && !isSep(full[i])) continue;
    std::string cur = full.substr(0, i);
    bool volume = cur.size() == 2 && cur[1] == ':';
    bool server = cur.rfind("\\\\", 0) == 0 && cur.find('\\', 2) == std::string::npos;
    if (cur.empty() || volume || server) continue;
    std::wstring w = win::widen(cur);
    if (!CreateDirectoryW(w.c_str(), nullptr)) {
      DWORD e = GetLastError();
      if (e == ERROR_ALREADY_EXISTS || e == ERROR_ACCESS_DENIED) {
        DWORD attrs = GetFileAttributesW(w.c_str());
        if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) continue;
      }
      return os::systemError(e);
    }
  }
  return {};
}

Status removeFile(const std::string& path) {
  if (!DeleteFileW(win::widen(path).c_str())) return lastError();
  return {};
}

Status renameReplace(const std::string& from, const std::string& to) {
  if (!MoveFileExW(win::widen(from).c_str(), win::widen(to).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return lastError();
  return {};
}

bool isDirectory(const std::string& path) {
  DWORD a = GetFileAttributesW(win::widen(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

bool exists(const std::string& path) {
  return GetFileAttributesW(win::widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

Result<File> File::createTemp(const std::string& dir, std::string_view prefix) {
  std::random_device rd;
  std::uniform_int_distribution<unsigned long long> dist;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = join(dir, std::string(prefix) + std::to_string(dist(rd) % 10000000000ULL));
    os::Handle f(CreateFileW(win::widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                             CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (f.valid()) {
      File out;
      out.path_ = path;
      out.handle_ = std::move(f);
      return out;
    }
    if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS)
      return lastError();
  }
  return os::systemError(ERROR_FILE_EXISTS);
}

Result<File> File::openAppend(const std::string& path, unsigned) {
  os::Handle f(CreateFileW(win::widen(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f.valid()) return lastError();
  File out;
  out.path_ = path;
  out.handle_ = std::move(f);
  return out;
}

Status File::write(std::string_view data) { return os::writeAll(handle_.get(), data); }

// Windows has no permission bits: files in the user's profile are the user's by its ACL.
Status File::chmod(unsigned) { return {}; }

Status File::close() {
  if (!handle_.close()) return lastError();
  return {};
}

Result<std::string> homeDir() { return envVar(L"USERPROFILE", "USERPROFILE"); }

Result<std::string> configDir() { return envVar(L"AppData", "AppData"); }

Result<std::string> executablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return lastError();
    if (n < buf.size()) {
      buf.resize(n);
      return win::narrow(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace velmor::fs
