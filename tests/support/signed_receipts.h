#pragma once
// Receipts as the approval (`call`) makes them, signed by a test key as the robot signs: a fresh
// salt, the nonce it gives with what the receipt's form covers, the request line. For the tests
// of the receipts and of their check, the fuzz corpus and the benchmark. Header only: whoever
// includes it links the approval module.

#include <string>
#include <vector>

#include "approval/agent.h"
#include "approval/receipt.h"
#include "platform/crypto.h"
#include "platform/result.h"
#include "test_signer.h"

namespace velmor::test {

/// The time the receipts made here carry unless told otherwise.
inline constexpr const char* kReceiptTime = "2026-12-17T21:00:00Z";

/// One approved call, as the receipt names it.
struct ApprovedCall {
  std::string tool = "create_note";
  std::string op = "create";  // the robot's word for `tool`
  std::string label = "Velmor/a.txt";
  std::string arguments = R"({"path":"a.txt","text":"x"})";
  std::string client = "Codex";
};

/// The receipt of `call` signed by `signer` for its place after the line whose hash is `prev`,
/// at `at`: sealed (the nonce covers `prev`, `at` and the arguments) or of the old form (the
/// arguments alone).
inline receipts::Receipt signedReceipt(const Signer& signer, const ApprovedCall& call,
                                       const std::string& prev,
                                       const std::string& at = kReceiptTime,
                                       receipts::Form form = receipts::Form::Sealed) {
  receipts::Receipt r;
  r.form = form;
  r.salt = crypto::hex(*crypto::randomBytes(32));
  r.arguments = call.arguments;
  r.prev = prev;
  r.at = at;
  const std::string payload = form == receipts::Form::Sealed
                                  ? receipts::sealedPayload(prev, at, call.arguments)
                                  : call.arguments;
  r.line = "VL1 " + *receipts::nonceOf(r.salt, payload) + " " + call.client + " " + call.op + " " +
           call.label;
  r.key = signer.publicKey();
  r.signature = signer.sign(r.line);
  r.client = call.client;
  r.tool = call.tool;
  return r;
}

/// Keeps the receipt of `call` in `a`'s receipts as the approval (`call`) does: the head read, the
/// robot's signature made for it, the receipt kept.
inline Status keepSigned(const agent& a, const Signer& signer, const ApprovedCall& call,
                         const std::string& at = kReceiptTime) {
  auto prev = receipts::head(a);
  if (!prev) return prev.error();
  return receipts::keep(a, signedReceipt(signer, call, *prev, at));
}

/// The lines of a file of `calls` in their order, each receipt made for its place (of the old
/// form for the first `unsealed`, sealed after them).
inline std::vector<std::string> chainedLines(const Signer& signer,
                                             const std::vector<ApprovedCall>& calls,
                                             std::size_t unsealed = 0) {
  std::vector<std::string> lines;
  std::string prev(receipts::kFirstPrev);
  for (const auto& call : calls) {
    const auto form = lines.size() < unsealed ? receipts::Form::Unsealed : receipts::Form::Sealed;
    lines.push_back(receipts::format(signedReceipt(signer, call, prev, kReceiptTime, form)));
    prev = receipts::chainHash(lines.back());
  }
  return lines;
}

}  // namespace velmor::test
