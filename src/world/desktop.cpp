#include "world/desktop.h"

namespace velmor {

Desktop shown(App app) {
  switch (app) {
    case App::Calculator: return Desktop::Calculator;
    case App::Editor: return Desktop::Editor;
  }
  return Desktop::Calculator;
}

std::string_view programName(Desktop kind) {
  switch (kind) {
    case Desktop::Calculator: return word(App::Calculator);
    case Desktop::Editor:
    case Desktop::Text: return word(App::Editor);
    case Desktop::Folder: return "folder";
  }
  return "";
}

}  // namespace velmor
