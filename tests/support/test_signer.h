#pragma once
// A P-256 key pair made for one test, signing as the robot does: ECDSA over SHA-256 of a
// request line, the signature as r ‖ s in hexadecimal. OpenSSL on Linux, CNG on Windows, so a
// scripted robot can approve requests with fresh nonces on both builds.

#include <memory>
#include <string>

namespace velmor::test {

class Signer {
 public:
  Signer();  // a fresh key pair; ok() says whether the system made one
  ~Signer();
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;

  bool ok() const;
  /// The public key: 130 hexadecimal digits of the uncompressed point.
  const std::string& publicKey() const { return public_; }
  /// 128 hexadecimal digits; empty when signing failed.
  std::string sign(const std::string& line) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string public_;
};

}  // namespace velmor::test
