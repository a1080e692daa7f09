// A receipts file is read from wherever a person points `velmor receipts verify`: any bytes. The
// input's first bytes choose how the rest is fed to the checker (the sizes of its pieces, and
// whether a run of bytes at or past the longest line is laid into it); the checker fed so must come
// to the same answer as the lines checked one by one from the whole text, and as the checker fed
// all at once: the same count (and of it, the same number of the old form, unsealed), the same
// first bad line and reason, a torn last line exactly when the text ends without a line feed. The
// lines are of either form, sealed or old, in any order. The key checked against is the first
// readable receipt's, so that good receipts of any test key stay good. Every line also goes through
// `parse`, and what it reads must be written back by `format` and read again the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "approval/receipt.h"
#include "text/text.h"

namespace {

namespace receipts = velmor::receipts;

struct Answer {
  std::size_t checked = 0;
  std::size_t unsealed = 0;
  bool torn = false;
  std::optional<std::uint64_t> badLine;
  std::string why;
  bool operator==(const Answer&) const = default;
};

Answer answerOf(const receipts::Checker& c) {
  Answer a{c.checked(), c.unsealed(), c.torn(), std::nullopt, ""};
  if (c.failure()) {
    a.badLine = c.failure()->line;
    a.why = c.failure()->why;
  }
  return a;
}

bool sameReceipt(const receipts::Receipt& a, const receipts::Receipt& b) {
  return a.form == b.form && a.line == b.line && a.salt == b.salt && a.arguments == b.arguments &&
         a.key == b.key && a.signature == b.signature && a.prev == b.prev && a.at == b.at &&
         a.client == b.client && a.tool == b.tool;
}

// A member without a hex form is written as a JSON string, so it comes back as it was only when
// it is valid UTF-8 (a lone surrogate escape reads as bytes no JSON string can carry).
bool plainMembersValid(const receipts::Receipt& r) {
  for (const std::string* s : {&r.salt, &r.key, &r.signature, &r.prev, &r.at, &r.client, &r.tool})
    if (!velmor::text::valid(*s)) return false;
  return true;
}

void checkParse(std::string_view line) {
  auto r = receipts::parse(line);
  if (!r) {
    if (r.errorText().empty()) std::abort();
    return;
  }
  const std::string written = receipts::format(*r);
  if (written.find('\n') != std::string::npos) std::abort();
  auto again = receipts::parse(written);
  if (!again) std::abort();
  if (plainMembersValid(*r) && !sameReceipt(*r, *again)) std::abort();
}

// The lines of the whole text checked one by one, each on its own and then in its order, as
// the checker must check them.
Answer reference(std::string_view text, const std::string& key) {
  Answer a;
  receipts::Order order;
  std::string prev(receipts::kFirstPrev);
  std::uint64_t n = 0;
  for (;; a.unsealed = order.unsealed()) {
    const std::size_t lf = text.find('\n');
    if (lf == std::string_view::npos) break;
    const std::string_view line = text.substr(0, lf);
    text.remove_prefix(lf + 1);
    ++n;
    if (line.size() > receipts::kMaxLine) {
      a.badLine = n;
      a.why = "строка длиннее " + std::to_string(receipts::kMaxLine) + " байт";
      return a;
    }
    auto r = receipts::parse(line);
    if (!r) {
      a.badLine = n;
      a.why = r.errorText();
      return a;
    }
    const receipts::Verdict verdict = receipts::checkLine(line, prev, key);
    if (verdict.why != receipts::check(*r, prev, key)) std::abort();
    if (auto why = verdict.why ? verdict.why : order.next(n, verdict)) {
      a.badLine = n;
      a.why = *why;
      return a;
    }
    prev = receipts::chainHash(line);
    ++a.checked;
  }
  a.torn = !text.empty();
  return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // data[0]: bits 0-2 the number of piece sizes (none: one piece), bit 3 a long run laid in.
  const std::size_t sizes = data[0] & 7;
  const bool longRun = (data[0] & 8) != 0;
  std::size_t at = 1;
  if (size < at + sizes + (longRun ? 2 : 0)) return 0;
  std::vector<std::size_t> pieces;
  // Pieces of up to 256 bytes; over a run past the bound they are longer (a prime times that, so
  // their ends fall at every distance from the bound), or a run would take a million pieces.
  const std::size_t scale = longRun ? 251 : 1;
  for (std::size_t i = 0; i < sizes; ++i) pieces.push_back((std::size_t{data[at++]} + 1) * scale);
  std::string text(reinterpret_cast<const char*>(data + at + (longRun ? 2 : 0)),
                   size - at - (longRun ? 2 : 0));
  if (longRun) {
    // Lengths at the bound and past it, where the line under way must stop being kept.
    static constexpr std::size_t kRuns[] = {receipts::kMaxLine - 1, receipts::kMaxLine,
                                            receipts::kMaxLine + 1, 2 * receipts::kMaxLine + 5};
    const std::size_t run = kRuns[data[at] & 3];
    const std::size_t where = data[at + 1] % (text.size() + 1);
    text.insert(where, run, data[at] & 4 ? '{' : 'x');
  }

  // Each line through the reader, and the splitter's lines against the text's own.
  std::vector<std::string_view> lines;
  {
    std::string_view rest = text;
    for (std::size_t lf; (lf = rest.find('\n')) != std::string_view::npos;
         rest.remove_prefix(lf + 1))
      lines.push_back(rest.substr(0, lf));
    receipts::LineSplitter splitter;
    std::size_t n = 0, from = 0, piece = 0;
    while (from < text.size()) {
      const std::size_t len = pieces.empty() ? text.size() : pieces[piece++ % pieces.size()];
      const std::string_view bytes = std::string_view(text).substr(from, len);
      from += bytes.size();
      if (!splitter.feed(bytes, [&](std::string_view line, bool tooLong) {
            if (n >= lines.size()) std::abort();
            const bool over = lines[n].size() > receipts::kMaxLine;
            if (tooLong != over || (over ? !line.empty() : line != lines[n])) std::abort();
            ++n;
            return true;
          }))
        std::abort();
    }
    if (n != lines.size() || splitter.pending() != !rest.empty()) std::abort();
  }
  for (std::string_view line : lines)
    if (line.size() <= receipts::kMaxLine) checkParse(line);

  std::string key;
  for (std::string_view line : lines)
    if (line.size() <= receipts::kMaxLine)
      if (auto r = receipts::parse(line)) {
        key = r->key;
        break;
      }

  receipts::Checker inPieces(key);
  std::size_t from = 0, piece = 0;
  while (from < text.size()) {
    const std::size_t len = pieces.empty() ? text.size() : pieces[piece++ % pieces.size()];
    const std::string_view bytes = std::string_view(text).substr(from, len);
    inPieces.feed(bytes);
    from += bytes.size();
  }
  inPieces.finish();
  receipts::Checker whole(key);
  whole.feed(text);
  whole.finish();

  const Answer expected = reference(text, key);
  if (answerOf(inPieces) != expected || answerOf(whole) != expected) std::abort();
  return 0;
}
