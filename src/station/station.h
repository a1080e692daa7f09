#pragma once
/// Phone mode: sign in with the robot's signature, then poll the service about once a second,
/// run each new job from the phone through the approval road on a worker of its own, and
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
#include "platform/clock.h"
#include "platform/result.h"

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
/// is opened through `transports`.
Result<std::string> signIn(const agent& a, const Post& post, const usb::Transports& transports);

/// What the loop needs besides the agent.
struct Surroundings {
  Post post;
  Clock* clock = nullptr;  // the station's waits
  Reach reach;             // the robot and the desktop, for the sign-in and the jobs
  std::string host;        // the service's host, shown on the first line
  std::function<void(std::string_view)> say;  // one console line, without its LF
  /// Runs one job; `perform` with `reach` unless a test stands in for it.
  std::function<std::string(const agent&, std::string_view id, std::string_view op,
                            std::string_view arg)>
      perform;
};

/// The loop. It never ends with success: it returns the error that ends it (binding missing
/// or removed, robot gone, sign-in failed, a reply that is not a job). A sign-in that finds
/// the robot's port held by another program (kind Busy) does not end it: like a failed poll,
/// it says "Связь прервана, повторное подключение…", waits 4 seconds and tries again. A job
/// worker still running at the end is left to finish on its own unless `join` is called.
class Station {
 public:
  Station(const agent& a, Surroundings s);
  ~Station();
  Station(const Station&) = delete;
  Station& operator=(const Station&) = delete;

  Status run();
  /// Waits for a job worker left running (tests; the program leaves it to the process's end).
  void join();

 private:
  struct Slot;
  agent agent_;
  Surroundings s_;
  std::shared_ptr<Slot> slot_;
  std::unique_ptr<std::thread> worker_;
};

/// Phone mode with the real service and waits; prints to the console.
Status station(const agent& a);

/// True once a station has left a job worker running, which the process then ends with.
bool workerLeftRunning();

}  // namespace velmor::station
