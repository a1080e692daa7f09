#pragma once
/// Checking tool arguments before anything else happens.

#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "tools/limits.h"
#include "tools/table.h"
#include "world/desktop.h"

namespace velmor::tools {

inline constexpr std::string_view kInvalidArguments =
    "Недопустимые параметры. Нужен относительный путь в Velmor без скрытых файлов";

/// Decodes the raw JSON arguments of a call of `row` (an object holding exactly the row's
/// fields, each a string; empty reads as `{}`) and checks them; the request keeps `arguments`
/// as they are. The one error text is kInvalidArguments.
Result<request> parse(const tool& row, std::string_view arguments);
/// Checks arguments given as they are to be worked on: each of the row's fields must be
/// non-empty in `in`. The request's arguments are their JSON text written once from `in` (an
/// object of the row's fields). The one error text is kInvalidArguments.
Result<request> check(const tool& row, input in);
bool validateName(std::string_view name);
/// The parts of `s` between any of the `separators`, empty ones kept: "a//b" gives "a", "", "b";
/// "" gives one empty part.
std::vector<std::string_view> split(std::string_view s, std::string_view separators);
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
