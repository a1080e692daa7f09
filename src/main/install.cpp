#include "main/install.h"

#include <chrono>
#include <optional>
#include <string>

#include "approval/diaglog.h"
#include "main/register.h"
#include "mcp/server.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/wsdir.h"
#include "text/text.h"
#include "tools/table.h"
#include "usb/link.h"

namespace velmor {

namespace {

// The robot is asked twice: a key that answers once could come from a port that changed
// hands in between; the second answer must carry the key the first one gave.
constexpr auto kBetweenProofs = std::chrono::milliseconds(1700);

// Long enough for a start under load; the copy only prints one line.
constexpr auto kVersionLimit = std::chrono::seconds(30);

// The copy is rewritten only when its bytes differ, so the installed copy running `install`
// (or a second run) leaves it and its modification time alone. `replaced` is set to the line
// that says so when a copy of other bytes was there.
Status placeCopy(const std::string& copy, const std::string& self, const World& world,
                 std::string& replaced) {
  auto current = fs::readRegularFile(copy, self.size());
  // Anything unreadable in its place (a link, a folder, a damaged file) counts as no copy.
  if (current && current->has_value() && **current == self) return {};
  // A program file of other bytes, larger ones included, is the copy the assistants ran until
  // now: asked for its version before it goes.
  const bool hadCopy = current ? current->has_value() : current.errorKind() == ErrorKind::TooLarge;
  std::optional<std::string> before;
  if (hadCopy) before = copyVersion(copy, world);
  auto written = fs::atomicFile(copy, self, 0700);
  // Windows refuses to replace a program file while it runs, here a server an assistant
  // started from the copy: say which file and what to do, not just "access denied". A copy that
  // is read-only or protected is not in use (not Busy): the system's own error says so.
  if (os::kRunningProgramLocked && !written && written.errorKind() == ErrorKind::Busy)
    return fail(ErrorKind::Busy, "Не удалось заменить " + copy +
                                     ": программа запущена. Закройте Codex, Claude Code и "
                                     "Claude Desktop и повторите настройку");
  if (!written) return written;
  if (hadCopy)
    replaced = std::string(kCopyReplaced) +
               (before ? "версия " + *before : std::string(kEarlierVersion)) + " → " +
               std::string(mcp::kVersion);
  return written;
}

}  // namespace

std::optional<std::string> copyVersion(const std::string& copy, const World& world) {
  auto ran = world.run(copy, {"--version"}, process::Output::Capture, kVersionLimit);
  if (!ran || ran->status != 0) return std::nullopt;
  const std::string_view line = text::trim(ran->out);
  const std::string prefix = std::string(mcp::kName) + " ";
  if (line.size() <= prefix.size() || line.size() > prefix.size() + kMaxVersion ||
      line.substr(0, prefix.size()) != prefix)
    return std::nullopt;
  const std::string_view version = line.substr(prefix.size());
  for (char c : version)
    if (!text::isVisibleAscii(c)) return std::nullopt;
  return std::string(version);
}

void removeLeftovers(const agent& a) {
  // The folders whose files atomicFile replaces: ours, and the assistants' settings folders that
  // registration rewrites.
  for (const std::string& folder :
       {a.dir, fs::join(a.home, ".codex"), fs::join(fs::join(a.dir, ".."), "Claude")})
    (void)fs::removeLeftoverTemps(folder, fs::kTempPrefix);
}

Status install(agent& a, const World& world) {
  removeLeftovers(a);
  auto dev = world.find(a.cfg.Serial);
  if (!dev) return dev.error();
  a.cfg.Serial = dev->serial;

  auto key = usb::proof(a.cfg.Serial, a.cfg.Public, a.dir, world.robot, world.find, *world.clock);
  if (!key) return key.error();
  a.cfg.Public = *key;
  world.clock->wait(kBetweenProofs);
  if (auto again =
          usb::proof(a.cfg.Serial, a.cfg.Public, a.dir, world.robot, world.find, *world.clock);
      !again)
    return again.error();

  if (auto st = fs::makeDirs(a.workspace, 0700); !st) return st;
  auto info = wsdir::lstatPath(a.workspace);
  if (!info || info->kind != wsdir::Kind::Folder) return fail(std::string(kNotAFolder));

  auto self = fs::readExecutable();
  if (!self) return self.error();
  const std::string copy = a.binary();
  std::string replaced;
  if (auto st = placeCopy(copy, *self, world, replaced); !st) return st;
  if (auto st = fs::atomicFile(a.configPath(), a.cfg.json(), 0600); !st) return st;

  auto writeLine = [&world](const std::string& text) { world.print(text + "\n"); };
  writeLine("Робот проверен. Рабочая папка: " + a.workspace);
  if (!replaced.empty()) writeLine(replaced);
  int connected = 0;
  for (Assistant which : kAssistants) {
    const std::string name(row(which).name);
    auto st = registerAssistant(a, which, world);
    if (st) {
      ++connected;
      writeLine(name + " — подключён");
    } else {
      // An assistant that is not on this computer is no failure: nothing to help with.
      if (st.errorText() != kNotFound) diag::failed(a.dir, "register " + name, st.error());
      writeLine(name + " — " + st.errorText());
    }
  }
  if (connected == 0) {
    // The commands that add the entry exactly as the installation would, so that a later
    // installation or removal knows it for ours.
    const std::string quoted = "\"" + copy + "\"";
    return fail("Установите Codex или Claude и повторите настройку. Путь к MCP: " + copy +
                " mcp Velmor\nКоманды для добавления вручную: codex mcp add velmor -- " + quoted +
                " mcp Codex; claude mcp add --scope user --transport stdio velmor -- " + quoted +
                " mcp Claude");
  }
  writeLine(
      "Для загрузки инструментов заново откройте помощника. Для проверки попросите вызвать "
      "velmor " +
      std::string(tools::row(tools::Op::Status).name) + ".");
  writeLine(std::string(kKeyLine));
  return {};
}

}  // namespace velmor
