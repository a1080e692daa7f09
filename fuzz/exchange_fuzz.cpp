// Feeds arbitrary robot output to the answer handling of one request. The first byte picks
// the read size and whether a key is pinned; the rest arrives in reads of that size.
//
// Two readers, one wanting the signature and one the key, see the same bytes and must decide
// alike. An approval is only allowed when that key and that signature verify for this exact
// request line (and the key is the pinned one, byte for byte, when a key is pinned).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "usb/answer.h"
#include "usb/link.h"

namespace {

const std::string kNonce = "00112233445566778899aabbccddeeff";
const std::string kLine = "VL1 00112233445566778899aabbccddeeff Velmor read notes.txt";
const std::string kKey =
    "04c2dcc1f67f89b3072f5ae64eabdd48cca38bc8673e707157daa1bd629f8220c3053de0e3bb3b46ff3ea6db75f9c7"
    "80710784a88378d42"
    "d1e4135fc097cb7c829";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const unsigned mode = data[0];
  const bool pin = (mode & 1) != 0;
  const std::size_t chunk = 1 + (mode >> 1) * 4;  // 1 to 509 bytes, like reads of at most 512
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);

  const std::string pinned = pin ? kKey : "";
  velmor::usb::AnswerReader bySignature(kLine, kNonce, pinned, true);
  velmor::usb::AnswerReader byKey(kLine, kNonce, pinned, false);
  while (!rest.empty()) {
    std::string_view read = rest.substr(0, chunk);
    rest.remove_prefix(read.size());
    auto s = bySignature.feed(read);
    auto k = byKey.feed(read);
    if (s.has_value() != k.has_value()) std::abort();
    if (!s) {
      if (bySignature.carry().size() > velmor::usb::kMaxCarry) std::abort();
      continue;
    }
    if (s->ok() != k->ok()) std::abort();
    if (s->ok()) {
      const std::string& sig = s->value();
      const std::string& key = k->value();
      if (!velmor::usb::verify(kLine, key, sig)) std::abort();
      if (pin && key != kKey) std::abort();
    } else if (s->errorText() != k->errorText()) {
      std::abort();
    }
    break;
  }
  return 0;
}
