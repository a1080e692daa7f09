#include "station/feed.h"

#include <array>
#include <utility>

#include "approval/agent.h"
#include "json/json.h"
#include "platform/fs.h"

namespace velmor::station {

namespace {

using Label = std::pair<std::string_view, std::string_view>;

constexpr std::array<Label, 8> kTools = {{
    {"robot_status", "Проверка USB"},
    {"list_dir", "Список файлов"},
    {"search_files", "Поиск"},
    {"read_text", "Чтение"},
    {"create_note", "Новая заметка"},
    {"open_text", "Открытие файла"},
    {"open_folder", "Открытие папки"},
    {"launch_app", "Запуск приложения"},
}};

constexpr std::array<Label, 9> kResults = {{
    {"requested", "запрос"},
    {"touch approved", "разрешено"},
    {"denied", "отклонено"},
    {"done", "выполнено"},
    {"error", "ошибка"},
    {"verified", "проверено"},
    {"unverified", "нет подписи"},
    {"offline", "нет связи"},
    {"disconnected", "USB отключён"},
}};

template <std::size_t N>
std::string_view lookup(const std::array<Label, N>& table, std::string_view key) {
  for (const auto& [k, v] : table)
    if (k == key) return v;
  return {};
}

}  // namespace

std::string_view toolLabel(std::string_view tool) { return lookup(kTools, tool); }
std::string_view resultLabel(std::string_view result) { return lookup(kResults, result); }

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
