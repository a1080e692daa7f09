#include "approval/call.h"

#include <cassert>
#include <chrono>

#include "approval/audit.h"
#include "approval/diaglog.h"
#include "approval/receipt.h"
#include "json/json.h"
#include "platform/system.h"
#include "tools/table.h"
#include "tools/workspace.h"
#include "usb/limits.h"
#include "usb/link.h"

namespace velmor {

std::string_view hostName() { return os::kWindows ? "windows" : "linux"; }

Result<std::string> call(const agent& a, const tools::request& rq, const usb::Cancel* cancel,
                         const World& world) {
  assert(rq.row && "a decoded request has its row");
  const tools::tool& row = *rq.row;
  const std::string& label = rq.label;
  if (!bound(a)) return fail(std::string(kAccessOff));

  // The journal and the robot name the run's client.
  auto journal = [&](Stage stage) { return audit(a, row.name, label, stage); };
  if (auto st = journal(Stage::Requested); !st) return st.error();

  auto l = usb::connect(a.cfg.Serial, a.cfg.Public, a.client, a.dir, world.robot, world.find,
                        *world.clock);
  if (!l) {
    diag::failed(a.dir, "connect to the robot", l.error());
    (void)journal(Stage::Offline);
    return l.error();
  }
  // The port is released on every way out from here: the link closes it when it goes.
  usb::link& robot = *l;
  robot.cancel = cancel;
  // A withdrawn call is a refusal wherever it waited: the person may have been told it was
  // cancelled, so no later touch may carry it out.
  auto refused = [&](const Error& e, Stage stage) -> Error {
    // A call the person withdrew is no failure to look into.
    if (e.kind != ErrorKind::Cancelled) diag::failed(a.dir, "ask the robot", e);
    (void)journal(e.kind == ErrorKind::Cancelled ? Stage::Denied : stage);
    return e;
  };

  if (auto r = usb::ask(robot, "status", "-", "", usb::kStatusWait); !r)
    return refused(r.error(), Stage::Unverified);
  switch (row.op) {
    case tools::Op::Status:
      (void)journal(Stage::Verified);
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
  // The receipt's place in the chain and its time, read while this call holds the robot (no
  // other call can be approved until the port is let go, and this one's receipt is on the disk
  // by then): the robot's touch covers them with the arguments, through the nonce.
  auto prev = receipts::head(a);
  if (!prev) {
    diag::failed(a.dir, "keep the receipt", prev.error());
    (void)journal(Stage::Error);
    return prev.error();
  }
  const std::string at = json::rfc3339(std::chrono::system_clock::now());
  auto approved = usb::approve(robot, row.word, label,
                               receipts::sealedPayload(*prev, at, rq.arguments), usb::kTouchWait);
  if (!approved) return refused(approved.error(), Stage::Denied);
  if (auto r = usb::ask(robot, "status", "-", "", usb::kConfirmWait); !r)
    return refused(r.error(), Stage::Disconnected);
  if (!bound(a)) return fail(std::string(kAccessOff));
  if (cancel && cancel->isSet())
    return refused(Error{ErrorKind::Cancelled, std::string(usb::kWithdrawn)}, Stage::Denied);
  // The outcome notice is owed to the robot that approved; a withdrawal no longer cuts it short.
  robot.cancel = nullptr;
  if (auto st = journal(Stage::TouchApproved); !st) return st.error();
  // What the robot signed is kept before the action runs, so no action goes without its
  // receipt; none can be kept, the action does not run.
  receipts::Receipt receipt;
  receipt.form = receipts::Form::Sealed;
  receipt.line = std::move(approved->line);
  receipt.salt = std::move(approved->salt);
  receipt.arguments = rq.arguments;
  receipt.key = std::move(approved->key);
  receipt.signature = std::move(approved->signature);
  receipt.prev = std::move(*prev);
  receipt.at = at;
  receipt.client = a.client;
  receipt.tool = std::string(row.name);
  if (auto st = receipts::keep(a, receipt); !st) {
    diag::failed(a.dir, "keep the receipt", st.error());
    (void)journal(Stage::Error);
    (void)usb::ask(robot, "error", "-", "", usb::kOutcomeWait);
    return st.error();
  }

  auto result = tools::execute(rq, a.workspace, world.launch, world.ways, world.checked);
  // The tool's texts and causes name no note: the system's reason, never the arguments.
  if (!result) diag::failed(a.dir, "run " + std::string(row.name), result.error());
  (void)journal(result ? Stage::Done : Stage::Error);
  // The outcome in the robot's request words, which its protocol owns, not the journal.
  (void)usb::ask(robot, result ? "done" : "error", "-", "", usb::kOutcomeWait);
  return result;
}

}  // namespace velmor
