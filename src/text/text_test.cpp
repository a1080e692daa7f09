#include "text/text.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>

namespace velmor::text {
namespace {

std::string utf8(char32_t cp) {
  std::string s;
  append(s, cp);
  return s;
}

// Two texts and whether a comparison should find them equal; checked in both orders.
struct Pair {
  std::string a, b;
  bool equal;
};

void expectPairs(bool (*equal)(std::string_view, std::string_view),
                 std::initializer_list<Pair> pairs) {
  for (const auto& p : pairs) {
    EXPECT_EQ(equal(p.a, p.b), p.equal) << p.a << " / " << p.b;
    EXPECT_EQ(equal(p.b, p.a), p.equal) << p.b << " / " << p.a;
  }
}

TEST(TextDecode, ShortestFormScalarsOnly) {
  struct Case {
    std::string bytes;
    char32_t cp;  // meaningful when ok
    std::size_t len;
    bool ok;
  };
  const Case cases[] = {
      {"A", U'A', 1, true},
      {"\xC2\x80", 0x80, 2, true},
      {"\xDF\xBF", 0x7FF, 2, true},
      {"\xE0\xA0\x80", 0x800, 3, true},
      {"\xEF\xBF\xBF", 0xFFFF, 3, true},
      {"\xF0\x90\x80\x80", 0x10000, 4, true},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
      {"\xD0\x81xyz", 0x401, 2, true},    // only the first character is read
      {"\xC0\x80", 0, 1, false},          // overlong NUL
      {"\xC1\xBF", 0, 1, false},          // overlong
      {"\xE0\x9F\xBF", 0, 1, false},      // overlong
      {"\xF0\x8F\xBF\xBF", 0, 1, false},  // overlong
      {"\xED\xA0\x80", 0, 1, false},      // surrogate
      {"\xED\xBF\xBF", 0, 1, false},      // surrogate
      {"\xF4\x90\x80\x80", 0, 1, false},  // above U+10FFFF
      {"\xF5\x80\x80\x80", 0, 1, false},
      {"\xFF", 0, 1, false},
      {"\x80", 0, 1, false},  // stray continuation
      {"\xC3", 0, 1, false},  // cut off at the end
      {"\xE2\x82", 0, 1, false},
      {"\xF0\x9F\x98", 0, 1, false},
      {"\xC3"
       "A",
       0, 1, false},  // continuation missing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    const Rune r = decode(c.bytes, 0);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.len, c.len);
    if (c.ok) {
      EXPECT_EQ(r.cp, c.cp);
    }
    EXPECT_EQ(valid(c.bytes.substr(0, c.len)), c.ok);
  }
}

// The checks over all code points report the first one that fails (kAll when none does);
// a test macro per code point would make them slow where the tests run under an emulator.
constexpr char32_t kAll = 0x110000;

char32_t firstBadRoundTrip() {
  for (char32_t cp = 0; cp < kAll; ++cp) {
    const std::string s = utf8(cp);
    const Rune r = decode(s, 0);
    const bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
    const bool good = surrogate ? !r.ok : r.ok && r.cp == cp && r.len == s.size();
    if (!good) return cp;
  }
  return kAll;
}

TEST(TextDecode, EveryScalarValueRoundTrips) {
  EXPECT_EQ(static_cast<unsigned>(firstBadRoundTrip()), static_cast<unsigned>(kAll));
}

// `s` with each invalid byte, as `decode` delimits them, replaced by U+FFFD.
std::string scrub(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = decode(s, i);
    if (r.ok)
      append(out, r.cp);
    else
      out.append(kReplacementUtf8);
    i += r.len;
  }
  return out;
}

TEST(TextDecode, InvalidBytesAreReplacedOneByOne) {
  struct Case {
    std::string in, scrubbed;
    bool valid;
  };
  const std::string R(kReplacementUtf8);
  const Case cases[] = {
      {"", "", true},
      {"plain ASCII", "plain ASCII", true},
      {"Ёлка, 𐐀, €", "Ёлка, 𐐀, €", true},
      {"a\xFF"
       "b",
       "a" + R + "b", false},
      {"\xE2\x82", R + R, false},               // a cut-off sequence: each byte on its own
      {"\xED\xA0\x80", R + R + R, false},       // a surrogate
      {"\xC0\xAE.txt", R + R + ".txt", false},  // an overlong "."
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD", true},   // U+FFFD itself is valid
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(valid(c.in), c.valid);
    EXPECT_EQ(scrub(c.in), c.scrubbed);
    EXPECT_TRUE(valid(scrub(c.in)));
  }
}

// The characters where case goes wrong when a table covers only some scripts, or mixes up
// lower-casing and folding.
TEST(TextCase, TrickyCharacters) {
  struct Case {
    const char* name;
    char32_t in, lower, upper, fold;
  };
  const Case cases[] = {
      {"Latin A", U'A', U'a', U'A', U'a'},
      {"Cyrillic capital Io", 0x0401, 0x0451, 0x0401, 0x0451},
      {"Cyrillic small io", 0x0451, 0x0451, 0x0401, 0x0451},
      {"Cyrillic capital Ya", 0x042F, 0x044F, 0x042F, 0x044F},
      {"Cyrillic capital Dzhe", 0x040F, 0x045F, 0x040F, 0x045F},
      {"Cyrillic small rounded ve", 0x1C80, 0x1C80, 0x0412, 0x0432},
      {"Greek capital sigma", 0x03A3, 0x03C3, 0x03A3, 0x03C3},
      {"Greek final sigma", 0x03C2, 0x03C2, 0x03A3, 0x03C3},
      {"Greek tonos", 0x0386, 0x03AC, 0x0386, 0x03AC},
      {"micro sign", 0x00B5, 0x00B5, 0x039C, 0x03BC},
      {"Turkish dotted capital I", 0x0130, U'i', 0x0130, 0x0130},
      {"Turkish dotless small i", 0x0131, 0x0131, U'I', 0x0131},
      {"sharp s", 0x00DF, 0x00DF, 0x00DF, 0x00DF},
      {"capital sharp s", 0x1E9E, 0x00DF, 0x1E9E, 0x00DF},
      {"y with diaeresis", 0x00FF, 0x00FF, 0x0178, 0x00FF},
      {"multiplication sign", 0x00D7, 0x00D7, 0x00D7, 0x00D7},
      {"title-case DZ with caron", 0x01C5, 0x01C6, 0x01C4, 0x01C6},
      {"j with caron (no simple upper)", 0x01F0, 0x01F0, 0x01F0, 0x01F0},
      {"Kelvin sign", 0x212A, U'k', 0x212A, U'k'},
      {"Ohm sign", 0x2126, 0x03C9, 0x2126, 0x03C9},
      {"Armenian capital Ayb", 0x0531, 0x0561, 0x0531, 0x0561},
      {"Armenian ligature ech yiwn", 0x0587, 0x0587, 0x0587, 0x0587},
      {"Georgian Mtavruli An", 0x1C90, 0x10D0, 0x1C90, 0x10D0},
      {"Cherokee A (folds to the capital)", 0xAB70, 0xAB70, 0x13A0, 0x13A0},
      {"Deseret capital Long I", 0x10400, 0x10428, 0x10400, 0x10428},
      {"Deseret small long i", 0x10428, 0x10428, 0x10400, 0x10428},
      {"Adlam capital Alif", 0x1E900, 0x1E922, 0x1E900, 0x1E922},
      {"CJK ideograph", 0x4E2D, 0x4E2D, 0x4E2D, 0x4E2D},
      {"beyond Unicode", 0x110000, 0x110000, 0x110000, 0x110000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lower(c.in), c.lower);
    EXPECT_EQ(upper(c.in), c.upper);
    EXPECT_EQ(fold(c.in), c.fold);
    EXPECT_EQ(lower(utf8(c.in)), utf8(c.lower));
    EXPECT_EQ(upper(utf8(c.in)), utf8(c.upper));
  }
}

// Properties of the simple mappings that hold for every code point; a truncated, unsorted or
// hand-edited table breaks them.
char32_t firstInconsistentMapping() {
  for (char32_t c = 0; c < kAll; ++c) {
    const char32_t l = lower(c), u = upper(c), f = fold(c);
    bool good = fold(f) == f && lower(l) == l && upper(u) == u;
    // A mapping never leads to a surrogate, which has no UTF-8 form.
    for (char32_t m : {l, u, f}) good = good && (m == c || m < 0xD800 || m > 0xDFFF);
    // Only the Turkish i's have a case partner outside their fold class.
    if (c != 0x0130 && c != 0x0131) good = good && fold(l) == f && fold(u) == f;
    if (!good) return c;
  }
  return kAll;
}

TEST(TextCase, MappingsAreConsistentForEveryCodePoint) {
  EXPECT_EQ(static_cast<unsigned>(firstInconsistentMapping()), static_cast<unsigned>(kAll));
}

TEST(TextCase, WholeTexts) {
  struct Case {
    std::string in, lower, upper;
  };
  const Case cases[] = {
      {"AbZ09 _", "abz09 _", "ABZ09 _"},
      {"ЁАБВЯЖ ПАРОЛЬ", "ёабвяж пароль", "ЁАБВЯЖ ПАРОЛЬ"},
      {"ЀЏ", "ѐџ", "ЀЏ"},
      {"ÀÉÖ×Þ", "àéö×þ", "ÀÉÖ×Þ"},
      {"да", "да", "ДА"},
      {"Да", "да", "ДА"},
      {"yEs", "yes", "YES"},
      {"ёж", "ёж", "ЁЖ"},
      {"Straße ẞ", "straße ß", "STRAßE ẞ"},
      {"ΣΊΣΥΦΟΣ", "σίσυφοσ", "ΣΊΣΥΦΟΣ"},
      {"Kı İ", "kı i", "KI İ"},
      {"𐐀𐐨", "𐐨𐐨", "𐐀𐐀"},
      // Invalid bytes stay where they were, unchanged.
      {"\xFF"
       "A",
       "\xFF"
       "a",
       "\xFF"
       "A"},
      {"Я\xD0", "я\xD0", "Я\xD0"},
      {"\xC0\xC1", "\xC0\xC1", "\xC0\xC1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(lower(c.in), c.lower);
    EXPECT_EQ(upper(c.in), c.upper);
  }
}

TEST(TextAscii, CaseInsensitiveComparisonAndTrimming) {
  expectPairs(equalAscii,
              {
                  {"303A", "303a", true},
                  {"COM", "com", true},
                  {"CONIN$", "conin$", true},
                  {"303A", "303B", false},
                  {"COM", "COM1", false},
                  {"", "", true},
                  {"É", "é", false},  // only ASCII letters are folded
                  {"\xC3\x89", "\xC3\x89", true},
                  {"[", "{", false},  // 0x5B and 0x7B differ by the case bit but are not letters
              });
  struct Trim {
    std::string in, out;
  };
  const Trim trims[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  1 ", "1"},
      {"\tДА\r\n", "ДА"},
      {" y e s ", "y e s"},
      {"\xC2\xA0"
       "1",
       "\xC2\xA0"
       "1"},  // a no-break space is not ASCII white space
  };
  for (const auto& c : trims) EXPECT_EQ(trim(c.in), c.out) << testing::PrintToString(c.in);
}

// The byte classes at their edges, bytes above 0x7F included (a negative char on most systems).
TEST(TextAscii, ByteClassesAtTheirEdges) {
  struct Case {
    unsigned char byte;
    bool digit;
    int hex;
    bool control, visible, space;
  };
  const Case cases[] = {
      {0x00, false, -1, true, false, false},  {'\t', false, -1, true, false, true},
      {0x1F, false, -1, true, false, false},  {' ', false, -1, false, false, true},
      {'!', false, -1, false, true, false},   {'/', false, -1, false, true, false},
      {'0', true, 0, false, true, false},     {'9', true, 9, false, true, false},
      {':', false, -1, false, true, false},   {'@', false, -1, false, true, false},
      {'A', false, 10, false, true, false},   {'F', false, 15, false, true, false},
      {'G', false, -1, false, true, false},   {'`', false, -1, false, true, false},
      {'a', false, 10, false, true, false},   {'f', false, 15, false, true, false},
      {'g', false, -1, false, true, false},   {'~', false, -1, false, true, false},
      {0x7F, false, -1, true, false, false},  {0x80, false, -1, false, false, false},
      {0x85, false, -1, false, false, false}, {0xA0, false, -1, false, false, false},
      {0xB9, false, -1, false, false, false}, {0xFF, false, -1, false, false, false},
  };
  for (const auto& c : cases) {
    const char ch = static_cast<char>(c.byte);
    SCOPED_TRACE(static_cast<int>(c.byte));
    EXPECT_EQ(isDigit(ch), c.digit);
    EXPECT_EQ(hexValue(ch), c.hex);
    EXPECT_EQ(isHexDigit(ch), c.hex >= 0);
    EXPECT_EQ(isControl(ch), c.control);
    EXPECT_EQ(isVisibleAscii(ch), c.visible);
    EXPECT_EQ(isSpace(ch), c.space);
  }
  // ASCII letters, at the edges of both runs; no byte of a UTF-8 sequence is one.
  for (char ch : {'A', 'Z', 'a', 'z', 'G', 'g'}) EXPECT_TRUE(isAsciiLetter(ch)) << ch;
  for (char ch : {'@', '[', '`', '{', '0', ' ', '\x80', '\xC3', '\xFF'})
    EXPECT_FALSE(isAsciiLetter(ch)) << static_cast<int>(static_cast<unsigned char>(ch));
  // As code points (UTF-16 units on Windows): only C0 and DEL; C1 controls and U+FFFD are not.
  EXPECT_TRUE(isControl(U'\x1F'));
  EXPECT_TRUE(isControl(U'\x7F'));
  EXPECT_FALSE(isControl(U'\x85'));
  EXPECT_FALSE(isControl(kReplacement));
  EXPECT_FALSE(isControl(char32_t{0x10000 + 0x1F}));
}

// Characters are counted and cut as a decoder that replaces invalid bytes sees them.
TEST(TextDecode, CountsAndCutsWholeCharacters) {
  struct Case {
    std::string in;
    std::size_t count;
    std::size_t first2;  // bytes in the first two characters
  };
  const Case cases[] = {
      {"", 0, 0},          {"a", 1, 1},
      {"abc", 3, 2},       {"ДА!", 3, 4},
      {"€€€", 3, 6},       {"\xF0\x9F\x98\x80x", 2, 5},  // U+1F600 is one character
      {"\x80\x80x", 3, 2},                               // each stray continuation byte is one
      {"\xE2\x82", 2, 2},                                // a cut character: each byte on its own
      {"\xC3(", 2, 2},     {"\xED\xA0\x80", 3, 2},  // an encoded surrogate is three invalid bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(countChars(c.in), c.count);
    EXPECT_EQ(firstChars(c.in, 2), std::string_view(c.in).substr(0, c.first2));
    EXPECT_EQ(firstChars(c.in, c.count + 1), c.in);
    EXPECT_EQ(firstChars(c.in, 0), "");
  }
}

// Text from a file someone else may have written is shown with nothing a terminal would carry
// out: each control character's bytes and each invalid byte as \xNN; letters of any script, a
// backslash and the characters right past the controls stay as they are.
TEST(TextPrintable, ControlsAndInvalidBytesAreShownEscaped) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"2026-12-17T21:00:00Z  Codex  create_note", "2026-12-17T21:00:00Z  Codex  create_note"},
      {"Заметки/день 1.txt €😀", "Заметки/день 1.txt €😀"},
      {"C:\\Users\\a\\x41", "C:\\Users\\a\\x41"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {"\x1b]0;title\x07", "\\x1b]0;title\\x07"},
      {"line\nnext\r\tend\x7f", "line\\x0anext\\x0d\\x09end\\x7f"},
      {"\xc2\x9b"
       "31m \xc2\x85",
       "\\xc2\\x9b31m \\xc2\\x85"},                // C1: CSI and NEL
      {"\xc2\xa0\xc2\x7f", "\xc2\xa0\\xc2\\x7f"},  // U+00A0 stays; a cut character
      {"\x9b"
       "31m\xff\xed\xa0\x80",
       "\\x9b31m\\xff\\xed\\xa0\\x80"},  // stray bytes, a surrogate
      {" ~", " ~"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(printable(c.in), c.out);
  }
}

TEST(TextFold, MemberNamesCompareUnderSimpleFolding) {
  expectPairs(equalFold,
              {
                  {"Serial", "serial", true},
                  {"SERIAL", "sErIaL", true},
                  {"ID", "id", true},
                  {"Serial", "Serial_", false},
                  {"client_id", "clientid", false},
                  {"client-id", "client_id", false},
                  {"client-id", "CLIENT-ID", true},
                  {"", "", true},
                  {"a", "", false},
                  {"Key",
                   "\xE2\x84\xAA"
                   "ey",
                   true},  // KELVIN SIGN
                  {"kelvin",
                   "\xE2\x84\xAA"
                   "ELVIN",
                   true},
                  {"Serial",
                   "\xC5\xBF"
                   "erial",
                   true},  // LONG S
                  {"SERIAL",
                   "\xC5\xBF"
                   "ERIAL",
                   true},
                  {"\xC3\x89t\xC3\xA9", "\xC3\xA9T\xC3\x89", true},  // Été / éTÉ
                  {"\xC3\x97", "\xC3\xB7", false},                   // × is not ÷
                  {"\xC3\xBF", "\xC5\xB8", true},                    // ÿ / Ÿ
                  {"\xC4\x80", "\xC4\x81", true},                    // Ā / ā
                  {"\xC5\x81", "\xC5\x82", true},                    // Ł / ł
                  {"\xC5\xB9", "\xC5\xBA", true},                    // Ź / ź
                  {"\xC4\xB0", "i", false},                          // İ has no simple fold to i
                  {"\xC4\xB1", "I", false},                          // ı neither
                  {"\xCE\xA3\xCE\xB9\xCE\xB3\xCE\xBC\xCE\xB1",
                   "\xCF\x83\xCE\xB9\xCE\xB3\xCE\xBC\xCE\xB1", true},  // Σιγμα
                  {"\xCF\x82", "\xCE\xA3", true},                      // final sigma
                  {"\xC2\xB5", "\xCE\x9C", true},                      // MICRO SIGN / Μ
                  {"\xCE\x86", "\xCE\xAC", true},                      // Ά / ά
                  {"\xD0\x98\xD0\x9C\xD0\xAF", "\xD0\xB8\xD0\xBC\xD1\x8F", true},  // ИМЯ / имя
                  {"\xD0\x81\xD0\xB6", "\xD1\x91\xD0\x96", true},                  // Ёж / ёЖ
                  {"\xD0\x8F", "\xD1\x9F", true},                                  // Џ / џ
                  {"\xD0\x80", "\xD1\x90", true},                                  // Ѐ / ѐ
                  {"\xD0\x90", "A", false},  // Cyrillic А is not Latin A
                  {"\xFF", "\xFF", true},
                  {"\xFF", "\xFE", false},
                  {"\xFF", "\xEF\xBF\xBD", false},
              });
}

}  // namespace
}  // namespace velmor::text
