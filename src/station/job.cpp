#include "station/job.h"

#include "approval/call.h"
#include "json/json.h"
#include "platform/localtime.h"
#include "text/text.h"
#include "text/words.h"
#include "tools/table.h"
#include "tools/validate.h"

namespace velmor::station {

Result<job> decodeJob(std::string_view reply) {
  auto value = json::parse(reply);
  if (!value) return fail(std::string(kBadReply));
  job j;
  if (value->isNull()) return j;
  if (!json::Fields().text("ID", j.ID).text("Op", j.Op).text("Arg", j.Arg).read(*value))
    return fail(std::string(kBadReply));
  return j;
}

namespace {
constexpr std::string_view commandWord(Command c) {
  switch (c) {
    case Command::List: return "list";
    case Command::Note: return "note";
    case Command::Calculator: return "calculator";
    case Command::Search: return "search";
    case Command::Status: return "status";
    case Command::Editor: return "editor";
    case Command::Folder: return "folder";
  }
  return "";
}
static_assert(commandWord(text::after(Command::Folder)).empty(),
              "Folder stays the last command: `command` reads back the commands up to it");
}  // namespace

std::string_view word(Command c) { return commandWord(c); }

std::optional<Command> command(std::string_view op) { return text::fromWord(op, Command::Folder); }

Result<tools::request> phoneCommand(Command c, std::string_view arg, const std::tm& local) {
  auto to = [](tools::Op op, tools::input in) {
    return tools::check(tools::row(op), std::move(in));
  };
  switch (c) {
    case Command::List: return to(tools::Op::List, {.path = "."});
    case Command::Note:
      return to(tools::Op::Create,
                {.path = "voice-" + os::stamp(local) + ".txt", .text = std::string(arg)});
    case Command::Calculator: return to(tools::Op::App, {.app = App::Calculator});
    case Command::Search: return to(tools::Op::Search, {.query = std::string(arg)});
    case Command::Status: return to(tools::Op::Status, {});
    case Command::Editor: return to(tools::Op::App, {.app = App::Editor});
    case Command::Folder: return to(tools::Op::Folder, {.path = "."});
  }
  return fail(std::string(tools::kInvalidArguments));
}

std::string shorten(std::string_view result) {
  constexpr std::size_t kWhole = 800, kKept = 350;
  if (result.size() <= kWhole) return std::string(result);
  return std::string(text::firstChars(result, kKept)) + "…";
}

std::string perform(const agent& a, std::string_view op, std::string_view arg, const World& world) {
  auto c = command(op);
  if (!c) return std::string(kUnavailable);
  auto rq = phoneCommand(*c, arg, os::localNow());
  if (!rq) return std::string(kRefused);
  auto r = call(a, *rq, nullptr, world);
  // The phone learns that it failed, not why: the stage it failed at stays in the journal.
  if (!r) return std::string(kRefused);
  if (*c == Command::Status) return std::string(kStatusChecked);
  return shorten(*r);
}

}  // namespace velmor::station
