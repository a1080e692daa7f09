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
#include "platform/http.h"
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
  // The lock is taken as it is: a look never makes it nor changes its permissions.
  auto key = usb::proof(dev->serial, cfg->Public, a.dir, world.robot, world.find, *world.clock,
                        usb::LockFile::Existing);
  if (!key) {
    r.bad(found + ": " + key.errorText());
    // What to do, for the answers a person cannot read it from.
    const ErrorKind kind = key.errorKind();
    if (kind == ErrorKind::Mismatch)
      r.detail(
          "Отвечает другой робот или этот же робот с новым ключом (после сброса или "
          "прошивки). Если это ваш робот, привяжите его заново: удалите " +
          a.configPath() + " и " + std::string(kInstall));
    else if (kind == ErrorKind::Timeout)
      r.detail(
          "V21 — выпуск прошивки робота, с которым работает эта программа. Переподключите "
          "робот; если он так и не отвечает, обновите его прошивку до V21");
    else if (kind == ErrorKind::NotFound)
      r.detail("Порт пропал, пока его открывали: переподключите робот по USB-C и повторите");
    return;
  }
  r.good(found + ", отвечает ключом привязки");
}

void workspace(Report& r, const agent& a) {
  const std::string title = "Рабочая папка " + a.workspace;
  auto info = wsdir::lstatPath(a.workspace);
  if (!info) {
    r.bad(title + ": " + info.errorText());
  } else if (info->kind == wsdir::Kind::Missing) {
    r.bad(title + ": нет папки, " + std::string(kInstall));
  } else if (info->kind != wsdir::Kind::Folder) {
    r.bad(title + ": " + std::string(kNotAFolder) +
          ". Переименуйте то, что стоит на её месте (файл или ссылку), и " + std::string(kInstall));
  } else if (auto may = wsdir::mayAddFiles(a.workspace); !may) {
    r.bad(title + ": " + may.errorText());
  } else if (!*may) {
    r.bad(title +
          ": нет права создавать в ней файлы, заметки не сохранятся. Разрешите своему "
          "пользователю запись в эту папку и повторите");
  } else {
    r.good(title);
  }
}

// The "at" of the last whole line of an open file of JSON lines, shown as text::printable shows
// it; its last bytes are enough, as a line is at most receipts::kMaxLine bytes.
std::optional<std::string> lastEntry(fs::File& file) {
  constexpr std::size_t kTail = receipts::kMaxLine + 2;
  auto size = file.size();
  if (!size) return std::nullopt;
  auto tail = file.readAt(*size > kTail ? *size - kTail : 0, kTail);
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
      if (name == "at" && value.type == json::Type::String) return text::printable(value.text);
  }
  return std::nullopt;
}

// A file the program appends to by path: a regular file of this user's, not a link, or none yet.
void keptFile(Report& r, const std::string& title, const std::string& file) {
  const std::string named = title + " " + file;
  const std::string none = named + ": записей пока нет";
  const std::string link = named + ": ссылка, а не файл, записи не пишутся. Удалите ссылку";
  const std::string other = named + ": не обычный файл, записи не пишутся. Уберите его";
  auto info = wsdir::lstatPath(file);
  if (!info) {
    r.bad(named + ": " + info.errorText());
    return;
  }
  switch (info->kind) {
    case wsdir::Kind::Missing: r.good(none); return;
    case wsdir::Kind::Link: r.bad(link); return;
    case wsdir::Kind::Folder:
    case wsdir::Kind::Other: r.bad(other); return;
    case wsdir::Kind::File: break;
  }
  auto access = fs::folderAccess(file);
  if (access && *access == fs::Access::OtherOwner) {
    r.bad(named + ": файл другого пользователя, записи не пишутся. Удалите его");
    return;
  }
  // Opened once, never through a link and only as a regular file: whatever was put in its
  // place since the look above (a pipe, a link to a device) is refused, not waited on or read.
  auto opened = fs::File::openForReading(file);
  if (!opened) {
    const ErrorKind kind = opened.errorKind();
    if (kind == ErrorKind::NotFound)
      r.good(none);
    else if (kind == ErrorKind::LinkRefused)
      r.bad(link);
    else if (kind == ErrorKind::NotRegular)
      r.bad(other);
    else
      r.bad(named + ": " + opened.errorText());
    return;
  }
  auto at = lastEntry(*opened);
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
  // Lines the program wrote have no control characters; one that someone else put there is
  // shown escaped.
  for (const auto& line : last) r.detail(text::printable(line));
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
      case Registration::State::Ours: {
        // The client word the entry gives, as its settings hold it: under another assistant's
        // word its requests reach the robot, the journal and the receipts under that name.
        const std::string client =
            found->client.empty() ? std::string(row(which).client) : found->client;
        const std::string line = name + ": подключён, запускает " + a.binary() + " mcp " + client;
        // The tool's own health check: a mark "✘" (or "✗") is its word that the server failed.
        const std::string& health = found->health;
        const bool failed = health.rfind("✘", 0) == 0 || health.rfind("✗", 0) == 0;
        if (client != row(which).client)
          r.bad(line + source + ", а не mcp " + std::string(row(which).client) +
                ": запросы придут от имени другого помощника. Удалите запись velmor в "
                "настройках " +
                name + " и " + std::string(kInstall));
        else if (failed)
          r.bad(line + source + ", но " + found->source + " сообщает: " + health +
                ". Причина — в журнале диагностики ниже; затем " + std::string(kInstall));
        else
          r.good(line + source);
        break;
      }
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
  if (!station::hasService()) {
    r.note("Телефон: в этой сборке нет адреса сервиса");
    return;
  }
  auto url = station::serviceUrl();
  if (!url) {
    r.bad("Телефон: " + url.errorText());
    return;
  }
  const std::string host = station::serviceHost(*url);
  // Asked as the station reaches it (name lookup, connection, TLS with the same certificate
  // checks, the same proxy rules), at the base address, which is no endpoint: no sign-in, no
  // token, nothing the service keeps. Any HTTP reply means the service is reached.
  http::Client client;
  if (auto st = client.ready(); !st) {
    r.bad("Телефон: " + st.errorText());
    return;
  }
  auto reply = client.post(*url, "", "");
  if (!reply) {
    r.bad("Телефон: сервис " + host + " недоступен: " + reply.errorText() +
          ". Проверьте подключение к интернету, настройки прокси и время на компьютере; без "
          "связи с сервисом телефон не работает");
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
  assistants(r, a, world);
  phoneService(r);
  // Last: Claude Code's health check starts the copy, and a copy that fails there logs why.
  diagnostics(r, a);
  if (r.faults() == 0) return {};
  return fail("Найдены неполадки: " + std::to_string(r.faults()) +
              ". Что сделать, сказано в отмеченных строках.");
}

}  // namespace velmor
