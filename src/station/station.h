#pragma once
/// Phone mode: sign in with the robot's signature, then poll the service about once a second,
/// run each new job from the phone through the robot's approval on a worker of its own, and
/// report outcomes and the activity feed.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "approval/agent.h"
#include "approval/call.h"
#include "json/json.h"
#include "platform/result.h"
#include "world/world.h"

namespace velmor::station {

/// One request to the service: endpoint name ("challenge", "login", "desktop"), bearer token
/// (empty: no Authorization header) and body; the reply text or an error line.
using Post = std::function<Result<std::string>(std::string_view endpoint, std::string_view token,
                                               const json::Table& body)>;

inline constexpr std::chrono::milliseconds kAfterPost{1100};
inline constexpr std::chrono::milliseconds kAfterFailure{4000};

inline constexpr std::string_view kNotPaired = "Сначала выполните привязку через пункт 1";
inline constexpr std::string_view kBindingGone = "Привязка отключена";
inline constexpr std::string_view kRobotUnverified = "Не удалось проверить робота";
inline constexpr std::string_view kReconnecting = "Связь прервана, повторное подключение…";

/// Gets a bearer token (64 hex digits, either case, kept as received): a nonce from
/// "challenge", the pinned robot's signature over the request line "status station" with that
/// nonce as the client Velmor (9 s), and the token from "login". The robot's port is held from
/// the signature until the token has come, and closed on every way out. Errors pass through
/// unchanged, but a token of another form gives "Не удалось проверить робота". The robot's port
/// is found through `find` and opened through `transports`; the signature's deadline is on `clock`.
Result<std::string> signIn(const agent& a, const Post& post, const usb::Transports& transports,
                           const usb::Find& find, Clock& clock);

/// Runs one job from the phone and gives the text the phone gets.
using Perform = std::function<std::string(const agent&, std::string_view op, std::string_view arg)>;

/// The loop. It never ends with success: it returns the error that ends it (binding missing
/// or removed, robot gone, sign-in failed, a reply that is not a job). A sign-in that finds
/// the robot's port held by another program (kind Busy) does not end it: like a failed poll,
/// it says "Связь прервана, повторное подключение…", waits 4 seconds and tries again. A job
/// worker still running at the end is left to finish on its own unless `join` is called.
/// Requests go to the service through `post` (its host `host` is shown on the first line); the
/// robot, the desktop, the waits and the console lines are `world`'s; each job runs through
/// `perform`, which is `perform` below with `world` unless a test stands in for it.
class Station {
 public:
  Station(const agent& a, World world, Post post, std::string host, Perform perform = {});
  ~Station();
  Station(const Station&) = delete;
  Station& operator=(const Station&) = delete;

  Status run();
  /// Waits for a job worker left running (tests; the program leaves it to the process's end).
  void join();
  /// True while a job worker runs or has been left running.
  bool working() const { return worker_ && worker_->joinable(); }

 private:
  struct Slot;
  void say(std::string_view line) const;

  agent agent_;
  World world_;
  Post post_;
  std::string host_;
  Perform perform_;
  std::shared_ptr<Slot> slot_;
  std::unique_ptr<std::thread> worker_;
};

/// Phone mode with the real service, through `world`. `workerLeft` is set when the loop ended
/// with a job worker still running, which the process then ends with. Without a binding it ends
/// with kNotPaired, and in a build with no service to reach (hasService) with kNoService, before
/// anything is printed or the robot is asked.
Status station(const agent& a, const World& world, bool& workerLeft);

}  // namespace velmor::station
