#include "main/uninstall.h"

#include <optional>
#include <string>

#include "approval/audit.h"
#include "main/register.h"
#include "platform/console.h"
#include "platform/fs.h"

namespace velmor {

namespace {

void writeLine(const std::string& text) { console::print(text + "\n"); }

// Deletes `path`: true when it was there, false when it was not.
Result<bool> removeIfThere(const std::string& path) {
  auto removed = fs::removeFile(path);
  if (removed) return true;
  if (removed.errorKind() == ErrorKind::NotFound) return false;
  return removed.error();
}

}  // namespace

Status uninstall(const agent& a) {
  for (Assistant which : kAssistants) {
    auto r = unregisterAssistant(a, which);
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

  writeLine("Остаются на компьютере:");
  writeLine("Рабочая папка с вашими заметками: " + a.workspace +
            ". Если она не нужна, удалите её сами.");
  writeLine("Журнал действий: " + journalPath(a) + ". Если он не нужен, удалите файл сами.");
  writeLine("Резервные копии прошивки робота (папки backup-*) в " + a.dir +
            ". С ними можно вернуть прежнюю прошивку; если они не нужны, удалите их сами.");
  writeLine("Резервные копии настроек Claude Desktop (файлы claude-desktop-*.bak) в " + a.dir +
            ". Если они не нужны, удалите их сами.");
  if (failed) return *failed;
  return {};
}

}  // namespace velmor
