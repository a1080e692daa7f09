#include "station/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "platform/crypto.h"
#include "platform/env.h"
#include "platform/http.h"
#include "service.h"
#include "testsupport.h"
#include "usb/link.h"

#ifdef VELMOR_HAVE_EMULATOR
#include "emulator_client.h"
#endif

#ifdef _WIN32
#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>
#endif

namespace velmor::station {
namespace {

using test::Service;
using test::setEnv;

constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The service's certificates come from an authority made when it starts: the client trusts it
// the way a user would on each system.
class TrustTestAuthority : public ::testing::Environment {
 public:
  void SetUp() override {
    Service svc;
    if (!svc.ok()) return;
#ifdef _WIN32
    // The current user's root store of the Wine prefix (or of a Windows test machine).
    store_ = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
    ASSERT_NE(store_, nullptr);
    auto der = crypto::unhex(svc.caDer());
    ASSERT_TRUE(der.has_value());
    ASSERT_TRUE(CertAddEncodedCertificateToStore(store_, X509_ASN_ENCODING, der->data(),
                                                 static_cast<DWORD>(der->size()),
                                                 CERT_STORE_ADD_REPLACE_EXISTING, &added_));
#else
    setEnv("SSL_CERT_FILE", svc.caFile().c_str());
#endif
  }
  void TearDown() override {
#ifdef _WIN32
    if (added_) CertDeleteCertificateFromStore(added_);  // frees the context too
    if (store_) CertCloseStore(store_, 0);
#endif
  }

 private:
#ifdef _WIN32
  HCERTSTORE store_ = nullptr;
  PCCERT_CONTEXT added_ = nullptr;
#endif
};

const auto* const trust = ::testing::AddGlobalTestEnvironment(new TrustTestAuthority);

TEST(ServiceUrl, AcceptsHttpsAndLoopbackHttpOnly) {
  struct Case {
    const char* url;
    bool ok;
    const char* host;
  };
  const Case cases[] = {
      {"https://velmor.example/v1/", true, "velmor.example"},
      {"https://velmor.example:8443/api/v1/", true, "velmor.example"},
      {"HTTPS://Velmor.Example/v1/", true, "Velmor.Example"},
      {"https://10.0.0.5/v1/", true, "10.0.0.5"},
      {"https://[2001:db8::1]:443/v1/", true, "2001:db8::1"},
      {"http://127.0.0.1:8080/v1/", true, "127.0.0.1"},
      {"http://127.8.9.10/v1/", true, "127.8.9.10"},
      {"http://[::1]:9000/v1/", true, "::1"},
      {"http://localhost/v1/", true, "localhost"},
      {"http://LocalHost:1/x/v1/", true, "LocalHost"},
      // Plain HTTP anywhere else would carry the token and the robot's signature in the clear.
      {"http://velmor.example/v1/", false, ""},
      {"http://10.0.0.5/v1/", false, ""},
      {"http://128.0.0.1/v1/", false, ""},
      {"http://127.0.0.1.nip.io/v1/", false, ""},
      {"http://127.1/v1/", false, ""},
      {"http://0x7f.0.0.1/v1/", false, ""},
      {"http://127.0.0.256/v1/", false, ""},
      {"http://[::2]/v1/", false, ""},
      {"http://localhost.example/v1/", false, ""},
      // Not the shape of a base URL.
      {"https://velmor.example/v1", false, ""},
      {"https://velmor.example/v2/", false, ""},
      {"https://velmor.example/", false, ""},
      {"https://velmor.example", false, ""},
      {"https://velmor.example/v1/?x=1/v1/", false, ""},
      {"https://velmor.example/#/v1/", false, ""},
      {"https://user:pass@velmor.example/v1/", false, ""},
      {"https://velmor.example:0/v1/", false, ""},
      {"https://velmor.example:65536/v1/", false, ""},
      {"https://velmor.example:/v1/", false, ""},
      {"https://velmor example/v1/", false, ""},
      {"https://вельмор.рф/v1/", false, ""},
      {"https:///v1/", false, ""},
      {"ftp://velmor.example/v1/", false, ""},
      {"velmor.example/v1/", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    auto r = checkServiceUrl(c.url);
    EXPECT_EQ(r.ok(), c.ok) << c.url;
    EXPECT_EQ(serviceHost(c.url), c.host) << c.url;
    if (r.ok()) {
      EXPECT_EQ(*r, c.url);
    } else {
      EXPECT_EQ(r.errorText(),
                "VELMOR_SERVICE_URL: \"" + withoutSecrets(c.url) +
                    "\" — не адрес сервиса Velmor (нужен https://…/v1/; http:// только для "
                    "127.0.0.1, [::1] или localhost)");
    }
  }
  // Whatever the value holds, the error stays one line.
  auto r = checkServiceUrl("https://a\n/v1/");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.errorText().find('\n'), std::string::npos);
  EXPECT_NE(r.errorText().find("https://a?/v1/"), std::string::npos);
}

// A refused address is named without what may carry a password or a token: the user-info, the
// query and the fragment.
TEST(ServiceUrl, ARefusedAddressLeavesOutItsSecrets) {
  struct Case {
    std::string_view url, shown;
  } cases[] = {
      {"https://user:pass@velmor.example/v1/", "https://…@velmor.example/v1/"},
      {"https://a@b:c@velmor.example:8443/v1/", "https://…@velmor.example:8443/v1/"},
      {"https://velmor.example/v1/?token=abc", "https://velmor.example/v1/?…"},
      {"https://velmor.example/v1/#access_token=abc", "https://velmor.example/v1/#…"},
      {"https://velmor.example?x=@y/v1/", "https://velmor.example?…"},
      {"user:pass@velmor.example/v1/", "…@velmor.example/v1/"},
      {"ftp://velmor.example/v1/", "ftp://velmor.example/v1/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(withoutSecrets(c.url), c.shown) << c.url;
    auto r = checkServiceUrl(c.url);
    ASSERT_FALSE(r.ok()) << c.url;
    EXPECT_NE(r.errorText().find("\"" + std::string(c.shown) + "\""), std::string::npos)
        << r.errorText();
    for (std::string_view secret : {"pass", "token", "abc", "b:c"})
      EXPECT_EQ(r.errorText().find(secret), std::string::npos) << r.errorText();
  }
}

TEST(ServiceUrl, EnvironmentReplacesTheBuiltInAddress) {
  setEnv("VELMOR_SERVICE_URL", nullptr);
  auto builtIn = serviceUrl();
  ASSERT_TRUE(builtIn.ok()) << builtIn.errorText();
  setEnv("VELMOR_SERVICE_URL", "");
  EXPECT_EQ(*serviceUrl(), *builtIn);
  setEnv("VELMOR_SERVICE_URL", "https://other.example/v1/");
  EXPECT_EQ(*serviceUrl(), "https://other.example/v1/");
  setEnv("VELMOR_SERVICE_URL", "http://other.example/v1/");
  EXPECT_FALSE(serviceUrl().ok());
  http::Client client;
  EXPECT_FALSE(serviceReady(client).ok());
  setEnv("VELMOR_SERVICE_URL", nullptr);
}

class Post : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!svc.ok() && !test::noServiceReason().empty()) GTEST_SKIP() << test::noServiceReason();
    ASSERT_TRUE(svc.ok()) << "VELMOR_TEST_SERVICE is not set: run through "
                             "tests/service/with-service.sh";
    svc.reset();
    use(trusted());
  }
  // The listener with a certificate the client trusts. Wine 8 takes its roots from the host's
  // bundle, not from the user's root store; tests/service/with-service.sh puts the authority
  // there inside a private mount namespace. Where that cannot be done, the Windows client's
  // behaviour is shown over plain HTTP to the loopback host instead.
  const std::string& trusted() {
    static const std::string name = [this] {
      use("good");
      if (post("challenge", "", json::Table{}).ok()) return std::string("good");
#ifdef _WIN32
      std::printf("note: the test authority is not trusted here; HTTP is used instead\n");
      return std::string("http");
#else
      ADD_FAILURE() << "the test authority in SSL_CERT_FILE is not trusted";
      return std::string("good");
#endif
    }();
    svc.reset();
    return name;
  }
  void TearDown() override { setEnv("VELMOR_SERVICE_URL", nullptr); }
  void use(const std::string& listener) {
#ifdef _WIN32
    // Windows matches a certificate's IP address entries, Wine 8 only its host names: by name,
    // the same certificates serve both.
    setEnv("VELMOR_SERVICE_URL", svc.url(listener, "localhost").c_str());
#else
    setEnv("VELMOR_SERVICE_URL", svc.url(listener).c_str());
#endif
  }
  static json::Table desktopBody() {
    return json::Table{{"event", ""}, {"id", ""}, {"os", "windows"}, {"result", ""}};
  }
  // The station's calls, through the one client a station keeps for its run.
  Result<std::string> post(std::string_view endpoint, std::string_view token,
                           const json::Table& body) {
    return station::post(kept, endpoint, token, body);
  }
  Status serviceReady() { return station::serviceReady(kept); }
  Service svc;
  http::Client kept;
};

TEST_F(Post, SendsTheBodyAndTheTokenOnly) {
  ASSERT_TRUE(serviceReady().ok()) << serviceReady().errorText();
  svc.addToken(kToken);
  auto nonce = post("challenge", "", json::Table{});
  ASSERT_TRUE(nonce.ok()) << nonce.errorText();
  EXPECT_EQ(nonce->size(), 32u);
  json::Table body{{"result", "Готово <ok> & \"да\""},
                   {"os", "windows"},
                   {"id", "7"},
                   {"event", "Codex · Поиск · выполнено"}};
  auto job = post("desktop", kToken, body);
  ASSERT_TRUE(job.ok()) << job.errorText();
  EXPECT_EQ(*job, "null");

  // A cookie the service sets is not sent back.
  svc.script("challenge", R"([{"status":200,"body":"x","headers":{"Set-Cookie":"s=1; Path=/"}}])");
  ASSERT_TRUE(post("challenge", "", json::Table{}).ok());
  ASSERT_TRUE(post("challenge", "", json::Table{}).ok());
  // A token that would end its header early is refused before anything is sent.
  auto injected = post("desktop", std::string(kToken) + "\r\nX-Evil: 1", desktopBody());
  EXPECT_EQ(injected.errorText(), "bearer token holds a control character");

  auto seen = svc.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].listener, trusted());
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/v1/challenge");
  EXPECT_EQ(seen[0].body, "{}");
  // No token: no Authorization header at all, not an empty one.
  EXPECT_FALSE(seen[0].hasAuthorization);
  EXPECT_EQ(seen[1].path, "/v1/desktop");
  EXPECT_EQ(seen[1].body,
            "{\"event\":\"Codex · Поиск · выполнено\",\"id\":\"7\",\"os\":\"windows\","
            "\"result\":\"Готово \\u003cok\\u003e \\u0026 \\\"да\\\"\"}");
  EXPECT_EQ(seen[1].authorization, std::string("Bearer ") + kToken);
  EXPECT_EQ(seen[1].outcome, "null");
  for (const auto& r : seen) {
    // The program sets no header of its own besides Authorization: no form content type, no
    // cookie, no 100-continue round trip.
    EXPECT_EQ(r.headers.count("content-type"), 0u) << r.path;
    EXPECT_EQ(r.headers.count("cookie"), 0u) << r.path;
    EXPECT_EQ(r.headers.count("expect"), 0u) << r.path;
    EXPECT_EQ(r.headers.at("content-length"), std::to_string(r.body.size())) << r.path;
  }
}

TEST_F(Post, KeepsOneConnectionBetweenPosts) {
  svc.addToken(kToken);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(post("desktop", kToken, desktopBody()).ok());
  auto seen = svc.requests();
  ASSERT_EQ(seen.size(), 4u);
  for (const auto& r : seen) EXPECT_EQ(r.connection, seen[0].connection);
}

TEST_F(Post, RepliesAsTheServiceSentThem) {
  struct Case {
    std::string reply;  // the scripted reply (JSON)
    bool ok;
    std::string text;  // the text, or the error
  };
  const std::string nonce = "0123456789abcdef0123456789ABCDEF";
  const Case cases[] = {
      {R"({"size":3000})", true, std::string(2048, 'a')},
      {R"({"size":2048})", true, std::string(2048, 'a')},
      {R"({"size":2049})", true, std::string(2048, 'a')},
      {R"({"body":""})", true, ""},
      {R"({"body":"null"})", true, "null"},
      // Byte for byte: a line feed after a nonce is the caller's to refuse.
      {R"({"body":")" + nonce + R"(\n"})", true, nonce + "\n"},
      {R"({"job":{"id":"7","OP":"list","Arg":"","extra":[1,{"x":null}]}})", true,
       R"({"id":"7","OP":"list","Arg":"","extra":[1,{"x":null}]})"},
      {R"({"status":302,"headers":{"Location":"/v1/elsewhere"}})", false, "Velmor HTTP 302"},
      {R"({"status":301,"headers":{"Location":"https://127.0.0.1:1/v1/desktop"}})", false,
       "Velmor HTTP 301"},
      {R"({"status":401,"body":"token"})", false, "Velmor HTTP 401"},
      {R"({"status":204})", false, "Velmor HTTP 204"},
      {R"({"status":500,"body":"oops"})", false, "Velmor HTTP 500"},
  };
  for (const auto& c : cases) {
    svc.reset();
    svc.script("challenge", "[" + c.reply + "]");
    auto r = post("challenge", "", json::Table{});
    ASSERT_EQ(r.ok(), c.ok) << c.reply << ": " << (r.ok() ? *r : r.errorText());
    EXPECT_EQ(r.ok() ? *r : r.errorText(), c.text) << c.reply;
    // A redirect is the reply: nothing is asked of the place it points to.
    auto seen = svc.requests();
    ASSERT_EQ(seen.size(), 1u) << c.reply;
    EXPECT_EQ(seen[0].path, "/v1/challenge");
  }
}

// The service's job queue, as the station's tests use it: the first job is offered on every
// poll until a poll reports its outcome, then the next; scripted replies go first.
TEST_F(Post, ServiceOffersQueuedJobsUntilReported) {
  svc.addToken(kToken);
  svc.jobs(R"([{"ID":"a1","Op":"list","Arg":""},{"ID":"b2","Op":"search","Arg":"план"}])");
  svc.script("desktop", R"([{"body":"null"}])");
  auto poll = [&](const std::string& id, const std::string& result) {
    auto r = post("desktop", kToken,
                  json::Table{{"event", ""}, {"id", id}, {"os", "windows"}, {"result", result}});
    EXPECT_TRUE(r.ok()) << r.errorText();
    return r.ok() ? *r : std::string();
  };
  const std::string a = R"({"ID":"a1","Op":"list","Arg":""})";
  const std::string b = R"({"ID":"b2","Op":"search","Arg":"план"})";
  EXPECT_EQ(poll("", ""), "null");  // the scripted reply
  EXPECT_EQ(poll("", ""), a);
  EXPECT_EQ(poll("", ""), a);
  EXPECT_EQ(poll("a1", "Файлы: 3"), b);
  EXPECT_EQ(poll("", ""), b);
  EXPECT_EQ(poll("b2", "Найдено: 0"), "null");
  EXPECT_EQ(poll("", ""), "null");
  std::string state = svc.control("GET", "/state");
  EXPECT_NE(state.find(R"("results":{"a1":"Файлы: 3","b2":"Найдено: 0"})"), std::string::npos)
      << state;
}

TEST_F(Post, RefusesServersItCannotTrust) {
  // Each of these fails in the TLS handshake: the service must never see a request, so no
  // token, nonce or signature leaves the program.
  for (const char* listener : {"selfsigned", "wronghost", "expired", "unknownca"}) {
    svc.reset();
    use(listener);
    auto r = post("login", "",
                  json::Table{{"nonce", std::string(32, 'a')},
                              {"role", "desktop"},
                              {"signature", std::string(128, 'b')}});
    ASSERT_FALSE(r.ok()) << listener;
    EXPECT_EQ(r.errorText(), kNoConnection) << listener;
    r = post("desktop", kToken, desktopBody());
    EXPECT_EQ(r.errorText(), kNoConnection) << listener;
    EXPECT_TRUE(svc.requests().empty()) << listener;
  }
}

TEST_F(Post, PlainHttpOnlyToLoopback) {
  svc.addToken(kToken);
  use("http");
  auto r = post("desktop", kToken, desktopBody());
  ASSERT_TRUE(r.ok()) << r.errorText();
  EXPECT_EQ(*r, "null");
  ASSERT_EQ(svc.requests().size(), 1u);

  svc.reset();
  // The same service under a name that is not loopback: refused before anything is sent.
  for (const char* url : {"http://192.0.2.1:1/v1/", "http://velmor.invalid/v1/"}) {
    setEnv("VELMOR_SERVICE_URL", url);
    auto refused = post("desktop", kToken, desktopBody());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.errorText().rfind("VELMOR_SERVICE_URL: ", 0), 0u) << refused.errorText();
    EXPECT_FALSE(serviceReady().ok());
  }
  EXPECT_TRUE(svc.requests().empty());
}

// A proxy named in the environment, in every spelling a user may have (libcurl reads http_proxy
// in lower case only, the others in either case), with no exceptions; what was there before is
// put back at the end.
class ProxyEnvironment {
 public:
  explicit ProxyEnvironment(const std::string& url) {
    for (const char* name : kNames) {
      saved_.emplace_back(name, env::get(name));
      setEnv(name, url.c_str());
    }
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
      saved_.emplace_back(name, env::get(name));
      setEnv(name, nullptr);
    }
  }
  ~ProxyEnvironment() {
    for (const auto& [name, value] : saved_) setEnv(name, value.empty() ? nullptr : value.c_str());
  }
  ProxyEnvironment(const ProxyEnvironment&) = delete;
  ProxyEnvironment& operator=(const ProxyEnvironment&) = delete;

 private:
  static constexpr const char* kNames[] = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                                           "HTTPS_PROXY", "all_proxy",  "ALL_PROXY"};
  std::vector<std::pair<const char*, std::string>> saved_;
};

#ifdef _WIN32
// WinHTTP's own proxy setting for the machine (what `netsh winhttp set proxy` writes), named
// while it lives and put back after. Setting it needs an administrator on Windows; a Wine prefix
// lets anyone.
class SystemProxy {
 public:
  explicit SystemProxy(const std::string& hostPort) {
    saved_ = WinHttpGetDefaultProxyConfiguration(&old_) != FALSE;
    std::wstring name(hostPort.begin(), hostPort.end());
    WINHTTP_PROXY_INFO info{};
    info.dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
    info.lpszProxy = name.data();
    set_ = WinHttpSetDefaultProxyConfiguration(&info) != FALSE;
  }
  ~SystemProxy() {
    WINHTTP_PROXY_INFO none{};
    none.dwAccessType = WINHTTP_ACCESS_TYPE_NO_PROXY;
    WinHttpSetDefaultProxyConfiguration(saved_ ? &old_ : &none);
    if (old_.lpszProxy) GlobalFree(old_.lpszProxy);
    if (old_.lpszProxyBypass) GlobalFree(old_.lpszProxyBypass);
  }
  SystemProxy(const SystemProxy&) = delete;
  SystemProxy& operator=(const SystemProxy&) = delete;
  bool set() const { return set_; }

 private:
  WINHTTP_PROXY_INFO old_{};
  bool saved_ = false, set_ = false;
};
#endif

// The service on this computer is reached straight, never through a proxy: a plain-http request
// would hand the proxy the bearer token and the robot's signature whole. Plain and TLS, by
// address and by name, through a client made after the proxy was named (Windows reads its
// settings then) and, on Linux, the station's own one. A host elsewhere still goes to the proxy.
TEST_F(Post, LoopbackNeverThroughAProxy) {
  const std::string tls = trusted();
  ProxyEnvironment proxy(svc.proxyUrl());
#ifdef _WIN32
  SystemProxy system("127.0.0.1:" + std::to_string(svc.port("proxy")));
  if (!system.set()) std::printf("note: WinHTTP's proxy setting cannot be changed here\n");
#endif
  svc.addToken(kToken);
  std::vector<std::pair<std::string, std::string>> cases = {{"http", "127.0.0.1"},
                                                            {"http", "localhost"}};
  if (tls == "good") {
    cases.emplace_back("good", "localhost");
#ifndef _WIN32
    cases.emplace_back("good", "127.0.0.1");  // Wine's WinHTTP matches certificates by name only
#endif
  }
  size_t sent = 0;
  for (const auto& [listener, host] : cases) {
    SCOPED_TRACE(listener + " " + host);
    http::Client fresh;
    auto r = fresh.post(svc.url(listener, host) + "desktop", kToken, "{}");
    ASSERT_TRUE(r.ok()) << r.errorText();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "null");
    ++sent;
#ifndef _WIN32
    setEnv("VELMOR_SERVICE_URL", svc.url(listener, host).c_str());
    auto p = post("desktop", kToken, desktopBody());
    ASSERT_TRUE(p.ok()) << p.errorText();
    ++sent;
#endif
  }
  EXPECT_EQ(svc.proxied(), std::vector<std::string>{});
  EXPECT_EQ(svc.requests().size(), sent);

  http::Client fresh;
  auto away = fresh.post("https://velmor.invalid/v1/challenge", "", "{}");
  EXPECT_FALSE(away.ok());
  auto seen = svc.proxied();
#ifdef _WIN32
  // WinHTTP takes its proxy from the system's settings, not from these variables; Wine's
  // follows http_proxy where the prefix names none. Either way the request above never reached
  // the proxy, which is what counts here.
  std::printf("note: a host elsewhere went %s the proxy\n", seen.empty() ? "around" : "through");
#else
  EXPECT_EQ(seen, std::vector<std::string>{"CONNECT velmor.invalid:443 HTTP/1.1"});
#endif
}

TEST_F(Post, NoServiceIsNoConnection) {
  // A port nobody listens on (the control port's neighbour is taken by nothing of ours), and a
  // host that never resolves.
  for (const char* url : {"https://127.0.0.1:1/v1/", "https://velmor.invalid/v1/"}) {
    setEnv("VELMOR_SERVICE_URL", url);
    auto r = post("challenge", "", json::Table{});
    ASSERT_FALSE(r.ok()) << url;
    EXPECT_EQ(r.errorText(), kNoConnection) << url;
  }
}

TEST_F(Post, GivesUpAfterTwelveSeconds) {
  // A server that takes the request and never answers, and one that sends the head of a 200
  // and never the body. Each post ends by itself, no sooner than the limit.
  struct Case {
    const char* stall;
    bool noConnection;
  };
  for (const Case c : {Case{"head", true}, Case{"body", false}}) {
    svc.reset();
    svc.script("challenge", std::string(R"([{"stall":")") + c.stall + R"("}])");
    auto start = std::chrono::steady_clock::now();
    auto r = post("challenge", "", json::Table{});
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.ok()) << c.stall;
    if (c.noConnection) {
      EXPECT_EQ(r.errorText(), kNoConnection);
      EXPECT_EQ(r.errorKind(), ErrorKind::Timeout);
    } else {
      EXPECT_EQ(r.errorKind(), ErrorKind::Read);
      // The status came: the failure is the reading's own, and no partial text passes.
      EXPECT_FALSE(r.errorText().empty());
      EXPECT_NE(r.errorText(), kNoConnection);
      EXPECT_EQ(r.errorText().find('\n'), std::string::npos);
    }
    EXPECT_GE(took, std::chrono::milliseconds(11500)) << c.stall;
  }
  // The client is still usable afterwards.
  svc.reset();
  EXPECT_TRUE(post("challenge", "", json::Table{}).ok());
}

#ifndef _WIN32
// Each client reads SSL_CERT_FILE and SSL_CERT_DIR when it is made: the test authority is
// trusted through either, and through neither the system's own bundle refuses it.
TEST_F(Post, TrustsWhatSslCertFileAndDirName) {
  struct Case {
    const char* what;
    std::string file, dir;
    bool trusted;
  };
  const Case cases[] = {
      {"SSL_CERT_FILE", svc.caFile(), "", true},
      {"SSL_CERT_DIR", "", svc.caDir(), true},
      {"both", svc.caFile(), svc.caDir(), true},
      {"neither (the system's bundle)", "", "", false},
  };
  std::string url = svc.url("good") + "challenge";
  for (const auto& c : cases) {
    setEnv("SSL_CERT_FILE", c.file.empty() ? nullptr : c.file.c_str());
    setEnv("SSL_CERT_DIR", c.dir.empty() ? nullptr : c.dir.c_str());
    http::Client client;
    ASSERT_TRUE(client.ready().ok()) << client.ready().errorText();
    auto r = client.post(url, "", "{}");
    EXPECT_EQ(r.ok(), c.trusted) << c.what << ": " << (r.ok() ? "" : r.errorText());
  }
  setEnv("SSL_CERT_DIR", nullptr);
  setEnv("SSL_CERT_FILE", svc.caFile().c_str());
  // Only the trusted ones reached the service.
  EXPECT_EQ(svc.requests().size(), 3u);
}
#endif

#ifdef VELMOR_HAVE_EMULATOR
// The service hands out a token only for the robot's signature over its own fresh nonce: shown
// with the robot emulator signing through the real link, as the station's sign-in does.
TEST_F(Post, ServiceTokenNeedsTheRobotsSignatureOnce) {
  test::Emulator robot;
  ASSERT_TRUE(robot.ok()) << robot.error;
  test::Emulator other;
  ASSERT_TRUE(other.ok()) << other.error;
  test::PortList ports(robot.port + ",303A,1001,EMU0001");
  test::TempDir lockDir;  // the agent directory, where the link takes the robot's lock
  auto sign = [&](const std::string& nonce) {
    auto l = usb::connect("EMU0001", robot.publicKey, "Velmor", lockDir.str(), usb::serialTransport,
                          usb::findDevice, systemClock());
    EXPECT_TRUE(l.ok()) << l.errorText();
    if (!l) return std::string();
    auto sig = usb::exchange(*l, "status", "station", nonce, std::chrono::seconds(9), true);
    l->close();
    EXPECT_TRUE(sig.ok()) << sig.errorText();
    return sig.ok() ? *sig : std::string();
  };
  auto login = [&](const std::string& nonce, const std::string& signature) {
    return post("login", "",
                json::Table{{"nonce", nonce}, {"role", "desktop"}, {"signature", signature}});
  };

  struct Case {
    const char* what;
    const char* key;  // "robot" or "other": whose key the service holds
    bool replay;      // log in with a nonce that was used already
    const char* outcome;
  };
  const Case cases[] = {
      {"the robot's signature", "robot", false, "token"},
      {"the same nonce again", "robot", true, "refused: replayed nonce"},
      {"a signature by another robot", "other", false, "refused: bad signature"},
  };
  std::string used;
  for (const auto& c : cases) {
    svc.setKey(std::string(c.key) == "robot" ? robot.publicKey : other.publicKey);
    std::string nonce = used;
    if (!c.replay) {
      auto fresh = post("challenge", "", json::Table{});
      ASSERT_TRUE(fresh.ok()) << fresh.errorText();
      nonce = *fresh;
    }
    std::string signature = sign(nonce);
    auto token = login(nonce, signature);
    auto seen = svc.requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().outcome, c.outcome) << c.what;
    std::string body = "{\"nonce\":\"" + nonce;
    body += "\",\"role\":\"desktop\",\"signature\":\"" + signature + "\"}";
    EXPECT_EQ(seen.back().body, body);
    if (std::string(c.outcome) == "token") {
      ASSERT_TRUE(token.ok()) << token.errorText();
      EXPECT_EQ(token->size(), 64u);
      EXPECT_TRUE(crypto::unhex(*token).has_value());
      // The token opens desktop; a made-up one does not.
      EXPECT_TRUE(post("desktop", *token, desktopBody()).ok());
      EXPECT_EQ(post("desktop", std::string(64, 'f'), desktopBody()).errorText(),
                "Velmor HTTP 401");
      used = nonce;
    } else {
      EXPECT_EQ(token.errorText(), "Velmor HTTP 401") << c.what;
    }
  }
  // The robot saw exactly the request lines the service checked.
  auto lines = robot.requests();
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& line : lines) EXPECT_EQ(line.substr(36), " Velmor status station") << line;
}
#endif

}  // namespace
}  // namespace velmor::station
