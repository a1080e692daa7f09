#include "approval/receipt.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "json/json.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "text/text.h"
#include "tools/table.h"
#include "usb/answer.h"

namespace velmor::receipts {

namespace {

// The longest a receipt waits for another writer's turn at the file; a turn is one append.
constexpr std::chrono::milliseconds kTurnWait{2000};
// How much of the file's end is read at first to find its last line; doubled until it is found.
constexpr std::size_t kFirstLook = std::size_t{64} << 10;

// A member that holds bytes: as a JSON string where they are valid UTF-8, else in hex under
// the name with "_hex" after it.
void putBytes(json::Table& t, const std::string& name, const std::string& bytes) {
  if (text::valid(bytes))
    t[name] = bytes;
  else
    t[name + "_hex"] =
        crypto::hex(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

// The one form this program writes: 2, the sealed one (the old form, 1, had no member).
constexpr int kSealedFormat = 2;

bool isHex(std::string_view s, std::size_t size) {
  return s.size() == size && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Whether `arguments` begin as a sealed receipt's payload does: 64 hex digits and a line feed.
// An old receipt's arguments never did (an arguments object, or nothing).
bool sealedLooking(std::string_view arguments) {
  return arguments.size() > 64 && arguments[64] == '\n' && isHex(arguments.substr(0, 64), 64);
}

// The end of the receipts file opened by `head` or `keep`: where its complete lines end (a torn
// last line left out) and the last complete line itself.
struct Tail {
  std::uint64_t size = 0;  // the file's, when it was read
  std::uint64_t end = 0;
  std::optional<std::string> last;  // nothing for a file without a complete line
};

Result<Tail> tailOf(fs::File& file) {
  auto size = file.size();
  if (!size) return size.error();
  if (*size == 0) return Tail{};
  // The last line feed, then the one before it: the last complete line lies between them.
  for (std::size_t look = kFirstLook;; look *= 2) {
    const std::uint64_t from = *size > look ? *size - look : 0;
    auto bytes = file.readAt(from, static_cast<std::size_t>(*size - from));
    if (!bytes) return bytes.error();
    const std::size_t lf = bytes->rfind('\n');
    if (lf != std::string::npos) {
      Tail t;
      t.size = *size;
      t.end = from + lf + 1;
      const std::size_t before = lf == 0 ? std::string::npos : bytes->rfind('\n', lf - 1);
      if (before != std::string::npos || from == 0) {
        const std::size_t start = before == std::string::npos ? 0 : before + 1;
        t.last = bytes->substr(start, lf - start);
        return t;
      }
    } else if (from == 0) {
      return Tail{*size, 0, std::nullopt};  // one torn line and nothing before it
    }
    if (look > 2 * kMaxLine + 2)
      return fail("the last line of " + file.path() + " is longer than any receipt");
  }
}

}  // namespace

std::string path(const agent& a) { return fs::join(a.dir, kFileName); }

std::string format(const Receipt& r) {
  json::Table t;
  switch (r.form) {
    case Form::Unsealed: break;  // the old form has no member for it
    case Form::Sealed: t["format"] = kSealedFormat; break;
  }
  putBytes(t, "line", r.line);
  t["salt"] = r.salt;
  putBytes(t, "arguments", r.arguments);
  t["key"] = r.key;
  t["signature"] = r.signature;
  t["prev"] = r.prev;
  t["at"] = r.at;
  t["client"] = r.client;
  t["tool"] = r.tool;
  return json::Out(std::move(t)).dump();
}

Result<Receipt> parse(std::string_view line) {
  auto object = json::parse(line);
  if (!object || object->type != json::Type::Object) return fail("не читается как объект JSON");
  // A name given twice could be read one way here and another way elsewhere: refused.
  std::map<std::string_view, const json::Value*> members;
  for (const auto& [name, value] : object->members)
    if (!members.emplace(name, &value).second) return fail("поле " + name + " повторено");
  Receipt r;
  // Each member must be a JSON string; `bytes` also takes its hex form.
  auto text = [&](const std::string& name, std::string& out) -> Status {
    auto it = members.find(name);
    if (it == members.end()) return fail("нет поля " + name);
    if (it->second->type != json::Type::String) return fail("поле " + name + " не строка");
    out = it->second->text;
    return {};
  };
  auto bytes = [&](const std::string& name, std::string& out) -> Status {
    if (members.count(name) || !members.count(name + "_hex")) return text(name, out);
    std::string hex;
    if (auto st = text(name + "_hex", hex); !st) return st;
    auto raw = crypto::unhex(hex);
    if (!raw) return fail("поле " + name + "_hex не шестнадцатеричное");
    out.assign(raw->begin(), raw->end());
    return {};
  };
  // No `format`: a line of the old form. Any other than the one this program writes is unknown.
  if (auto it = members.find("format"); it == members.end())
    r.form = Form::Unsealed;
  else if (it->second->type == json::Type::Number &&
           it->second->text == std::to_string(kSealedFormat))
    r.form = Form::Sealed;
  else
    return fail("поле format не " + std::to_string(kSealedFormat) +
                ": такой формы квитанций эта версия не знает");
  for (const Status& st :
       {bytes("line", r.line), text("salt", r.salt), bytes("arguments", r.arguments),
        text("key", r.key), text("signature", r.signature), text("prev", r.prev), text("at", r.at),
        text("client", r.client), text("tool", r.tool)})
    if (!st) return st.error();
  return r;
}

std::string chainHash(std::string_view line) { return crypto::hex(crypto::sha256(line)); }

std::optional<RequestLine> splitRequest(std::string_view line) {
  std::string_view f[4];
  std::size_t at = 0;
  for (auto& part : f) {
    const std::size_t space = line.find(' ', at);
    if (space == std::string_view::npos) return std::nullopt;
    part = line.substr(at, space - at);
    at = space + 1;
  }
  if (f[0] != "VL1") return std::nullopt;
  return RequestLine{f[1], f[2], f[3], line.substr(at)};
}

std::string sealedPayload(std::string_view prev, std::string_view at, std::string_view arguments) {
  std::string payload;
  payload.reserve(prev.size() + at.size() + arguments.size() + 2);
  payload.append(prev).append(1, '\n').append(at).append(1, '\n').append(arguments);
  return payload;
}

std::optional<std::string> nonceOf(std::string_view salt, std::string_view payload) {
  auto seed = crypto::unhex(salt);
  if (!seed || seed->size() != 32) return std::nullopt;
  crypto::Sha256 h;
  h.update(std::string_view(reinterpret_cast<const char*>(seed->data()), seed->size()));
  h.update(payload);
  return crypto::hex(h.digestSoFar().data(), 16);
}

Result<std::string> head(const agent& a) {
  const std::string file = path(a);
  // Nothing is made before a receipt is kept: a call refused on the robot leaves no file.
  if (!fs::exists(file)) return std::string(kFirstPrev);
  auto refused = [](const Error& under) { return causedBy(fail(std::string(kWriteError)), under); };
  auto f = fs::File::openAppend(file, 0600);
  if (!f) return refused(f.error());
  if (!f->lock(kTurnWait, systemClock())) return refused(fail("lock " + file + ": not taken"));
  auto tail = tailOf(*f);
  (void)f->close();
  if (!tail) return refused(tail.error());
  return tail->last ? chainHash(*tail->last) : std::string(kFirstPrev);
}

Status keep(const agent& a, const Receipt& r) {
  const std::string file = path(a);
  auto refused = [](const Error& under) { return causedBy(fail(std::string(kWriteError)), under); };
  auto f = fs::File::openAppend(file, 0600);
  if (!f) return refused(f.error());
  // The chain needs each receipt to follow the one that is last when it is written: turns are
  // taken through the lock, and without it nothing is written.
  if (!f->lock(kTurnWait, systemClock())) return refused(fail("lock " + file + ": not taken"));
  auto tail = tailOf(*f);
  if (!tail) return refused(tail.error());
  // The robot signed this receipt's place: after the line that was last when it was asked.
  if (lower(r.prev) != (tail->last ? chainHash(*tail->last) : std::string(kFirstPrev)))
    return refused(fail(file + ": its last line changed while the robot was asked"));
  // A torn last line is a receipt whose write never finished, so its action never ran.
  if (tail->size != tail->end)
    if (auto st = f->cutTo(tail->end); !st) return refused(st.error());
  Status written = f->write(format(r) + "\n");
  if (written) written = f->sync();
  // The first receipt puts the file's own name on the disk too.
  if (written && tail->end == 0) written = fs::syncFolder(a.dir);
  (void)f->close();
  if (!written) return refused(written.error());
  return {};
}

bool keyForm(std::string_view key) {
  auto point = crypto::unhex(key);
  return isHex(key, 130) && point && crypto::pointP256(*point);
}

std::optional<std::string> check(const Receipt& r, std::string_view prev, std::string_view key) {
  if (lower(r.prev) != lower(prev))
    return "цепочка прервана: prev не равен SHA-256 предыдущей строки (квитанцию убрали, "
           "переставили или изменили)";
  if (!isHex(r.key, 130)) return "поле key не ключ P-256 (130 шестнадцатеричных цифр)";
  if (lower(r.key) != lower(key)) return "ключ не того робота (key не совпадает с заданным)";
  if (!isHex(r.signature, 128)) return "поле signature не подпись (128 шестнадцатеричных цифр)";
  if (!usb::verify(r.line, r.key, r.signature))
    return "подпись робота не сходится со строкой запроса (line изменена)";
  auto request = splitRequest(r.line);
  if (!request) return "строка запроса не вида VL1 <nonce> <client> <op> <label>";
  if (!isHex(r.salt, 64)) return "поле salt не 32 байта в шестнадцатеричном виде";
  switch (r.form) {
    case Form::Unsealed:
      // A sealed receipt's payload passed off as the arguments of an old one: a downgrade.
      if (sealedLooking(r.arguments))
        return "arguments начинаются с prev и at: это скреплённая квитанция, переписанная в "
               "старый вид";
      if (lower(request->nonce) != nonceOf(r.salt, r.arguments))
        return "nonce не выводится из salt и arguments (аргументы не те, что одобрены)";
      break;
    case Form::Sealed:
      if (r.at.find('\n') != std::string::npos) return "поле at содержит перевод строки";
      if (lower(request->nonce) != nonceOf(r.salt, sealedPayload(r.prev, r.at, r.arguments)))
        return "nonce не выводится из salt, prev, at и arguments (квитанцию убрали, переставили "
               "или повторили, или изменили её время или аргументы)";
      break;
  }
  if (request->client != r.client) return "client не тот, что в строке запроса";
  const tools::tool* tool = tools::find(r.tool);
  if (!tool || tool->word != request->op) return "tool не тот, что в строке запроса";
  return std::nullopt;
}

Verdict checkLine(std::string_view text, std::string_view prev, std::string_view key) {
  Verdict v;
  auto r = parse(text);
  if (!r) {
    v.why = r.errorText();
    return v;
  }
  v.why = check(*r, prev, key);
  if (v.why) return v;
  v.form = r->form;
  v.nonce = lower(splitRequest(r->line)->nonce);
  return v;
}

std::size_t Order::NonceHash::operator()(const std::array<std::uint8_t, 16>& n) const {
  // A nonce is a hash already: its first bytes spread as well as any.
  std::size_t h = 0;
  for (std::size_t i = 0; i < sizeof h; ++i) h = (h << 8) | n[i];
  return h;
}

std::optional<std::string> Order::next(std::uint64_t line, const Verdict& v) {
  switch (v.form) {
    case Form::Sealed: sealed_ = true; return std::nullopt;
    case Form::Unsealed: break;
  }
  if (sealed_)
    return "квитанция старого вида, без скрепления, после скреплённой: старые стоят только в "
           "начале файла";
  std::array<std::uint8_t, 16> nonce{};
  if (auto bytes = crypto::unhex(v.nonce); bytes && bytes->size() == nonce.size())
    std::copy(bytes->begin(), bytes->end(), nonce.begin());
  auto [at, added] = nonces_.emplace(nonce, line);
  if (!added)
    return "nonce повторён: та же квитанция уже стоит в строке " + std::to_string(at->second);
  ++unsealed_;
  return std::nullopt;
}

Checker::Checker(std::string key) : key_(std::move(key)) {}

bool LineSplitter::feed(std::string_view bytes,
                        const std::function<bool(std::string_view line, bool tooLong)>& on) {
  while (!bytes.empty()) {
    const std::size_t lf = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, lf);
    if (!skipping_) {
      if (carry_.size() + piece.size() > kMaxLine) {
        skipping_ = true;
        carry_.clear();
      } else {
        carry_.append(piece);
      }
    }
    if (lf == std::string_view::npos) return true;
    bytes.remove_prefix(lf + 1);
    const bool tooLong = skipping_;
    const bool more = on(carry_, tooLong);
    carry_.clear();
    skipping_ = false;
    if (!more) return false;
  }
  return true;
}

// The workers and what they share. A run is a stretch of consecutive lines; each line is checked
// on its own (it needs only its text and the hash of the one before), so runs are checked in any
// order. Their verdicts are then taken in the runs' order by the feeding thread, which follows
// the receipts' order (`Order`) line after line: the first failure is the one of the lowest line.
struct Checker::Waiting {
  std::uint64_t line = 0;
  std::string text;
  std::string prev;
};
struct Checker::Run {
  std::uint64_t seq = 0;
  std::vector<Waiting> lines;
  std::vector<Verdict> verdicts;  // one a line, up to its first fault
};

struct Checker::Pool {
  explicit Pool(std::string robotKey) : key(std::move(robotKey)) {
    const std::size_t cores = process::cores();
    room = 2 * cores;
    workers.reserve(cores);  // no thread may be left unjoined by a growth that fails
    for (std::size_t n = 0; n < cores; ++n) {
      try {
        workers.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        break;  // the runs go to the workers there are
      }
    }
  }
  ~Pool() {
    {
      std::lock_guard<std::mutex> hold(mutex);
      quit = true;
    }
    wake.notify_all();
    for (std::thread& t : workers) t.join();
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Queues `run` for the workers; without a worker, checks it here.
  void put(Run run) {
    run.seq = sent++;
    if (workers.empty()) {
      check(run);
      std::lock_guard<std::mutex> hold(mutex);
      done.emplace(run.seq, std::move(run));
      ++outstanding;
      return;
    }
    {
      std::lock_guard<std::mutex> hold(mutex);
      queue.push_back(std::move(run));
      ++outstanding;
    }
    wake.notify_one();
  }
  // The next run in the order they were sent once it is checked; nothing when every run sent
  // is taken, or when `wait` is false and the next one is not checked yet.
  std::optional<Run> take(bool wait) {
    std::unique_lock<std::mutex> hold(mutex);
    for (;;) {
      if (auto it = done.find(taken); it != done.end()) {
        Run run = std::move(it->second);
        done.erase(it);
        ++taken;
        --outstanding;
        return run;
      }
      if (!wait || outstanding == 0) return std::nullopt;
      finished.wait(hold);
    }
  }
  // Runs sent and not yet taken: the memory in use is bounded by `room` of them.
  std::size_t out() {
    std::lock_guard<std::mutex> hold(mutex);
    return outstanding;
  }
  bool failed() {
    std::lock_guard<std::mutex> hold(mutex);
    return firstBad.has_value();
  }

  void work() {
    for (;;) {
      Run run;
      {
        std::unique_lock<std::mutex> hold(mutex);
        wake.wait(hold, [&] { return quit || !queue.empty(); });
        if (quit || queue.empty()) return;
        run = std::move(queue.front());
        queue.pop_front();
      }
      check(run);
      {
        std::lock_guard<std::mutex> hold(mutex);
        done.emplace(run.seq, std::move(run));
      }
      finished.notify_all();
    }
  }

  // Checks the lines of `run` up to the first that does not hold on its own, unless a line
  // before the run is known not to hold: then nothing of the run is ever looked at.
  void check(Run& run) {
    if (run.lines.empty()) return;
    {
      std::lock_guard<std::mutex> hold(mutex);
      if (firstBad && *firstBad < run.lines.front().line) return;
    }
    run.verdicts.reserve(run.lines.size());
    for (const Waiting& w : run.lines) {
      run.verdicts.push_back(checkLine(w.text, w.prev, key));
      if (!run.verdicts.back().why) continue;
      std::lock_guard<std::mutex> hold(mutex);
      if (!firstBad || w.line < *firstBad) firstBad = w.line;
      return;
    }
  }

  const std::string key;
  std::vector<std::thread> workers;
  std::mutex mutex;
  std::condition_variable wake, finished;
  std::deque<Run> queue;
  std::map<std::uint64_t, Run> done;  // checked, waiting to be taken in order
  std::size_t room = 0;               // the most runs sent and not yet taken
  std::size_t outstanding = 0;
  std::uint64_t sent = 0, taken = 0;
  bool quit = false;
  std::optional<std::uint64_t> firstBad;  // the lowest line found not to hold on its own
  // The run being gathered by the feeding thread.
  Run gathering;
  std::size_t gatheredBytes = 0;
};

Checker::~Checker() = default;

void Checker::feed(std::string_view bytes) {
  if (failure_) return;
  (void)splitter_.feed(bytes,
                       [this](std::string_view text, bool tooLong) { return line(text, tooLong); });
}

void Checker::finish() {
  settle();
  if (!failure_) torn_ = splitter_.pending();
}

bool Checker::line(std::string_view text, bool tooLong) {
  ++lines_;
  if (tooLong) {
    // The lines before it come first: one of them may be the first failure.
    settle();
    if (!failure_) {
      failure_ = Failure{lines_, "строка длиннее " + std::to_string(kMaxLine) + " байт"};
      checked_ = lines_ - 1;
    }
    return false;
  }
  if (!pool_) pool_ = std::make_unique<Pool>(key_);
  // Each line's `prev` is the hash of the line before it, whether that one holds or not: once a
  // line fails, nothing after it is reported.
  pool_->gathering.lines.push_back(Waiting{lines_, std::string(text), prev_});
  prev_ = chainHash(text);
  pool_->gatheredBytes += text.size();
  if (pool_->gathering.lines.size() >= kRunLines || pool_->gatheredBytes >= kRunBytes) send();
  if (failure_) return false;
  // Every line before a failure found is sent already: once those are checked, the first
  // failure is certain.
  if (pool_->failed()) {
    settle();
    return false;
  }
  return true;
}

void Checker::send() {
  if (!pool_ || pool_->gathering.lines.empty()) return;
  pool_->put(std::exchange(pool_->gathering, {}));
  pool_->gatheredBytes = 0;
  // The runs checked are followed in order; while `room` runs are out, the next one is waited for.
  while (!failure_) {
    auto run = pool_->take(pool_->out() >= pool_->room);
    if (!run) break;
    follow(*run);
  }
}

void Checker::follow(const Run& run) {
  for (std::size_t i = 0; i < run.lines.size() && !failure_; ++i) {
    // A line past a run's first fault is never reached: that fault comes first.
    if (i >= run.verdicts.size()) return;
    const Verdict& v = run.verdicts[i];
    // The order, line after line, of those that hold on their own.
    auto why = v.why ? v.why : order_.next(run.lines[i].line, v);
    if (why) {
      failure_ = Failure{run.lines[i].line, std::move(*why)};
      return;
    }
    ++checked_;
  }
}

void Checker::settle() {
  if (!pool_ || failure_) return;  // no line yet, or the answer is known
  send();
  while (!failure_) {
    auto run = pool_->take(true);
    if (!run) break;
    follow(*run);
  }
}

}  // namespace velmor::receipts
