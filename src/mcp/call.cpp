#include "mcp/call.h"

#include "mcp/audit.h"
#include "tools/table.h"
#include "tools/validate.h"
#include "tools/workspace.h"
#include "usb/link.h"

namespace velmor {

using namespace std::chrono_literals;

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

  if (auto r = usb::ask(robot, "status", "-", "", 6000ms); !r) {
    (void)journal("unverified");
    return r.error();
  }
  if (row->op == "status") {
    (void)journal("verified");
    return "velmor USB verified. Host " + std::string(hostName()) +
           ". Folder Velmor. Touch confirmation required for each action.";
  }
  if (auto r = usb::ask(robot, row->op, label, arguments, 32000ms); !r) {
    (void)journal("denied");
    return r.error();
  }
  if (auto r = usb::ask(robot, "status", "-", "", 1500ms); !r) {
    (void)journal("disconnected");
    return r.error();
  }
  if (!bound(a)) return fail(std::string(kAccessOff));
  if (auto st = journal("touch approved"); !st) return st.error();

  auto result = tools::execute(*row, parsed->in, a.workspace);
  std::string_view outcome = result ? "done" : "error";
  (void)journal(outcome);
  (void)usb::ask(robot, outcome, "-", "", 1500ms);
  return result;
}

}  // namespace velmor
