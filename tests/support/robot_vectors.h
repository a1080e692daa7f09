#pragma once
// Robot answers to one fixed request, shared by the unit tests of the exchange and its fuzz
// harness: the request line, the robot's key and a signature over the line, and what the
// program must decide for each answer.

#include <string>

#include "usb/answer.h"

namespace velmor::test::vectors {

inline const std::string kNonce = "00112233445566778899aabbccddeeff";
/// The request line exchange(link with client "Velmor", "read", "notes.txt", kNonce) writes.
inline const std::string kLine = "VL1 00112233445566778899aabbccddeeff Velmor read notes.txt";
/// The robot's public key and its signature over SHA-256 of kLine.
inline const std::string kKey =
    "04c2dcc1f67f89b3072f5ae64eabdd48cca38bc8673e707157daa1bd629f8220c3053de0e3bb3b46ff3ea6db75"
    "f9c780710784a88378d42d1e4135fc097cb7c829";
inline const std::string kSignature =
    "821aafc16aba6c1f84c3b41855a5ea8195322bea92841d72c8ebb1e296170552ccbd567dfe683c5bdbb30010f6"
    "0945758cb80bd15522b4a26ce0534e1bc7a2b7";
/// Another key pair's valid answer to the same line.
inline const std::string kOtherKey =
    "040c901d423c831ca85e27c73c263ba132721bb9d7a84c4f0380b2a6756fd601331c8870234dec878504c17414"
    "4fa4b14b66a651691606d8173e55bd37e381569e";
inline const std::string kOtherSignature =
    "57f92ef3ba7fcc5956340c489195c8111422ef4a748d72534da0fbc3452d03793570a57c7cc798ea386820f05a"
    "81590d7fd1d5fe329058c780249a41021e575e";

inline std::string approval(const std::string& nonce = kNonce, const std::string& key = kKey,
                            const std::string& signature = kSignature) {
  return "VL1 OK " + nonce + " " + key + " " + signature + "\n";
}

inline std::string upperHex(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

/// What the robot sends and what the exchange of kLine decides.
struct Answer {
  const char* what;
  std::string bytes;
  bool pinned;         // kKey pinned on the link
  std::string result;  // "approved": kSignature / kKey; "other": kOtherSignature / kOtherKey;
                       // "undecided": every line ignored; otherwise the error text
};

inline const Answer kAnswers[] = {
    {"approve", approval(), true, "approved"},
    {"approve_unpinned", approval(), false, "approved"},
    {"crlf", approval().insert(approval().size() - 1, "\r"), true, "approved"},
    {"boot_noise_first", "I (12) boot\nVL1\n" + approval(), true, "approved"},
    {"overlong_line_dropped",
     "VL1 DENY " + kNonce + " " + std::string(3000, '#') + "\n" + approval(), true, "approved"},
    {"stale_nonce_skipped", approval("ffeeddccbbaa99887766554433221100") + approval(), true,
     "approved"},
    {"unicode_space", "VL1\xc2\xa0OK " + kNonce + "\xe3\x80\x80" + kKey + " " + kSignature + "\n",
     true, "approved"},
    {"deny", "VL1 DENY " + kNonce + "\n", true, usb::kDenied},
    {"deny_without_nonce", "VL1 DENY\n", true, "undecided"},
    {"deny_of_another_request", "VL1 DENY ffeeddccbbaa99887766554433221100\n", true, "undecided"},
    {"cut_off_answer", approval().substr(0, 150), true, "undecided"},
    {"key_error", "VL1 KEY_ERROR\n", true, usb::kSigningUnavailable},
    {"sign_error", "VL1\tSIGN_ERROR x\n", false, usb::kSigningUnavailable},
    {"six_fields", approval().insert(approval().size() - 1, " 1"), false, usb::kMismatch},
    {"other_key_pinned", approval(kNonce, kOtherKey, kOtherSignature), true, usb::kMismatch},
    {"other_key_unpinned", approval(kNonce, kOtherKey, kOtherSignature), false, "other"},
    {"upper_key_pinned", approval(kNonce, upperHex(kKey)), true, usb::kMismatch},
    {"signature_of_other_key", approval(kNonce, kKey, kOtherSignature), false, usb::kMismatch},
};

}  // namespace velmor::test::vectors
