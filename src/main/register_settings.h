#pragma once
/// Where each assistant's registration is kept, one source each: Claude Desktop's settings
/// file (register_desktop.cpp), Codex's config.toml (register_codex.cpp), and what the
/// assistants' command-line tools `claude` and `codex` keep (register_tools.cpp). register.cpp
/// picks the functions for an assistant.

#include <cstddef>
#include <string>
#include <string_view>

#include "approval/agent.h"
#include "main/register.h"
#include "platform/result.h"
#include "world/world.h"

namespace velmor::settings {

inline Error error(std::string_view text) { return fail(std::string(text)); }
/// The text `text` with what lay under it (a reader's error, a tool's exit) as its cause.
inline Error error(std::string_view text, std::string cause) {
  return causedBy(error(text), std::move(cause));
}

/// Claude Desktop: the member "velmor" of mcpServers in claude_desktop_config.json.
Status claudeDesktop(const agent& a, const World& world);
Result<Removal> claudeDesktopRemove(const agent& a, const World& world);
Registration claudeDesktopInspect(const agent& a);

/// Codex without its tool: the table [mcp_servers.velmor] in config.toml.
Status codexFile(const agent& a, const World& world);
Result<Removal> codexFileRemove(const agent& a, const World& world);
Registration codexFileInspect(const agent& a);

/// Claude Code through `claude`.
Status claudeCode(const agent& a, const World& world);
Result<Removal> claudeCodeRemove(const agent& a, const World& world);
Result<Registration> claudeCodeInspect(const agent& a, const World& world);

/// Codex through `codex`, or through its config.toml when the tool is not there.
Status codexToolOrFile(const agent& a, const World& world);
Result<Removal> codexToolOrFileRemove(const agent& a, const World& world);
Result<Registration> codexToolOrFileInspect(const agent& a, const World& world);

}  // namespace velmor::settings
