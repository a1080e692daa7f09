#include "mcp/call.h"

#include "mcp/audit.h"
#include "tools/table.h"
#include "tools/validate.h"
#include "tools/workspace.h"
#include "usb/limits.h"
#include "usb/link.h"

namespace velmor {

std::string_view hostName() {
#ifdef _WIN32
  return "windows";
#else
  return "linux";
#endif
}

Result<std::string> call(const agent& a, std::string_view name, std::string_view arguments) {
  const tools::tool* row = tools::find(name);
  if (!row) return fail(std::string(kUnknownTool));
  auto parsed = tools::parse(*row, arguments);
  if (!parsed) return parsed.error();
  const std::string& label = parsed->label;
  if (!bound(a)) return fail(std::string(kAccessOff));

  auto journal = [&](std::string_view word) { return audit(a, row->name, label, word); };
  if (auto st = journal("requested"); !st) return st.error();

  auto l = usb::connect(a.cfg.Serial, a.cfg.Public, a.client);
  if (!l) {
    (void)journal("offline");
    return l.error();
  }
  // The port is released on every way out from here: the link closes it when it goes.
  usb::link& robot = *l;

  if (auto r = usb::ask(robot, "status", "-", "", usb::kStatusWait); !r) {
    (void)journal("unverified");
    return r.error();
  }
  switch (row->op) {
    case tools::Op::Status:
      (void)journal("verified");
      return "velmor USB verified. Host " + std::string(hostName()) +
             ". Folder Velmor. Touch confirmation required for each action.";
    case tools::Op::List:
    case tools::Op::Search:
    case tools::Op::Read:
    case tools::Op::Create:
    case tools::Op::Open:
    case tools::Op::Folder:
    case tools::Op::App: break;  // each needs a touch on the robot
  }
  if (auto r = usb::ask(robot, tools::word(row->op), label, arguments, usb::kTouchWait); !r) {
    (void)journal("denied");
    return r.error();
  }
  if (auto r = usb::ask(robot, "status", "-", "", usb::kConfirmWait); !r) {
    (void)journal("disconnected");
    return r.error();
  }
  if (!bound(a)) return fail(std::string(kAccessOff));
  if (auto st = journal("touch approved"); !st) return st.error();

  auto result = tools::execute(*row, parsed->in, a.workspace);
  std::string_view outcome = result ? "done" : "error";
  (void)journal(outcome);
  (void)usb::ask(robot, outcome, "-", "", usb::kOutcomeWait);
  return result;
}

}  // namespace velmor
