#include "main/register.h"

#include "main/register_rooms.h"

namespace velmor {

Status registerAssistant(const agent& a, Assistant which, const World& world) {
  switch (which) {
    case Assistant::ClaudeDesktop: return rooms::claudeDesktop(a, world);
    case Assistant::ClaudeCode: return rooms::claudeCode(a, world);
    case Assistant::Codex: return rooms::throughTool(a, which, world);
  }
  return fail(std::string(kNotFound));
}

Result<Removal> unregisterAssistant(const agent& a, Assistant which, const World& world) {
  switch (which) {
    case Assistant::ClaudeDesktop: return rooms::claudeDesktopRemove(a, world);
    case Assistant::ClaudeCode: return rooms::claudeCodeRemove(a, world);
    case Assistant::Codex: return rooms::throughToolRemove(a, which, world);
  }
  return fail(std::string(kNotFound));
}

Result<Registration> inspectAssistant(const agent& a, Assistant which, const World& world) {
  switch (which) {
    case Assistant::ClaudeDesktop: return rooms::claudeDesktopInspect(a);
    case Assistant::ClaudeCode: return rooms::claudeCodeInspect(a, world);
    case Assistant::Codex: return rooms::throughToolInspect(a, which, world);
  }
  return Registration{};
}

}  // namespace velmor
