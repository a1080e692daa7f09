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
    case ErrorKind::Cancelled:
    case ErrorKind::Unproven:
    case ErrorKind::Mismatch: break;
  }
  return text.error();
}

namespace {

// The refusal of `folder` with its access, or nothing when it is the user's to keep.
Status refused(const std::string& folder, fs::Access access) {
  switch (access) {
    case fs::Access::Missing:
    case fs::Access::Own: return {};
    // Whoever may change the folder may change what this program runs and keeps there.
    case fs::Access::OtherOwner:
      return fail("Папка " + folder +
                  " принадлежит другому пользователю. Velmor не работает с ней.");
    case fs::Access::OthersWrite:
      return fail("В папку " + folder +
                  " могут писать другие пользователи. Velmor не работает с ней; закройте доступ: "
                  "chmod go-w " +
                  folder);
  }
  return {};
}

}  // namespace

Status checkAgentDir(const agent& a) {
  auto access = fs::folderAccess(a.dir);
  if (!access) return access.error();
  if (auto st = refused(a.dir, *access); !st) return st;
  // Whoever may rename a folder above it may move the agent directory away and put one of
  // their own, with the copy the assistants start, in its place: every folder up to the home
  // folder, or up to the root for an agent directory outside the home, is checked too.
  std::string home = a.home;
  while (home.size() > 1 && home.find_last_of(os::kPathSeparators) == home.size() - 1)
    home.pop_back();
  for (std::string folder = fs::folderOf(a.dir);;) {
    auto above = fs::parentAccess(folder);
    if (!above) return above.error();
    if (auto st = refused(folder, *above); !st) return st;
    const std::string up = fs::folderOf(folder);
    if (folder == home || up == folder || up == ".") break;
    folder = up;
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
