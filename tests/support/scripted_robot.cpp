/*
 * Plays the robot's side of a serial line in memory, against the real steady clock. Written bytes
 * gather until an LF completes a request, whose scripted replies join a queue ordered by due time;
 * reads sleep until the front one is due. Queue, partial line and counters live in the robot, so
 * they carry over from one transport to the next, and the robot must outlive its transports.
 */
#include "scripted_robot.h"

#include <algorithm>
#include <thread>

namespace velmor::test {

class ScriptedTransport final : public usb::Transport {
 public:
  explicit ScriptedTransport(ScriptedRobot& robot) : robot_(robot) {}

  Status open(std::string_view port) override {
    robot_.opened_.emplace_back(port);
    if (!robot_.script_.openError.empty()) return fail(robot_.script_.openError);
    open_ = true;
    // Goes to the front and is due at once, so it is read before replies left from an earlier
    // transport.
    if (!robot_.script_.waiting.empty())
      robot_.pending_.insert(
          robot_.pending_.begin(),
          ScriptedRobot::Pending{std::chrono::steady_clock::now(), robot_.script_.waiting, {}});
    return {};
  }

  Result<std::size_t> read(std::uint8_t* buf, std::size_t n, usb::Duration wait) override {
    if (!open_) return fail("Port has been closed: not open");
    const auto until = std::chrono::steady_clock::now() + wait;
    auto& pending = robot_.pending_;
    if (pending.empty()) {
      if (robot_.script_.hangUpWhenDone) return fail("Port has been closed: robot unplugged");
      std::this_thread::sleep_until(until);
      return std::size_t{0};
    }
    auto& next = pending.front();
    // A timeout is zero bytes, not an error: with a reply due in 50 ms, a 20 ms read returns 0 and
    // the reply stays queued.
    if (next.at > until) {
      std::this_thread::sleep_until(until);
      return std::size_t{0};
    }
    std::this_thread::sleep_until(next.at);
    // A scripted failure is reported once, then removed; bytes in the same reply are never
    // delivered.
    if (!next.error.empty()) {
      std::string error = std::move(next.error);
      pending.erase(pending.begin());
      return fail(std::move(error));
    }
    // What doesn't fit stays at the front: 10 bytes with maxRead 3 arrive as 3, 3, 3 and 1.
    std::size_t take = std::min(n, next.bytes.size());
    if (robot_.script_.maxRead) take = std::min(take, robot_.script_.maxRead);
    std::copy_n(next.bytes.data(), take, buf);
    next.bytes.erase(0, take);
    if (next.bytes.empty()) pending.erase(pending.begin());
    return take;
  }

  Result<std::size_t> write(std::string_view data) override {
    if (!open_) return fail("Port has been closed: not open");
    const int index = robot_.writes_++;
    std::size_t count = data.size();
    if (index == robot_.script_.failWrite) {
      if (!robot_.script_.shortWrite) return fail("Write failed: robot unplugged");
      count = data.empty() ? 0 : data.size() - 1;
    }
    // The robot reads only what reached it: a cut-off line is never answered.
    robot_.partial_.append(data.substr(0, count));
    for (std::size_t lf; (lf = robot_.partial_.find('\n')) != std::string::npos;) {
      std::string line = robot_.partial_.substr(0, lf);
      robot_.partial_.erase(0, lf + 1);
      robot_.schedule(line);
    }
    return count;
  }

  Status discard() override {
    if (!open_) return fail("Port has been closed: not open");
    const auto now = std::chrono::steady_clock::now();
    auto& pending = robot_.pending_;
    // Drops only bytes that have already arrived; later replies and scripted errors survive.
    pending.erase(std::remove_if(pending.begin(), pending.end(),
                                 [&](const ScriptedRobot::Pending& p) {
                                   return p.at <= now && p.error.empty();
                                 }),
                  pending.end());
    return {};
  }

  void close() override {
    // The destructor closes too, so this guard keeps one opening from counting twice.
    if (!open_) return;
    open_ = false;
    ++robot_.closed_;
  }

  ~ScriptedTransport() override { close(); }

 private:
  ScriptedRobot& robot_;
  bool open_ = false;
};

std::unique_ptr<usb::Transport> ScriptedRobot::transport() {
  return std::make_unique<ScriptedTransport>(*this);
}

std::size_t ScriptedRobot::unread() const {
  std::size_t n = 0;
  for (const auto& p : pending_) n += p.bytes.size();
  return n;
}

void ScriptedRobot::schedule(const std::string& line) {
  requests_.push_back(line);
  if (!script_.answer) return;
  const auto now = std::chrono::steady_clock::now();
  for (Reply& r : script_.answer(line)) {
    // Each delay runs from the request, not from the previous reply: delays of 50 and 10 ms arrive
    // in the order 10, 50.
    Pending p{now + r.after, std::move(r.bytes), std::move(r.error)};
    // Keep the line in time order; replies due at the same moment keep their order.
    auto at = std::upper_bound(pending_.begin(), pending_.end(), p.at,
                               [](auto t, const Pending& q) { return t < q.at; });
    pending_.insert(at, std::move(p));
  }
}

}  // namespace velmor::test
