#pragma once
/// Jobs from the phone and their outcomes, and what each phone command does on the computer.

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "approval/agent.h"
#include "approval/call.h"
#include "platform/result.h"
#include "tools/table.h"
#include "tools/validate.h"
#include "world/world.h"

namespace velmor::station {

/// One job from the service's desktop reply.
struct job {
  std::string ID;   // chosen by the service; empty means no job
  std::string Op;   // the phone command
  std::string Arg;  // its argument ("note" and "search" only)
};

/// The result of one job, carried by every poll until one is delivered.
struct outcome {
  std::string id;
  std::string result;
};

inline constexpr std::string_view kBadReply = "Ошибка ответа Velmor";
inline constexpr std::string_view kUnavailable = "Команда недоступна";
inline constexpr std::string_view kRefused = "Запрос отклонён или устройство недоступно";
inline constexpr std::string_view kStatusChecked = "Подпись робота по USB проверена";

/// Reads a desktop reply: `null` or an object whose members ID, Op and Arg (names matched
/// without regard to case, others ignored) are strings when present. Anything else, an empty
/// reply included, is the error "Ошибка ответа Velmor".
Result<job> decodeJob(std::string_view reply);

/// What the phone may ask for. Folder stays the last, so that `command` can try each in turn
/// (job.cpp asserts it).
enum class Command { List, Note, Calculator, Search, Status, Editor, Folder };

/// The command's word in a job's Op: "list", "note", "calculator", "search", "status",
/// "editor", "folder".
std::string_view word(Command c);
/// The command whose word is exactly `op`, or nothing.
std::optional<Command> command(std::string_view op);

/// The request a phone command stands for with `arg`, made as an MCP call's is: its tool, its
/// arguments checked by the tool's checks, and their JSON text written once from them (the
/// bytes the robot is shown). `local` is the computer's local time, which names a voice note
/// ("voice-YYYYMMDD-HHMMSS.txt"). Arguments the checks refuse give their error,
/// kInvalidArguments.
Result<tools::request> phoneCommand(Command c, std::string_view arg, const std::tm& local);

/// A result as the phone gets it: whole up to 800 bytes; otherwise its first 350 characters
/// (code points; a byte that is not UTF-8 counts as one) followed by "…".
std::string shorten(std::string_view result);

/// Runs the job's command `op` with `arg` through the robot's approval as the client `a.client`
/// and returns the text the phone gets; never fails: "Команда недоступна" for an unknown
/// command, "Запрос отклонён или устройство недоступно" for any failure of the call (arguments
/// the tool's checks refuse included), "Подпись робота по USB проверена" for a verified status,
/// otherwise the call's text shortened.
std::string perform(const agent& a, std::string_view op, std::string_view arg, const World& world);

}  // namespace velmor::station
