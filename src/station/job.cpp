#include "station/job.h"

#include <cstdio>
#include <ctime>

#include "approval/call.h"
#include "json/json.h"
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
    char name[64];
    std::snprintf(name, sizeof name, "voice-%04d%02d%02d-%02d%02d%02d.txt", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return toolCall{"create_note", args({{"path", std::string(name)}, {"text", arg}})};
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
  std::size_t end = 0;
  // Each invalid byte counts as one character, as a decoder that replaces it would count it.
  for (std::size_t n = 0; n < kKept && end < result.size(); ++n)
    end += text::decode(result, end).len;
  return std::string(result.substr(0, end)) + "…";
}

std::tm localNow() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  return local;
}

std::string perform(const agent& a, std::string_view /*id*/, std::string_view op,
                    std::string_view arg, const Reach& reach) {
  auto command = phoneCommand(op, arg, localNow());
  if (!command) return std::string(kUnavailable);
  auto r = call(a, command->name, command->arguments, nullptr, reach);
  // The phone learns that it failed, not why: the stage it failed at stays in the journal.
  if (!r) return std::string(kRefused);
  if (op == "status") return std::string(kStatusChecked);
  return shorten(*r);
}

}  // namespace velmor::station
