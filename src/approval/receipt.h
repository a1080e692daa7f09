#pragma once
/// Receipts: for every approved action, what the robot signed and what it approved, appended to
/// receipts.jsonl in the agent directory as one JSON object a line, each naming the SHA-256 of
/// the line before it. Anyone with the robot's public key can check them without this program:
/// docs/receipts.md gives the steps.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "approval/agent.h"
#include "platform/result.h"

namespace velmor::receipts {

inline constexpr std::string_view kFileName = "receipts.jsonl";

/// No receipt this program writes comes near it (a tool call's arguments are at most an MCP
/// line, 256 KiB, and their escapes at most double that): a longer line is not one of ours.
inline constexpr std::size_t kMaxLine = std::size_t{1} << 20;

inline constexpr std::string_view kWriteError = "Не удалось записать квитанцию";

/// The `prev` of the first receipt of a file.
inline constexpr std::string_view kFirstPrev =
    "0000000000000000000000000000000000000000000000000000000000000000";

/// The forms a receipt line has. Unsealed: written before the robot's signature covered the
/// chain (the line has no `format` member), its nonce made from the salt and the arguments alone.
/// Sealed (`"format":2`): its nonce covers `prev` and `at` too, so the robot's touch fixes the
/// receipt's place in the chain and its time.
enum class Form { Unsealed, Sealed };

/// One receipt. Bytes that are not valid UTF-8 cannot stand in a JSON string as they are: such a
/// `line` or `arguments` is written in hex instead, as `line_hex` or `arguments_hex`.
struct Receipt {
  Form form = Form::Sealed;  // written as the member `format`: none, or 2
  std::string line;          // the request line exactly as the robot signed it
  std::string salt;          // the 32 random bytes of the nonce, 64 hex
  std::string
      arguments;    // the tool call's arguments exactly as received: the bytes the nonce covers
  std::string key;  // the robot's public key as it answered, 130 hex
  std::string signature;  // its signature over SHA-256 of `line`, 128 hex, as it sent it
  std::string prev;       // SHA-256 of the previous line's bytes (without its LF), 64 hex
  std::string at;         // UTC, as the journal writes time: when the robot was asked (sealed form)
  std::string client;     // "Velmor", "Codex" or "Claude"
  std::string tool;       // the tool's name
};

std::string path(const agent& a);

/// The receipt as its line in the file, without the line feed.
std::string format(const Receipt& r);

/// Reads one line (without its line feed). Errors name what is wrong, for a person.
Result<Receipt> parse(std::string_view line);

/// SHA-256 of a line's bytes, in hex: the next receipt's `prev`.
std::string chainHash(std::string_view line);

/// The request line's parts: "VL1 <nonce> <client> <op> <label>".
struct RequestLine {
  std::string_view nonce, client, op, label;
};
std::optional<RequestLine> splitRequest(std::string_view line);

/// What the nonce of a sealed receipt's request covers after its salt: `prev`, a line feed,
/// `at`, a line feed, the arguments. `prev` is 64 hex digits and `at` holds no line feed, so no
/// other three give the same bytes.
std::string sealedPayload(std::string_view prev, std::string_view at, std::string_view arguments);

/// The nonce that `salt` (hex) and `payload` give: the first 16 bytes of SHA-256(salt ‖
/// payload), in hex; nothing for a salt that is not 32 bytes of hex. An unsealed receipt's
/// payload is its arguments, a sealed one's sealedPayload.
std::optional<std::string> nonceOf(std::string_view salt, std::string_view payload);

/// The `prev` of the next receipt of the agent directory: SHA-256 of the file's last complete
/// line, kFirstPrev while there is none (no file included). Read under the file's lock, so the
/// approval (`call`) reads it while it holds the robot, before asking for the touch; a torn last
/// line is left for `keep` to cut. Error: kWriteError.
Result<std::string> head(const agent& a);

/// Appends `r` to the agent directory's receipts, on the disk when it returns. Writers take
/// turns through the file's lock; a last line left without its line feed (a crash or a full
/// disk cut its write short, before its action could run) is cut away first. `r.prev` must be
/// the head at that moment: a receipt written since `head` was read would put this one out of
/// its place in the chain, and it is refused. The file is made for this user alone and never
/// through a link. Error: kWriteError.
Status keep(const agent& a, const Receipt& r);

/// Whether `key` has the form of a robot's key: 130 hexadecimal digits (either case) of an
/// uncompressed P-256 point (04, then X and Y) that lies on the curve.
bool keyForm(std::string_view key);

/// Why one receipt does not hold against the line before it (`prev`: that line's chainHash, or
/// kFirstPrev) and the robot's key (`key`, 130 hex, either case); nothing when it holds.
std::optional<std::string> check(const Receipt& r, std::string_view prev, std::string_view key);

/// What one line comes to, checked on its own (`check` of what `parse` reads): why it does not
/// hold, or its form and its request's nonce (lower case) for `Order`.
struct Verdict {
  std::optional<std::string> why;
  Form form = Form::Sealed;
  std::string nonce;
};
Verdict checkLine(std::string_view text, std::string_view prev, std::string_view key);

/// The receipts of one file in their order, each taken once it holds on its own: no unsealed
/// receipt after a sealed one (the old form cannot come back), and no nonce twice among the
/// unsealed ones. A sealed receipt's nonce covers the hash of the line before it, so the chain
/// alone keeps one from standing twice.
class Order {
 public:
  /// Why the receipt of line `line`, whose verdict `v` found no fault, cannot stand next;
  /// nothing when it can.
  std::optional<std::string> next(std::uint64_t line, const Verdict& v);
  /// How many unsealed receipts were taken: the first ones of the file.
  std::size_t unsealed() const { return unsealed_; }

 private:
  bool sealed_ = false;
  std::size_t unsealed_ = 0;
  struct NonceHash {
    std::size_t operator()(const std::array<std::uint8_t, 16>& n) const;
  };
  // The unsealed receipts' nonces, with their lines.
  std::unordered_map<std::array<std::uint8_t, 16>, std::uint64_t, NonceHash> nonces_;
};

/// Cuts bytes fed in pieces of any size into lines, keeping at most kMaxLine bytes of the one
/// under way: each complete line goes to `on` (without its line feed), a longer one as `tooLong`
/// with no text.
class LineSplitter {
 public:
  /// Stops early, the rest of `bytes` unread, once `on` returns false.
  bool feed(std::string_view bytes,
            const std::function<bool(std::string_view line, bool tooLong)>& on);
  /// Whether an unfinished line is held: at the input's end, a torn last line.
  bool pending() const { return skipping_ || !carry_.empty(); }

 private:
  std::string carry_;
  bool skipping_ = false;  // within a line already past kMaxLine
};

/// Checks a receipts file fed in pieces of any size, line after line: each line on its own
/// (`checkLine`), then their order (`Order`). The lines, each with the hash its `prev` must
/// equal, go in runs of at most kRunLines lines and kRunBytes bytes (plus one line of at most
/// kMaxLine) to a pool of workers, one for each core the process may run on, made once with the
/// first run; the runs' verdicts are followed in order by the feeding thread, and at most two
/// runs a worker are out at once, so memory is bounded by that, not by the file. The answer is
/// the one a check of each line in turn gives: the first bad line.
class Checker {
 public:
  explicit Checker(std::string key);
  ~Checker();
  Checker(const Checker&) = delete;
  Checker& operator=(const Checker&) = delete;

  static constexpr std::size_t kRunLines = 64;
  static constexpr std::size_t kRunBytes = std::size_t{256} << 10;

  /// Takes the next bytes; once a failure is known the rest is not looked at. A failure is known
  /// once it is certain to be the first: at the latest when `finish` returns.
  void feed(std::string_view bytes);
  /// The input ended: the lines still waiting are checked. A last line without its line feed is
  /// torn (left by a crash), and neither checked nor a failure.
  void finish();

  std::size_t checked() const { return checked_; }
  /// Of those checked, how many are unsealed: the first ones, whose order nothing proves.
  std::size_t unsealed() const { return order_.unsealed(); }
  bool torn() const { return torn_; }
  /// The first bad line (counted from 1) and why.
  struct Failure {
    std::uint64_t line = 0;
    std::string why;
  };
  const std::optional<Failure>& failure() const { return failure_; }

 private:
  struct Waiting;
  struct Run;
  struct Pool;
  bool line(std::string_view text, bool tooLong);
  // Hands the lines gathered so far to the workers.
  void send();
  // Follows the verdicts of a run checked, in order; the first fault becomes failure_.
  void follow(const Run& run);
  // Waits until every line sent is checked and followed.
  void settle();

  std::string key_;
  std::unique_ptr<Pool> pool_;
  LineSplitter splitter_;
  std::string prev_{kFirstPrev};
  std::uint64_t lines_ = 0;
  std::size_t checked_ = 0;
  Order order_;
  bool torn_ = false;
  std::optional<Failure> failure_;
};

}  // namespace velmor::receipts
