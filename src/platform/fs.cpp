#include <vector>

#include "platform/fs.h"

namespace velmor::fs::detail {

std::string cleanElements(std::string_view head, std::string_view rest, char sep) {
  // Above the root there is nothing to go up to; a path without a root keeps its leading "..".
  const bool rooted = !head.empty() && head.back() == sep;
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= rest.size()) {
    size_t j = rest.find(sep, i);
    if (j == std::string_view::npos) j = rest.size();
    std::string_view part = rest.substr(i, j - i);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!rooted)
        parts.push_back(part);
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out(head);
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += sep;
    out += parts[k];
  }
  if (out.empty()) out = ".";
  return out;
}

}  // namespace velmor::fs::detail
