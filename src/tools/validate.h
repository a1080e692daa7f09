#pragma once
/// Checking tool arguments before anything else happens.

#include <map>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "tools/limits.h"
#include "tools/table.h"
#include "world/desktop.h"

namespace velmor::tools {

inline constexpr std::string_view kInvalidArguments =
    "Недопустимые параметры. Нужен относительный путь в Velmor без скрытых файлов";

/// A call's arguments decoded into their members: each a text.
using Members = std::map<std::string, std::string>;

/// Decodes the raw JSON arguments of a call of `row` (an object of strings; empty reads as
/// `{}`) and checks them; the request keeps `arguments` as they are. Its client is left for the
/// caller. The one error text is kInvalidArguments.
Result<request> parse(const tool& row, std::string_view arguments);
/// Checks arguments already decoded into `members` against the row; `arguments` is their
/// exact JSON text, which the request keeps. The one error text is kInvalidArguments.
Result<request> check(const tool& row, const Members& members, std::string arguments);
bool validateName(std::string_view name);
/// Whether a workspace-relative path may be used; `folders` permits naming a folder.
bool allowed(std::string_view path, bool folders);
/// The Windows rule for a relative path that stays below its starting folder.
bool isLocal(std::string_view path);

namespace detail {
/// The operating system's word on a component whose base is a reserved device name with
/// something after it ("con.txt", "lpt1 "): true when it would open the device.
bool deviceWithSuffix(std::string_view component);
}  // namespace detail

}  // namespace velmor::tools
