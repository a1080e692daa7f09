#include "station/feed.h"

#include "approval/audit.h"
#include "json/json.h"
#include "platform/fs.h"
#include "tools/table.h"

namespace velmor::station {

namespace {

// Each stage has its Russian word here: a new one cannot be added without the compiler pointing
// at this switch. A tool's word is in its row of the table.

std::string_view label(Stage stage) {
  switch (stage) {
    case Stage::Requested: return "запрос";
    case Stage::Offline: return "нет связи";
    case Stage::Unverified: return "нет подписи";
    case Stage::Verified: return "проверено";
    case Stage::Denied: return "отклонено";
    case Stage::Disconnected: return "USB отключён";
    case Stage::TouchApproved: return "разрешено";
    case Stage::Done: return "выполнено";
    case Stage::Error: return "ошибка";
  }
  return {};
}

}  // namespace

std::string_view toolLabel(std::string_view tool) {
  const tools::tool* row = tools::find(tool);
  return row ? row->feed : std::string_view();
}

std::string_view resultLabel(std::string_view result) {
  auto s = stage(result);
  return s ? label(*s) : std::string_view();
}

std::string summary(std::string_view line) {
  std::string client, tool, result;
  if (!json::Fields().text("client", client).text("tool", tool).text("result", result).read(line))
    return {};
  auto t = toolLabel(tool), r = resultLabel(result);
  if (t.empty() || r.empty()) return {};
  if (!isClient(client)) return {};
  return client + " · " + std::string(t) + " · " + std::string(r);
}

std::string events(const std::string& journal, std::uint64_t& position) {
  auto read = fs::readAt(journal, position, kFeedRead);
  if (!read) return {};
  const std::string& bytes = *read;
  auto lf = bytes.find('\n');
  if (lf == std::string::npos) {
    // A piece this long without a line feed is no journal line: skip it, so one bad line cannot
    // stop the feed for good. A shorter one is a line still being written.
    if (bytes.size() == kFeedRead) position += kFeedRead;
    return {};
  }
  position += lf + 1;
  return summary(std::string_view(bytes).substr(0, lf));
}

}  // namespace velmor::station
