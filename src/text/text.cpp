/*
 * Walks UTF-8 one character at a time and builds case conversion, folded comparison, counting,
 * cutting and escaping on that walk. decode reports the character at an index and how many bytes
 * it spans, at least 1 even on failure, so loops that advance by it always end. Case mappings
 * handle ASCII by arithmetic and look up everything else in a constant sorted table. Converting a
 * whole text decodes, maps and re-encodes each valid character. No mutable state is shared, so
 * calls need no particular order.
 */
#include "text/text.h"

#include <algorithm>
#include <iterator>

namespace velmor::text {
namespace {

struct CaseRow {
  char32_t cp, lower, upper, fold;
};

// Sorted by code point; rows exist only where some mapping is not the identity.
constexpr CaseRow kCase[] = {
#include "text/case_table.inc"
};

constexpr bool strictlySorted() {
  // Using >= rejects duplicates as well as disorder, so a code point has at most one row.
  for (std::size_t i = 1; i < std::size(kCase); ++i)
    if (kCase[i - 1].cp >= kCase[i].cp) return false;
  return true;
}
static_assert(strictlySorted(), "the case table must be sorted for the binary search");

const CaseRow* caseRow(char32_t c) {
  auto it = std::lower_bound(std::begin(kCase), std::end(kCase), c,
                             [](const CaseRow& row, char32_t v) { return row.cp < v; });
  // lower_bound stops at the first row not below c, which may belong to a later code point, hence
  // the equality test. Null means c maps to itself.
  return it != std::end(kCase) && it->cp == c ? &*it : nullptr;
}

// Without the cast, a signed char such as 0xC3 would sign-extend to a huge value and fail the
// range tests in decode.
unsigned byteAt(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

// Each character of `s` through `map`; each invalid byte kept as it is.
std::string rewrite(std::string_view s, char32_t (*map)(char32_t)) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const Rune r = decode(s, i);
    if (r.ok)
      append(out, map(r.cp));
    else
      out.push_back(s[i]);
    i += r.len;
  }
  return out;
}

// Invalid bytes get values above every code point, so they compare only with themselves.
char32_t nextFolded(std::string_view s, std::size_t& i) {
  const Rune r = decode(s, i);
  i += r.len;
  // i has already moved past the invalid byte, so i - 1 is its position; 0xFF yields 0x1100FF.
  if (!r.ok) return 0x110000u + byteAt(s, i - 1);
  return fold(r.cp);
}

}  // namespace

Rune decode(std::string_view s, std::size_t i) {
  const unsigned b0 = byteAt(s, i);
  if (b0 < 0x80) return {b0, 1, true};
  // Payload bits of the continuation byte k places on, or -1 when there is none.
  auto cont = [&](std::size_t k) -> int {
    if (i + k >= s.size()) return -1;
    const unsigned b = byteAt(s, i + k);
    return (b & 0xC0u) == 0x80u ? static_cast<int>(b & 0x3Fu) : -1;
  };
  std::size_t n = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // C0 and C1 could only begin overlong forms, so two-byte leads start at C2.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 1, cp = b0 & 0x1Fu, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 2, cp = b0 & 0x0Fu, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 3, cp = b0 & 0x07u, min = 0x10000;
  } else {
    return {};
  }
  for (std::size_t k = 1; k <= n; ++k) {
    const int c = cont(k);
    if (c < 0) return {};
    // Each continuation byte adds six low bits: D0 81 starts as 0x10 and becomes 0x401.
    cp = (cp << 6) | static_cast<unsigned>(c);
  }
  // The lead byte alone can't exclude these: E0 9F BF gives 0x7FF, below its minimum of 0x800, and
  // F4 90 80 80 gives 0x110000.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
  return {cp, n + 1, true};
}

void append(std::string& out, char32_t cp) {
  auto put = [&](unsigned v) { out.push_back(static_cast<char>(v)); };
  const auto c = static_cast<unsigned>(cp);
  if (c < 0x80) {
    put(c);
  } else if (c < 0x800) {
    put(0xC0 | (c >> 6));
    put(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    put(0xE0 | (c >> 12));
    put(0x80 | ((c >> 6) & 0x3F));
    put(0x80 | (c & 0x3F));
  } else {
    put(0xF0 | (c >> 18));
    put(0x80 | ((c >> 12) & 0x3F));
    put(0x80 | ((c >> 6) & 0x3F));
    put(0x80 | (c & 0x3F));
  }
}

bool valid(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const Rune r = decode(s, i);
    if (!r.ok) return false;
    i += r.len;
  }
  return true;
}

char32_t lower(char32_t c) {
  if (c < 0x80) return (c >= U'A' && c <= U'Z') ? c + 0x20 : c;
  const CaseRow* row = caseRow(c);
  return row ? row->lower : c;
}

char32_t upper(char32_t c) {
  if (c < 0x80) return (c >= U'a' && c <= U'z') ? c - 0x20 : c;
  const CaseRow* row = caseRow(c);
  return row ? row->upper : c;
}

char32_t fold(char32_t c) {
  if (c < 0x80) return (c >= U'A' && c <= U'Z') ? c + 0x20 : c;
  const CaseRow* row = caseRow(c);
  return row ? row->fold : c;
}

// The parameter type of rewrite selects the char32_t overload here, so this does not call itself.
std::string lower(std::string_view s) { return rewrite(s, lower); }

std::string upper(std::string_view s) { return rewrite(s, upper); }

bool equalFold(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  // The indexes advance separately because equal characters may differ in length: the Kelvin sign
  // takes three bytes, k one. Sizes therefore can't be compared first.
  while (i < a.size() && j < b.size()) {
    if (nextFolded(a, i) != nextFolded(b, j)) return false;
  }
  return i == a.size() && j == b.size();
}

bool equalAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned x = byteAt(a, i), y = byteAt(b, i);
    if (x >= 'A' && x <= 'Z') x += 0x20;
    if (y >= 'A' && y <= 'Z') y += 0x20;
    if (x != y) return false;
  }
  return true;
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::size_t countChars(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += decode(s, i).len) ++n;
  return n;
}

std::string_view firstChars(std::string_view s, std::size_t n) {
  std::size_t end = 0;
  // Testing end first keeps decode within bounds when n exceeds the character count.
  for (std::size_t k = 0; k < n && end < s.size(); ++k) end += decode(s, end).len;
  return s.substr(0, end);
}

std::string printable(std::string_view s) {
  constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = decode(s, i);
    // C1 is tested on the decoded code point, since its bytes also occur in ordinary characters.
    // U+0085 becomes \xc2\x85, while U+00A0 stays.
    const bool shownAsIs = r.ok && !isControl(r.cp) && !(r.cp >= 0x80 && r.cp <= 0x9F);
    for (std::size_t k = 0; k < r.len; ++k) {
      if (shownAsIs) {
        out += s[i + k];
        continue;
      }
      const auto byte = static_cast<unsigned char>(s[i + k]);
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
    i += r.len;
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace velmor::text
