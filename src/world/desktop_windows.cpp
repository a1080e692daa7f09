#include <windows.h>

#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/process.h"
#include "platform/winstr.h"
#include "world/desktop.h"

namespace velmor {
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

Result<std::string> desktopIn(std::string_view windowsDir, Desktop kind, const std::string& path) {
  if (!fs::isAbsolute(windowsDir)) return fail("Не найдена папка Windows");
  std::string root(windowsDir);
  while (root.size() > 3 && separator(root.back())) root.pop_back();
  if (separator(root.back())) root.pop_back();  // "C:\" joins as "C:" + "\..."

  std::string program;
  std::vector<std::string> args;
  switch (kind) {
    case Desktop::Calculator: program = root + "\\System32\\calc.exe"; break;
    case Desktop::Editor: program = root + "\\System32\\notepad.exe"; break;
    case Desktop::Folder:
      program = root + "\\explorer.exe";
      args.push_back(path);
      break;
    case Desktop::Text:
      program = root + "\\System32\\notepad.exe";
      args.push_back(path);
      break;
  }
  if (!process::spawnDetached(program, args))
    return fail("Не удалось открыть " + std::string(programName(kind)));
  return std::string("Открыто");
}

}  // namespace detail

Result<std::string> desktop(Desktop kind, const std::string& path) {
  return detail::desktopIn(windowsDirectory(), kind, path);
}

}  // namespace velmor
