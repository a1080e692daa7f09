// Carrying out an approved tool call. Every file access goes through one wsdir::Dir on the
// workspace folder, so a path swapped for a link after it was checked still cannot lead out.

#include "tools/workspace.h"

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

#include "text/text.h"

namespace velmor::tools {

namespace {

constexpr std::size_t kEntryBudget = 800;
constexpr std::size_t kMaxLines = 60;
constexpr std::size_t kMaxText = 32768;

constexpr std::string_view kNoMatches = "Нет совпадений в доступных файлах";
constexpr std::string_view kNotAvailable = "Файл недоступен или является ссылкой";
constexpr std::string_view kExists = "Файл уже существует";

std::vector<std::string_view> splitSlash(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) {
      parts.push_back(path.substr(start));
      return parts;
    }
    parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
}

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
  std::vector<std::string_view> parts = splitSlash(path);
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
    if (results.size() >= kMaxLines) break;
    std::string folder = std::move(queue.front());
    queue.pop_front();
    if (!cleanWalk(dir, folder, false)) continue;
    // The budget goes to the read itself: a huge folder is never listed past it.
    Result<std::vector<wsdir::Entry>> list = dir.entries(folder, budget);
    if (!list) {
      // A folder that cannot be opened is passed over; one that fails while being read fails
      // the search, which would otherwise look complete.
      if (list.errorKind() != ErrorKind::Read) continue;
      return fail("Не удалось прочитать папку");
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
        if (results.size() >= kMaxLines) {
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

Result<std::string> execute(const tool& row, const input& in, const std::string& workspace,
                            const Launcher& launch, wsdir::Ways ways, const Checked& checked) {
  if (row.op == Op::App) return launch(in.app, std::string());

  Result<wsdir::Info> ws = wsdir::lstatPath(workspace);
  if (!ws || ws->kind != wsdir::Kind::Folder) return fail("Папка Velmor недоступна");
  Result<wsdir::Dir> opened = wsdir::Dir::open(workspace, ways);
  if (!opened) return fail("Нет доступа к Velmor");
  const wsdir::Dir& dir = *opened;

  switch (row.op) {
    case Op::Search: return names(dir, ".", in.query);
    case Op::Status:
    case Op::App:
      // Answered before the robot is asked to approve anything: nothing to carry out here.
      return fail(std::string(kInvalidArguments));
    case Op::Create:
    case Op::List:
    case Op::Folder:
    case Op::Read:
    case Op::Open: break;
  }

  const bool creating = row.op == Op::Create;
  if (Status walked = cleanWalk(dir, in.path, creating); !walked) return walked.error();

  if (creating) {
    Status made = dir.createExclusive(in.path, in.text);
    if (!made) {
      if (made.errorKind() == ErrorKind::Write) return fail("Ошибка записи");
      // The name appeared after the walk above (another creator of the same note was first).
      if (made.errorKind() == ErrorKind::Exists) return fail(std::string(kExists));
      return fail("Не удалось создать файл");
    }
    return "Создан файл " + in.path;
  }

  Result<wsdir::Info> info = dir.stat(in.path);
  if (!info || info->kind == wsdir::Kind::Missing) return fail("Путь недоступен");

  const bool folderOp = row.op == Op::List || row.op == Op::Folder;
  if (folderOp) {
    if (info->kind != wsdir::Kind::Folder) return fail("Выберите папку");
    if (row.op == Op::List) return names(dir, in.path, "");
    Result<wsdir::Held> held = dir.holdFolder(in.path);
    if (!held) return fail(std::string(kNotAvailable));
    return launchHeld(launch, checked, Desktop::Folder, dir, *held, in.path);
  }

  // read and open
  if (info->kind != wsdir::Kind::File || info->size > kMaxText)
    return fail("Доступны только тексты до 32 КиБ");
  Result<wsdir::Reader> reader = dir.openRead(in.path);
  if (!reader) return fail("Ошибка чтения");
  Result<std::string> bytes = reader->read(kMaxText + 1);
  if (!bytes || bytes->size() > kMaxText || !text::valid(*bytes) ||
      bytes->find('\0') != std::string::npos)
    return fail("Нужен небольшой текст UTF-8");
  if (row.op == Op::Read) return std::move(bytes).value();
  // The file handed on is the one just read and found to be a small text.
  return launchHeld(launch, checked, Desktop::Text, dir, *reader, in.path);
}

}  // namespace velmor::tools
