#pragma once
/// Taking back what the installation did: the command `uninstall`.

#include <string_view>

#include "approval/agent.h"
#include "platform/result.h"
#include "world/world.h"

namespace velmor {

/// Unregisters the copy from Codex, Claude Code and Claude Desktop (unregisterAssistant), one
/// line each in the installation's order: "<name> — отключён", "<name> — не был подключён" or
/// "<name> — <error>" (a server "velmor" that is not ours stays, and the line says so). Then
/// deletes robot.json and the copy at `a.binary()`, a line for each ("Привязка робота удалена:
/// <path>" or "Привязки робота нет: <path>"; "Копия программы удалена: <path>" or "Копии
/// программы нет: <path>"), and robot.lock unless a running update or server holds it ("Файл
/// блокировки робота удалён: <path>", only when it was there). It starts by removing the
/// temporary files earlier runs left (removeLeftovers). Then, under "Остаются на компьютере:",
/// it names what it leaves and is there: the workspace, the journal, the receipts (which hold
/// the notes' text), the robot's firmware backups and Claude Desktop's settings backups, each
/// with its path and how to remove it; with
/// none of them, no such lines. An agent directory left empty is removed; a missing one is not
/// made (Claude Desktop's settings are then changed without a backup). Runs to the end whatever
/// fails; then fails with the first failure of the two deletions
/// (a copy that Windows cannot delete because it runs: a text naming it and the assistants to
/// close). Running it again changes nothing. The assistants' tools are run and the lines printed
/// through `world`.
Status uninstall(const agent& a, const World& world);

}  // namespace velmor
