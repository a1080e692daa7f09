#include <windows.h>

#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/process.h"
#include "platform/winstr.h"
#include "tools/desktop.h"

namespace velmor::tools {
namespace {

std::string windowsDirectory() {
  wchar_t buf[MAX_PATH + 1];
  UINT n = GetWindowsDirectoryW(buf, MAX_PATH + 1);
  if (n == 0 || n > MAX_PATH) return {};
  return win::narrow(std::wstring_view(buf, n));
}

bool separator(char c) { return c == '\\' || c == '/'; }

}  // namespace

namespace detail {

Result<std::string> desktopIn(std::string_view windowsDir, std::string_view kind,
                              const std::string& path) {
  if (!fs::isAbsolute(windowsDir)) return fail("Не найдена папка Windows");
  std::string root(windowsDir);
  while (root.size() > 3 && separator(root.back())) root.pop_back();
  if (separator(root.back())) root.pop_back();  // "C:\" joins as "C:" + "\..."

  std::string program;
  std::vector<std::string> args;
  if (kind == "editor") {
    program = root + "\\System32\\notepad.exe";
    if (!path.empty()) args.push_back(path);
  } else if (kind == "folder") {
    program = root + "\\explorer.exe";
    args.push_back(path);
  } else if (kind == "calculator") {
    program = root + "\\System32\\calc.exe";
  } else {
    return fail("Операция недоступна");
  }
  if (!process::spawnDetached(program, args))
    return fail("Не удалось открыть " + std::string(kind));
  return std::string("Открыто");
}

}  // namespace detail

Result<std::string> desktop(std::string_view kind, const std::string& path) {
  return detail::desktopIn(windowsDirectory(), kind, path);
}

}  // namespace velmor::tools
