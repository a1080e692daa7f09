#include "main/run.h"

#include <cstdlib>

#include "approval/diaglog.h"
#include "flash/update.h"
#include "main/doctor.h"
#include "main/install.h"
#include "main/local.h"
#include "main/receipts.h"
#include "main/uninstall.h"
#include "mcp/server.h"
#include "platform/console.h"
#include "platform/fs.h"
#include "platform/lock.h"
#include "station/station.h"
#include "text/text.h"
#include "usb/link.h"

namespace velmor {

namespace {

// The update backs up, checks and writes the robot that the binding names (any single robot
// without a binding), keeping its backups in the agent directory.
Status flash(agent& a, const World& world) { return flash::flash(a.cfg.Serial, a.dir, world); }

Status menu(agent& a, const World& world, bool& workerLeft) {
  auto writeLine = [&world](std::string_view text) { world.print(std::string(text) + "\n"); };
  world.print("\n  velmor    •    USB   /   Tova OS V21\n\n");
  writeLine("Подключите робота по USB-C. Закройте программы, занявшие USB-порт.");
  writeLine("Добавим MCP в найденные Codex, Claude Code и Claude Desktop.");
  writeLine("Каждый доступ к файлам Velmor и запуск приложения требует касания на роботе.");
  writeLine("\n1  Подключить помощников, если на роботе уже есть V21");
  writeLine("2  Сохранить резервную копию, обновить прошивку и подключить помощников");
  writeLine("3  Отключить доступ этого робота на компьютере");
  writeLine("4  Телефон и голос · подключить компьютер до закрытия окна");
  world.print("\nВведите номер или нажмите Enter для выхода: ");
  const std::string line = world.readLine().value_or("");
  const std::string_view choice = text::trim(line);
  if (choice == "1") return install(a, world);
  if (choice == "2") {
    // A build without firmware says so before it asks for a write it could never make.
    if (!flash::shipsFirmware()) return fail(std::string(flash::kNoFirmware));
    world.print("Обновить Tova OS на Waveshare 2.16? Для записи введите ДА или YES: ");
    const std::string answer = text::upper(text::trim(world.readLine().value_or("")));
    if (answer != "ДА" && answer != "YES") return {};
    if (auto st = flash(a, world); !st) return st;
    return install(a, world);
  }
  if (choice == "3") {
    if (auto st = fs::removeFile(a.configPath()); !st) {
      if (st.errorKind() == ErrorKind::NotFound)
        return fail(ErrorKind::NotFound, "Привязки робота нет: " + a.configPath());
      return st;
    }
    writeLine("Привязка удалена. Ваши заметки сохранены.");
    return {};
  }
  if (choice == "4") return station::station(a, world, workerLeft);
  return {};
}

// `uninstall`, the one command line that runs without reading robot.json.
bool uninstalling(const std::vector<std::string>& args) {
  return args.size() == 1 && args[0] == "uninstall";
}

// `doctor` looks at everything and changes nothing; a damaged binding record is one of its
// findings, not a reason to stop.
bool doctoring(const std::vector<std::string>& args) {
  return args.size() == 1 && args[0] == "doctor";
}

// The menu, `station`, `install`: the modes that run in the agent directory, made first.
bool inAgentDir(const std::vector<std::string>& args) {
  return args.empty() || (args.size() == 1 && (args[0] == "station" || args[0] == "install"));
}

// After a failed run: robot.lock when the run made it (only its own links took it; held by
// another run meanwhile, it stays), and the agent directory when the run made it and nothing
// else is in it. A pairing in place keeps its lock: an installation that paired the robot and
// then found no assistant failed, but every later link and check needs the lock there.
void takeBack(const agent& a, bool madeDir, bool madeLock) {
  const std::string file = fs::join(a.dir, usb::kRobotLock);
  if (madeLock && fs::exists(file) && !fs::exists(a.configPath())) {
    // Removed while held, so whoever opened it meanwhile finds it gone when it takes it.
    auto held = lock::tryLock(file, lock::Mode::Exclusive);
    if (!held) return;
    (void)fs::removeFile(file);
  }
  if (!madeDir) return;
  if (auto names = fs::listFolder(a.dir); names && names->empty())
    (void)fs::removeEmptyFolder(a.dir);
}

// The run's command as the diagnostics log names it, one word each: a command line that is
// none is not repeated there.
std::string commandWord(const std::vector<std::string>& args) {
  if (args.empty()) return "menu";
  const std::string& word = args[0];
  if (word == "receipts" && args.size() >= 2 && args[1] == "verify") return "receipts-verify";
  if (word == "install" || word == "uninstall" || word == "doctor" || word == "station" ||
      word == "mcp" || word == "receipts")
    return word;
  return "unknown";
}

// The run's start in the diagnostics log: its command, the client of `mcp`, the copy that runs.
void logStart(const std::string& dir, const std::vector<std::string>& args) {
  std::string client;
  if (commandWord(args) == "mcp" && args.size() >= 2)
    client = isClient(args[1]) ? args[1] : "unknown";
  auto copy = fs::executablePath();
  diag::started(dir, mcp::kVersion, commandWord(args), client, copy ? *copy : copy.errorText());
}

}  // namespace

Status run(agent& a, const std::vector<std::string>& args, const World& world, bool& workerLeft,
           const std::function<void()>& firstAnswered) {
  if (args.size() == 2 && args[0] == "mcp") {
    if (a.cfg.Public.empty()) return fail("Velmor отключён");
    if (!isClient(args[1])) return fail("unknown client");
    a.client = args[1];
    return mcp::serve(a, console::readInput, console::writeOutput, world, firstAnswered);
  }
  // Receipts are only read: nothing is made.
  if (!args.empty() && args[0] == "receipts") return receiptsCommand(a, args, world);
  if (doctoring(args)) return doctor(a, world);
  // Uninstall makes nothing, and a command line that is not one makes nothing either.
  if (uninstalling(args)) return uninstall(a, world);
  if (!inAgentDir(args)) return fail(std::string(kUsage));
  const bool madeDir = !fs::exists(a.dir);
  const bool madeLock = !fs::exists(fs::join(a.dir, usb::kRobotLock));
  if (auto st = fs::makeDirs(a.dir, 0700); !st) return st;
  Status outcome;
  if (args.empty())
    outcome = menu(a, world, workerLeft);
  else if (args[0] == "station")
    outcome = station::station(a, world, workerLeft);
  else
    outcome = install(a, world);
  if (!outcome) takeBack(a, madeDir, madeLock);
  return outcome;
}

int entry(const std::vector<std::string>& args) {
  // Reads nothing and makes nothing: the build's own name and version.
  if (args.size() == 1 && args[0] == "--version") {
    console::print(std::string(mcp::kName) + " " + std::string(mcp::kVersion) + "\n");
    return 0;
  }
  // The one world of the run: the system's own, handed down to every mode.
  const World world;
  bool workerLeft = false;
  Status outcome;
  // Taking the installation away reads no binding record: a damaged one goes with the rest.
  auto a = uninstalling(args) || doctoring(args) ? localFolders() : local();
  // The diagnostics log lives in the agent directory, a damaged robot.json or not; a run that
  // makes that folder logs its start once the folder is there.
  // The doctor changes nothing, not even the log: what it finds, it prints.
  std::string logDir;
  if (!doctoring(args)) {
    if (a)
      logDir = a->dir;
    else if (auto folders = localFolders())
      logDir = folders->dir;
  }
  bool logged = false;
  auto logStartOnce = [&] {
    if (logged || !fs::isDirectory(logDir)) return;
    logStart(logDir, args);
    logged = true;
  };
  // `mcp` logs its start once its first line is answered, so that the assistant's first reply
  // waits for no file; every other mode logs it before it begins.
  if (commandWord(args) != "mcp") logStartOnce();
  if (!a)
    outcome = a.error();
  else
    outcome = run(*a, args, world, workerLeft, logStartOnce);
  logStartOnce();
  if (!outcome) {
    diag::failed(logDir, commandWord(args), outcome.error());
    console::printErr(outcome.errorText() + "\n");
  }
  if (args.empty()) {
    world.print("\nНажмите Enter для выхода.\n");
    (void)world.readLine();
  }
  // A phone job still on the robot ends with the process, here and now: running the
  // libraries' exit handlers under it could pull them away while it still uses them.
  // A check that found nothing wrong but could not prove everything ends apart from both.
  const int status = outcome ? 0 : outcome.errorKind() == ErrorKind::Unproven ? 2 : 1;
  if (workerLeft) std::_Exit(status);
  return status;
}

}  // namespace velmor
