#pragma once
/// The run's context and the binding record that ties this computer to one robot.

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "usb/answer.h"

namespace velmor {

/// The binding record, stored as robot.json: {"Serial":"…","Public":"…"}.
struct config {
  std::string Serial;  // the robot's USB serial number
  std::string Public;  // its P-256 public key: 130 hex digits of the uncompressed point

  /// Compact JSON, members in field order, no line feed.
  std::string json() const;
};

/// Reads a binding record: member names matched exactly, then without regard to case; other
/// members ignored. Any parse failure, an empty Serial or a Public of another length than 130
/// gives "Ошибка файла привязки робота".
Result<config> parseConfig(std::string_view text);

inline constexpr std::string_view kBindingFileError = "Ошибка файла привязки робота";

/// The client names a server runs under (`mcp <client>`), as the journal records them: the
/// program's own (usb::kOwnClient, "Velmor") and the assistants' ("Codex"; "Claude" for Claude
/// Code and Claude Desktop).
inline constexpr std::array<std::string_view, 3> kClients = {usb::kOwnClient, "Codex", "Claude"};
constexpr bool isClient(std::string_view name) {
  return std::find(kClients.begin(), kClients.end(), name) != kClients.end();
}

struct agent {
  std::string home;                     // the user's home folder
  std::string dir;                      // the agent directory: <configuration folder>/Velmor
  std::string workspace;                // the only folder the file tools touch: <home>/Velmor
  std::string client{usb::kOwnClient};  // written into journal lines and request lines
  config cfg;  // the binding record read at start (both fields empty without one)

  std::string configPath() const;  // dir + robot.json
  std::string binary() const;      // dir + velmor.exe (Windows) or velmor (Linux): the copy
};

/// A binding record is well under 1 KiB; a file beyond this is refused rather than read whole.
inline constexpr std::size_t kMaxBindingFile = std::size_t{64} << 10;

/// The text of robot.json, or nothing when it does not exist. A link in its place, anything but
/// a regular file (a FIFO, a device, a folder) and a file over kMaxBindingFile bytes give
/// "Ошибка файла привязки робота"; other failures the system's error ("open <path>: <text>").
Result<std::optional<std::string>> readBinding(const agent& a);

/// Whether the agent directory may be used: it is missing (it will be made for this user alone)
/// or this user's alone (fs::folderAccess). Refused, before anything is read or written there,
/// when another user owns it: "Папка DIR принадлежит другому пользователю. Velmor не работает
/// с ней."; when its group or everyone may write in it: "В папку DIR могут писать другие
/// пользователи. Velmor не работает с ней; закройте доступ: chmod go-w DIR". Then each folder
/// above it, up to the home folder when it lies there and up to the root otherwise, under the
/// rule of fs::parentAccess (root's folders and folders with the sticky bit pass), refused with
/// the same texts naming that folder. Other failures: the system's error.
Status checkAgentDir(const agent& a);

/// True only while robot.json on disk holds the same Serial and Public as `a.cfg` (re-read
/// every time; every failure reads as no).
bool bound(const agent& a);

}  // namespace velmor
