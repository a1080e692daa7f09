#include "platform/http.h"

#include <gtest/gtest.h>

#include <string>

namespace velmor::http {
namespace {

// Which URLs go straight to this computer, never through a proxy: only a host that is written
// as loopback, not one that merely starts or ends like it, nor one hidden behind a user name.
TEST(Loopback, HostOfTheUrlDecides) {
  struct Case {
    const char* url;
    const char* host;
    bool loopback;
  } cases[] = {
      {"http://127.0.0.1:8080/v1/", "127.0.0.1", true},
      {"https://127.255.3.9/v1/", "127.255.3.9", true},
      {"http://127.000.000.001/v1/", "127.000.000.001", true},
      {"http://[::1]:9/v1/", "[::1]", true},
      {"https://LocalHost/v1/", "LocalHost", true},
      {"http://localhost?x", "localhost", true},
      {"http://localhost#x", "localhost", true},
      {"http://user@localhost/v1/", "localhost", true},
      {"http://127.0.0.1@evil.example/v1/", "evil.example", false},
      {"http://127.0.0.1.evil.example/v1/", "127.0.0.1.evil.example", false},
      {"http://localhost.example/v1/", "localhost.example", false},
      {"http://128.0.0.1/v1/", "128.0.0.1", false},
      {"http://127.1/v1/", "127.1", false},
      {"http://127.0.0.256/v1/", "127.0.0.256", false},
      {"http://0x7f.0.0.1/v1/", "0x7f.0.0.1", false},
      {"http://[::2]/v1/", "[::2]", false},
      {"http://[::1/v1/", "", false},
      {"velmor.example/v1/", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(urlHost(c.url), c.host);
    EXPECT_EQ(isLoopbackHost(urlHost(c.url)), c.loopback);
  }
}

}  // namespace
}  // namespace velmor::http
