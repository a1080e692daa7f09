// Reads arbitrary bytes as UTF-8 text. The decoder must account for every byte, replacing
// exactly the invalid ones; case mapping must keep invalid bytes and valid text apart; and
// the comparisons must agree with the mappings they are built on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "text/text.h"

namespace text = velmor::text;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string s(reinterpret_cast<const char*>(data), size);

  // Walking the text: every step moves on, valid steps re-encode to the same bytes.
  std::size_t i = 0;
  std::size_t invalid = 0;
  std::string again;
  std::string scrubbed;  // each invalid byte replaced by U+FFFD, as the JSON writer does
  while (i < s.size()) {
    const text::Rune r = text::decode(s, i);
    check(r.len >= 1 && r.len <= 4 && i + r.len <= s.size());
    if (r.ok) {
      std::string one;
      text::append(one, r.cp);
      check(one == s.substr(i, r.len));
      again += one;
      scrubbed += one;
    } else {
      check(r.len == 1);
      ++invalid;
      again += s[i];
      scrubbed += text::kReplacementUtf8;
    }
    i += r.len;
  }
  check(again == s);
  check(text::valid(s) == (invalid == 0));

  check(text::valid(scrubbed));
  check(scrubbed.size() == s.size() + 2 * invalid);  // each byte became 3 bytes of U+FFFD
  if (invalid == 0) check(scrubbed == s);

  // Case mapping keeps invalid bytes as they are, so valid text stays valid and the other
  // way round; mapping twice changes nothing more.
  const std::string low = text::lower(s);
  const std::string up = text::upper(s);
  check(text::valid(low) == (invalid == 0) && text::valid(up) == (invalid == 0));
  check(text::lower(low) == low && text::upper(up) == up);
  check(text::equalFold(s, s) && text::equalFold(low, up) == text::equalFold(up, low));

  // Halves compared both ways give the same answer.
  const std::string_view a = std::string_view(s).substr(0, size / 2);
  const std::string_view b = std::string_view(s).substr(size / 2);
  check(text::equalFold(a, b) == text::equalFold(b, a));
  check(text::equalAscii(a, b) == text::equalAscii(b, a));
  if (text::equalAscii(a, b)) check(text::equalFold(a, b));

  const std::string_view t = text::trim(s);
  check(t.empty() || (!text::isSpace(t.front()) && !text::isSpace(t.back())));
  return 0;
}
