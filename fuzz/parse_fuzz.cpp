// Tool arguments come from assistants and the phone: the first byte picks the tool row, the
// rest is the raw argument text. Whatever comes in, `parse` must not crash, and what it
// accepts must fit the robot's request line and pass the path rule.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tools/table.h"
#include "tools/validate.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto& rows = velmor::tools::table();
  const auto& row = rows[data[0] % rows.size()];
  std::string_view args(reinterpret_cast<const char*>(data + 1), size - 1);
  auto got = velmor::tools::parse(row, args);
  if (!got.ok()) {
    if (got.errorText() != velmor::tools::kInvalidArguments) std::abort();
    return 0;
  }
  const auto& label = got->label;
  if (label.empty() || label.size() > 55 ||
      label.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    std::abort();
  const auto& in = got->in;
  const std::string_view op = row.word;
  bool folders = op == "list" || op == "folder";
  if (op == "list" || op == "folder" || op == "read" || op == "open" || op == "create") {
    if (!velmor::tools::allowed(in.path, folders)) std::abort();
    // What names a file passes as a folder too.
    if (!folders && !velmor::tools::allowed(in.path, true)) std::abort();
  } else if (!in.path.empty()) {
    std::abort();
  }
  if (op == "search" && !velmor::tools::validateName(in.query)) std::abort();
  if (op == "create" && (in.text.size() > 8192 || in.text.find('\0') != std::string::npos))
    std::abort();
  return 0;
}
