/*
 * Routes each register, unregister or inspect request to the settings function for the chosen
 * assistant and hands its result back unchanged.
 */
#include "main/register.h"

#include "main/register_settings.h"

namespace velmor {

Status registerAssistant(const agent& a, Assistant which, const World& world) {
  switch (which) {
    case Assistant::ClaudeDesktop: return settings::claudeDesktop(a, world);
    case Assistant::ClaudeCode: return settings::claudeCode(a, world);
    case Assistant::Codex: return settings::codexToolOrFile(a, world);
  }
  // Reached only by a value outside the enum; with no default case, compilers can warn when a new
  // Assistant lacks a branch.
  return fail(std::string(kNotFound));
}

Result<Removal> unregisterAssistant(const agent& a, Assistant which, const World& world) {
  switch (which) {
    case Assistant::ClaudeDesktop: return settings::claudeDesktopRemove(a, world);
    case Assistant::ClaudeCode: return settings::claudeCodeRemove(a, world);
    case Assistant::Codex: return settings::codexToolOrFileRemove(a, world);
  }
  return fail(std::string(kNotFound));
}

Result<Registration> inspectAssistant(const agent& a, Assistant which, const World& world) {
  switch (which) {
    case Assistant::ClaudeDesktop: return settings::claudeDesktopInspect(a);
    case Assistant::ClaudeCode: return settings::claudeCodeInspect(a, world);
    case Assistant::Codex: return settings::codexToolOrFileInspect(a, world);
  }
  // Unlike the two functions above, this is a success value: state Missing with empty texts, so
  // callers must check the state.
  return Registration{};
}

}  // namespace velmor
