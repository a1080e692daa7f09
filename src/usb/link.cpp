#include "usb/link.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "platform/crypto.h"
#include "usb/answer.h"
#include "usb/discovery.h"

namespace velmor::usb {

Result<link> connect(std::string_view serialNumber, std::string pinned, std::string client) {
  auto dev = findDevice(serialNumber);
  if (!dev) return dev.error();
  auto io = newTransport();
  if (auto st = io->open(dev->port); !st) return st.error();
  // Whatever the robot said before this link existed belongs to someone else's exchange.
  if (auto st = io->discard(); !st) {
    io->close();
    return st.error();
  }
  return link{std::move(io), std::move(pinned), std::move(client)};
}

Result<std::string> ask(link& l, std::string_view op, std::string_view label,
                        std::string_view payload, Duration timeout) {
  if (label.size() > kMaxLabel ||
      label.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    return fail("invalid request label");
  auto random = crypto::randomBytes(32);
  if (!random) return random.error();
  std::string seed(reinterpret_cast<const char*>(random->data()), random->size());
  seed.append(payload);
  auto digest = crypto::sha256(seed);
  std::string nonce = crypto::hex(digest.data(), 16);
  return exchange(l, op, label, nonce, timeout, false);
}

Result<std::string> exchange(link& l, std::string_view op, std::string_view label,
                             std::string_view nonce, Duration timeout, bool wantSignature) {
  if (nonce.size() != 32 || !crypto::unhex(nonce)) return fail("bad nonce");
  std::string line = requestLine(nonce, l.client, op, label);
  std::string wire = line + "\n";
  if (!l.io) return fail("robot disconnected");
  auto withdrawn = [&l] { return l.cancel && l.cancel->isSet(); };
  if (withdrawn()) return fail(ErrorKind::Cancelled, std::string(kWithdrawn));
  auto written = l.io->write(wire);
  if (!written || *written != wire.size()) return fail("robot disconnected");

  if (l.cancel && l.cancel->onWait) l.cancel->onWait();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  AnswerReader reader(std::move(line), std::string(nonce), l.pinned, wantSignature);
  std::uint8_t buf[kReadSize];
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return fail(kNoAnswer);
    // Short reads, so a withdrawn request is noticed within one of them however long the
    // robot may take.
    auto wait =
        std::min(std::chrono::duration_cast<Duration>(deadline - now) + Duration(1), kReadWait);
    auto n = l.io->read(buf, sizeof buf, wait);
    if (!n) return n.error();
    if (withdrawn()) return fail(ErrorKind::Cancelled, std::string(kWithdrawn));
    if (auto decision = reader.feed(std::string_view(reinterpret_cast<const char*>(buf), *n)))
      return std::move(*decision);
  }
}

Result<std::string> proof(std::string_view serialNumber, std::string pinned) {
  auto l = connect(serialNumber, std::move(pinned), "Velmor");
  if (!l) return l.error();
  auto key = ask(*l, "status", "-", "", kProofWait);
  l->close();
  return key;
}

}  // namespace velmor::usb
