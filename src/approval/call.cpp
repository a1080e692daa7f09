#include "approval/call.h"

#include "approval/audit.h"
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

Result<std::string> call(const agent& a, std::string_view name, std::string_view arguments,
                         const usb::Cancel* cancel, const Reach& reach) {
  const tools::tool* row = tools::find(name);
  if (!row) return fail(std::string(kUnknownTool));
  auto parsed = tools::parse(*row, arguments);
  if (!parsed) return parsed.error();
  const std::string& label = parsed->label;
  if (!bound(a)) return fail(std::string(kAccessOff));

  auto journal = [&](std::string_view word) { return audit(a, row->name, label, word); };
  if (auto st = journal("requested"); !st) return st.error();

  auto l = usb::connect(a.cfg.Serial, a.cfg.Public, a.client, a.dir, reach.robot);
  if (!l) {
    (void)journal("offline");
    return l.error();
  }
  // The port is released on every way out from here: the link closes it when it goes.
  usb::link& robot = *l;
  robot.cancel = cancel;
  // A withdrawn call is a refusal wherever it waited: the person may have been told it was
  // cancelled, so no later touch may carry it out.
  auto refused = [&](const Error& e, std::string_view word) -> Error {
    (void)journal(e.kind == ErrorKind::Cancelled ? "denied" : word);
    return e;
  };

  if (auto r = usb::ask(robot, "status", "-", "", usb::kStatusWait); !r)
    return refused(r.error(), "unverified");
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
  if (auto r = usb::ask(robot, tools::word(row->op), label, arguments, usb::kTouchWait); !r)
    return refused(r.error(), "denied");
  if (auto r = usb::ask(robot, "status", "-", "", usb::kConfirmWait); !r)
    return refused(r.error(), "disconnected");
  if (!bound(a)) return fail(std::string(kAccessOff));
  if (cancel && cancel->isSet())
    return refused(Error{ErrorKind::Cancelled, std::string(usb::kWithdrawn)}, "denied");
  // The outcome notice is owed to the robot that approved; a withdrawal no longer cuts it short.
  robot.cancel = nullptr;
  if (auto st = journal("touch approved"); !st) return st.error();

  auto result = tools::execute(*row, parsed->in, a.workspace, reach.tools);
  std::string_view outcome = result ? "done" : "error";
  (void)journal(outcome);
  (void)usb::ask(robot, outcome, "-", "", usb::kOutcomeWait);
  return result;
}

}  // namespace velmor
