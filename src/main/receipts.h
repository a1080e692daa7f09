#pragma once
/// `velmor receipts`: the receipts of approved actions, listed for a person or checked.

#include <string>
#include <vector>

#include "approval/agent.h"
#include "platform/result.h"
#include "world/world.h"

namespace velmor {

/// `receipts`: lists the agent directory's receipts, one line each: time, client, tool, label.
/// It opens the file once, never through a link and only as a regular file (a pipe or a device
/// there is refused: "Файл квитанций не читается: open <path>: not a regular file", with
/// " (a link)" for a link), and reads it through that handle in pieces, never whole. Text taken
/// from the file is shown with every control character escaped (text::printable).
Status listReceipts(const agent& a, const World& world);

/// `receipts verify [FILE] [--key KEY]`, given the words after `verify`: checks every receipt of
/// FILE (the agent directory's by default) against KEY (the pinned key of robot.json by
/// default): the robot's signature, the key, the nonce re-derived from the salt, arguments and
/// (sealed) the chain and time, the order. Success prints the count; the first bad line is the
/// error, named with why; receipts written before the chain was sealed give an error of kind
/// Unproven. Words it does not take give `usage` as the error. Opens and shows the file as
/// `listReceipts` does.
Status verifyReceipts(const agent& a, const std::vector<std::string>& words, std::string_view usage,
                      const World& world);

/// `receipts key`: prints the pinned key, for the person to keep away from this computer.
/// Error without a binding: "Нет ключа робота: привязки нет. Подключите робота: velmor install".
Status receiptsKey(const agent& a, const World& world);

}  // namespace velmor
