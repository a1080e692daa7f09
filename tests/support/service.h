#pragma once
// The test service (tests/service/service.mjs) as the tests see it: its listeners and its
// control API. tests/service/with-service.sh starts it and names it in VELMOR_TEST_SERVICE.

#include <map>
#include <string>
#include <vector>

namespace velmor::test {

/// One request the service received.
struct ServiceRequest {
  std::string listener;  // "good", "http", "selfsigned", …
  int connection = 0;    // the TCP connection's number on its listener, from 1
  std::string method, path;
  bool hasAuthorization = false;
  std::string authorization;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string outcome;  // "nonce", "token", "job", "null", "scripted", "refused: …"
};

/// Why the service is missing where that is expected: the Windows test kit's runner starts it
/// only where Node.js and openssl are on PATH and otherwise says why in VELMOR_TEST_NO_SERVICE,
/// and the tests that need it skip with that reason. Empty in a build tree, whose tests always
/// run beside the service, so a missing one there is a fault.
std::string noServiceReason();

class Service {
 public:
  /// Reads VELMOR_TEST_SERVICE; `ok()` is false when it is not set.
  Service();
  bool ok() const { return control_ != 0; }

  /// The base URL of a listener: "https://127.0.0.1:PORT/v1/" ("http://…" for "http"). The
  /// certificates name both 127.0.0.1 and localhost; Wine's WinHTTP matches host names only.
  std::string url(const std::string& listener, const std::string& host = "127.0.0.1") const;
  int port(const std::string& listener) const;
  /// The test authority: its PEM file (a path on the Linux side) and its DER bytes.
  const std::string& caFile() const { return caFile_; }
  /// The authority as a hashed certificate folder (for SSL_CERT_DIR).
  const std::string& caDir() const { return caDir_; }
  const std::string& caDer() const { return caDer_; }

  void reset();
  void setKey(const std::string& publicHex);
  /// Appends replies (a JSON array text) for one endpoint.
  void script(const std::string& endpoint, const std::string& repliesJson);
  /// Makes `token` one the service accepts on desktop, as if a login had handed it out.
  void addToken(const std::string& token);
  /// Appends queued jobs (a JSON array text).
  void jobs(const std::string& jobsJson);
  std::vector<ServiceRequest> requests();
  /// The failed TLS handshakes, as "listener: error" lines.
  std::vector<std::string> tlsFailures();
  /// The first line of every connection the "proxy" listener took ("CONNECT host:443 HTTP/1.1",
  /// "POST http://… HTTP/1.1"); it forwards nothing. The URL to name it by: proxyUrl().
  std::vector<std::string> proxied();
  std::string proxyUrl() const { return "http://127.0.0.1:" + std::to_string(port("proxy")); }
  /// The control API's raw reply body to `method` `path` with `body`; fails the test on a
  /// status other than 200.
  std::string control(const std::string& method, const std::string& path,
                      const std::string& body = "");

 private:
  int control_ = 0;
  std::map<std::string, int> ports_;
  std::string caFile_, caDir_, caDer_;
};

}  // namespace velmor::test
