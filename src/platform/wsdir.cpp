// The part of the workspace handle that is the same on every system.

#include "platform/wsdir.h"

namespace velmor::wsdir {

Result<std::string> Reader::read(std::size_t n) {
  if (!h_.valid()) return fail("read: not open");
  Result<std::string> out = os::readUpTo(h_.get(), n);
  if (!out) return fail(out.errorKind(), "read: " + out.errorText());
  return out;
}

namespace detail {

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

}  // namespace detail

}  // namespace velmor::wsdir
