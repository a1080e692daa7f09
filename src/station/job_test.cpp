#include "station/job.h"

#include <gtest/gtest.h>

#include <string>

#include "json/json.h"
#include "tools/table.h"
#include "tools/validate.h"

namespace velmor::station {
namespace {

TEST(Job, DecodesDesktopReplies) {
  struct Case {
    std::string reply;
    bool ok;
    std::string id = {}, op = {}, arg = {};
  } cases[] = {
      {R"({"ID":"j1","Op":"search","Arg":"план"})", true, "j1", "search", "план"},
      // Names in other letter cases, extra members of any type, repeats (the last one counts).
      {R"({"id":"j2","OP":"note","arg":"x","priority":3,"meta":{"a":[1]}})", true, "j2", "note",
       "x"},
      {R"({"ID":"old","Id":"new","Op":"list"})", true, "new", "list", ""},
      {R"(  {"ID":"j3","Op":"list"}  )", true, "j3", "list", ""},
      // No job.
      {"null", true, "", "", ""},
      {" null\n", true, "", "", ""},
      {"{}", true, "", "", ""},
      {R"({"ID":"","Op":"list"})", true, "", "list", ""},
      {R"({"ID":null,"Op":"list"})", true, "", "list", ""},
      // Not a job: the station ends.
      {"", false},
      {"   ", false},
      {"[]", false},
      {R"("job")", false},
      {"42", false},
      {"true", false},
      {R"({"ID":7,"Op":"list"})", false},
      {R"({"ID":"j","Op":["list"]})", false},
      {R"({"ID":"j","Arg":{"text":"x"}})", false},
      {R"({"ID":"j","Op":"list"} {})", false},
      {R"({"ID":"j","Op":"list")", false},
      {"<html>502 Bad Gateway</html>", false},
  };
  for (const auto& c : cases) {
    auto j = decodeJob(c.reply);
    ASSERT_EQ(j.ok(), c.ok) << c.reply;
    if (!j) {
      EXPECT_EQ(j.errorText(), "Ошибка ответа Velmor");
      continue;
    }
    EXPECT_EQ(j->ID, c.id) << c.reply;
    EXPECT_EQ(j->Op, c.op) << c.reply;
    EXPECT_EQ(j->Arg, c.arg) << c.reply;
  }
}

TEST(Job, PhoneCommandTable) {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 5;
  t.tm_hour = 7;
  t.tm_min = 8;
  t.tm_sec = 9;
  struct Case {
    std::string op, arg, tool, args;
  } cases[] = {
      {"list", "ignored", "list_dir", R"({"path":"."})"},
      {"note", "Купить <хлеб> & \"молоко\"\n", "create_note",
       R"({"path":"voice-20260105-070809.txt","text":"Купить \u003cхлеб\u003e \u0026 \"молоко\"\n"})"},
      {"calculator", "x", "launch_app", R"({"app":"calculator"})"},
      {"search", "план", "search_files", R"({"query":"план"})"},
      {"status", "x", "robot_status", "{}"},
      {"editor", "", "launch_app", R"({"app":"editor"})"},
      {"folder", "../..", "open_folder", R"({"path":"."})"},
  };
  for (const auto& c : cases) {
    auto which = command(c.op);
    ASSERT_TRUE(which.has_value()) << c.op;
    EXPECT_EQ(word(*which), c.op);
    auto call = phoneCommand(*which, c.arg, t);
    ASSERT_TRUE(call.ok()) << c.op << " " << call.errorText();
    EXPECT_EQ(call->row->name, c.tool) << c.op;
    EXPECT_EQ(call->arguments, c.args) << c.op;
  }
  // Hours on the 24-hour clock.
  t.tm_hour = 23;
  EXPECT_EQ(phoneCommand(Command::Note, "x", t)->arguments,
            R"({"path":"voice-20260105-230809.txt","text":"x"})");
  // An argument the tool's checks refuse refuses the command, as the MCP call's would be.
  for (auto [c, arg] : {std::pair{Command::Search, ""},
                        {Command::Search, "../x"},
                        {Command::Note, ""},
                        {Command::Search, " план"}}) {
    auto refused = phoneCommand(c, arg, t);
    ASSERT_FALSE(refused.ok()) << word(c) << " " << arg;
    EXPECT_EQ(refused.errorText(), tools::kInvalidArguments);
  }
  // Words are matched exactly; anything else is no command.
  for (const char* op : {"List", "LIST", "notes", "", "read", "open", "launch", "status "})
    EXPECT_FALSE(command(op).has_value()) << op;
}

// Each phone command names a tool of the table, with arguments that tool accepts.
TEST(Job, EveryCommandIsACallTheToolAccepts) {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mday = 1;
  for (int i = 0; i <= static_cast<int>(Command::Folder); ++i) {
    auto c = static_cast<Command>(i);
    auto call = phoneCommand(c, "план", t);
    ASSERT_TRUE(call.ok()) << word(c) << " " << call.errorText();
    // The bytes the robot is shown decode, as an MCP call's would, to the same request.
    auto read = tools::parse(*call->row, call->arguments);
    ASSERT_TRUE(read.ok()) << call->arguments;
    EXPECT_EQ(read->row, call->row) << word(c);
    EXPECT_EQ(read->label, call->label) << word(c);
    EXPECT_EQ(read->arguments, call->arguments) << word(c);
    for (const auto& field : call->row->fields)
      EXPECT_EQ(tools::value(read->in, field.kind), tools::value(call->in, field.kind)) << word(c);
  }
}

TEST(Job, ShortensLongResults) {
  const std::string ya = "я";   // two bytes
  const std::string ka = "か";  // three bytes
  auto times = [](const std::string& s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    std::string name, in, want;
  } cases[] = {
      {"empty", "", ""},
      {"exactly 800 bytes", std::string(800, 'a'), std::string(800, 'a')},
      {"801 ASCII bytes", std::string(801, 'a'), std::string(350, 'a') + "…"},
      {"2000 ASCII bytes", std::string(2000, 'b'), std::string(350, 'b') + "…"},
      {"400 two-byte letters", times(ya, 400), times(ya, 400)},
      {"401 two-byte letters", times(ya, 401), times(ya, 350) + "…"},
      // Over 800 bytes but fewer than 350 characters: all of it, and the mark.
      {"267 three-byte letters", times(ka, 267), times(ka, 267) + "…"},
      {"267 three-byte letters and one byte", times(ka, 267) + "!", times(ka, 267) + "!…"},
      {"266 three-byte letters", times(ka, 266), times(ka, 266)},
      {"four-byte characters are never cut", "a" + times("😀", 400), "a" + times("😀", 349) + "…"},
      // Bytes that are not UTF-8 count one each and are kept as they are.
      {"invalid bytes", times("\xff", 900), times("\xff", 350) + "…"},
      {"a cut sequence at the end", times(ya, 349) + "\xd1" + std::string(200, 'x'),
       times(ya, 349) + "\xd1…"},
      {"overlong and surrogate forms", times("\xc0\xaf\xed\xa0\x80", 200),
       times("\xc0\xaf\xed\xa0\x80", 70) + "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(shorten(c.in), c.want) << c.name;
}

}  // namespace
}  // namespace velmor::station
