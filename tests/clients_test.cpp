// The assistants' own command-line tools from npm (scripts/setup.sh puts them in tests/clients)
// in a throw-away home: `velmor install` pairs the robot emulator and registers its copy with
// them; their own queries then name the copy, and Claude Code's health check starts it and
// speaks MCP with it. Linux only: the tools run on the Linux side.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"
#include "robot.h"
#include "testsupport.h"

namespace velmor {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// A throw-away home for the real tools: the robot emulator paired by port, the tools on PATH,
// Codex's folder made.
class RealClients : public ::testing::Test {
 protected:
  void SetUp() override {
    if (test::windowsProgram()) GTEST_SKIP() << "the assistants' tools run on the Linux side";
    if (!stdfs::exists(tools + "/claude") || !stdfs::exists(tools + "/codex"))
      GTEST_SKIP() << "the assistants' tools are not installed: run scripts/setup.sh";
    robot.emplace();
    ASSERT_TRUE(robot->emu->ok()) << robot->emu->error;
    stdfs::create_directories(codexHome);
    env["PATH"] = tools + ":/usr/bin:/bin";
    env["CODEX_HOME"] = codexHome.string();
    env["DISABLE_TELEMETRY"] = "1";
    env["CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"] = "1";
    env["VELMOR_TEST_PORTS"] = robot->ports();
  }

  // Claude Code checks a server's health only in a folder the user trusts, and the home folder
  // is one without asking: the tools are asked from there, as a person would.
  test::Outcome tool(const std::string& name, std::vector<std::string> args) {
    args.insert(args.begin(),
                {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", home.string(), tools + "/" + name});
    return test::runCommand(args, "", env, 120s);
  }

  const std::string tools = test::u8(test::sourceFile("tests/clients/node_modules/.bin"));
  std::optional<test::Robot> robot;
  test::TempDir t;
  std::map<std::string, std::string> env = test::homeEnv(t.path());
  const stdfs::path home = t.path() / "home", codexHome = home / ".codex";
};

TEST_F(RealClients, InstallThenAskTheTools) {
  const stdfs::path copy = t.path() / "config" / "Velmor" / "velmor";

  auto installed = test::runProgram({"install"}, "", env, 180s);
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
  EXPECT_NE(installed.out.find("\nCodex — подключён\nClaude Code — подключён\n"), std::string::npos)
      << installed.out;

  // Claude Code's health check starts the copy: connected means our server answered it.
  auto claude = tool("claude", {"mcp", "get", "velmor"});
  EXPECT_EQ(claude.status, 0);
  EXPECT_NE(claude.out.find("Command: " + copy.string() + "\n"), std::string::npos) << claude.out;
  EXPECT_NE(claude.out.find("Args: mcp Claude\n"), std::string::npos) << claude.out;
  EXPECT_NE(claude.out.find("Connected"), std::string::npos) << claude.out;
  auto codex = tool("codex", {"mcp", "get", "velmor"});
  EXPECT_EQ(codex.status, 0);
  EXPECT_NE(codex.out.find("command: " + copy.string() + "\n"), std::string::npos) << codex.out;
  EXPECT_NE(codex.out.find("args: mcp Codex\n"), std::string::npos) << codex.out;

  // A second installation finds both registrations in place: the servers the tools keep and
  // the copy stay byte for byte, with their times.
  auto servers = [&] {
    std::map<std::string, std::string> all;
    auto claudeJson = json::readRawTable(test::readAll(home / ".claude.json"));
    all["claude"] = claudeJson ? (*claudeJson)["mcpServers"] : claudeJson.errorText();
    all["codex"] = test::readAll(codexHome / "config.toml");
    for (const auto& f : {codexHome / "config.toml", copy})
      all[f.string() + " time"] =
          std::to_string(stdfs::last_write_time(f).time_since_epoch().count());
    return all;
  };
  auto before = servers();
  auto again = test::runProgram({"install"}, "", env, 180s);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, installed.out);
  EXPECT_EQ(servers(), before);
}

// Install, uninstall, install again, with the real tools: after uninstall neither tool knows a
// server velmor, Claude Desktop's file keeps every other member, the copy and robot.json are
// gone and the workspace and the journal stay.
TEST_F(RealClients, UninstallTakesItBack) {
  const stdfs::path agentDir = t.path() / "config" / "Velmor", copy = agentDir / "velmor";
  const stdfs::path desktop = t.path() / "config" / "Claude" / "claude_desktop_config.json";
  stdfs::create_directories(desktop.parent_path());
  test::writeAll(desktop, R"({"theme":"dark","mcpServers":{"other":{"command":"x"}}})");
  const std::string connected =
      "\nCodex — подключён\nClaude Code — подключён\nClaude Desktop — подключён\n";

  auto installed = test::runProgram({"install"}, "", env, 180s);
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
  EXPECT_NE(installed.out.find(connected), std::string::npos) << installed.out;
  test::writeAll(home / "Velmor" / "note.txt", "mine");
  test::writeAll(agentDir / "audit.jsonl", "{}\n");

  auto removed = test::runProgram({"uninstall"}, "", env, 300s);
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out.rfind("Codex — отключён\nClaude Code — отключён\nClaude Desktop — "
                              "отключён\nПривязка робота удалена: " +
                                  (agentDir / "robot.json").string() +
                                  "\nКопия программы удалена: " + copy.string() + "\n",
                              0),
            0u)
      << removed.out;
  EXPECT_NE(tool("claude", {"mcp", "get", "velmor"}).status, 0);
  EXPECT_NE(tool("codex", {"mcp", "get", "velmor"}).status, 0);
  EXPECT_EQ(test::readAll(desktop),
            "{\n  \"mcpServers\": {\n    \"other\": {\n      \"command\": \"x\"\n    }\n  },\n"
            "  \"theme\": \"dark\"\n}");
  EXPECT_FALSE(stdfs::exists(copy));
  EXPECT_FALSE(stdfs::exists(agentDir / "robot.json"));
  EXPECT_EQ(test::readAll(home / "Velmor" / "note.txt"), "mine");
  EXPECT_EQ(test::readAll(agentDir / "audit.jsonl"), "{}\n");

  auto again = test::runProgram({"install"}, "", env, 180s);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find(connected), std::string::npos) << again.out;
  EXPECT_EQ(tool("claude", {"mcp", "get", "velmor"}).status, 0);
  EXPECT_EQ(tool("codex", {"mcp", "get", "velmor"}).status, 0);
}

// Codex's entry as a person changes it, through the real codex tool: the approval line the
// installation guide gives keeps it ours, so installing again changes nothing and uninstall
// takes it; an entry that runs the copy with a home of its own is another program's, which
// both leave as it is.
TEST_F(RealClients, CodexEntryAsAPersonChangedIt) {
  const stdfs::path copy = t.path() / "config" / "Velmor" / "velmor";
  const stdfs::path toml = codexHome / "config.toml";
  auto installed = test::runProgram({"install"}, "", env, 180s);
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
  std::ofstream(toml, std::ios::app) << "default_tools_approval_mode = \"approve\"\n";
  EXPECT_NE(
      tool("codex", {"mcp", "get", "velmor"}).out.find("default_tools_approval_mode: approve"),
      std::string::npos);
  const std::string approved = test::readAll(toml);

  auto again = test::runProgram({"install"}, "", env, 180s);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, installed.out);
  EXPECT_EQ(test::readAll(toml), approved);
  auto removed = test::runProgram({"uninstall"}, "", env, 300s);
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out.rfind("Codex — отключён\n", 0), 0u) << removed.out;
  EXPECT_NE(tool("codex", {"mcp", "get", "velmor"}).status, 0);

  ASSERT_EQ(tool("codex", {"mcp", "add", "velmor", "--env", "HOME=/elsewhere", "--", copy.string(),
                           "mcp", "Codex"})
                .status,
            0);
  const std::string foreign = test::readAll(toml);
  auto taken = test::runProgram({"install"}, "", env, 180s);
  EXPECT_NE(taken.out.find("\nCodex — имя velmor уже занято, настройки оставлены без изменений\n"),
            std::string::npos)
      << taken.out;
  auto kept = test::runProgram({"uninstall"}, "", env, 300s);
  EXPECT_EQ(kept.out.rfind(
                "Codex — сервер velmor запускает другую программу, оставлен без изменений\n", 0),
            0u)
      << kept.out;
  EXPECT_EQ(test::readAll(toml), foreign);
}

}  // namespace
}  // namespace velmor
