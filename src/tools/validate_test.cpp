#include "tools/validate.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tools/table.h"

namespace velmor::tools {
namespace {

const std::optional<std::string> kRefused;

struct Case {
  std::string tool;
  std::string args;
  std::optional<std::string> label;  // nothing: refused
};

void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args);
    const tool* row = find(c.tool);
    ASSERT_NE(row, nullptr);
    auto got = parse(*row, c.args);
    if (!c.label) {
      ASSERT_FALSE(got.ok()) << "accepted with label " << got->label;
      EXPECT_EQ(got.errorText(), kInvalidArguments);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.errorText();
    EXPECT_EQ(got->label, *c.label);
    EXPECT_LE(got->label.size(), 55u);
  }
}

std::string repeat(const char* piece, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += piece;
  return s;
}

std::string pathArg(const std::string& path) { return R"({"path":")" + path + R"("})"; }

TEST(Parse, ArgumentShape) {
  check({
      {"robot_status", "", "-"},
      {"robot_status", "{}", "-"},
      {"robot_status", " { } ", "-"},
      {"robot_status", R"({"x":"y"})", kRefused},
      {"robot_status", "null", kRefused},
      {"robot_status", "[]", kRefused},
      {"list_dir", "", kRefused},
      {"read_text", "", kRefused},
      {"search_files", "", kRefused},
      {"launch_app", "", kRefused},
      {"create_note", "", kRefused},
      {"list_dir", R"({"path":"notes","extra":"x"})", kRefused},
      {"list_dir", R"({"path":""})", kRefused},
      {"list_dir", R"({"path":1})", kRefused},
      {"list_dir", R"({"path":null})", kRefused},
      {"list_dir", R"({"path":true})", kRefused},
      {"list_dir", R"({"path":["notes"]})", kRefused},
      {"list_dir", R"({"path":{"a":"b"}})", kRefused},
      {"list_dir", R"({"Path":"notes"})", kRefused},
      {"list_dir", R"(["notes"])", kRefused},
      {"list_dir", R"({"path":"notes")", kRefused},
      {"list_dir", R"("notes")", kRefused},
      {"list_dir", R"({"path":"notes"} x)", kRefused},
      // A repeated member counts once, with its last value.
      {"list_dir", R"({"path":"a","path":"notes"})", "Velmor/notes"},
      {"list_dir", R"({"path":"notes","path":""})", kRefused},
      {"create_note", R"({"text":"hi","path":"a.txt"})", "Velmor/a.txt"},
      {"create_note", R"({"path":"a.txt"})", kRefused},
      {"create_note", R"({"path":"a.txt","text":""})", kRefused},
      {"create_note", R"({"path":"a.txt","text":"x","query":"y"})", kRefused},
  });
}

TEST(Parse, LabelsByOp) {
  check({
      {"list_dir", pathArg("."), "Velmor"},
      {"open_folder", pathArg("."), "Velmor"},
      {"read_text", pathArg("."), kRefused},
      {"open_text", pathArg("."), kRefused},
      {"create_note", R"({"path":".","text":"x"})", kRefused},
      {"read_text", pathArg("notes/plan.md"), "Velmor/notes/plan.md"},
      {"open_text", pathArg("notes/plan.md"), "Velmor/notes/plan.md"},
      {"list_dir", pathArg("notes"), "Velmor/notes"},
      {"open_folder", pathArg("notes"), "Velmor/notes"},
      {"read_text", pathArg("notes"), kRefused},
      {"open_text", pathArg("notes"), kRefused},
      {"read_text", pathArg("photo.jpg"), kRefused},
      {"list_dir", pathArg("photo.jpg"), "Velmor/photo.jpg"},
      {"read_text", pathArg("a.txt.exe"), kRefused},
      {"open_folder", pathArg("a.txt.exe"), "Velmor/a.txt.exe"},
      {"read_text", pathArg("DATA.CSV"), "Velmor/DATA.CSV"},
      {"read_text", pathArg("notes.d/readme"), kRefused},
      {"create_note", R"({"path":"Plan.TXT","text":"x"})", "Velmor/Plan.TXT"},
      {"create_note", R"({"path":"plan.md","text":"x"})", kRefused},
      {"read_text", pathArg("plan.md"), "Velmor/plan.md"},
      {"create_note", R"({"path":"notes/new.txt","text":"Привет <b> & \"q\"\n"})",
       "Velmor/notes/new.txt"},
      {"search_files", R"({"query":"notes"})", "notes"},
      {"search_files", R"({"query":"password"})", "password"},
      {"search_files", R"({"query":"Отчёт 2024"})", "Отчёт 2024"},
      {"search_files", R"({"query":" notes"})", kRefused},
      {"search_files", R"({"query":"notes "})", kRefused},
      {"search_files", R"({"query":"a/b"})", kRefused},
      {"search_files", R"({"query":"a\\b"})", kRefused},
      {"search_files", R"({"query":"a\tb"})", kRefused},
      {"search_files", R"({"query":"notes","path":"."})", kRefused},
      {"launch_app", R"({"app":"calculator"})", "Калькулятор"},
      {"launch_app", R"({"app":"editor"})", "Текстовый редактор"},
      {"launch_app", R"({"app":"Calculator"})", kRefused},
      {"launch_app", R"({"app":"calc"})", kRefused},
      {"launch_app", R"({"app":"editor "})", kRefused},
  });
  EXPECT_EQ(std::string("Калькулятор").size(), 22u);
  EXPECT_EQ(std::string("Текстовый редактор").size(), 35u);
}

TEST(Parse, InputCarriesTheMembers) {
  auto got = parse(*find("create_note"), R"({"path":"n/a.txt","text":"line\nnext"})");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->in.path, "n/a.txt");
  EXPECT_EQ(got->in.text, "line\nnext");
  EXPECT_EQ(got->in.query, "");
  for (auto [word, kind] : {std::pair{"editor", App::Editor}, {"calculator", App::Calculator}}) {
    auto app = parse(*find("launch_app"), std::string(R"({"app":")") + word + "\"}");
    ASSERT_TRUE(app.ok()) << word;
    EXPECT_EQ(app->in.app, kind) << word;
    EXPECT_EQ(app->in.path, "");
  }
}

TEST(Parse, NoteTextLimits) {
  auto note = [](const std::string& text) {
    return R"({"path":"a.txt","text":")" + text + R"("})";
  };
  check({
      {"create_note", note(std::string(8192, 'x')), "Velmor/a.txt"},
      {"create_note", note(std::string(8193, 'x')), kRefused},
      // 4096 two-byte letters are 8192 bytes; one more is over.
      {"create_note", note(repeat("ж", 4096)), "Velmor/a.txt"},
      {"create_note", note(repeat("ж", 4096) + "x"), kRefused},
      // Escapes count as the bytes they decode to.
      {"create_note", note(std::string(16384, '\\')), "Velmor/a.txt"},
      {"create_note", note(std::string(16386, '\\')), kRefused},
      {"create_note", note("a\\u0000b"), kRefused},
      {"create_note", note("\\u0000"), kRefused},
  });
}

TEST(Parse, UnknownOpIsRefused) {
  tool odd{"odd", static_cast<Op>(99), "", "", "", {}, nullptr, nullptr};
  auto got = parse(odd, "");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.errorText(), kInvalidArguments);
}

TEST(Parse, LongestLabelFitsTheRequestLine) {
  std::string path = repeat("д", 8) + std::string(28, 'a') + ".txt";  // 48 bytes, 40 code points
  ASSERT_EQ(path.size(), 48u);
  auto got = parse(*find("read_text"), pathArg(path));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->label, "Velmor/" + path);
  EXPECT_EQ(got->label.size(), 55u);
}

// Paths refused as files and as folders alike.
// The path rule and the walk in the workspace cut a path the same way: every separator ends a
// part, so an empty part (a doubled or a trailing separator) is there to be refused.
TEST(Split, EverySeparatorEndsAPart) {
  using Parts = std::vector<std::string_view>;
  struct Cut {
    std::string_view in, separators;
    Parts want;
  } cases[] = {
      {"", "/", {""}},
      {"a", "/", {"a"}},
      {"a/b/c.txt", "/", {"a", "b", "c.txt"}},
      {"a//b/", "/", {"a", "", "b", ""}},
      {"/a", "/", {"", "a"}},
      {"a\\b/c", "\\/", {"a", "b", "c"}},
      {"a\\b", "/", {"a\\b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split(c.in, c.separators), c.want) << c.in;
}

TEST(Allowed, RefusedEverywhere) {
  for (const std::string& p : std::vector<std::string>{
           "/a.txt",
           "\\a.txt",
           "C:/a.txt",
           "C:a.txt",
           "a\\b.txt",
           "a//b.txt",
           "notes/",
           "./a.txt",
           "a/./b.txt",
           "a/../b.txt",
           "../a.txt",
           "..",
           ".env.txt",
           ".git",
           "notes /a.txt",
           "a./b.txt",
           " a.txt",
           "a.txt ",
           "con/a.txt",
           "NUL",
           "nul",
           "Aux",
           "prn/x.md",
           "COM1",
           "lpt9/a.txt",
           "COM\u00B9",
           "lpt\u00B3/a.md",
           "Мои пароли.txt",
           "КЛЮЧИ.csv",
           "Windows notes.txt",
           "My Private Key.txt",
           "ПАРОЛЬ.md",
           "notes/Secrets/a.txt",
           "AppData/a.txt",
           "id_rsa.txt",
           "Login Data.csv",
           "my-tokens.md",
           "Chrome",
           "Library/x.txt",
           "SYSTEM32",
           "wallet.csv",
           "Cookies.txt",
           "keychain.md",
           "credentials.txt",
           "Ключи/a.txt",
           "",
           "a\nb.txt",
           std::string("a\0b.txt", 7),
           "a:b.txt",
       }) {
    SCOPED_TRACE(p);
    EXPECT_FALSE(allowed(p, false));
    EXPECT_FALSE(allowed(p, true));
  }
}

TEST(Allowed, FilesAndFolders) {
  struct {
    std::string path;
    bool file, folder;
  } cases[] = {
      {".", false, true},
      {"notes", false, true},
      {"notes/plan.md", true, true},
      {"photo.jpg", false, true},
      {"photos.jpg", false, true},
      {"a.txt.exe", false, true},
      {"a.TXT", true, true},
      {"a.Md", true, true},
      {"a.CSV", true, true},
      {"a.tx", false, true},
      {"txt", false, true},
      {"v1.2/notes", false, true},
      {"Отчёт (2024)_v-2.txt", true, true},
      {"ЁЖ ёж.md", true, true},
      {"COM0/LPT0.txt", true, true},
      {"com10.txt", true, true},
      {"console.txt", true, true},
      {"a b/c d.csv", true, true},
      {"...a.txt", false, false},
      {"a..b.txt", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(allowed(c.path, false), c.file);
    EXPECT_EQ(allowed(c.path, true), c.folder);
  }
}

TEST(Allowed, Lengths) {
  // Both limits hold at once: 48 bytes and 40 code points. A path of 48 bytes fits only when
  // some of its letters take two bytes.
  EXPECT_TRUE(
      allowed(repeat("д", 8) + std::string(28, 'a') + ".txt", false));  // 48 bytes, 40 points
  EXPECT_FALSE(
      allowed(repeat("д", 9) + std::string(27, 'a') + ".txt", false));  // 49 bytes, 40 points
  EXPECT_FALSE(allowed(std::string(44, 'a') + ".txt", false));  // 48 bytes, but 48 code points
  EXPECT_TRUE(allowed(std::string(36, 'a') + ".txt", false));   // 40 code points
  EXPECT_FALSE(allowed(std::string(37, 'a') + ".txt", false));  // 41 code points, 41 bytes
  // Every component is short; the whole path is over 40 code points.
  EXPECT_FALSE(allowed(std::string(20, 'a') + "/" + std::string(16, 'b') + ".txt", false));
  // Over 48 bytes in all, though each component fits.
  EXPECT_FALSE(allowed(repeat("д", 12) + "/" + repeat("д", 10) + ".txt", false));  // 49 bytes
  EXPECT_TRUE(allowed(repeat("д", 12) + "/" + repeat("д", 9) + "a.txt", false));   // 48 bytes
  // One component of 24 Cyrillic letters is 48 bytes; 25 are too many.
  EXPECT_TRUE(allowed(repeat("д", 24), true));
  EXPECT_FALSE(allowed(repeat("д", 25), true));
  EXPECT_TRUE(allowed(repeat("д", 20) + ".txt", false));  // 44 bytes, 24 code points
}

TEST(ValidateName, LengthsAndCharacters) {
  std::string cyr24 = repeat("Я", 24), cyr25 = cyr24 + "я";
  std::string mixed = repeat("ё", 8) + std::string(32, 'z');  // 48 bytes, 40 code points
  struct {
    std::string name;
    bool ok;
  } cases[] = {
      {"", false},
      {"a", true},
      {std::string(40, 'a'), true},
      {std::string(41, 'a'), false},
      {cyr24, true},
      {cyr25, false},
      {mixed, true},
      {mixed + "z", false},
      {"Az09 _-.()", true},
      {"ЁёАяЖж", true},
      {"résumé.txt", false},
      {"Її.txt", false},
      {"ґ", false},
      {"file#1.txt", false},
      {"a,b.txt", false},
      {"a/b", false},
      {"a\\b", false},
      {"a:b", false},
      {"tab\there", false},
      {"a\nb", false},
      {std::string("a\0b", 3), false},
      {"１", false},                // full-width digit
      {"\xD0", false},              // cut short
      {"\xFF.txt", false},          // not UTF-8
      {"\xC0\xAE.txt", false},      // overlong "."
      {"\xED\xA0\x80.txt", false},  // surrogate
      {"\xD0\x90\x80", false},      // stray continuation
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validateName(c.name), c.ok);
  }
}

// Device names that are reserved on every system, and names that are never devices.
TEST(IsLocal, PortableCases) {
  struct {
    std::string path;
    bool local;
  } cases[] = {
      {"a", true},
      {"a/b.txt", true},
      {"", false},
      {"/a", false},
      {"\\a", false},
      {"C:a", false},
      {"a:b", false},
      {"a/b:stream", false},
      {"con", false},
      {"CON", false},
      {"a/Con/b", false},
      {"a\\nul", false},
      {"AUX", false},
      {"PRN", false},
      {"COM9", false},
      {"LPT1", false},
      {"com\u00B2", false},
      {"LPT\u00B9", false},
      {"CONIN$", false},
      {"conout$", false},
      {"COM0", true},
      {"LPT0", true},
      {"COM10", true},
      {"COM", true},
      {"CONOUT", true},
      {"com\u00B4", true},
      {"nul2", true},
      {"xcon", true},
      {"a/..", true},
      {"a/../b", true},
      {"./a", true},
      {"...", true},
      {"..", false},
      {"../a", false},
      {"a/../..", false},
      {"a/../../b", false},
      {"a\\..\\..\\b", false},
      {"a/./../..", false},
      {"a//..//..", false},
      {"..a/b", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(isLocal(c.path), c.local);
  }
}

// A reserved base followed by something: the system decides where it can.
const char* const kSuffixed[] = {"con.txt", "lpt1.md",  "NUL.tar.gz",
                                 "CON ",    "aux .txt", "com1.txt"};

#ifdef _WIN32
TEST(IsLocal, SuffixedDeviceNamesFollowTheSystem) {
  for (const char* name : kSuffixed) {
    SCOPED_TRACE(name);
    EXPECT_EQ(isLocal(name), !detail::deviceWithSuffix(name));
    EXPECT_EQ(isLocal(std::string("notes/") + name), !detail::deviceWithSuffix(name));
  }
  // Windows (and Wine) treat a device name with an extension as the device.
  EXPECT_TRUE(detail::deviceWithSuffix("con.txt"));
  EXPECT_TRUE(detail::deviceWithSuffix("lpt1.md"));
  EXPECT_FALSE(allowed("lpt1.md", false));
  EXPECT_FALSE(allowed("notes/con.txt", false));
}
#else
TEST(IsLocal, SuffixedDeviceNamesAreRefused) {
  // No device test exists here; these are refused so the folder stays usable from Windows.
  for (const char* name : kSuffixed) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(isLocal(name));
    EXPECT_FALSE(isLocal(std::string("notes/") + name));
  }
  EXPECT_FALSE(allowed("lpt1.md", false));
  EXPECT_FALSE(allowed("notes/con.txt", false));
  auto got = parse(*find("read_text"), pathArg("con.txt"));
  EXPECT_FALSE(got.ok());
}
#endif

}  // namespace
}  // namespace velmor::tools
