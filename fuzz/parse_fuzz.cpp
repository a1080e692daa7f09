// Tool arguments come from assistants and the phone: the first byte picks the tool row, the
// rest is the raw argument text. Whatever comes in, `parse` must not crash, and what it
// accepts must fit the robot's request line and pass the path rule.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tools/limits.h"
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
  if (label.empty() || label.size() > velmor::tools::kMaxCallLabel ||
      label.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    std::abort();
  const auto& in = got->in;
  using velmor::tools::Op;
  bool folders = false, paths = true;
  switch (row.op) {
    case Op::List:
    case Op::Folder: folders = true; break;
    case Op::Read:
    case Op::Open:
    case Op::Create: break;
    case Op::Status:
    case Op::Search:
    case Op::App: paths = false; break;
  }
  if (paths) {
    if (!velmor::tools::allowed(in.path, folders)) std::abort();
    // What names a file passes as a folder too.
    if (!folders && !velmor::tools::allowed(in.path, true)) std::abort();
  } else if (!in.path.empty()) {
    std::abort();
  }
  if (row.op == Op::Search && !velmor::tools::validateName(in.query)) std::abort();
  if (row.op == Op::Create &&
      (in.text.size() > velmor::tools::kMaxNoteBytes || in.text.find('\0') != std::string::npos))
    std::abort();
  return 0;
}
