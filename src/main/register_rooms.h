#pragma once
/// The three roads a registration takes, one room each: Claude Desktop's settings file
/// (register_desktop.cpp), Codex's config.toml (register_codex.cpp) and the assistants'
/// command-line tools (register_tools.cpp). register.cpp picks the road for an assistant.

#include <cstddef>
#include <string>
#include <string_view>

#include "approval/agent.h"
#include "main/register.h"
#include "platform/result.h"
#include "world/world.h"

namespace velmor::rooms {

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

/// Codex through `codex`, or through its file when the tool is not there.
Status throughTool(const agent& a, Assistant which, const World& world);
Result<Removal> throughToolRemove(const agent& a, Assistant which, const World& world);
Result<Registration> throughToolInspect(const agent& a, Assistant which, const World& world);

}  // namespace velmor::rooms
