// Carrying out an approved tool call. Every file access goes through one wsdir::Dir on the
// workspace folder, so a path swapped for a link after it was checked still cannot lead out.

#include "tools/workspace.h"

#include <cassert>
#include <cstddef>
#include <deque>
#include <string>
#include <vector>

#include "text/text.h"
#include "tools/limits.h"

namespace velmor::tools {

namespace {

constexpr std::size_t kEntryBudget = 800;

constexpr std::string_view kNoMatches = "Нет совпадений в доступных файлах";
constexpr std::string_view kNotAvailable = "Файл недоступен или является ссылкой";
constexpr std::string_view kExists = "Файл уже существует";

// Hands the editor or the file manager the path of what was checked, as the system names it
// now. That program opens the path again by name, so a folder swapped for a link after the
// check would lead it elsewhere; asking for the name of the held object moves that window from
// the check to this moment, and an object that left the workspace is refused.
Result<std::string> launchHeld(const Launcher& launch, const Checked& checked, Desktop kind,
                               const wsdir::Dir& dir, const wsdir::Held& held,
                               std::string_view rel) {
  if (checked) checked(rel);
  Result<std::string> path = dir.pathOf(held);
  if (!path) return fail(std::string(kNotAvailable));
  return launch(kind, *path);
}

}  // namespace

Status cleanWalk(const wsdir::Dir& dir, std::string_view path, bool creating) {
  std::vector<std::string_view> parts = split(path, "/");
  std::string current;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) current += '/';
    current += parts[i];
    Result<wsdir::Info> info = dir.lstat(current);
    if (!info) return fail(std::string(kNotAvailable));
    if (info->kind == wsdir::Kind::Missing) {
      if (creating && i + 1 == parts.size()) return {};
      return fail(std::string(kNotAvailable));
    }
    if (info->kind != wsdir::Kind::Folder && info->kind != wsdir::Kind::File)
      return fail(std::string(kNotAvailable));
  }
  if (creating) return fail(std::string(kExists));
  return {};
}

Result<std::string> names(const wsdir::Dir& dir, std::string_view start, std::string_view query) {
  std::deque<std::string> queue{std::string(start)};
  std::size_t budget = kEntryBudget;
  std::vector<std::string> results;
  const std::string q = text::lower(query);
  bool full = false;
  while (!queue.empty() && budget > 0 && !full) {
    if (results.size() >= kMaxListed) break;
    std::string folder = std::move(queue.front());
    queue.pop_front();
    if (!cleanWalk(dir, folder, false)) continue;
    // The budget goes to the read itself: a huge folder is never listed past it.
    Result<std::vector<wsdir::Entry>> list = dir.entries(folder, budget);
    if (!list) {
      // A folder that cannot be opened is passed over; one that fails while being read fails
      // the search, which would otherwise look complete.
      if (list.errorKind() != ErrorKind::Read) continue;
      return causedBy(fail("Не удалось прочитать папку"), list.error());
    }
    budget -= list->size() < budget ? list->size() : budget;
    for (const wsdir::Entry& e : *list) {
      std::string rel = folder == "." ? e.name : folder + "/" + e.name;
      // Only what a tool can use is shown: a pipe, socket or device named like a note would
      // be refused by every tool, and a link is never followed.
      if (e.kind != wsdir::Kind::File && e.kind != wsdir::Kind::Folder) continue;
      bool isFolder = e.kind == wsdir::Kind::Folder;
      if (!allowed(rel, isFolder)) continue;
      if (!query.empty() && isFolder) queue.push_back(rel);
      if (text::lower(e.name).find(q) != std::string::npos) {
        results.push_back(isFolder ? rel + "/" : rel);
        if (results.size() >= kMaxListed) {
          full = true;
          break;
        }
      }
    }
  }
  if (results.empty()) return std::string(kNoMatches);
  std::string out;
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (i) out += '\n';
    out += results[i];
  }
  return out;
}

namespace {

// The file or folder a call names, walked to without a link and looked at.
Result<wsdir::Info> existing(const Work& w) {
  if (Status walked = cleanWalk(*w.dir, w.in.path, false); !walked) return walked.error();
  Result<wsdir::Info> info = w.dir->stat(w.in.path);
  if (!info || info->kind == wsdir::Kind::Missing) return fail("Путь недоступен");
  return info;
}

Status folder(const Work& w) {
  Result<wsdir::Info> info = existing(w);
  if (!info) return info.error();
  if (info->kind != wsdir::Kind::Folder) return fail("Выберите папку");
  return {};
}

// A small UTF-8 text, read whole, with the file it was read from still held.
struct SmallText {
  wsdir::Reader reader;
  std::string bytes;
};

Result<SmallText> smallText(const Work& w) {
  Result<wsdir::Info> info = existing(w);
  if (!info) return info.error();
  if (info->kind != wsdir::Kind::File || info->size > kMaxText)
    return fail("Доступны только тексты до " + std::to_string(kMaxText / 1024) + " КиБ");
  Result<wsdir::Reader> reader = w.dir->openRead(w.in.path);
  if (!reader) return causedBy(fail("Ошибка чтения"), reader.error());
  Result<std::string> bytes = reader->read(kMaxText + 1);
  if (!bytes || bytes->size() > kMaxText || !text::valid(*bytes) ||
      bytes->find('\0') != std::string::npos)
    return fail("Нужен небольшой текст UTF-8");
  return SmallText{std::move(reader).value(), std::move(bytes).value()};
}

}  // namespace

namespace run {

Result<std::string> listDir(const Work& w) {
  if (Status st = folder(w); !st) return st.error();
  return names(*w.dir, w.in.path, "");
}

Result<std::string> searchFiles(const Work& w) { return names(*w.dir, ".", w.in.query); }

Result<std::string> readText(const Work& w) {
  Result<SmallText> read = smallText(w);
  if (!read) return read.error();
  return std::move(read->bytes);
}

Result<std::string> createNote(const Work& w) {
  if (Status walked = cleanWalk(*w.dir, w.in.path, true); !walked) return walked.error();
  Status made = w.dir->createExclusive(w.in.path, w.in.text);
  // The system's reason goes with the text as its cause, for the diagnostics log; it names the
  // operation, never the note.
  if (!made) {
    if (made.errorKind() == ErrorKind::Write) return causedBy(fail("Ошибка записи"), made.error());
    // The name appeared after the walk above (another creator of the same note was first).
    if (made.errorKind() == ErrorKind::Exists) return fail(std::string(kExists));
    return causedBy(fail("Не удалось создать файл"), made.error());
  }
  return "Создан файл " + w.in.path;
}

Result<std::string> openText(const Work& w) {
  Result<SmallText> read = smallText(w);
  if (!read) return read.error();
  // The file handed on is the one just read and found to be a small text.
  return launchHeld(w.launch, w.checked, Desktop::Text, *w.dir, read->reader, w.in.path);
}

Result<std::string> openFolder(const Work& w) {
  if (Status st = folder(w); !st) return st.error();
  Result<wsdir::Held> held = w.dir->holdFolder(w.in.path);
  if (!held) return fail(std::string(kNotAvailable));
  return launchHeld(w.launch, w.checked, Desktop::Folder, *w.dir, *held, w.in.path);
}

Result<std::string> launchApp(const Work& w) { return w.launch(shown(w.in.app), std::string()); }

}  // namespace run

Result<std::string> execute(const request& rq, const std::string& workspace, const Launcher& launch,
                            wsdir::Ways ways, const Checked& checked) {
  assert(rq.row && "a decoded request has its row");
  const tool& row = *rq.row;
  switch (row.op) {
    case Op::Status:
      // Answered on the robot before anything is approved: nothing to carry out here.
      return fail(std::string(kInvalidArguments));
    case Op::App: return row.run(Work{rq.in, nullptr, launch, checked});  // the desktop alone
    case Op::List:
    case Op::Search:
    case Op::Read:
    case Op::Create:
    case Op::Open:
    case Op::Folder: break;  // in the workspace folder
  }
  Result<wsdir::Info> ws = wsdir::lstatPath(workspace);
  if (!ws || ws->kind != wsdir::Kind::Folder) return fail("Папка Velmor недоступна");
  Result<wsdir::Dir> opened = wsdir::Dir::open(workspace, ways);
  if (!opened) return causedBy(fail("Нет доступа к Velmor"), opened.error());
  return row.run(Work{rq.in, &*opened, launch, checked});
}

}  // namespace velmor::tools
