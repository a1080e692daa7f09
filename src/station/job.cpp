#include "station/job.h"

#include "approval/call.h"
#include "json/json.h"
#include "platform/localtime.h"
#include "text/text.h"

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

std::optional<toolCall> phoneCommand(std::string_view op, std::string_view arg,
                                     const std::tm& local) {
  auto args = [](json::Table t) { return json::Out(std::move(t)).dump(); };
  if (op == "list") return toolCall{"list_dir", args({{"path", "."}})};
  if (op == "note") {
    return toolCall{"create_note",
                    args({{"path", "voice-" + os::stamp(local) + ".txt"}, {"text", arg}})};
  }
  if (op == "calculator") return toolCall{"launch_app", args({{"app", "calculator"}})};
  if (op == "search") return toolCall{"search_files", args({{"query", arg}})};
  if (op == "status") return toolCall{"robot_status", args({})};
  if (op == "editor") return toolCall{"launch_app", args({{"app", "editor"}})};
  if (op == "folder") return toolCall{"open_folder", args({{"path", "."}})};
  return std::nullopt;
}

std::string shorten(std::string_view result) {
  constexpr std::size_t kWhole = 800, kKept = 350;
  if (result.size() <= kWhole) return std::string(result);
  return std::string(text::firstChars(result, kKept)) + "…";
}

std::string perform(const agent& a, std::string_view /*id*/, std::string_view op,
                    std::string_view arg, const Reach& reach) {
  auto command = phoneCommand(op, arg, os::localNow());
  if (!command) return std::string(kUnavailable);
  auto r = call(a, command->name, command->arguments, nullptr, reach);
  // The phone learns that it failed, not why: the stage it failed at stays in the journal.
  if (!r) return std::string(kRefused);
  if (op == "status") return std::string(kStatusChecked);
  return shorten(*r);
}

}  // namespace velmor::station
