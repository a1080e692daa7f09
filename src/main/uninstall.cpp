#include "main/uninstall.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "approval/audit.h"
#include "approval/diaglog.h"
#include "approval/receipt.h"
#include "main/install.h"
#include "main/register.h"
#include "platform/fs.h"
#include "platform/lock.h"
#include "usb/link.h"

namespace velmor {

namespace {

// Deletes `path`: true when it was there, false when it was not.
Result<bool> removeIfThere(const std::string& path) {
  auto removed = fs::removeFile(path);
  if (removed) return true;
  if (removed.errorKind() == ErrorKind::NotFound) return false;
  return removed.error();
}

// True when the folder `dir` holds an entry whose name starts with `start` and ends with `end`.
bool holds(const std::string& dir, std::string_view start, std::string_view end = {}) {
  auto names = fs::listFolder(dir);
  return names && std::any_of(names->begin(), names->end(), [&](const std::string& n) {
           return n.size() >= start.size() + end.size() && n.compare(0, start.size(), start) == 0 &&
                  n.compare(n.size() - end.size(), end.size(), end) == 0;
         });
}

// Deletes robot.lock unless a run of the program holds it (an update, or a server talking to
// the robot): true when it was there and is gone.
bool removeRobotLock(const std::string& file) {
  if (!fs::exists(file)) return false;
  // Removed while held, so whoever opened it meanwhile finds it gone when it takes it.
  auto held = lock::tryLock(file, lock::Mode::Exclusive);
  if (!held) return false;
  return fs::removeFile(file).ok();
}

}  // namespace

Status uninstall(const agent& a, const World& world) {
  auto writeLine = [&world](const std::string& text) { world.print(text + "\n"); };
  removeLeftovers(a);
  for (Assistant which : kAssistants) {
    auto r = unregisterAssistant(a, which, world);
    std::string what;
    if (!r)
      what = r.errorText();
    else if (*r == Removal::Removed)
      what = "отключён";
    else
      what = "не был подключён";
    writeLine(std::string(row(which).name) + " — " + what);
  }

  // Without robot.json every server still running from the copy refuses its next action.
  std::optional<Error> failed;
  const std::string binding = a.configPath();
  if (auto r = removeIfThere(binding); !r)
    failed = r.error();
  else
    writeLine((*r ? "Привязка робота удалена: " : "Привязки робота нет: ") + binding);

  const std::string copy = a.binary();
  if (auto r = removeIfThere(copy); !r) {
    // Windows keeps a program file while it runs, here a server an assistant started from it.
    Error e = r.errorKind() == ErrorKind::Busy
                  ? fail(ErrorKind::Busy, "Не удалось удалить " + copy +
                                              ": программа запущена. Закройте Codex, Claude Code "
                                              "и Claude Desktop и повторите удаление")
                  : r.error();
    if (failed)
      writeLine(e.text);
    else
      failed = std::move(e);
  } else {
    writeLine((*r ? "Копия программы удалена: " : "Копии программы нет: ") + copy);
  }

  const std::string robotLock = fs::join(a.dir, usb::kRobotLock);
  if (removeRobotLock(robotLock)) writeLine("Файл блокировки робота удалён: " + robotLock);

  // What stays is named only when it is there.
  std::vector<std::string> stays;
  if (fs::isDirectory(a.workspace))
    stays.push_back("Рабочая папка с вашими заметками: " + a.workspace +
                    ". Если она не нужна, удалите её сами.");
  if (fs::exists(journalPath(a)))
    stays.push_back("Журнал действий: " + journalPath(a) +
                    ". Если он не нужен, удалите файл сами.");
  if (fs::exists(receipts::path(a)))
    stays.push_back("Квитанции одобренных действий: " + receipts::path(a) +
                    ". В них текст ваших заметок; если они не нужны, удалите файл сами.");
  if (holds(a.dir, "backup-"))
    stays.push_back("Резервные копии прошивки робота (папки backup-*) в " + a.dir +
                    ". С ними можно вернуть прежнюю прошивку; если они не нужны, удалите их сами.");
  if (holds(a.dir, "claude-desktop-", ".bak"))
    stays.push_back("Резервные копии настроек Claude Desktop (файлы claude-desktop-*.bak) в " +
                    a.dir + ". Если они не нужны, удалите их сами.");
  if (!stays.empty()) writeLine("Остаются на компьютере:");
  for (const auto& line : stays) writeLine(line);
  // The diagnostics log goes with a removal that went through; one that failed keeps it for
  // whoever helps.
  if (!failed) {
    (void)fs::removeFile(diag::logPath(a.dir));
    (void)fs::removeFile(diag::oldLogPath(a.dir));
  }
  // An agent directory with nothing left in it goes too; one with anything in it stays.
  if (auto names = fs::listFolder(a.dir); names && names->empty())
    (void)fs::removeEmptyFolder(a.dir);
  if (failed) return *failed;
  return {};
}

}  // namespace velmor
