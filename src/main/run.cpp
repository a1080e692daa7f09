#include "main/run.h"

#include <cstdlib>

#include "flash/update.h"
#include "main/install.h"
#include "main/local.h"
#include "main/uninstall.h"
#include "mcp/server.h"
#include "platform/console.h"
#include "platform/fs.h"
#include "station/station.h"
#include "text/text.h"

namespace velmor {

namespace {

Status phone(agent& a) { return station::station(a); }
// The update backs up, checks and writes the robot that the binding names (any single robot
// without a binding), keeping its backups in the agent directory.
Status flash(agent& a) { return flash::flash(a.cfg.Serial, a.dir); }

void writeLine(std::string_view text) { console::print(std::string(text) + "\n"); }

Status menu(agent& a) {
  console::print("\n  velmor    •    USB   /   Tova OS V21\n\n");
  writeLine("Подключите робота по USB-C. Закройте программы, занявшие USB-порт.");
  writeLine("Добавим MCP в найденные Codex, Claude Code и Claude Desktop.");
  writeLine("Каждый доступ к файлам Velmor и запуск приложения требует касания на роботе.");
  writeLine("\n1  Подключить помощников, если на роботе уже есть V21");
  writeLine("2  Сохранить резервную копию, обновить прошивку и подключить помощников");
  writeLine("3  Отключить доступ этого робота на компьютере");
  writeLine("4  Телефон и голос · подключить компьютер до закрытия окна");
  console::print("\nВведите номер или нажмите Enter для выхода: ");
  const std::string line = console::readLine().value_or("");
  const std::string_view choice = text::trim(line);
  if (choice == "1") return install(a);
  if (choice == "2") {
    console::print("Обновить Tova OS на Waveshare 2.16? Для записи введите ДА или YES: ");
    const std::string answer = text::upper(text::trim(console::readLine().value_or("")));
    if (answer != "ДА" && answer != "YES") return {};
    if (auto st = flash(a); !st) return st;
    return install(a);
  }
  if (choice == "3") {
    if (auto st = fs::removeFile(a.configPath()); !st) return st;
    writeLine("Привязка удалена. Ваши заметки сохранены.");
    return {};
  }
  if (choice == "4") return phone(a);
  return {};
}

// `uninstall`, the one command line that runs without reading robot.json.
bool uninstalling(const std::vector<std::string>& args) {
  return args.size() == 1 && args[0] == "uninstall";
}

}  // namespace

Status run(agent& a, const std::vector<std::string>& args) {
  if (args.size() == 2 && args[0] == "mcp") {
    if (a.cfg.Public.empty()) return fail("Velmor отключён");
    if (!isClient(args[1])) return fail("unknown client");
    a.client = args[1];
    return mcp::serve(a, console::readInput, console::writeOutput);
  }
  if (auto st = fs::makeDirs(a.dir, 0700); !st) return st;
  if (args.size() == 1 && args[0] == "station") return phone(a);
  if (args.size() == 1 && args[0] == "install") return install(a);
  if (uninstalling(args)) return uninstall(a);
  if (!args.empty()) return fail(std::string(kUsage));
  return menu(a);
}

int entry(const std::vector<std::string>& args) {
  Status outcome;
  // Taking the installation away reads no binding record: a damaged one goes with the rest.
  auto a = uninstalling(args) ? localFolders() : local();
  if (!a)
    outcome = a.error();
  else
    outcome = run(*a, args);
  if (!outcome) console::printErr(outcome.errorText() + "\n");
  if (args.empty()) {
    console::print("\nНажмите Enter для выхода.\n");
    (void)console::readLine();
  }
  // A phone job still on the robot ends with the process, here and now: running the
  // libraries' exit handlers under it could pull them away while it still uses them.
  if (station::workerLeftRunning()) std::_Exit(outcome ? 0 : 1);
  return outcome ? 0 : 1;
}

}  // namespace velmor
