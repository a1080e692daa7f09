#include "main/doctor.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "approval/audit.h"
#include "approval/diaglog.h"
#include "approval/receipt.h"
#include "json/json.h"
#include "main/install.h"
#include "main/register.h"
#include "mcp/server.h"
#include "platform/fs.h"
#include "platform/wsdir.h"
#include "station/client.h"
#include "text/text.h"
#include "usb/link.h"

namespace velmor {

namespace {

constexpr std::string_view kInstall = "запустите velmor install";

// The lines of the report, and how many of them say something is wrong.
class Report {
 public:
  explicit Report(const World& world) : world_(world) {}
  void good(const std::string& text) const { world_.print("✓ " + text + "\n"); }
  void bad(const std::string& text) {
    ++faults_;
    world_.print("✗ " + text + "\n");
  }
  void note(const std::string& text) const { world_.print("· " + text + "\n"); }
  /// A line under the last one, for whoever helps the person: shown as it stands.
  void detail(const std::string& text) const { world_.print("    " + text + "\n"); }
  int faults() const { return faults_; }

 private:
  const World& world_;
  int faults_ = 0;
};

// The numbers of a version "1.12.3"; a word that is no number counts as 0.
std::vector<long> versionParts(std::string_view version) {
  std::vector<long> parts;
  for (std::size_t start = 0; start <= version.size();) {
    std::size_t dot = std::min(version.find('.', start), version.size());
    long n = 0;
    for (char c : version.substr(start, dot - start)) {
      if (!text::isDigit(c)) break;
      n = std::min(n * 10 + (c - '0'), 1000000L);
    }
    parts.push_back(n);
    start = dot + 1;
  }
  return parts;
}

bool older(std::string_view version, std::string_view than) {
  auto a = versionParts(version), b = versionParts(than);
  const std::size_t n = std::max(a.size(), b.size());
  a.resize(n);
  b.resize(n);
  return a < b;
}

void program(Report& r) {
  auto exe = fs::executablePath();
  r.good("Программа: " + std::string(mcp::kName) + " " + std::string(mcp::kVersion) + ", " +
         (exe ? *exe : exe.errorText()));
}

void installedCopy(Report& r, const agent& a, const World& world) {
  const std::string copy = a.binary();
  const std::string title = "Копия для помощников " + copy;
  auto self = fs::readExecutable();
  if (!self) {
    r.bad(title + ": не удалось прочитать запущенную программу: " + self.errorText());
    return;
  }
  auto bytes = fs::readRegularFile(copy, self->size());
  if (bytes && !bytes->has_value()) {
    r.bad(title + ": нет файла, " + std::string(kInstall));
    return;
  }
  if (!bytes && bytes.errorKind() != ErrorKind::TooLarge) {
    r.bad(title + ": " + bytes.errorText() + "; " + std::string(kInstall));
    return;
  }
  if (bytes && **bytes == *self) {
    r.good(title + ": та же программа, версия " + std::string(mcp::kVersion));
    return;
  }
  const auto version = copyVersion(copy, world);
  if (version && older(*version, mcp::kVersion)) {
    r.bad(title + ": версия " + *version + ", эта программа " + std::string(mcp::kVersion) +
          ". Помощники запускают старую копию: " + std::string(kInstall));
    return;
  }
  r.bad(title + ": " + (version ? "версия " + *version : std::string("версия неизвестна")) +
        ", не эта программа " + std::string(mcp::kVersion) +
        ". Помощники запускают другую копию: " + std::string(kInstall));
}

// The binding record, when it reads.
std::optional<config> pairing(Report& r, const agent& a) {
  const std::string file = a.configPath();
  auto bytes = readBinding(a);
  if (bytes && !bytes->has_value()) {
    r.bad("Привязка робота " + file + ": нет файла, " + std::string(kInstall));
    return std::nullopt;
  }
  auto cfg = bytes ? parseConfig(**bytes) : Result<config>(bytes.error());
  if (!cfg) {
    r.bad("Привязка робота " + file + ": " + cfg.errorText() + ". Удалите этот файл и " +
          std::string(kInstall));
    return std::nullopt;
  }
  r.good("Привязка робота " + file + ": серийный номер " + cfg->Serial);
  return *cfg;
}

void robot(Report& r, const agent& a, const std::optional<config>& cfg, const World& world) {
  const std::string wanted = cfg ? cfg->Serial : std::string();
  auto dev = world.find(wanted);
  if (!dev) {
    // Another robot in its place is worth naming: the pairing pins one serial.
    auto any = cfg ? world.find("") : dev;
    if (cfg && any)
      r.bad("Робот " + wanted + " не найден; подключён другой робот: порт " + any->port +
            ", серийный номер " + any->serial + ". Подключите робот " + wanted + " по USB-C");
    else
      r.bad("Робот не найден: " + dev.errorText());
    return;
  }
  const std::string found = "Робот: порт " + dev->port + ", серийный номер " + dev->serial;
  if (!cfg) {
    r.note(found + ", не привязан");
    return;
  }
  // Every link takes robot.lock in the agent directory and would make it when it is missing;
  // the installation's proofs leave it there.
  if (!fs::exists(fs::join(a.dir, usb::kRobotLock))) {
    r.bad(found + "; ключ не проверен: нет файла " + fs::join(a.dir, usb::kRobotLock) + ", " +
          std::string(kInstall));
    return;
  }
  auto key = usb::proof(dev->serial, cfg->Public, a.dir, world.robot, world.find, *world.clock);
  if (!key) {
    r.bad(found + ": " + key.errorText());
    return;
  }
  r.good(found + ", отвечает ключом привязки");
}

void workspace(Report& r, const agent& a) {
  const std::string title = "Рабочая папка " + a.workspace;
  auto info = wsdir::lstatPath(a.workspace);
  if (!info) {
    r.bad(title + ": " + info.errorText());
  } else if (info->kind == wsdir::Kind::Folder) {
    r.good(title);
  } else if (info->kind == wsdir::Kind::Missing) {
    r.bad(title + ": нет папки, " + std::string(kInstall));
  } else {
    r.bad(title + ": " + std::string(kNotAFolder));
  }
}

// The "at" of the last whole line of a file of JSON lines; its last bytes are enough, as a line
// is at most receipts::kMaxLine bytes.
std::optional<std::string> lastEntry(const std::string& file) {
  constexpr std::size_t kTail = receipts::kMaxLine + 2;
  auto size = fs::fileSize(file);
  if (!size) return std::nullopt;
  auto tail = fs::readAt(file, *size > kTail ? *size - kTail : 0, kTail);
  if (!tail) return std::nullopt;
  std::string_view rest = *tail;
  // A last line without its line feed was cut short by a crash: the one before it counts.
  const std::size_t end = rest.rfind('\n');
  if (end == std::string_view::npos) return std::nullopt;
  rest = rest.substr(0, end);
  while (!rest.empty()) {
    const std::size_t lf = rest.rfind('\n');
    const std::string_view line = lf == std::string_view::npos ? rest : rest.substr(lf + 1);
    rest = rest.substr(0, lf == std::string_view::npos ? 0 : lf);
    auto doc = json::parse(line);
    if (!doc || doc->type != json::Type::Object) continue;
    for (const auto& [name, value] : doc->members)
      if (name == "at" && value.type == json::Type::String) return value.text;
  }
  return std::nullopt;
}

// A file the program appends to by path: a regular file of this user's, not a link, or none yet.
void keptFile(Report& r, const std::string& title, const std::string& file) {
  const std::string named = title + " " + file;
  auto info = wsdir::lstatPath(file);
  if (!info) {
    r.bad(named + ": " + info.errorText());
    return;
  }
  switch (info->kind) {
    case wsdir::Kind::Missing: r.good(named + ": записей пока нет"); return;
    case wsdir::Kind::Link:
      r.bad(named + ": ссылка, а не файл, записи не пишутся. Удалите ссылку");
      return;
    case wsdir::Kind::Folder:
    case wsdir::Kind::Other:
      r.bad(named + ": не обычный файл, записи не пишутся. Уберите его");
      return;
    case wsdir::Kind::File: break;
  }
  auto access = fs::folderAccess(file);
  if (access && *access == fs::Access::OtherOwner) {
    r.bad(named + ": файл другого пользователя, записи не пишутся. Удалите его");
    return;
  }
  auto at = lastEntry(file);
  r.good(named + (at ? ": последняя запись " + *at : ": записей нет"));
}

// Where the diagnostics log is, and the last failures it holds (causes included, never a key,
// a token or a note), for whoever helps the person.
void diagnostics(Report& r, const agent& a) {
  constexpr std::size_t kShown = 3;
  const std::string named = "Журнал диагностики " + diag::logPath(a.dir);
  const auto last = diag::lastFailures(a.dir, kShown);
  if (last.empty()) {
    r.note(named + ": ошибок не записано");
    return;
  }
  r.note(named + ": последние ошибки (для того, кто помогает):");
  for (const auto& line : last) r.detail(line);
}

void assistants(Report& r, const agent& a, const World& world) {
  int present = 0;
  for (Assistant which : kAssistants) {
    const std::string name(row(which).name);
    auto found = inspectAssistant(a, which, world);
    if (!found) {
      ++present;
      r.bad(name + ": " + found.errorText());
      continue;
    }
    const std::string source = " (" + found->source + ")";
    switch (found->state) {
      case Registration::State::Missing: r.note(name + ": не найден"); continue;
      case Registration::State::Absent:
        r.bad(name + ": Velmor не подключён" + source + ", " + std::string(kInstall));
        break;
      case Registration::State::Ours:
        r.good(name + ": подключён, запускает " + a.binary() + " mcp " +
               std::string(row(which).client) + source);
        break;
      case Registration::State::Other:
        r.bad(name + ": сервер velmor запускает другую программу" +
              (found->shown.empty() ? std::string() : ": " + found->shown) + source +
              ". Удалите запись velmor в настройках " + name + " и " + std::string(kInstall));
        break;
      case Registration::State::Unreadable:
        r.bad(name + ": " + found->shown + source + ". Исправьте настройки " + name + " и " +
              std::string(kInstall));
        break;
    }
    ++present;
  }
  if (present == 0)
    r.bad("Помощники не найдены: установите Codex или Claude и " + std::string(kInstall));
}

// The build names a host that never resolves (the .invalid top-level name) when it was made
// without the phone service.
void phoneService(Report& r) {
  auto url = station::serviceUrl();
  if (!url) {
    r.bad("Телефон: " + url.errorText());
    return;
  }
  const std::string host = station::serviceHost(*url);
  constexpr std::string_view kNowhere = ".invalid";
  if (host.size() >= kNowhere.size() &&
      text::equalAscii(std::string_view(host).substr(host.size() - kNowhere.size()), kNowhere)) {
    r.note("Телефон: в этой сборке нет адреса сервиса");
    return;
  }
  r.good("Телефон: сервис " + host);
}

}  // namespace

Status doctor(const agent& a, const World& world) {
  Report r(world);
  program(r);
  installedCopy(r, a, world);
  const auto cfg = pairing(r, a);
  robot(r, a, cfg, world);
  workspace(r, a);
  keptFile(r, "Журнал", journalPath(a));
  keptFile(r, "Квитанции", receipts::path(a));
  diagnostics(r, a);
  assistants(r, a, world);
  phoneService(r);
  if (r.faults() == 0) return {};
  return fail("Найдены неполадки: " + std::to_string(r.faults()) +
              ". Что сделать, сказано в отмеченных строках.");
}

}  // namespace velmor
