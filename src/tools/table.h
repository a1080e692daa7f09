#pragma once
/// The eight tools an assistant or the phone may ask for.

#include <span>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace velmor::tools {

struct tool {
  std::string_view name;
  std::string_view op;
  std::string_view description;
  std::vector<std::string_view> fields;
};

/// The tool table, in the order of tools/list.
const std::vector<tool>& table();
/// The row named exactly `name`, or null.
const tool* find(std::string_view name);
/// The tool's description for tools/list.
json::Table schema(const tool& t);

}  // namespace velmor::tools
