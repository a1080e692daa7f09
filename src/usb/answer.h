#pragma once
/// The program's side of one robot answer: the bytes the robot sends after a request line are
/// fed in as they arrive, cut into lines, and each line is judged against the request until one
/// decides the exchange. Kept apart from the port so tests and the fuzzer can drive it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "usb/limits.h"

namespace velmor::usb {

/// No decision within the time allowed (kind Timeout).
inline constexpr char kNoAnswer[] = "Нет ответа робота. Проверьте USB и прошивку V21";
inline constexpr char kDenied[] = "Действие отклонено на роботе или время ожидания вышло";
/// An answer with another key than the pinned one, or a signature that does not verify (kind
/// Mismatch).
inline constexpr char kMismatch[] = "Подпись робота не совпала. Доступ закрыт";
inline constexpr char kSigningUnavailable[] = "device signing unavailable";

/// The answer line split at runs of white space (ASCII and Unicode white space in UTF-8).
std::vector<std::string_view> splitFields(std::string_view line);

/// The client name of the program's own requests (the menu, installation, the phone station),
/// beside the assistants' "Codex" and "Claude".
inline constexpr std::string_view kOwnClient = "Velmor";

/// The request line proper: "VL1 <nonce> <client> <op> <label>".
std::string requestLine(std::string_view nonce, std::string_view client, std::string_view op,
                        std::string_view label);

/// The short fingerprint that names a robot's key where the key itself must not be written (the
/// diagnostics log): the first 16 hexadecimal digits of the SHA-256 of the key's bytes (of its
/// text when it is not hexadecimal).
std::string keyFingerprint(std::string_view key);

/// Checks `signature` (128 hex) by `key` (130 hex) over SHA-256 of `line`.
bool verify(std::string_view line, std::string_view key, std::string_view signature);

class AnswerReader {
 public:
  /// `line` is the request line proper (what the signature must cover), `nonce` the one it names.
  AnswerReader(std::string line, std::string nonce, std::string pinned, bool wantSignature);

  /// Takes the bytes of one read. Returns the decision once a line decides the exchange (the
  /// signature or key on approval, else the error; kMismatch carries as its cause what did not
  /// match: the answer's shape, both keys' fingerprints, or the signature's key's); nothing
  /// while undecided. After a decision
  /// the reader must not be fed again.
  std::optional<Result<std::string>> feed(std::string_view bytes);

  /// One complete line (without its LF): the decision it makes, or nothing when it is ignored.
  std::optional<Result<std::string>> judge(std::string_view line) const;

  /// The unfinished line kept for the next read.
  const std::string& carry() const { return carry_; }

 private:
  std::string line_, nonce_, pinned_;
  bool wantSignature_;
  std::string carry_;
};

}  // namespace velmor::usb
