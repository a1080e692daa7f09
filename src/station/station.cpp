#include "station/station.h"

#include <mutex>
#include <optional>
#include <utility>

#include "approval/audit.h"
#include "approval/call.h"
#include "approval/diaglog.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "station/client.h"
#include "station/feed.h"
#include "station/job.h"
#include "usb/limits.h"
#include "usb/link.h"

namespace velmor::station {

namespace {

bool isToken(std::string_view text) { return text.size() == 64 && crypto::unhex(text).has_value(); }

}  // namespace

Result<std::string> signIn(const agent& a, const Post& post, const usb::Transports& transports,
                           const usb::Find& find, Clock& clock) {
  auto nonce = post("challenge", "", json::Table{});
  if (!nonce) return nonce.error();
  auto robot = usb::connect(a.cfg.Serial, a.cfg.Public, std::string(usb::kOwnClient), a.dir,
                            transports, find, clock);
  if (!robot) return robot.error();
  // The link closes the port when it goes, on every way out below.
  auto signature = usb::exchange(*robot, "status", "station", *nonce, usb::kSignInWait, true);
  if (!signature) return signature.error();
  auto token = post("login", "",
                    json::Table{{"nonce", *nonce}, {"role", "desktop"}, {"signature", *signature}});
  if (!token) return token.error();
  if (!isToken(*token)) return fail(std::string(kRobotUnverified));
  robot->close();
  return std::move(*token);
}

// The one-slot queue between the worker and the loop: the only thing the two threads share.
struct Station::Slot {
  std::mutex m;
  std::optional<outcome> value;

  void put(outcome o) {
    std::lock_guard lock(m);
    value = std::move(o);
  }
  std::optional<outcome> take() {
    std::lock_guard lock(m);
    return std::exchange(value, std::nullopt);
  }
};

Station::Station(const agent& a, World world, Post post, std::string host, Perform perform)
    : agent_(a),
      world_(std::move(world)),
      post_(std::move(post)),
      host_(std::move(host)),
      perform_(std::move(perform)),
      slot_(std::make_shared<Slot>()) {
  // Phone jobs are journalled and shown on the robot under this name, whatever started us.
  agent_.client = std::string(usb::kOwnClient);
  if (!perform_)
    perform_ = [w = world_](const agent& who, std::string_view op, std::string_view arg) {
      return station::perform(who, op, arg, w);
    };
}

Station::~Station() {
  // The worker owns copies of all it uses, so it can outlive the loop; the process ends it.
  if (working()) worker_->detach();
}

void Station::say(std::string_view line) const { world_.print(std::string(line) + "\n"); }

void Station::join() {
  if (worker_ && worker_->joinable()) worker_->join();
  worker_.reset();
}

Status Station::run() {
  if (!bound(agent_)) return fail(std::string(kNotPaired));
  say("Режим телефона · " + host_ + " · Ctrl+C для выхода");
  say("Передаются названия операций, их статус и результаты команд телефона. Нужен робот по "
      "USB.");

  const std::string journal = journalPath(agent_);
  // Only what happens from now on is told; a journal not there yet is read from its start.
  auto size = fs::fileSize(journal);
  std::uint64_t position = size ? *size : 0;
  std::string token, lastJob;
  bool running = false;
  // A lost connection is logged once, not at every poll until it comes back.
  bool failing = false;
  outcome pending;

  for (;;) {
    if (!bound(agent_)) return fail(std::string(kBindingGone));
    if (auto d = world_.find(agent_.cfg.Serial); !d) return d.error();
    if (token.empty()) {
      auto t = signIn(agent_, post_, world_.robot, world_.find, *world_.clock);
      if (!t && t.errorKind() == ErrorKind::Busy) {
        // Another program holds the port: an assistant's server waiting for a touch, which is
        // how a computer whose assistants work looks. The robot is there (found above), so
        // this is no reason to stop: wait as after a lost connection and try again.
        say(std::string(kReconnecting));
        world_.clock->wait(kAfterFailure);
        continue;
      }
      if (!t) return t.error();
      token = std::move(*t);
      say("Робот проверен. Компьютер подключён.");
    }
    if (auto o = slot_->take()) {
      pending = std::move(*o);
      running = false;
      join();
    }

    json::Table body{
        {"event", events(journal, position)},
        {"id", pending.id},
        {"os", "windows"},  // the service knows one kind of desktop, whatever builds it
        {"result", pending.result}};
    auto reply = post_("desktop", token, body);
    if (!reply) {
      if (!failing) diag::failed(agent_.dir, "poll the phone service", reply.error());
      failing = true;
      say(std::string(kReconnecting));
      world_.clock->wait(kAfterFailure);
      // While a job runs the robot is busy with it: signing in again would contend for the
      // port, so the token is kept until the worker is done.
      if (!running) token.clear();
      continue;
    }
    failing = false;
    auto j = decodeJob(*reply);
    if (!j) return j.error();
    if (!j->ID.empty() && j->ID != lastJob && !running) {
      lastJob = j->ID;
      say("Запрос от телефона. Проверьте экран робота.");
      running = true;
      worker_ = std::make_unique<std::thread>(
          [a = agent_, slot = slot_, perform = perform_, work = std::move(*j)] {
            slot->put(outcome{work.ID, perform(a, work.Op, work.Arg)});
          });
    }
    world_.clock->wait(kAfterPost);
    pending = {};
  }
}

Status station(const agent& a, const World& world, bool& workerLeft) {
  if (!bound(a)) return fail(std::string(kNotPaired));
  // A build with no service to reach says so before it tries.
  if (!hasService()) return fail(std::string(kNoService));
  // A wrong service address stops here, before the robot is touched.
  auto url = serviceUrl();
  if (!url) return url.error();
  // One client for the whole run: its connection stays open from one poll to the next.
  http::Client client;
  if (auto ready = serviceReady(client); !ready) return ready;
  Station loop(
      a, world,
      [&client](std::string_view endpoint, std::string_view token, const json::Table& body) {
        return post(client, endpoint, token, body);
      },
      serviceHost(*url));
  Status outcome = loop.run();
  workerLeft = loop.working();
  return outcome;
}

}  // namespace velmor::station
