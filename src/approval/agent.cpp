#include "approval/agent.h"

#include "json/json.h"
#include "platform/fs.h"
#include "platform/system.h"

namespace velmor {

namespace {

Result<config> readConfig(std::string_view text) {
  config c;
  auto st = json::Fields().text("Serial", c.Serial).text("Public", c.Public).read(text);
  if (!st) return st.error();
  return c;
}

}  // namespace

std::string config::json() const {
  json::Writer w;
  w.beginObject().key("Serial").string(Serial).key("Public").string(Public).endObject();
  return w.take();
}

Result<config> parseConfig(std::string_view text) {
  auto c = readConfig(text);
  // The cause names what is wrong, never the key itself.
  if (!c) return causedBy(fail(std::string(kBindingFileError)), "robot.json: " + c.errorText());
  if (c->Serial.empty())
    return causedBy(fail(std::string(kBindingFileError)), "robot.json: Serial is empty");
  // An uncompressed P-256 point: 65 bytes, in hexadecimal.
  constexpr std::size_t kPublicDigits = 130;
  if (c->Public.size() != kPublicDigits)
    return causedBy(fail(std::string(kBindingFileError)),
                    "robot.json: Public holds " + std::to_string(c->Public.size()) +
                        " characters, not " + std::to_string(kPublicDigits));
  return c;
}

std::string agent::configPath() const { return fs::join(dir, "robot.json"); }

// The copy carries the platform's program name: what the assistants' command lines start.
std::string agent::binary() const { return fs::join(dir, os::programFile("velmor")); }

Result<std::optional<std::string>> readBinding(const agent& a) {
  auto text = fs::readRegularFile(a.configPath(), kMaxBindingFile);
  if (text) return text;
  switch (text.errorKind()) {
    // What stands in the record's place is no record: the same answer as a damaged one.
    case ErrorKind::LinkRefused:
    case ErrorKind::NotRegular:
    case ErrorKind::TooLarge: return causedBy(fail(std::string(kBindingFileError)), text.error());
    case ErrorKind::Other:
    case ErrorKind::NotFound:
    case ErrorKind::Exists:
    case ErrorKind::Busy:
    case ErrorKind::Timeout:
    case ErrorKind::Write:
    case ErrorKind::Read:
    case ErrorKind::Cancelled: break;
  }
  return text.error();
}

Status checkAgentDir(const agent& a) {
  auto access = fs::folderAccess(a.dir);
  if (!access) return access.error();
  switch (*access) {
    case fs::Access::Missing:
    case fs::Access::Own: return {};
    // Whoever may change the folder may change what this program runs and keeps there.
    case fs::Access::OtherOwner:
      return fail("Папка " + a.dir +
                  " принадлежит другому пользователю. Velmor не работает с ней.");
    case fs::Access::OthersWrite:
      return fail("В папку " + a.dir +
                  " могут писать другие пользователи. Velmor не работает с ней; закройте доступ: "
                  "chmod go-w " +
                  a.dir);
  }
  return {};
}

bool bound(const agent& a) {
  auto text = readBinding(a);
  if (!text || !text->has_value()) return false;
  auto c = readConfig(**text);
  if (!c) return false;
  return !c->Public.empty() && c->Serial == a.cfg.Serial && c->Public == a.cfg.Public;
}

}  // namespace velmor
