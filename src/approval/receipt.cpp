#include "approval/receipt.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <system_error>
#include <thread>
#include <vector>

#include "json/json.h"
#include "platform/crypto.h"
#include "platform/fs.h"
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

// The end of the receipts file opened by `keep`: where its complete lines end (a torn last line
// left out) and the last complete line itself.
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

std::optional<std::string> nonceOf(std::string_view salt, std::string_view arguments) {
  auto seed = crypto::unhex(salt);
  if (!seed || seed->size() != 32) return std::nullopt;
  crypto::Sha256 h;
  h.update(std::string_view(reinterpret_cast<const char*>(seed->data()), seed->size()));
  h.update(arguments);
  return crypto::hex(h.digestSoFar().data(), 16);
}

Status keep(const agent& a, Receipt r) {
  const std::string file = path(a);
  auto refused = [](const Error& under) { return causedBy(fail(std::string(kWriteError)), under); };
  auto f = fs::File::openAppend(file, 0600);
  if (!f) return refused(f.error());
  // The chain needs each receipt to follow the one that is last when it is written: turns are
  // taken through the lock, and without it nothing is written.
  if (!f->lock(kTurnWait, systemClock())) return refused(fail("lock " + file + ": not taken"));
  auto tail = tailOf(*f);
  if (!tail) return refused(tail.error());
  // A torn last line is a receipt whose write never finished, so its action never ran.
  if (tail->size != tail->end)
    if (auto st = f->cutTo(tail->end); !st) return refused(st.error());
  r.prev = tail->last ? chainHash(*tail->last) : std::string(kFirstPrev);
  r.at = json::rfc3339(std::chrono::system_clock::now());
  Status written = f->write(format(r) + "\n");
  if (written) written = f->sync();
  // The first receipt puts the file's own name on the disk too.
  if (written && tail->end == 0) written = fs::syncFolder(a.dir);
  (void)f->close();
  if (!written) return refused(written.error());
  return {};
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
  if (lower(request->nonce) != nonceOf(r.salt, r.arguments))
    return "nonce не выводится из salt и arguments (аргументы не те, что одобрены)";
  if (request->client != r.client) return "client не тот, что в строке запроса";
  const tools::tool* tool = tools::find(r.tool);
  if (!tool || tool->word != request->op) return "tool не тот, что в строке запроса";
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

void Checker::feed(std::string_view bytes) {
  if (failure_) return;
  (void)splitter_.feed(bytes,
                       [this](std::string_view text, bool tooLong) { return line(text, tooLong); });
}

void Checker::finish() {
  checkBatch();
  if (!failure_) torn_ = splitter_.pending();
}

bool Checker::line(std::string_view text, bool tooLong) {
  ++lines_;
  if (tooLong) {
    // The lines before it come first: one of them may be the first failure.
    checkBatch();
    if (!failure_)
      failure_ = Failure{lines_, "строка длиннее " + std::to_string(kMaxLine) + " байт"};
    return false;
  }
  // Each line's `prev` is the hash of the line before it, whether that one holds or not: once a
  // line fails, nothing after it is reported.
  batch_.push_back(Waiting{lines_, std::string(text), prev_});
  prev_ = chainHash(text);
  batchBytes_ += text.size();
  if (batch_.size() < kBatchLines && batchBytes_ < kBatchBytes) return true;
  checkBatch();
  return !failure_;
}

void Checker::checkBatch() {
  if (batch_.empty()) return;
  // Each line is checked on its own (it needs only its text and the hash of the one before), so
  // the signatures, nearly all of the time, are checked side by side.
  std::vector<std::optional<std::string>> why(batch_.size());
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < batch_.size();) {
      auto r = parse(batch_[i].text);
      why[i] = r ? check(*r, batch_[i].prev, key_) : std::optional<std::string>(r.errorText());
    }
  };
  // A worker for every 16 lines at most: a thread costs about as much as checking a few lines.
  const std::size_t workers = std::min<std::size_t>(
      std::max(1U, std::thread::hardware_concurrency()), (batch_.size() + 15) / 16);
  std::vector<std::thread> helpers;
  helpers.reserve(workers);  // no thread may be left unjoined by a growth that fails
  for (std::size_t n = 1; n < workers; ++n) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // the lines left go to the workers there are
    }
  }
  work();
  for (std::thread& t : helpers) t.join();
  for (std::size_t i = 0; i < batch_.size(); ++i) {
    if (why[i]) {
      failure_ = Failure{batch_[i].line, std::move(*why[i])};
      break;
    }
    ++checked_;
  }
  batch_.clear();
  batchBytes_ = 0;
}

}  // namespace velmor::receipts
