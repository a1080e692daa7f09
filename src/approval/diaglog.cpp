#include "approval/diaglog.h"

#include <chrono>
#include <optional>

#include "json/json.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "text/text.h"

namespace velmor::diag {

namespace {

// The longest a line waits for another writer's turn, as a journal entry does; then it goes
// out anyway.
constexpr std::chrono::milliseconds kTurnWait{2000};
// The most characters of one value a line keeps: a text or cause longer than this is cut.
constexpr std::size_t kMaxValue = 2000;
// What a failure line holds after the time and the process.
constexpr std::string_view kErrorMark = "] error ";

// `value` in double quotes, on one line: a quote and a line feed escaped, every other control
// character written as \xHH, and cut at kMaxValue characters. A backslash stays as it is, so
// Windows paths read as the person sees them.
std::string quoted(std::string_view value) {
  const std::string_view kept = text::firstChars(value, kMaxValue);
  std::string out = "\"";
  for (char c : kept) {
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else if (text::isControl(c)) {
      constexpr char kHex[] = "0123456789abcdef";
      const auto byte = static_cast<unsigned char>(c);
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out += c;
    }
  }
  if (kept.size() < value.size()) out += "...";
  return out + "\"";
}

// One line as written: time, process, entry, with every control character of the entry escaped.
std::string lineOf(std::string_view entry) {
  std::string line = json::rfc3339(std::chrono::system_clock::now()) + " [" +
                     std::to_string(process::selfId()) + "] ";
  for (char c : entry) line += text::isControl(c) ? ' ' : c;
  return line + "\n";
}

// The lines of `path` (nothing when it is not there or cannot be read as a regular file).
std::vector<std::string> linesOf(const std::string& path) {
  std::vector<std::string> lines;
  // Another writer may take the file a line past its bound before it is rotated.
  auto text = fs::readRegularFile(path, 2 * kMaxLog);
  if (!text || !text->has_value()) return lines;
  std::string_view rest = **text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    lines.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace

std::string logPath(const std::string& dir) { return fs::join(dir, "velmor.log"); }
std::string oldLogPath(const std::string& dir) { return fs::join(dir, "velmor.log.1"); }

void append(const std::string& dir, std::string_view entry, std::uint64_t bound) {
  // No agent directory known: no log (a bare name would land in the current folder).
  if (dir.empty()) return;
  const std::string path = logPath(dir);
  const std::string line = lineOf(entry);
  // A writer that finds the file rotated away once it has its turn opens the new one: a few
  // tries, then the line is dropped rather than waited for.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Opened without creating the folder: a run whose agent directory is not there logs nothing.
    auto file = fs::File::openAppend(path, 0600);
    if (!file) return;
    (void)file->lock(kTurnWait, systemClock());
    if (!file->stillAt()) continue;
    auto size = fs::fileSize(path);
    if (!size) return;
    if (*size > 0 && *size + line.size() > bound) {
      // Rotated in this writer's turn: velmor.log becomes velmor.log.1, and the line goes to a
      // new velmor.log on the next try.
      if (!fs::renameReplace(path, oldLogPath(dir))) return;
      continue;
    }
    std::string out = line;
    // A writer that died in the middle of its line left it without a line feed: this one must
    // not be glued onto it.
    if (auto last = file->lastByte(); last && last->has_value() && **last != '\n')
      out.insert(out.begin(), '\n');
    (void)file->write(out);
    return;
  }
}

void started(const std::string& dir, std::string_view version, std::string_view command,
             std::string_view client, std::string_view copy) {
  std::string entry = "start version=" + std::string(version) + " command=" + std::string(command);
  if (!client.empty()) entry += " client=" + std::string(client);
  append(dir, entry + " copy=" + quoted(copy));
}

std::string_view kindWord(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Other: return "Other";
    case ErrorKind::NotFound: return "NotFound";
    case ErrorKind::Exists: return "Exists";
    case ErrorKind::Busy: return "Busy";
    case ErrorKind::LinkRefused: return "LinkRefused";
    case ErrorKind::NotRegular: return "NotRegular";
    case ErrorKind::TooLarge: return "TooLarge";
    case ErrorKind::Timeout: return "Timeout";
    case ErrorKind::Write: return "Write";
    case ErrorKind::Read: return "Read";
    case ErrorKind::Cancelled: return "Cancelled";
    case ErrorKind::Unproven: return "Unproven";
    case ErrorKind::Mismatch: return "Mismatch";
  }
  return "Other";
}

void failed(const std::string& dir, std::string_view step, const Error& e, std::uint64_t bound) {
  std::string entry = "error step=" + quoted(step) + " kind=" + std::string(kindWord(e.kind)) +
                      " shown=" + quoted(e.text);
  if (!e.cause.empty()) entry += " cause=" + quoted(e.cause);
  append(dir, entry, bound);
}

std::vector<std::string> lastFailures(const std::string& dir, std::size_t n) {
  std::vector<std::string> failures;
  for (const std::string& path : {oldLogPath(dir), logPath(dir)})
    for (std::string& line : linesOf(path))
      // The mark right after the process, not inside a quoted value further on.
      if (const auto at = line.find("] "); at != std::string::npos && line.find(kErrorMark) == at)
        failures.push_back(std::move(line));
  if (failures.size() > n)
    failures.erase(failures.begin(), failures.end() - static_cast<std::ptrdiff_t>(n));
  return failures;
}

}  // namespace velmor::diag
