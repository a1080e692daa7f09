#include "usb/answer.h"

#include <cstdint>

#include "platform/crypto.h"
#include "text/text.h"

namespace velmor::usb {

namespace {

// Length of the white-space character at `i`, or 0. Besides ASCII white space the robot's
// answer may carry Unicode spaces (NEL, no-break space, the U+2000 block, ...) in UTF-8;
// an invalid byte is never white space.
std::size_t spaceAt(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) -> unsigned {
    return k < s.size() ? static_cast<std::uint8_t>(s[k]) : 0u;
  };
  unsigned b = at(i);
  if (text::isSpace(static_cast<char>(b))) return 1;
  if (b == 0xC2 && (at(i + 1) == 0x85 || at(i + 1) == 0xA0)) return 2;
  if (b == 0xE1 && at(i + 1) == 0x9A && at(i + 2) == 0x80) return 3;  // U+1680
  if (b == 0xE2 && at(i + 1) == 0x80) {
    unsigned c = at(i + 2);
    if ((c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF)
      return 3;  // U+2000-200A, 2028, 2029, 202F
  }
  if (b == 0xE2 && at(i + 1) == 0x81 && at(i + 2) == 0x9F) return 3;  // U+205F
  if (b == 0xE3 && at(i + 1) == 0x80 && at(i + 2) == 0x80) return 3;  // U+3000
  return 0;
}

}  // namespace

// Lives here rather than beside the port code so the answer handling stands alone.
bool verify(std::string_view line, std::string_view key, std::string_view signature) {
  auto point = crypto::unhex(key);
  if (!point || point->size() != 65 || (*point)[0] != 0x04) return false;
  auto sig = crypto::unhex(signature);
  if (!sig || sig->size() != 64) return false;
  return crypto::verifyP256(*point, crypto::sha256(line), *sig);
}

std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0, start = 0;
  bool inField = false;
  while (i < line.size()) {
    std::size_t w = spaceAt(line, i);
    if (w) {
      if (inField) fields.push_back(line.substr(start, i - start));
      inField = false;
      i += w;
    } else {
      if (!inField) start = i;
      inField = true;
      ++i;
    }
  }
  if (inField) fields.push_back(line.substr(start));
  return fields;
}

std::string requestLine(std::string_view nonce, std::string_view client, std::string_view op,
                        std::string_view label) {
  std::string line = "VL1 ";
  line.append(nonce).append(" ").append(client).append(" ").append(op).append(" ").append(label);
  return line;
}

AnswerReader::AnswerReader(std::string line, std::string nonce, std::string pinned,
                           bool wantSignature)
    : line_(std::move(line)),
      nonce_(std::move(nonce)),
      pinned_(std::move(pinned)),
      wantSignature_(wantSignature) {}

std::optional<Result<std::string>> AnswerReader::judge(std::string_view line) const {
  auto f = splitFields(line);
  if (f.size() < 2 || f[0] != "VL1") return std::nullopt;
  // A robot without a usable key says so whatever request it is answering.
  if (f[1] == "KEY_ERROR" || f[1] == "SIGN_ERROR")
    return Result<std::string>(fail(kSigningUnavailable));
  // Answers to earlier requests (and refusals that name no request) are not for us.
  if (f.size() < 3 || f[2] != nonce_) return std::nullopt;
  if (f[1] == "DENY") return Result<std::string>(fail(kDenied));
  if (f.size() == 5 && f[1] == "OK" && (pinned_.empty() || f[3] == pinned_) &&
      verify(line_, f[3], f[4]))
    return Result<std::string>(std::string(wantSignature_ ? f[4] : f[3]));
  // What went wrong, for whoever helps: keys by their fingerprints alone, never a signature.
  std::string why;
  if (f.size() != 5 || f[1] != "OK")
    why = "the answer is not \"VL1 OK <nonce> <key> <signature>\" (" + std::to_string(f.size()) +
          " fields)";
  else if (!pinned_.empty() && f[3] != pinned_ && keyFingerprint(f[3]) == keyFingerprint(pinned_))
    // The key is compared as text: the same digits in other letters are not the pinned key.
    why = "the robot answered with the pairing's key " + keyFingerprint(f[3]) +
          " written in other letters";
  else if (!pinned_.empty() && f[3] != pinned_)
    why = "the robot answered with key " + keyFingerprint(f[3]) + ", the pairing pins key " +
          keyFingerprint(pinned_);
  else
    why = "the signature does not verify with key " + keyFingerprint(f[3]);
  return Result<std::string>(causedBy(fail(ErrorKind::Mismatch, kMismatch), why));
}

std::string keyFingerprint(std::string_view key) {
  // The key's bytes where it is hexadecimal, as the robot means it; its text otherwise.
  const auto bytes = crypto::unhex(key);
  const crypto::Digest digest =
      bytes ? crypto::sha256(
                  std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()))
            : crypto::sha256(key);
  return crypto::hex(digest.data(), 8);
}

std::optional<Result<std::string>> AnswerReader::feed(std::string_view bytes) {
  carry_.append(bytes);
  std::size_t from = 0, lf;
  while ((lf = carry_.find('\n', from)) != std::string::npos) {
    auto decision = judge(std::string_view(carry_).substr(from, lf - from));
    from = lf + 1;
    if (decision) {
      carry_.clear();
      return decision;
    }
  }
  carry_.erase(0, from);
  // A line that never ends must not grow without bound; what follows its cut counts as a
  // line of its own.
  if (carry_.size() > kMaxCarry) carry_.clear();
  return std::nullopt;
}

}  // namespace velmor::usb
