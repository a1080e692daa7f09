#include "approval/audit.h"

#include "approval/diaglog.h"
#include "json/json.h"
#include "platform/fs.h"
#include "text/words.h"

namespace velmor {

namespace {
// The longest an entry waits for another writer's turn at the journal; a turn is one write.
constexpr std::chrono::milliseconds kTurnWait{2000};
}  // namespace

namespace {
constexpr std::string_view stageWord(Stage stage) {
  switch (stage) {
    case Stage::Requested: return "requested";
    case Stage::Offline: return "offline";
    case Stage::Unverified: return "unverified";
    case Stage::Verified: return "verified";
    case Stage::Denied: return "denied";
    case Stage::Disconnected: return "disconnected";
    case Stage::TouchApproved: return "touch approved";
    case Stage::Done: return "done";
    case Stage::Error: return "error";
  }
  return "";
}
static_assert(stageWord(text::after(Stage::Error)).empty(),
              "Error stays the last stage: `stage` reads back the stages up to it");
}  // namespace

std::string_view word(Stage stage) { return stageWord(stage); }

std::optional<Stage> stage(std::string_view word) { return text::fromWord(word, Stage::Error); }

std::string journalPath(const agent& a) { return fs::join(a.dir, "audit.jsonl"); }

std::string journalLine(const agent& a, std::string_view tool, std::string_view detail,
                        Stage result, std::chrono::system_clock::time_point at) {
  json::Table line;
  line["at"] = json::rfc3339(at);
  line["client"] = a.client;
  line["detail"] = detail;
  line["result"] = word(result);
  line["tool"] = tool;
  return json::Out(std::move(line)).dump() + "\n";
}

Status audit(const agent& a, std::string_view tool, std::string_view detail, Stage result) {
  auto file = fs::File::openAppend(journalPath(a), 0600);
  if (!file) {
    // What the system said goes to the diagnostics log; the entry itself (the label, which
    // names the note) does not.
    Error e = causedBy(fail("Не удалось открыть журнал"), file.error());
    diag::failed(a.dir, "open the journal", e);
    return e;
  }
  std::string line = journalLine(a, tool, detail, result, std::chrono::system_clock::now());
  // A writer that died or met a full disk in the middle of its line left it without a line
  // feed; this entry must not be glued onto it, so it then starts with one, sent in the same
  // single write. Looking at the end and appending must be one step, or a writer could see
  // another's line half written and add a needless line feed (an empty line), or look just
  // before another's append is cut short and be glued onto it: the program's writers take
  // turns through the file's lock. One that holds it too long (a stopped process) is not
  // waited for beyond kTurnWait; the entry then goes out anyway, and at worst leaves one empty
  // line, which readers pass over. Readers take no lock.
  (void)file->lock(kTurnWait, systemClock());
  auto last = file->lastByte();
  if (last && last->has_value() && **last != '\n') line.insert(line.begin(), '\n');
  // Each entry is on the disk before the step it records goes on ("touch approved" before the
  // action runs, "done" before the reply goes out), so a power cut never leaves an action the
  // journal does not show. The first entry puts the journal's own name on the disk too.
  Status written = file->write(line);
  if (written) written = file->sync();
  if (written && last && !last->has_value()) written = fs::syncFolder(a.dir);
  (void)file->close();
  if (!written) {
    Error e = causedBy(fail("Не удалось записать журнал"), written.error());
    diag::failed(a.dir, "write the journal", e);
    return e;
  }
  return {};
}

}  // namespace velmor
