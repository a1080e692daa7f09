// Feeds arbitrary bytes to the activity feed as the audit journal. Reading from the start
// until the position stops moving must end, move the position forward only, just past a line
// feed or by one whole read, never past the end of the file; and every line told is one of the
// summaries the feed can make, never any other text from the file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "approval/agent.h"
#include "station/feed.h"
#include "tools/table.h"

namespace {

const std::string& journalPath() {
  static const std::string path = [] {
    char name[] = "/tmp/velmor-events-fuzz.XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) std::abort();
    close(fd);
    return std::string(name);
  }();
  return path;
}

bool isSummary(std::string_view s) {
  const std::string_view dot = " · ";
  auto first = s.find(dot);
  if (first == std::string_view::npos) return false;
  std::string_view client = s.substr(0, first);
  if (!velmor::isClient(client)) return false;
  auto second = s.find(dot, first + dot.size());
  if (second == std::string_view::npos) return false;
  std::string_view tool = s.substr(first + dot.size(), second - first - dot.size());
  std::string_view result = s.substr(second + dot.size());
  // The labels come from the tables: look each one up by trying every key.
  bool toolKnown = false, resultKnown = false;
  for (const auto& row : velmor::tools::table())
    toolKnown = toolKnown || velmor::station::toolLabel(row.name) == tool;
  for (const char* r : {"requested", "touch approved", "denied", "done", "error", "verified",
                        "unverified", "offline", "disconnected"})
    resultKnown = resultKnown || velmor::station::resultLabel(r) == result;
  return toolKnown && resultKnown;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  {
    std::ofstream f(journalPath(), std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  std::uint64_t position = 0;
  for (;;) {
    const std::uint64_t before = position;
    std::string told = velmor::station::events(journalPath(), position);
    if (position < before || position > size) std::abort();
    if (!told.empty() && !isSummary(told)) std::abort();
    if (position == before) {
      // Nothing more to read: only a last piece without its line feed, shorter than a read.
      if (!told.empty()) std::abort();
      std::string_view rest = bytes.substr(before);
      if (rest.find('\n') != std::string_view::npos || rest.size() >= velmor::station::kFeedRead)
        std::abort();
      break;
    }
    const std::uint64_t step = position - before;
    std::string_view piece = bytes.substr(before, step);
    bool pastLineFeed = piece.back() == '\n' && piece.find('\n') == step - 1;
    bool wholeRead = step == velmor::station::kFeedRead && piece.find('\n') == std::string::npos;
    if (!pastLineFeed && !wholeRead) std::abort();
    if (wholeRead && !told.empty()) std::abort();
  }
  return 0;
}
