// Feeds arbitrary robot output to one exchange over the scripted transport, with faults.
//   byte 0: bit 0 pins the robot's key; the rest picks the read size (1 to 509 bytes, like
//           reads of at most 512);
//   byte 1: bits 0-1 the write fault (1: the write fails, 2: it is cut short), bit 2 a read
//           failure after (bits 3-7) * 16 bytes of output;
//   the rest: what the robot sends; once it has all been read, the robot is unplugged.
//
// Two exchanges, one wanting the signature and one the key, see the same bytes and must decide
// alike; so must two bare answer readers. An approval is only allowed when that key and that
// signature verify for this exact request line (and the key is the pinned one, byte for byte,
// when a key is pinned).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "robot_vectors.h"
#include "scripted_robot.h"
#include "usb/answer.h"
#include "usb/link.h"

namespace {

namespace v = velmor::test::vectors;
using velmor::Result;

struct Faults {
  bool pin;
  std::size_t chunk;
  int writeFault;
  bool readFails;
  std::size_t readFailsAfter;
};

Result<std::string> runExchange(const Faults& f, std::string_view output, bool wantSignature) {
  velmor::test::RobotScript script;
  script.maxRead = f.chunk;
  script.hangUpWhenDone = true;
  script.failWrite = f.writeFault == 0 || f.writeFault == 3 ? -1 : 0;
  script.shortWrite = f.writeFault == 2;
  std::string bytes(output);
  script.answer = [&](const std::string&) {
    std::vector<velmor::test::Reply> replies;
    if (!f.readFails) {
      replies.push_back({std::chrono::milliseconds(0), bytes, {}});
    } else {
      std::size_t cut = f.readFailsAfter < bytes.size() ? f.readFailsAfter : bytes.size();
      replies.push_back({std::chrono::milliseconds(0), bytes.substr(0, cut), {}});
      replies.push_back({std::chrono::milliseconds(0), {}, "Read failed: fuzz"});
      replies.push_back({std::chrono::milliseconds(0), bytes.substr(cut), {}});
    }
    return replies;
  };
  velmor::test::ScriptedRobot robot(script);
  velmor::usb::link l{robot.transport(), f.pin ? v::kKey : "", "Velmor", &velmor::systemClock()};
  if (!l.io->open("FUZZ")) std::abort();
  auto r = velmor::usb::exchange(l, "read", "notes.txt", v::kNonce, std::chrono::seconds(60),
                                 wantSignature);
  if (f.writeFault == 1 || f.writeFault == 2) {
    if (r || r.errorText() != "robot disconnected" || !robot.requests().empty()) std::abort();
  } else if (robot.requests().size() != 1 || robot.requests()[0] != v::kLine) {
    std::abort();
  }
  return r;
}

void checkReaders(const Faults& f, std::string_view rest) {
  const std::string pinned = f.pin ? v::kKey : "";
  velmor::usb::AnswerReader bySignature(v::kLine, v::kNonce, pinned, true);
  velmor::usb::AnswerReader byKey(v::kLine, v::kNonce, pinned, false);
  while (!rest.empty()) {
    std::string_view read = rest.substr(0, f.chunk);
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
      if (!velmor::usb::verify(v::kLine, k->value(), s->value())) std::abort();
      if (f.pin && k->value() != v::kKey) std::abort();
    } else if (s->errorText() != k->errorText()) {
      std::abort();
    }
    break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  Faults f;
  f.pin = (data[0] & 1) != 0;
  f.chunk = 1 + (data[0] >> 1) * 4u;
  f.writeFault = data[1] & 3;
  f.readFails = (data[1] & 4) != 0;
  f.readFailsAfter = (data[1] >> 3) * 16u;
  std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);

  checkReaders(f, rest);
  auto s = runExchange(f, rest, true);
  auto k = runExchange(f, rest, false);
  if (s.ok() != k.ok()) std::abort();
  if (s.ok()) {
    if (!velmor::usb::verify(v::kLine, *k, *s)) std::abort();
    if (f.pin && *k != v::kKey) std::abort();
  } else if (s.errorText() != k.errorText()) {
    std::abort();
  }
  return 0;
}
