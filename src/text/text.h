#pragma once
/// UTF-8 text: decoding and validation, letter case, trimming. Every module that reads,
/// compares or changes the case of text does it here, so that no two places disagree on what
/// a character is or what its other case is.
///
/// Case comes from one generated table of the Unicode simple mappings (one code point to one
/// code point): lower case, upper case and case folding. Nothing depends on the locale.

#include <cstddef>
#include <string>
#include <string_view>

namespace velmor::text {

/// U+FFFD, the stand-in for a byte that is not part of valid UTF-8.
inline constexpr char32_t kReplacement = 0xFFFD;
inline constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

/// One decoded character: `len` bytes from where decoding started. When `ok` is false the
/// byte there is not the start of shortest-form UTF-8 of a Unicode scalar value (overlong
/// forms, surrogates, code points above U+10FFFF, stray or missing continuation bytes);
/// `len` is then 1, so each invalid byte stands on its own.
struct Rune {
  char32_t cp = 0;
  std::size_t len = 1;
  bool ok = false;
};

/// Decodes the character at s[i] (i < s.size()).
Rune decode(std::string_view s, std::size_t i);

/// Appends the UTF-8 form of `cp` (a Unicode scalar value).
void append(std::string& out, char32_t cp);

/// Whether all of `s` is valid UTF-8 in the sense of `decode`.
bool valid(std::string_view s);

/// How many characters `s` holds, each invalid byte counting as one (as a decoder that replaces
/// it with U+FFFD would count it).
std::size_t countChars(std::string_view s);

/// The first `n` characters of `s` (all of it when it holds fewer), counted as `countChars`
/// counts them, so a character is never cut in two.
std::string_view firstChars(std::string_view s, std::size_t n);

/// Simple (one-to-one) Unicode case mappings of one code point; anything without a mapping,
/// including values that are not code points, maps to itself.
char32_t lower(char32_t c);
char32_t upper(char32_t c);
char32_t fold(char32_t c);

/// The text with every character lower- or upper-cased by the simple mappings above; invalid
/// bytes are copied unchanged, so nothing is lost and the byte length changes only where a
/// mapping changes the length of a character's UTF-8 form.
std::string lower(std::string_view s);
std::string upper(std::string_view s);

/// Whether two texts are equal under simple case folding. An invalid byte equals only the same
/// invalid byte, never a letter and never U+FFFD.
bool equalFold(std::string_view a, std::string_view b);

/// Whether two texts are equal with ASCII letters compared without regard to case; every
/// other byte must be the same.
bool equalAscii(std::string_view a, std::string_view b);

/// ASCII white space: space, tab, line feed, vertical tab, form feed, carriage return.
bool isSpace(char c);

/// An ASCII decimal digit, 0 to 9.
bool isDigit(char c);

/// An ASCII letter, A to Z or a to z.
constexpr bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

/// The value (0 to 15) of an ASCII hexadecimal digit in either case; -1 for any other byte.
int hexValue(char c);
inline bool isHexDigit(char c) { return hexValue(c) >= 0; }

/// The two-character escape that JSON and TOML strings share for `c`: \" \\ \b \t \n \f \r;
/// empty for every other byte.
constexpr std::string_view shortEscape(unsigned char c) {
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\b': return "\\b";
    case '\t': return "\\t";
    case '\n': return "\\n";
    case '\f': return "\\f";
    case '\r': return "\\r";
    default: return {};
  }
}

/// A control character: C0 (U+0000 to U+001F) or DEL (U+007F), as a code point (a UTF-16 unit
/// too) or as a byte of UTF-8, where a byte of a multi-byte character is never one.
constexpr bool isControl(char32_t c) { return c < 0x20 || c == 0x7F; }
constexpr bool isControl(char c) { return isControl(char32_t{static_cast<unsigned char>(c)}); }

/// `s` as it may be shown on a terminal, where a control character would be carried out rather
/// than shown: every control character (C0, DEL, and C1, U+0080 to U+009F) and every byte that
/// is not part of valid UTF-8 is written as \xNN (two lower-case hex digits), one for each of
/// its bytes; everything else, a backslash included, stays as it is. Text read from a file that
/// someone else may have written (a receipt, the diagnostics log) is shown through this.
std::string printable(std::string_view s);

/// A visible ASCII character: `!` to `~`, so neither a control character, nor space, nor any
/// byte outside ASCII. Words that must stand alone on a line (an address) are made of these.
constexpr bool isVisibleAscii(char c) { return c > ' ' && c < 0x7F; }

/// `s` without ASCII white space at either end, as a view into `s`.
std::string_view trim(std::string_view s);

}  // namespace velmor::text
