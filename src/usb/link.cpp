#include "usb/link.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstdint>

#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/serial.h"
#include "usb/answer.h"
#include "usb/discovery.h"

namespace velmor::usb {

namespace {

// A transport that holds the robot's lock for as long as its port is open: the port is closed
// first and the lock given up after, so the update never finds the lock free while a port of
// ours is still open.
class Locked final : public Transport {
 public:
  Locked(lock::Held held, std::unique_ptr<Transport> io)
      : held_(std::move(held)), io_(std::move(io)) {}
  ~Locked() override { close(); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  Status open(std::string_view port) override { return io_->open(port); }
  Result<std::size_t> read(std::uint8_t* buf, std::size_t n, Duration wait) override {
    return io_->read(buf, n, wait);
  }
  Result<std::size_t> write(std::string_view data) override { return io_->write(data); }
  Status discard() override { return io_->discard(); }
  void close() override {
    io_->close();
    held_.release();
  }

 private:
  lock::Held held_;
  std::unique_ptr<Transport> io_;
};

// The robot lock in `agentDir`, taken in `mode`; held by someone else, it is the port's own
// "busy", which every caller already tells apart.
Result<lock::Held> robotLock(const std::string& agentDir, lock::Mode mode,
                             LockFile lockFile = LockFile::Make) {
  const std::string file = fs::join(agentDir, kRobotLock);
  auto held =
      lockFile == LockFile::Make ? lock::tryLock(file, mode) : lock::tryLockExisting(file, mode);
  if (!held && held.errorKind() == ErrorKind::Busy)
    return causedBy(fail(ErrorKind::Busy, std::string(serial::kPortBusy)),
                    "robot.lock is held by another run (a firmware update)");
  return held;
}

}  // namespace

Result<link> connect(std::string_view serialNumber, std::string pinned, std::string client,
                     const std::string& agentDir, const Transports& transports, const Find& find,
                     Clock& clock, LockFile lockFile) {
  auto dev = find(serialNumber);
  if (!dev) return dev.error();
  auto held = robotLock(agentDir, lock::Mode::Shared, lockFile);
  if (!held) return held.error();
  auto io = std::make_unique<Locked>(std::move(*held), transports());
  if (auto st = io->open(dev->port); !st) {
    Error e = st.error();
    e.cause = "open " + dev->port + (e.cause.empty() ? "" : ": " + e.cause);
    return e;
  }
  // Whatever the robot said before this link existed belongs to someone else's exchange.
  if (auto st = io->discard(); !st) {
    io->close();
    return st.error();
  }
  return link{std::move(io), std::move(pinned), std::move(client), &clock};
}

Result<lock::Held> holdRobot(const std::string& agentDir) {
  return robotLock(agentDir, lock::Mode::Exclusive);
}

namespace {

// A fresh request's salt and nonce: the nonce is the first 16 bytes of SHA-256(salt ‖ payload),
// so whoever keeps the salt and the payload can show which payload a signed line stood for.
struct Drawn {
  std::string salt, nonce;
};

Result<Drawn> draw(std::string_view label, std::string_view payload) {
  if (label.size() > kMaxLabel ||
      label.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    return fail("invalid request label");
  auto random = crypto::randomBytes(32);
  if (!random) return random.error();
  std::string seed(reinterpret_cast<const char*>(random->data()), random->size());
  seed.append(payload);
  auto digest = crypto::sha256(seed);
  return Drawn{crypto::hex(*random), crypto::hex(digest.data(), 16)};
}

}  // namespace

Result<std::string> ask(link& l, std::string_view op, std::string_view label,
                        std::string_view payload, Duration timeout) {
  auto drawn = draw(label, payload);
  if (!drawn) return drawn.error();
  return exchange(l, op, label, drawn->nonce, timeout, false);
}

Result<Signed> approve(link& l, std::string_view op, std::string_view label,
                       std::string_view payload, Duration timeout) {
  if (l.pinned.empty()) return fail("no pinned key");
  auto drawn = draw(label, payload);
  if (!drawn) return drawn.error();
  auto signature = exchange(l, op, label, drawn->nonce, timeout, true);
  if (!signature) return signature.error();
  return Signed{requestLine(drawn->nonce, l.client, op, label), std::move(drawn->salt), l.pinned,
                std::move(*signature)};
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
  assert(l.clock && "a link's exchanges have its clock");
  const auto deadline = l.clock->now() + timeout;
  AnswerReader reader(std::move(line), std::string(nonce), l.pinned, wantSignature);
  std::uint8_t buf[kReadSize];
  for (;;) {
    const auto now = l.clock->now();
    if (now >= deadline) return fail(ErrorKind::Timeout, kNoAnswer);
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

Result<std::string> proof(std::string_view serialNumber, std::string pinned,
                          const std::string& agentDir, const Transports& transports,
                          const Find& find, Clock& clock, LockFile lockFile) {
  auto l = connect(serialNumber, std::move(pinned), std::string(kOwnClient), agentDir, transports,
                   find, clock, lockFile);
  if (!l) return l.error();
  auto key = ask(*l, "status", "-", "", kProofWait);
  l->close();
  return key;
}

}  // namespace velmor::usb
