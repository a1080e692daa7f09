#include "station/job.h"

#include "approval/call.h"
#include "json/json.h"
#include "platform/localtime.h"
#include "text/text.h"
#include "tools/table.h"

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

std::string_view word(Command c) {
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

std::optional<Command> command(std::string_view op) {
  for (int i = 0; i <= static_cast<int>(Command::Folder); ++i) {
    auto c = static_cast<Command>(i);
    if (word(c) == op) return c;
  }
  return std::nullopt;
}

toolCall phoneCommand(Command c, std::string_view arg, const std::tm& local) {
  auto to = [](tools::Op op, json::Table args) {
    return toolCall{std::string(tools::row(op).name), json::Out(std::move(args)).dump()};
  };
  switch (c) {
    case Command::List: return to(tools::Op::List, {{"path", "."}});
    case Command::Note:
      return to(tools::Op::Create, {{"path", "voice-" + os::stamp(local) + ".txt"}, {"text", arg}});
    case Command::Calculator: return to(tools::Op::App, {{"app", "calculator"}});
    case Command::Search: return to(tools::Op::Search, {{"query", arg}});
    case Command::Status: return to(tools::Op::Status, {});
    case Command::Editor: return to(tools::Op::App, {{"app", "editor"}});
    case Command::Folder: return to(tools::Op::Folder, {{"path", "."}});
  }
  return {};
}

std::string shorten(std::string_view result) {
  constexpr std::size_t kWhole = 800, kKept = 350;
  if (result.size() <= kWhole) return std::string(result);
  return std::string(text::firstChars(result, kKept)) + "…";
}

std::string perform(const agent& a, std::string_view /*id*/, std::string_view op,
                    std::string_view arg, const World& world) {
  auto c = command(op);
  if (!c) return std::string(kUnavailable);
  auto tool = phoneCommand(*c, arg, os::localNow());
  auto r = call(a, tool.name, tool.arguments, nullptr, world);
  // The phone learns that it failed, not why: the stage it failed at stays in the journal.
  if (!r) return std::string(kRefused);
  if (*c == Command::Status) return std::string(kStatusChecked);
  return shorten(*r);
}

}  // namespace velmor::station
