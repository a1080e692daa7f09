/*
 * Checks the JSON codec from both ends: text is parsed, read into records or tables, written
 * again, and compared with literal bytes. Three helpers serve the parsing checks: one loads a
 * conformance file, one walks a parsed tree for its strings, and one judges those strings without
 * using the codec's own decoder. Most tests loop over a local table of inputs and wanted results,
 * so a new case is usually one more row. Parsed values hold views into their input, so each test
 * keeps the input text alive for as long as it looks at `raw`.
 */
#include "json/json.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "support/testsupport.h"

namespace velmor::json {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps line ends as they are on disk, which the byte-for-byte comparison with `raw`
// needs. A file that can't be opened gives an empty string, not an error.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Strict UTF-8 check, written independently of the codec's own decoder.
bool validUtf8(std::string_view s) {
  // Each round takes one whole sequence: the lead byte gives the count `n` of continuation bytes
  // and the top bits of `cp`, and each continuation byte adds six more bits.
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    unsigned cp = 0;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      n = 1;
      cp = b & 0x1Fu;
    } else if ((b & 0xF0) == 0xE0) {
      n = 2;
      cp = b & 0x0Fu;
    } else if ((b & 0xF8) == 0xF0) {
      n = 3;
      cp = b & 0x07u;
    } else {
      // Reached by a continuation byte with no lead (0x80 to 0xBF) and by 0xF8 to 0xFF, which
      // start no sequence.
      return false;
    }
    // The last byte needed is at `i + n`, so it must lie inside the text. A lone "\xD0" has i = 0,
    // n = 1 and size 1, and is refused here before the loop below can read past the end.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3Fu);
    }
    // Smallest code point that needs `n` continuation bytes, indexed by `n`; anything lower is an
    // overlong form. "\xC0\xAF" decodes to 0x2F, below 0x80, and is refused. "\xED\xA0\x80" gives
    // 0xD800, a surrogate, and "\xF4\x90\x80\x80" gives 0x110000, past the last code point.
    static constexpr unsigned kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

// Gathers decoded strings and member names in document order, repeats included. Numbers and
// booleans also fill `text`, hence the type check. The recursion goes as deep as the tree, which
// `parse` limits to `kMaxDepth`.
void collectStrings(const Value& v, std::vector<std::string>& out) {
  if (v.type == Type::String) out.push_back(v.text);
  for (const auto& item : v.items) collectStrings(item, out);
  for (const auto& [name, member] : v.members) {
    out.push_back(name);
    collectStrings(member, out);
  }
}

// Strips just the four characters JSON counts as white space. The result is a view into the
// argument, so the argument must outlive it.
std::string_view trimmed(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

TEST(JsonParse, JsonTestSuiteConformance) {
  const fs::path dir = test::sourceFile("src/json/testdata/jsontestsuite");
  // Must stop the test here: iterating over a missing directory would throw.
  ASSERT_TRUE(fs::is_directory(dir)) << dir.string();
  int accepted = 0, refused = 0, informative = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() != ".json") continue;
    // Declared before the parse result and alive for the whole round, because `v->raw` points into
    // it.
    const std::string text = readFile(entry.path());
    auto v = parse(text);
    if (name.rfind("y_", 0) == 0) {
      ++accepted;
      // A refused y_ file ends the whole test, while an accepted n_ file is only recorded and the
      // loop goes on.
      ASSERT_TRUE(v.ok()) << name << ": " << v.errorText();
    } else if (name.rfind("n_", 0) == 0) {
      ++refused;
      EXPECT_FALSE(v.ok()) << name;
      if (!v) {
        EXPECT_FALSE(v.errorText().empty()) << name;
      }
    } else {
      // For the remaining names either outcome is allowed, but a text that is accepted must still
      // pass the checks below.
      ++informative;
    }
    if (!v) continue;
    // Whatever is accepted keeps its bytes, decodes to valid UTF-8 and survives a rewrite.
    EXPECT_EQ(v->raw, trimmed(text)) << name;
    std::vector<std::string> strings;
    collectStrings(*v, strings);
    for (const auto& s : strings) EXPECT_TRUE(validUtf8(s)) << name;
    Writer w;
    w.raw(text);
    EXPECT_FALSE(w.failed()) << name;
    auto again = parse(w.str());
    ASSERT_TRUE(again.ok()) << name << ": " << w.str();
    // Indenting and then compacting must give the same bytes as compacting directly, which shows
    // that indentation adds only white space and leaves tokens and order alone.
    Writer indented(true);
    indented.raw(text);
    Writer compact;
    compact.raw(indented.str());
    EXPECT_EQ(compact.str(), w.str()) << name;
  }
  // The counts are by file name, 318 files in all, so an empty or partly copied directory can't
  // pass unnoticed. Adding or removing a test file means changing these numbers.
  EXPECT_EQ(accepted, 95);
  EXPECT_EQ(refused, 188);
  EXPECT_EQ(informative, 35);
}

TEST(JsonParse, StringDecoding) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const Case cases[] = {
      {R"("plain \"q\" \\ \/ \b\f\n\r\t")", "plain \"q\" \\ / \b\f\n\r\t"},
      {R"("\u0041\u00e9\u0416")", "A\xC3\xA9\xD0\x96"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
      {R"("\u0000")", std::string(1, '\0')},
      {"\"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82\"",
       "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
      // Lone and misordered surrogate escapes.
      {R"("\ud800")", fffd},
      {R"("\udc00x")", fffd + "x"},
      {R"("\ud800\u0041")", fffd + "A"},
      {R"("\ud800\ud800\udc00")", fffd + "\xF0\x90\x80\x80"},
      {R"("\ude00\ud83d")", fffd + fffd},
      {R"("\ud800\n")", fffd + "\n"},
      // Invalid UTF-8 bytes, one U+FFFD each.
      {"\"a\xFF"
       "b\"",
       "a" + fffd + "b"},
      {"\"\xC0\xAF\"", fffd + fffd},
      {"\"\xE2\x82\"", fffd + fffd},
      {"\"\xED\xA0\x80\"", fffd + fffd + fffd},
      {"\"\xF4\x90\x80\x80\"", fffd + fffd + fffd + fffd},
      {"\"\x80\"", fffd},
  };
  for (const auto& c : cases) {
    auto v = parse(c.in);
    ASSERT_TRUE(v.ok()) << c.in << ": " << v.errorText();
    EXPECT_EQ(v->type, Type::String);
    EXPECT_EQ(v->text, c.want) << c.in;
    // `raw` covers the quotes and the escapes as written, so for a lone string it equals the whole
    // input.
    EXPECT_EQ(v->raw, c.in);
  }
}

TEST(JsonParse, ValuesKeepTokensAndRawBytes) {
  const std::string text =
      " {\"n\" : [ 1.10 , -0e+5, 123456789012345678901234 ],\n \"b\":true,\"z\":null,"
      "\"s\": \"x\\u0041\" , \"n\":{ } } ";
  auto v = parse(text);
  ASSERT_TRUE(v.ok()) << v.errorText();
  EXPECT_EQ(v->raw, trimmed(text));
  // Four distinct names but five members, since "n" occurs twice and both are kept.
  ASSERT_EQ(v->members.size(), 5u);
  const Value& arr = v->members[0].second;
  // White space inside the brackets belongs to `raw`; the space between the colon and the bracket
  // does not.
  EXPECT_EQ(arr.raw, "[ 1.10 , -0e+5, 123456789012345678901234 ]");
  ASSERT_EQ(arr.items.size(), 3u);
  // Number tokens are compared as text because a numeric type would lose them: 1.10 would drop its
  // trailing zero, and the 24-digit integer doesn't fit 64 bits.
  EXPECT_EQ(arr.items[0].text, "1.10");
  EXPECT_EQ(arr.items[1].text, "-0e+5");
  EXPECT_EQ(arr.items[2].text, "123456789012345678901234");
  EXPECT_EQ(arr.items[2].type, Type::Number);
  EXPECT_EQ(v->members[1].second.type, Type::Bool);
  EXPECT_TRUE(v->members[1].second.boolean);
  EXPECT_TRUE(v->members[2].second.isNull());
  EXPECT_EQ(v->members[3].second.raw, "\"x\\u0041\"");
  EXPECT_EQ(v->members[3].second.text, "xA");
  // Repeats are kept in order.
  EXPECT_EQ(v->members[4].first, "n");
  EXPECT_EQ(v->members[4].second.raw, "{ }");
}

TEST(JsonParse, DepthIsBoundedWithAnError) {
  auto nested = [](int n, std::string_view open, std::string_view inner, std::string_view close) {
    std::string s;
    for (int k = 0; k < n; ++k) s += open;
    s += inner;
    for (int k = 0; k < n; ++k) s += close;
    return s;
  };
  // The limit itself is still accepted. A scalar adds no level, so 512 brackets around a 1 have
  // depth 512.
  EXPECT_TRUE(parse(nested(kMaxDepth, "[", "1", "]")).ok());
  EXPECT_TRUE(parse(nested(kMaxDepth, "{\"a\":", "1", "}")).ok());
  // The first two inputs are just past the limit, the others far past it. The run of 100000
  // opening brackets is also unterminated, yet the error must be about depth: the parser has to
  // stop on the way down and not at the end of the text.
  for (const std::string& deep :
       {nested(kMaxDepth + 1, "[", "", "]"), nested(kMaxDepth + 1, "{\"a\":", "{}", "}"),
        std::string(100000, '['), nested(100000, "[", "", "]"), nested(100000, "{\"a\":", "0", "}"),
        nested(100000, "[{\"a\":", "0", "}]")}) {
    auto v = parse(deep);
    ASSERT_FALSE(v.ok());
    EXPECT_NE(v.errorText().find("nesting too deep"), std::string::npos) << v.errorText();
  }
  // Reading a record and checking a raw value go through the same bound.
  std::string serial;
  // No field is named "x", but an ignored member is still parsed, so its depth fails the read.
  EXPECT_FALSE(
      Fields().text("Serial", serial).read("{\"x\":" + nested(100000, "[", "", "]") + "}").ok());
  Writer w;
  w.raw(nested(100000, "[", "", "]"));
  EXPECT_TRUE(w.failed());
  EXPECT_EQ(w.str(), "null");
}

TEST(JsonParse, ErrorsAreShortAndPlaceTheFault) {
  for (std::string_view bad : {"", "   ", "{\"a\":1,}", "[1 2]", "01", "\"\t\"", "nul", "{\"a\" 1}",
                               "1 1", "\"abc", "[\"\\x\"]", "\"\\u12\"", "\xEF\xBB\xBF{}"}) {
    auto v = parse(bad);
    ASSERT_FALSE(v.ok()) << bad;
    // `rfind` with position 0 tests for a prefix: it gives 0 only when the message starts with
    // these words.
    EXPECT_EQ(v.errorText().rfind("invalid JSON: ", 0), 0u) << v.errorText();
    EXPECT_EQ(v.errorText().find('\n'), std::string::npos);
  }
  // The byte position counts from 0: in "[1,}" the brace has index 3.
  EXPECT_EQ(parse("[1,}").errorText(), "invalid JSON: unexpected character at byte 3");
}

TEST(JsonFields, MembersMatchExactlyThenByFoldAndTheLastWins) {
  struct Case {
    std::string input;
    std::string serial;
  };
  // The bytes C5 BF are U+017F, the long s, which simple case folding maps to "s"; the literal is
  // split there because the "e" after it is a hex digit. A null doesn't count as the last repeat,
  // so "a" followed by null stays "a". Names that differ by an underscore, hyphen or space match
  // nothing.
  const Case cases[] = {
      {R"({"Serial":"a"})", "a"},
      {R"({"serial":"a"})", "a"},
      {R"({"SERIAL":"a"})", "a"},
      {R"({"Serial":"a","serial":"b"})", "b"},
      {R"({"serial":"a","Serial":"b"})", "b"},
      {R"({"Serial":"a","Serial":"b"})", "b"},
      {"{\"\xC5\xBF"
       "erial\":\"a\"}",
       "a"},
      {R"({"Serial_":"a","Se-rial":"b","Serial ":"c"})", "old"},
      {R"({"Serial":null})", "old"},
      {R"({"Serial":"a","serial":null})", "a"},
      {R"({"Other":5,"Serial":"a","x":[{}]})", "a"},
      {R"({})", "old"},
      {R"({"Serial":""})", ""},
      {"{\"Serial\":\"\\u003c\xFF\"}", "<\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    // Starting from "old" tells a field left alone from one set to the empty string.
    std::string serial = "old";
    auto st = Fields().text("Serial", serial).read(c.input);
    ASSERT_TRUE(st.ok()) << c.input << ": " << st.errorText();
    EXPECT_EQ(serial, c.serial) << c.input;
  }

  // An exact name beats a fold: "a" and "A" are two fields.
  std::string lower = "-", upper = "-";
  // "A" comes first in the input while "a" is declared first, so the result can't come from
  // matching by position.
  ASSERT_TRUE(Fields().text("a", lower).text("A", upper).read(R"({"A":"1","a":"2"})").ok());
  EXPECT_EQ(lower, "2");
  EXPECT_EQ(upper, "1");
  // With only one of them declared, the other spelling folds onto it.
  lower = "-";
  ASSERT_TRUE(Fields().text("a", lower).read(R"({"a":"1","A":"2"})").ok());
  EXPECT_EQ(lower, "2");
}

TEST(JsonFields, WrongTypeFailsTheWholeReadAndChangesNothing) {
  // Most rows put a valid member before the wrong one, so a reader that assigned as it went would
  // leave "s" or "p" behind. The last row reaches its field by case folding, and the wrong type
  // must count there too.
  for (std::string_view bad :
       {R"({"Serial":"s","Public":5})", R"({"Public":"p","Serial":true})",
        R"({"Serial":"s","Public":["p"]})", R"({"Serial":"s","Public":{}})",
        R"({"Serial":"s","Nested":"x"})", R"({"Serial":"s","Nested":[]})",
        R"({"Serial":"s","Nested":{"Inner":1}})", R"({"Serial":"s","PUBLIC":0})"}) {
    std::string serial = "old-serial", pub = "old-public", inner = "old-inner", id = "old-id";
    auto st = Fields()
                  .text("Serial", serial)
                  .text("Public", pub)
                  .raw("ID", id)
                  .object("Nested", Fields().text("Inner", inner))
                  .read(bad);
    ASSERT_FALSE(st.ok()) << bad;
    EXPECT_FALSE(st.errorText().empty());
    EXPECT_EQ(serial, "old-serial") << bad;
    EXPECT_EQ(pub, "old-public") << bad;
    EXPECT_EQ(inner, "old-inner") << bad;
  }
  // The last text holds a complete object followed by more, and that must fail as a whole without
  // setting `serial`.
  for (std::string_view notObject :
       {"[]", "null", "\"x\"", "1", "true", "", "{", "{\"Serial\":\"a\"} x"}) {
    std::string serial = "old";
    EXPECT_FALSE(Fields().text("Serial", serial).read(notObject).ok()) << notObject;
    EXPECT_EQ(serial, "old");
  }
}

TEST(JsonFields, RawAndNestedRecords) {
  // "name" appears twice inside "params", before and after "arguments", so the nested record must
  // end with "read2". Several names differ in case from the declared fields and rely on folding.
  const std::string line =
      R"({"jsonrpc":"2.0", "ID" : 1.10 ,"method":"tools/call","params":{"name":"read","arguments":)"
      R"( { "path" : "a.txt",  "n":123456789012345678901234 } , "name":"read2"}})";
  std::string id, method, name, args, jsonrpc;
  auto st = Fields()
                .text("JSONRPC", jsonrpc)
                .raw("ID", id)
                .text("Method", method)
                .object("Params", Fields().text("Name", name).raw("Arguments", args))
                .read(line);
  ASSERT_TRUE(st.ok()) << st.errorText();
  EXPECT_EQ(jsonrpc, "2.0");
  EXPECT_EQ(id, "1.10");
  EXPECT_EQ(method, "tools/call");
  EXPECT_EQ(name, "read2");
  EXPECT_EQ(args, R"({ "path" : "a.txt",  "n":123456789012345678901234 })");

  // A raw member that is null is kept as the literal, unlike an absent one.
  std::string rawId = "unset";
  ASSERT_TRUE(Fields().raw("id", rawId).read(R"({"id":null})").ok());
  EXPECT_EQ(rawId, "null");
  rawId = "unset";
  ASSERT_TRUE(Fields().raw("id", rawId).read(R"({"x":null})").ok());
  EXPECT_EQ(rawId, "unset");
  // Raw strings keep their escapes and invalid bytes as sent.
  ASSERT_TRUE(Fields().raw("id", rawId).read("{\"id\":\"\\u0041\xFF\"}").ok());
  EXPECT_EQ(rawId, "\"\\u0041\xFF\"");

  // A nested null leaves the nested record alone; repeats of a nested object all apply in order.
  std::string inner = "old", other = "old";
  ASSERT_TRUE(
      Fields().object("N", Fields().text("A", inner).text("B", other)).read(R"({"N":null})").ok());
  EXPECT_EQ(inner, "old");
  // "n" folds onto the field "N", so both objects go to the same nested record. The second has
  // only "A": it replaces "1" with "3" and leaves "B" at "2", which shows that a repeat merges and
  // does not reset.
  ASSERT_TRUE(Fields()
                  .object("N", Fields().text("A", inner).text("B", other))
                  .read(R"({"N":{"A":"1","B":"2"},"n":{"A":"3"}})")
                  .ok());
  EXPECT_EQ(inner, "3");
  EXPECT_EQ(other, "2");

  // Reading an already parsed value.
  auto v = parse(R"({"Serial":"abc"})");
  ASSERT_TRUE(v.ok());
  std::string serial;
  ASSERT_TRUE(Fields().text("Serial", serial).read(*v).ok());
  EXPECT_EQ(serial, "abc");
}

TEST(JsonTable, ReadTable) {
  // "path" and "Path" stay separate keys here, unlike record fields, which fall back to case
  // folding.
  auto t = readTable(R"({"path":"a","Path":"b","path":"c","text":null,"e":""})");
  ASSERT_TRUE(t.ok()) << t.errorText();
  const std::map<std::string, std::string> want = {
      {"path", "c"}, {"Path", "b"}, {"text", ""}, {"e", ""}};
  EXPECT_EQ(*t, want);
  auto empty = readTable(" {} ");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  for (std::string_view bad : {R"({"path":1})", R"({"path":true})", R"({"path":{}})",
                               R"({"path":["a"]})", "[]", "null", "\"x\"", "", "{\"a\":\"b\""}) {
    EXPECT_FALSE(readTable(bad).ok()) << bad;
  }

  // Values keep their JSON form: the string that replaces 1.10 still has its quotes, and null is
  // the text "null" where `readTable` gives an empty one.
  auto raw =
      readRawTable(R"({"mcpServers": {"x": { "command":"a" }}, "n":1.10, "n2":null, "n":"last"})");
  ASSERT_TRUE(raw.ok()) << raw.errorText();
  const std::map<std::string, std::string> wantRaw = {
      {"mcpServers", R"({"x": { "command":"a" }})"}, {"n", "\"last\""}, {"n2", "null"}};
  EXPECT_EQ(*raw, wantRaw);
  for (std::string_view bad : {"null", "[]", "", "1", "{"})
    EXPECT_FALSE(readRawTable(bad).ok()) << bad;
}

// Names that read back as another text: a lone surrogate escape in a top-level name, never one
// deeper down, in a value, or a pair.
TEST(JsonRead, LoneSurrogateNames) {
  struct Case {
    std::string_view text;
    bool lone;
  } cases[] = {
      {R"({"a\ud800":1})", true},       {R"({"x":1,"a\udc00b":2})", true},
      {R"({"a\ud800\u0041":1})", true}, {R"({"a\ud83d\ude00":1})", false},
      {R"({"a":"\ud800"})", false},     {R"({"a":{"\ud800":1}})", false},
      {R"(["\ud800"])", false},         {R"({"a\ud800":)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(loneSurrogateName(c.text), c.lone) << c.text;
}

TEST(JsonWrite, StringEscapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The control characters are built with an explicit length because the first is NUL, which would
  // otherwise end the string. U+2027 and U+202A sit next to the two escaped separators and must
  // stay plain, as must 0x7F. Each byte of an invalid sequence gets its own U+FFFD, so the five
  // bytes starting with F8 give five.
  const Case cases[] = {
      {"", R"("")"},
      {"plain text 123", R"("plain text 123")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0\x01\x07\x0b\x0e\x1f", 6), R"("\u0000\u0001\u0007\u000b\u000e\u001f")"},
      {"\x1a\x1b", R"("\u001a\u001b")"},
      {"\x7f", "\"\x7f\""},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"\xE2\x80\xA7\xE2\x80\xAA", "\"\xE2\x80\xA7\xE2\x80\xAA\""},
      {"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82",
       "\"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82\""},
      {"\xF0\x9F\x98\x80 \xEF\xBF\xBD", "\"\xF0\x9F\x98\x80 \xEF\xBF\xBD\""},
      {"a\xFF"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xE2\x82", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xF8\x88\x80\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xD0", "\"\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    std::string out;
    appendString(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
    EXPECT_EQ(Out(c.in).dump(), c.want);
    // What is written reads back, and valid text reads back as itself.
    auto back = parse(out);
    ASSERT_TRUE(back.ok()) << out;
    // Invalid input reads back with U+FFFD in place of its bad bytes, so only valid input can be
    // compared with itself.
    if (validUtf8(c.in)) {
      EXPECT_EQ(back->text, c.in);
    }
  }
}

TEST(JsonWrite, RecordsTablesAndArrays) {
  Writer w;
  w.beginObject()
      .key("Serial")
      .string("SN1")
      .key("Public")
      .string("04ab")
      .key("n")
      .number(-42)
      .key("ok")
      .boolean(true)
      .key("none")
      .null()
      .key("list")
      .beginArray()
      .number(1)
      .string("a")
      .beginObject()
      .endObject()
      .beginArray()
      .endArray()
      .endArray()
      .key("id")
      .raw(" 1.10 ")
      .endObject();
  EXPECT_EQ(
      w.str(),
      R"({"Serial":"SN1","Public":"04ab","n":-42,"ok":true,"none":null,"list":[1,"a",{},[]],"id":1.10})");
  EXPECT_FALSE(w.failed());

  // Listed out of order on purpose to show the sorting. Byte order puts "Z" (0x5A) before "a"
  // (0x61), and the Cyrillic key, starting with 0xD0, after all the ASCII ones.
  Table t{{"result", "r"},
          {"os", "windows"},
          {"id", ""},
          {"event", Out::raw("\"e\"")},
          {"\xD0\xB0", 1},
          {"Z", nullptr},
          {"b", Array{true, false, 3LL}},
          {"a", Table{}}};
  EXPECT_EQ(
      Out(t).dump(),
      "{\"Z\":null,\"a\":{},\"b\":[true,false,3],\"event\":\"e\",\"id\":\"\",\"os\":\"windows\","
      "\"result\":\"r\",\"\xD0\xB0\":1}");
  EXPECT_EQ(Out().dump(), "null");
  EXPECT_EQ(Out(Array{}).dump(), "[]");
  EXPECT_EQ(Out(std::string_view("x")).dump(), "\"x\"");

  // Raw text keeps its tokens and its member order; only white space outside strings goes.
  EXPECT_EQ(Out::raw(" { \"b\" : [ 1.10 , 1e400, \"a  b\\\" }\" ] ,\n\t\"a\" : { } } ").dump(),
            R"({"b":[1.10,1e400,"a  b\" }"],"a":{}})");
  // Raw text that is not JSON never reaches the output.
  Writer bad;
  // Each bad value still takes its place as null, so the commas and brackets around it stay valid.
  // The good value that follows does not clear the failed flag.
  bad.beginArray().raw("{\"a\":").raw("").raw("1").endArray();
  EXPECT_TRUE(bad.failed());
  EXPECT_EQ(bad.str(), "[null,null,1]");
}

// The two-space indented form the settings files are written in.
std::string indented(const Out& value) { return Writer(true).value(value).take(); }

TEST(JsonWrite, IndentedConfigurationKeepsRawValues) {
  const std::string existing =
      "{\"x\": {\"command\":\"node\",\"args\":[\"a b\", 1.10,123456789012345678901234],"
      "\"env\":{},\"z\":{\"b\":1,\"a\":[]}}, \"n\":\t-0.5e+10 }";
  Table servers{{"velmor", Table{{"command", "C:\\Users\\\xD0\x98\\velmor.exe"},
                                 {"args", Array{"mcp", "Claude"}}}},
                {"other", Out::raw(existing)}};
  Table config{{"mcpServers", servers},
               {"globalShortcut", Out::raw("\"Ctrl+Space\"")},
               {"empty", Out::raw("[ ]")}};
  // Two orders meet here: table members are sorted by key, while those inside the raw value keep
  // their given order, "b" before "a" in "z". Empty containers stay on one line, even "[ ]" with
  // its space. The literal is broken around the Cyrillic letter because raw strings don't process
  // \x escapes.
  const std::string want = R"({
  "empty": [],
  "globalShortcut": "Ctrl+Space",
  "mcpServers": {
    "other": {
      "x": {
        "command": "node",
        "args": [
          "a b",
          1.10,
          123456789012345678901234
        ],
        "env": {},
        "z": {
          "b": 1,
          "a": []
        }
      },
      "n": -0.5e+10
    },
    "velmor": {
      "args": [
        "mcp",
        "Claude"
      ],
      "command": "C:\\Users\\)"
                           "\xD0\x98"
                           R"(\\velmor.exe"
    }
  }
})";
  EXPECT_EQ(indented(Out(config)), want);

  Writer w(true);
  w.beginObject()
      .key("a")
      .beginArray()
      .endArray()
      .key("b")
      .beginObject()
      .endObject()
      .key("c")
      .raw("{ }")
      .endObject();
  EXPECT_EQ(w.str(), "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": {}\n}");
  EXPECT_EQ(indented(Out(Table{})), "{}");
  EXPECT_EQ(indented(Out(5)), "5");
}

// Indentation grows with depth: 2 KB of numbers at depth 500 would be written as about 1 MB.
// A writer with a limit stops soon after it (a line's indentation and a token further) and
// says so; the same text under the limit is written whole, exactly as without one.
TEST(JsonWrite, LimitStopsTheTextFromGrowing) {
  // About 3 KB of input. Inside the outer object each number is at level 501 and gets 1002 spaces,
  // so the thousand numbers alone take over a million bytes. The opening brackets, indented two
  // more spaces each, already pass 64 KB about halfway down, before any number is written.
  std::string deep(500, '[');
  for (int i = 0; i < 1000; ++i) deep += i ? ",1" : "1";
  deep += std::string(500, ']');
  const std::size_t limit = 64 << 10;

  Writer bounded(true, limit);
  bounded.beginObject().key("deep").raw(deep).endObject();
  EXPECT_TRUE(bounded.tooLarge());
  // Being cut off by the limit is not a failure; that flag is for raw text that isn't JSON.
  EXPECT_FALSE(bounded.failed());
  // The allowance is one line of indentation at the greatest depth, 2 * 512 = 1024 bytes, plus 8
  // for the line feed, a token and the closing brace.
  EXPECT_LE(bounded.str().size(), limit + 2 * static_cast<std::size_t>(kMaxDepth) + 8);

  Writer whole(true);
  whole.beginObject().key("deep").raw(deep).endObject();
  EXPECT_GT(whole.str().size(), 1000u * 1000u);
  EXPECT_FALSE(whole.tooLarge());
  // A limit equal to the final size is still enough, because `tooLarge` asks for strictly more.
  Writer roomy(true, whole.str().size());
  roomy.beginObject().key("deep").raw(deep).endObject();
  EXPECT_FALSE(roomy.tooLarge());
  EXPECT_EQ(roomy.str(), whole.str());
  // Once past the limit nothing more of a raw value is written.
  const std::size_t before = bounded.str().size();
  bounded.raw(deep);
  EXPECT_LE(bounded.str().size(), before + 1);
}

TEST(JsonTime, Rfc3339) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  using std::chrono::system_clock;
  // The clock's tick may be coarser than a nanosecond, so the sum needs an explicit cast, which
  // drops what the tick can't hold.
  auto at = [](long long secs, long long ns) {
    return system_clock::time_point(
        std::chrono::duration_cast<system_clock::duration>(seconds(secs) + nanoseconds(ns)));
  };
  struct Case {
    long long secs, ns;
    const char* want;
  };
  // The dates sit where calendar arithmetic tends to slip: a leap day, 1 March in 2000 (a leap
  // year) and in 1900 (not one), the last second of 1999, and times before 1970, whose counts are
  // negative.
  const Case cases[] = {
      {0, 0, "1970-01-01T00:00:00Z"},
      {1797464208, 0, "2026-12-16T23:36:48Z"},
      {1797464208, 500000000, "2026-12-16T23:36:48.5Z"},
      {1797464208, 120000000, "2026-12-16T23:36:48.12Z"},
      {1709208000, 1000, "2024-02-29T12:00:00.000001Z"},
      {951868800, 0, "2000-03-01T00:00:00Z"},
      {946684799, 999000000, "1999-12-31T23:59:59.999Z"},
      {-2203887477, 0, "1900-03-01T01:02:03Z"},
      {-1, 0, "1969-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(rfc3339(at(c.secs, c.ns)), c.want);
  // Only a clock with nanosecond ticks can hold these values. One nanosecond before the epoch must
  // round down to second -1 with fraction .999999999; rounding toward zero would leave second 0
  // and a negative fraction.
  if (system_clock::period::den >= 1000000000) {
    EXPECT_EQ(rfc3339(at(1797464208, 123456789)), "2026-12-16T23:36:48.123456789Z");
    EXPECT_EQ(rfc3339(at(0, -1)), "1969-12-31T23:59:59.999999999Z");
  }
  // Today's time has the shape the journal relies on.
  const std::string now = rfc3339(system_clock::now());
  // 20 characters is the shortest form, with no fraction. Stopping here keeps the indexing below
  // within the string.
  ASSERT_GE(now.size(), 20u);
  EXPECT_EQ(now[4], '-');
  EXPECT_EQ(now[10], 'T');
  EXPECT_EQ(now.back(), 'Z');
}

}  // namespace
}  // namespace velmor::json

namespace velmor::json {
namespace {

// A raw value (an id sent by a client, a member kept from a file) goes out with the same
// escaping every string of ours gets; its own escapes and tokens stay as sent.
TEST(WriterRaw, StringsInRawValuesAreEscapedLikeOurs) {
  struct Case {
    std::string raw, out;
  } cases[] = {
      {R"("<a>&b")", R"("\u003ca\u003e\u0026b")"},
      {"\"\xE2\x80\xA8|\xE2\x80\xA9\"", R"("\u2028|\u2029")"},
      {R"(["\u003c\n", 1.10, {"k" : "ё"}])", R"(["\u003c\n",1.10,{"k":"ё"}])"},
      {"\"a\xFF"
       "b\"",
       "\"a\xEF\xBF\xBD"
       "b\""},
  };
  for (const auto& c : cases) {
    Writer w;
    w.raw(c.raw);
    EXPECT_EQ(w.str(), c.out) << c.raw;
  }
}

}  // namespace
}  // namespace velmor::json
