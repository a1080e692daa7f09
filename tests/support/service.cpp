#include "service.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include "json/json.h"
#include "platform/env.h"
#include "platform/handle.h"

namespace velmor::test {
namespace {

#ifdef _WIN32
using Socket = SOCKET;
constexpr Socket kNoSocket = INVALID_SOCKET;
void closeSocket(Socket s) { closesocket(s); }
#else
using Socket = int;
constexpr Socket kNoSocket = -1;
void closeSocket(Socket s) { ::close(s); }
#endif

// One HTTP/1.0 exchange with the control port: the service closes the connection after the
// reply, so reading to the end gives all of it.
std::string talk(int port, const std::string& request) {
#ifdef _WIN32
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) return {};
#endif
  Socket s = socket(AF_INET, SOCK_STREAM, 0);
  if (s == kNoSocket) return {};
  os::Defer closing([s] { closeSocket(s); });
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<unsigned short>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    size_t sent = 0;
    while (sent < request.size()) {
#ifdef _WIN32
      auto n = send(s, request.data() + sent, static_cast<int>(request.size() - sent), 0);
#else
      auto n = send(s, request.data() + sent, request.size() - sent, 0);
#endif
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    char buf[4096];
    for (;;) {
      auto n = recv(s, buf, sizeof buf, 0);
      if (n <= 0) break;
      reply.append(buf, static_cast<size_t>(n));
    }
  }
  return reply;
}

std::string member(const json::Value& v, const std::string& name) {
  for (const auto& [k, m] : v.members)
    if (k == name) return m.text;
  return {};
}

}  // namespace

std::string noServiceReason() { return env::get("VELMOR_TEST_NO_SERVICE"); }

Service::Service() {
  std::string ready = env::get("VELMOR_TEST_SERVICE");
  if (ready.empty()) return;
  auto v = json::parse(ready);
  if (!v) return;
  for (const auto& [k, m] : v->members) {
    if (k == "ca") caFile_ = m.text;
    if (k == "caDer") caDer_ = m.text;
    if (k == "caDir") caDir_ = m.text;
    if (k == "control") control_ = std::stoi(m.text);
    if (k == "listeners")
      for (const auto& [name, p] : m.members) ports_[name] = std::stoi(p.text);
  }
}

int Service::port(const std::string& listener) const {
  auto it = ports_.find(listener);
  return it == ports_.end() ? 0 : it->second;
}

std::string Service::url(const std::string& listener, const std::string& host) const {
  return std::string(listener == "http" ? "http" : "https") + "://" + host + ":" +
         std::to_string(port(listener)) + "/v1/";
}

std::string Service::control(const std::string& method, const std::string& path,
                             const std::string& body) {
  std::string request = method + " " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body;
  std::string reply = talk(control_, request);
  size_t head = reply.find("\r\n\r\n");
  EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << method << " " << path << ": " << reply;
  return head == std::string::npos ? std::string() : reply.substr(head + 4);
}

void Service::reset() { control("POST", "/reset"); }

void Service::setKey(const std::string& publicHex) {
  control("POST", "/key", json::Out(json::Table{{"public", publicHex}}).dump());
}

void Service::script(const std::string& endpoint, const std::string& repliesJson) {
  control("POST", "/script", "{\"endpoint\":\"" + endpoint + "\",\"replies\":" + repliesJson + "}");
}

void Service::addToken(const std::string& token) {
  control("POST", "/tokens", json::Out(json::Table{{"tokens", json::Array{token}}}).dump());
}

void Service::jobs(const std::string& jobsJson) {
  control("POST", "/jobs", "{\"jobs\":" + jobsJson + "}");
}

std::vector<ServiceRequest> Service::requests() {
  std::string text = control("GET", "/requests");
  std::vector<ServiceRequest> out;
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  if (!v) return out;
  for (const auto& item : v->items) {
    ServiceRequest r;
    r.listener = member(item, "listener");
    r.connection = std::stoi("0" + member(item, "connection"));
    r.method = member(item, "method");
    r.path = member(item, "path");
    r.body = member(item, "body");
    r.outcome = member(item, "outcome");
    for (const auto& [k, m] : item.members) {
      if (k == "authorization" && m.type == json::Type::String) {
        r.hasAuthorization = true;
        r.authorization = m.text;
      }
      if (k == "headers")
        for (const auto& [name, h] : m.members) r.headers[name] = h.text;
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<std::string> Service::tlsFailures() {
  std::string text = control("GET", "/tls");
  std::vector<std::string> out;
  auto v = json::parse(text);
  if (!v) return out;
  for (const auto& item : v->items)
    out.push_back(member(item, "listener") + ": " + member(item, "error"));
  return out;
}

std::vector<std::string> Service::proxied() {
  std::string text = control("GET", "/proxied");
  std::vector<std::string> out;
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  if (!v) return out;
  for (const auto& item : v->items) out.push_back(member(item, "line"));
  return out;
}

}  // namespace velmor::test
