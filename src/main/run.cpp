#include "main/run.h"

#include <array>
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

// What a command gets besides the binding and the world.
struct Invocation {
  const std::vector<std::string>& args;
  bool& workerLeft;
  const std::function<void()>& firstAnswered;
};

// What a command reads before it runs.
enum class Reads {
  Nothing,  // not even the folders: the build's own name and version
  Binding,  // the folders and robot.json
  Folders,  // the folders alone: a damaged binding record does not stop it
};

// One command of the command line: its words, its part of the usage text, what it reads, its
// word in velmor.log (empty: it writes nothing there) and its runner.
struct command {
  std::string_view word;  // the first word; empty for the menu (no words at all)
  std::string_view sub;   // the second word, if it has one; kClient for mcp's client
  std::size_t most;       // the most words it takes, its own included
  std::string_view usage;
  Reads reads;
  bool inAgentDir;         // made first, and taken back after a failure when the run made it
  bool logsOnFirstAnswer;  // its start is logged once its first line is answered (mcp::serve)
  std::string_view log;
  Status (*run)(agent& a, const World& world, const Invocation& in);
};

// The second word that stands for a client's name, any word taken (mcp Codex, mcp Claude): a
// name that is no client's is told so by the command itself.
constexpr std::string_view kClient = "<client>";

constexpr std::array<command, 10> kCommands{{
    {"", "", 0, "", Reads::Binding, true, false, "menu",
     [](agent& a, const World& world, const Invocation& in) {
       return menu(a, world, in.workerLeft);
     }},
    {"install", "", 1, "install", Reads::Binding, true, false, "install",
     [](agent& a, const World& world, const Invocation&) { return install(a, world); }},
    // Taking the installation away reads no binding record: a damaged one goes with the rest.
    {"uninstall", "", 1, "uninstall", Reads::Folders, false, false, "uninstall",
     [](agent& a, const World& world, const Invocation&) { return uninstall(a, world); }},
    // The doctor looks at everything and changes nothing, not even the log: what it finds, it
    // prints; a damaged binding record is one of its findings, not a reason to stop.
    {"doctor", "", 1, "doctor", Reads::Folders, false, false, "",
     [](agent& a, const World& world, const Invocation&) { return doctor(a, world); }},
    {"station", "", 1, "station", Reads::Binding, true, false, "station",
     [](agent& a, const World& world, const Invocation& in) {
       return station::station(a, world, in.workerLeft);
     }},
    // Receipts are only read: nothing is made.
    {"receipts", "", 1, "receipts", Reads::Binding, false, false, "receipts",
     [](agent& a, const World& world, const Invocation&) { return listReceipts(a, world); }},
    {"receipts", "key", 2, "receipts key", Reads::Binding, false, false, "receipts-key",
     [](agent& a, const World& world, const Invocation&) { return receiptsKey(a, world); }},
    {"receipts", "verify", 5, "receipts verify [FILE] [--key KEY]", Reads::Binding, false, false,
     "receipts-verify",
     [](agent& a, const World& world, const Invocation& in) {
       const std::vector<std::string> words(in.args.begin() + 2, in.args.end());
       return verifyReceipts(a, words, "usage: velmor receipts verify [FILE] [--key KEY]", world);
     }},
    // The assistant's first reply waits for no file: the start is logged once it is answered.
    {"mcp", kClient, 2, "mcp", Reads::Binding, false, true, "mcp",
     [](agent& a, const World& world, const Invocation& in) -> Status {
       if (a.cfg.Public.empty()) return fail("Velmor отключён");
       if (!isClient(in.args[1])) return fail("unknown client");
       a.client = in.args[1];
       return mcp::serve(a, console::readInput, console::writeOutput, world, in.firstAnswered);
     }},
    {"--version", "", 1, "--version", Reads::Nothing, false, false, "",
     [](agent&, const World& world, const Invocation&) {
       world.print(std::string(mcp::kName) + " " + std::string(mcp::kVersion) + "\n");
       return Status{};
     }},
}};

// The row of the command line, or nothing when it is none.
const command* find(const std::vector<std::string>& args) {
  for (const command& c : kCommands) {
    if (args.size() > c.most) continue;
    if (c.word.empty()) {
      if (args.empty()) return &c;
      continue;
    }
    if (args.empty() || args[0] != c.word) continue;
    if (c.sub.empty() ? args.size() == 1
                      : args.size() >= 2 && (c.sub == kClient || args[1] == c.sub))
      return &c;
  }
  return nullptr;
}

// The run's start in the diagnostics log: its command, the client of `mcp`, the copy that runs.
void logStart(const std::string& dir, const command& c, const std::vector<std::string>& args) {
  std::string client;
  if (c.sub == kClient) client = isClient(args[1]) ? args[1] : "unknown";
  auto copy = fs::executablePath();
  diag::started(dir, mcp::kVersion, std::string(c.log), client, copy ? *copy : copy.errorText());
}

// A command line that is none makes nothing, and is logged as no command's word.
const command kNone{
    "",
    "",
    0,
    "",
    Reads::Binding,
    false,
    false,
    "unknown",
    [](agent&, const World&, const Invocation&) -> Status { return fail(usage()); }};

}  // namespace

std::string usage() {
  std::string text = "usage: velmor [";
  for (const command& c : kCommands) {
    if (c.usage.empty()) continue;
    if (c.sub == kClient) {
      // The assistants' names: the program's own (the phone's) is taken but not offered.
      for (std::string_view client : kClients) {
        if (client == usb::kOwnClient) continue;
        if (text.back() != '[') text += " | ";
        text += std::string(c.usage) + " " + std::string(client);
      }
      continue;
    }
    if (text.back() != '[') text += " | ";
    text += c.usage;
  }
  return text + "]";
}

Status run(agent& a, const std::vector<std::string>& args, const World& world, bool& workerLeft,
           const std::function<void()>& firstAnswered) {
  const command* c = find(args);
  if (!c) return fail(usage());
  const Invocation in{args, workerLeft, firstAnswered};
  if (!c->inAgentDir) return c->run(a, world, in);
  const bool madeDir = !fs::exists(a.dir);
  const bool madeLock = !fs::exists(fs::join(a.dir, usb::kRobotLock));
  if (auto st = fs::makeDirs(a.dir, 0700); !st) return st;
  Status outcome = c->run(a, world, in);
  if (!outcome) takeBack(a, madeDir, madeLock);
  return outcome;
}

int entry(const std::vector<std::string>& args) {
  const command* found = find(args);
  const command& c = found ? *found : kNone;
  // The one world of the run: the system's own, handed down to every mode.
  const World world;
  bool workerLeft = false;
  if (c.reads == Reads::Nothing) {
    agent none;
    const std::function<void()> nothing;
    return c.run(none, world, Invocation{args, workerLeft, nothing}) ? 0 : 1;
  }
  Status outcome;
  auto a = c.reads == Reads::Folders ? localFolders() : local();
  // The diagnostics log lives in the agent directory, a damaged robot.json or not; a run that
  // makes that folder logs its start once the folder is there.
  std::string logDir;
  if (!c.log.empty()) {
    if (a)
      logDir = a->dir;
    else if (auto folders = localFolders())
      logDir = folders->dir;
  }
  bool logged = false;
  auto logStartOnce = [&] {
    if (logged || !fs::isDirectory(logDir)) return;
    logStart(logDir, c, args);
    logged = true;
  };
  if (!c.logsOnFirstAnswer) logStartOnce();
  if (!a)
    outcome = a.error();
  else
    outcome = run(*a, args, world, workerLeft, logStartOnce);
  logStartOnce();
  if (!outcome) {
    diag::failed(logDir, std::string(c.log), outcome.error());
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
