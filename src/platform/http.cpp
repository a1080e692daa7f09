// What the HTTP client decides the same way on both systems.

#include <string_view>

#include "platform/http.h"
#include "text/text.h"

namespace velmor::http {

namespace {

// 127.x.y.z: four numbers of one to three decimal digits, each up to 255, the first exactly
// "127". Whatever a resolver makes of leading zeros in the others, the address stays inside
// 127.0.0.0/8; shorter forms ("127.1") and hexadecimal ones are not taken for loopback.
bool isLoopbackV4(std::string_view host) {
  int parts = 0;
  size_t i = 0;
  std::string_view first;
  while (i <= host.size()) {
    size_t j = host.find('.', i);
    if (j == std::string_view::npos) j = host.size();
    std::string_view part = host.substr(i, j - i);
    if (part.empty() || part.size() > 3) return false;
    int v = 0;
    for (char c : part) {
      if (!text::isDigit(c)) return false;
      v = v * 10 + (c - '0');
    }
    if (v > 255) return false;
    if (parts == 0) first = part;
    ++parts;
    i = j + 1;
  }
  return parts == 4 && first == "127";
}

bool isLocalhost(std::string_view host) {
  constexpr std::string_view kName = "localhost";
  if (host.size() != kName.size()) return false;
  for (size_t i = 0; i < host.size(); ++i) {
    char c = host[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kName[i]) return false;
  }
  return true;
}

}  // namespace

bool isLoopbackHost(std::string_view host) {
  return isLoopbackV4(host) || host == "[::1]" || isLocalhost(host);
}

std::string_view urlHost(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view authority = url.substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority = authority.substr(at + 1);
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    return close == std::string_view::npos ? std::string_view() : authority.substr(0, close + 1);
  }
  return authority.substr(0, authority.find(':'));
}

namespace detail {

Status checkBearer(std::string_view bearer) {
  for (char ch : bearer)
    if (text::isControl(ch)) return fail("bearer token holds a control character");
  return {};
}

}  // namespace detail

}  // namespace velmor::http
