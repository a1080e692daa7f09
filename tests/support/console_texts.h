#pragma once
// The program's fixed console texts as a person sees them, byte for byte: one copy for every test
// that holds the program to them, in-process or through the built program.

#include <string>

namespace velmor::test {

/// The console menu up to its prompt.
inline const std::string kMenu =
    "\n  velmor    •    USB   /   Tova OS V21\n\n"
    "Подключите робота по USB-C. Закройте программы, занявшие USB-порт.\n"
    "Добавим MCP в найденные Codex, Claude Code и Claude Desktop.\n"
    "Каждый доступ к файлам Velmor и запуск приложения требует касания на роботе.\n"
    "\n1  Подключить помощников, если на роботе уже есть V21\n"
    "2  Сохранить резервную копию, обновить прошивку и подключить помощников\n"
    "3  Отключить доступ этого робота на компьютере\n"
    "4  Телефон и голос · подключить компьютер до закрытия окна\n"
    "\nВведите номер или нажмите Enter для выхода: ";

/// What the menu's run ends with.
inline const std::string kPressEnter = "\nНажмите Enter для выхода.\n";

/// The answer to a command line that is not one.
inline const std::string kUsage =
    "usage: velmor [install | uninstall | doctor | station | receipts | receipts key | receipts "
    "verify [FILE] [--key KEY] | mcp Codex | mcp Claude | --version]\n";

}  // namespace velmor::test
