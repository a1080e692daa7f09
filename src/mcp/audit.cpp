#include "mcp/audit.h"

#include "json/json.h"
#include "platform/fs.h"

namespace velmor {

std::string journalPath(const agent& a) { return fs::join(a.dir, "audit.jsonl"); }

std::string journalLine(const agent& a, std::string_view tool, std::string_view detail,
                        std::string_view result, std::chrono::system_clock::time_point at) {
  json::Table line;
  line["at"] = json::rfc3339(at);
  line["client"] = a.client;
  line["detail"] = detail;
  line["result"] = result;
  line["tool"] = tool;
  return json::Out(std::move(line)).dump() + "\n";
}

Status audit(const agent& a, std::string_view tool, std::string_view detail,
             std::string_view result) {
  auto file = fs::File::openAppend(journalPath(a), 0600);
  if (!file) return fail("Не удалось открыть журнал");
  // One write per line on a file opened for appending: processes sharing the journal add
  // whole lines without a lock.
  auto written =
      file->write(journalLine(a, tool, detail, result, std::chrono::system_clock::now()));
  (void)file->close();
  if (!written) return fail("Не удалось записать журнал");
  return {};
}

}  // namespace velmor
