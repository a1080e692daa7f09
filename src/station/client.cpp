#include "station/client.h"

#include "platform/env.h"
#include "platform/http.h"
#include "text/text.h"

#ifndef VELMOR_SERVICE_URL
#error "VELMOR_SERVICE_URL must be defined by the build (CMake cache variable)"
#endif

namespace velmor::station {
namespace {

struct Parts {
  bool secure = false;  // https
  std::string host;     // as written, brackets of an IPv6 literal included
  std::string path;
};

using text::isAsciiLetter;
using text::isDigit;
using text::isHexDigit;

// Splits and checks the URL; nothing when it is not a service address.
bool split(std::string_view url, Parts& out) {
  for (char c : url)
    if (!text::isVisibleAscii(c)) return false;
  size_t colon = url.find("://");
  if (colon == std::string_view::npos) return false;
  std::string_view scheme = url.substr(0, colon);
  out.secure = text::equalAscii(scheme, "https");
  if (!out.secure && !text::equalAscii(scheme, "http")) return false;
  std::string_view rest = url.substr(colon + 3);
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = rest.substr(slash);
  if (authority.find('@') != std::string_view::npos) return false;
  if (path.find_first_of("?#") != std::string_view::npos) return false;
  if (path.size() < 4 || path.substr(path.size() - 4) != "/v1/") return false;

  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      port = after.substr(1);
      if (port.empty()) return false;
    }
    if (host.size() < 3) return false;
    for (char c : host.substr(1, host.size() - 2))
      if (!(isHexDigit(c) || c == ':' || c == '.')) return false;
  } else {
    size_t c = authority.find(':');
    if (c != std::string_view::npos) {
      host = authority.substr(0, c);
      port = authority.substr(c + 1);
      if (port.empty()) return false;
    }
    if (host.empty()) return false;
    for (char ch : host)
      if (!(isDigit(ch) || isAsciiLetter(ch) || ch == '-' || ch == '.')) return false;
  }
  if (!port.empty()) {
    if (port.size() > 5) return false;
    long v = 0;
    for (char ch : port) {
      if (!isDigit(ch)) return false;
      v = v * 10 + (ch - '0');
    }
    if (v < 1 || v > 65535) return false;
  }
  out.host = std::string(host);
  out.path = std::string(path);
  if (!out.secure && !http::isLoopbackHost(host)) return false;
  return true;
}

}  // namespace

std::string withoutSecrets(std::string_view url) {
  const std::size_t scheme = url.find("://");
  const std::size_t from = scheme == std::string_view::npos ? 0 : scheme + 3;
  std::string out(url.substr(0, from));
  std::string_view rest = url.substr(from);
  // The user-info ends at the authority's last "@"; the authority ends at "/", "?" or "#".
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    out += "…@";
    rest.remove_prefix(at + 1);
  }
  const std::size_t query = rest.find_first_of("?#");
  out += rest.substr(0, query);
  if (query != std::string_view::npos) {
    out += rest[query];
    out += "…";
  }
  return out;
}

Result<std::string> checkServiceUrl(std::string_view url) {
  Parts parts;
  if (split(url, parts)) return std::string(url);
  // The value may come from the environment: keep the message on one line whatever it holds,
  // and leave out what may carry a password or a token.
  std::string shown;
  for (char c : withoutSecrets(url)) shown += text::isControl(c) ? '?' : c;
  return fail("VELMOR_SERVICE_URL: \"" + shown +
              "\" — не адрес сервиса Velmor (нужен https://…/v1/; http:// только для 127.0.0.1, "
              "[::1] или localhost)");
}

Result<std::string> serviceUrl() {
  std::string set = env::get("VELMOR_SERVICE_URL");
  return checkServiceUrl(set.empty() ? std::string_view(VELMOR_SERVICE_URL) : set);
}

bool hasService() {
  if (!env::get("VELMOR_SERVICE_URL").empty()) return true;
  Parts parts;
  if (!split(VELMOR_SERVICE_URL, parts)) return true;  // serviceUrl says what is wrong with it
  std::string host = text::lower(parts.host);
  if (!host.empty() && host.back() == '.') host.pop_back();
  return host != "invalid" && !host.ends_with(".invalid");
}

Status serviceReady(http::Client& client) {
  auto url = serviceUrl();
  if (!url) return url.error();
  return client.ready();
}

std::string serviceHost(std::string_view url) {
  Parts parts;
  if (!split(url, parts)) return {};
  std::string host = parts.host;
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  return host;
}

Result<std::string> post(http::Client& client, std::string_view endpoint, std::string_view token,
                         const json::Table& body) {
  auto base = serviceUrl();
  if (!base) return base.error();
  // A request that cannot be built is not a lost connection: its own error goes back.
  for (char c : token)
    if (text::isControl(c)) return fail("bearer token holds a control character");
  std::string encoded = json::Out(body).dump();
  auto reply = client.post(*base + std::string(endpoint), token, encoded);
  if (!reply) return causedBy(fail(reply.errorKind(), kNoConnection), reply.error());
  if (reply->status != 200) return fail("Velmor HTTP " + std::to_string(reply->status));
  if (!reply->readError.empty()) return fail(ErrorKind::Read, reply->readError);
  return std::move(reply->body);
}

}  // namespace velmor::station
