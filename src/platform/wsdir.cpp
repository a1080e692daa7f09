// The part of the workspace handle that is the same on every system.

#include "platform/wsdir.h"

namespace velmor::wsdir::detail {

bool split(std::string_view rel, std::vector<std::string_view>& out) {
  out.clear();
  if (rel.empty() || rel.front() == '/' || rel.front() == '\\') return false;
  if (rel.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  while (start <= rel.size()) {
    std::size_t end = rel.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = rel.size();
    std::string_view c = rel.substr(start, end - start);
    start = end + 1;
    if (c == "..") return false;
    if (!c.empty() && c != ".") out.push_back(c);
  }
  return true;
}

}  // namespace velmor::wsdir::detail
