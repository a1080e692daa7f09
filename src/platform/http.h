#pragma once
/// HTTP(S) POST for the phone station: libcurl on Linux (loaded when the first client is made,
/// so the assistants' servers, which start once per session, never load it), WinHTTP on
/// Windows.
///
/// One `Client` serves the whole process and keeps its connection open between posts. Every
/// post:
///  - has 12 seconds for the whole exchange: name lookup, connecting, TLS, sending, waiting for
///    and reading the reply;
///  - follows no redirect (a 3xx reply is the reply) and keeps no cookies;
///  - reads at most 2048 bytes of the reply body and drops the rest without an error;
///  - sends the body as given, with no header of its own besides "Authorization: Bearer <token>"
///    when a token is given (the library adds Host, Content-Length and its user agent);
///  - checks the server's certificate against the platform's trust store: on Linux the system
///    bundle, or the file named by SSL_CERT_FILE and the folder(s) named by SSL_CERT_DIR when
///    these are set, as OpenSSL does for other programs; on Windows the system store;
///  - goes to a loopback host (isLoopbackHost) straight, never through a proxy, whatever the
///    environment (http_proxy, HTTPS_PROXY, ALL_PROXY) or the system's settings say: a proxy
///    would see a plain-http request whole, bearer token and all. Other hosts are reached as
///    the platform's proxy settings say (Linux: those variables and NO_PROXY, read by libcurl at
///    every post; Windows: the system's WinHTTP settings, read when the client is made).

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace velmor::http {

inline constexpr std::chrono::milliseconds kTimeLimit{12000};
inline constexpr std::size_t kMaxBody = 2048;

struct Reply {
  int status = 0;
  /// The first bytes of the body, at most kMaxBody.
  std::string body;
  /// Set when the status line came but reading the body failed (the time limit included):
  /// the system's text, kind Read. `body` then holds what came before the failure.
  std::string readError;
};

/// True for a host, as a URL writes it, that is this computer: 127.x.y.z (four decimal numbers
/// of up to three digits, each up to 255, the first 127), [::1] or localhost (in any case).
bool isLoopbackHost(std::string_view host);

/// The host of a URL as written ("127.0.0.1", "[::1]", "velmor.example"): what follows the
/// scheme's "://" and any user name, up to the port, path, query or fragment. Empty when the
/// text names none.
std::string_view urlHost(std::string_view url);

class Client {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  /// Whether the client could be set up: on Linux libcurl must load. The error names what is
  /// missing; on Linux, when libcurl.so.4 cannot be loaded: "Не найдена библиотека
  /// libcurl.so.4 для режима телефона. Установите пакет libcurl4 (в Fedora — libcurl) и
  /// повторите".
  Status ready() const;

  /// POSTs `body` to `url` (http:// or https://). Fails, with the system's text, when the
  /// request could not be sent or no status line came within the time limit (kind Timeout when
  /// the limit ran out, else Other); also when `bearer` holds a control character, which could
  /// end the header early.
  Result<Reply> post(const std::string& url, std::string_view bearer, std::string_view body);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

namespace detail {
/// Refuses a bearer token that holds a control character (below 32, or 127), which could end
/// the header early: "bearer token holds a control character". Both backends check with it.
Status checkBearer(std::string_view bearer);
}  // namespace detail

}  // namespace velmor::http
