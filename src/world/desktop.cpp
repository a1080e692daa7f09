#include "world/desktop.h"

namespace velmor {

std::string_view word(Desktop kind) {
  switch (kind) {
    case Desktop::Calculator: return "calculator";
    case Desktop::Editor:
    case Desktop::Text: return "editor";
    case Desktop::Folder: return "folder";
  }
  return "";
}

}  // namespace velmor
