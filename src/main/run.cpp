#include "main/run.h"

#include "main/install.h"
#include "main/local.h"
#include "mcp/server.h"
#include "platform/console.h"
#include "platform/fs.h"

namespace velmor {

namespace {

// Modes whose machinery lands later say so plainly instead of pretending to work.
Status station(agent&) { return fail("station: phone mode is not available in this build yet"); }
Status flash(agent&) { return fail("firmware update is not available in this build yet"); }

std::string trim(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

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
  std::string choice = trim(console::readLine().value_or(""));
  if (choice == "1") return install(a);
  if (choice == "2") {
    console::print("Обновить Tova OS на Waveshare 2.16? Для записи введите ДА или YES: ");
    std::string answer = upper(trim(console::readLine().value_or("")));
    if (answer != "ДА" && answer != "YES") return {};
    if (auto st = flash(a); !st) return st;
    return install(a);
  }
  if (choice == "3") {
    if (auto st = fs::removeFile(a.configPath()); !st) return st;
    writeLine("Привязка удалена. Ваши заметки сохранены.");
    return {};
  }
  if (choice == "4") return station(a);
  return {};
}

}  // namespace

std::string upper(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : static_cast<char>(c);
      ++i;
      continue;
    }
    // Two-byte sequences cover Latin-1, Greek and Cyrillic.
    if ((c & 0xE0) == 0xC0 && i + 1 < text.size() &&
        (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) {
      unsigned cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
      if (cp >= 0x430 && cp <= 0x44F)
        cp -= 0x20;
      else if (cp >= 0x450 && cp <= 0x45F)
        cp -= 0x50;
      else if (cp >= 0x460 && cp <= 0x4FF && (cp & 1) && cp != 0x482 && (cp < 0x483 || cp > 0x489))
        cp -= 1;
      else if ((cp >= 0xE0 && cp <= 0xFE && cp != 0xF7) ||
               (cp >= 0x3B1 && cp <= 0x3C9 && cp != 0x3C2))
        cp -= 0x20;
      else if (cp == 0xFF)
        cp = 0x178;
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
      i += 2;
      continue;
    }
    out += text[i++];
  }
  return out;
}

Status run(agent& a, const std::vector<std::string>& args) {
  if (args.size() == 2 && args[0] == "mcp") {
    if (a.cfg.Public.empty()) return fail("Velmor отключён");
    if (args[1] != "Codex" && args[1] != "Claude" && args[1] != "Velmor")
      return fail("unknown client");
    a.client = args[1];
    return mcp::serve(a, console::readInput, console::writeOutput);
  }
  if (auto st = fs::makeDirs(a.dir, 0700); !st) return st;
  if (args.size() == 1 && args[0] == "station") return station(a);
  if (args.size() == 1 && args[0] == "install") return install(a);
  if (!args.empty()) return fail(std::string(kUsage));
  return menu(a);
}

int entry(const std::vector<std::string>& args) {
  Status outcome;
  auto a = local();
  if (!a)
    outcome = a.error();
  else
    outcome = run(*a, args);
  if (!outcome) console::printErr(outcome.errorText() + "\n");
  if (args.empty()) {
    console::print("\nНажмите Enter для выхода.\n");
    (void)console::readLine();
  }
  return outcome ? 0 : 1;
}

}  // namespace velmor
