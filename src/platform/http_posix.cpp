// HTTP(S) POST through libcurl, opened with dlopen: the program is otherwise linked against
// the C library alone, and loading libcurl with its thirty-odd dependencies at every start would
// multiply the start-up time of each assistant's server, which never posts anything.

#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <string>

#include "platform/env.h"
#include "platform/handle.h"
#include "platform/http.h"

namespace velmor::http {
namespace {

// The few libcurl entry points we use, looked up once for the process.
struct Curl {
  CURLcode (*globalInit)(long) = nullptr;
  CURL* (*easyInit)() = nullptr;
  CURLcode (*setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*perform)(CURL*) = nullptr;
  CURLcode (*getinfo)(CURL*, CURLINFO, ...) = nullptr;
  void (*cleanup)(CURL*) = nullptr;
  curl_slist* (*slistAppend)(curl_slist*, const char*) = nullptr;
  void (*slistFree)(curl_slist*) = nullptr;
  const char* (*strerror)(CURLcode) = nullptr;
  std::string error;  // why it could not be loaded
};

template <class F>
bool lookup(void* lib, const char* name, F& out) {
  void* p = dlsym(lib, name);
  if (!p) return false;
  out = reinterpret_cast<F>(p);
  return true;
}

const Curl& curl() {
  static const Curl loaded = [] {
    Curl c;
    // Debian and most distributions ship the OpenSSL flavour as libcurl.so.4; the GnuTLS one
    // serves as well.
    void* lib = nullptr;
    for (const char* name : {"libcurl.so.4", "libcurl-gnutls.so.4"}) {
      lib = dlopen(name, RTLD_NOW | RTLD_LOCAL);
      if (lib) break;
    }
    // What to install is said in the program's language: the person reading it may have never
    // heard of libcurl. The .deb package recommends libcurl4.
    if (!lib) {
      c.error =
          "Не найдена библиотека libcurl.so.4 для режима телефона. Установите пакет libcurl4 "
          "(в Fedora — libcurl) и повторите";
      return c;
    }
    bool all = lookup(lib, "curl_global_init", c.globalInit) &&
               lookup(lib, "curl_easy_init", c.easyInit) &&
               lookup(lib, "curl_easy_setopt", c.setopt) &&
               lookup(lib, "curl_easy_perform", c.perform) &&
               lookup(lib, "curl_easy_getinfo", c.getinfo) &&
               lookup(lib, "curl_easy_cleanup", c.cleanup) &&
               lookup(lib, "curl_slist_append", c.slistAppend) &&
               lookup(lib, "curl_slist_free_all", c.slistFree) &&
               lookup(lib, "curl_easy_strerror", c.strerror);
    if (!all) {
      c.error =
          "Библиотека libcurl.so.4 не подходит для режима телефона (нет функций curl_easy_*). "
          "Установите пакет libcurl4 (в Fedora — libcurl) и повторите";
      return c;
    }
    // Not thread-safe in old libcurl versions: done once, here, under the static's guard.
    if (c.globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK)
      c.error =
          "Не удалось запустить библиотеку libcurl.so.4 для режима телефона (curl_global_init)";
    return c;
  }();
  return loaded;
}

struct Sink {
  std::string body;
  bool capped = false;  // more than kMaxBody bytes came: the transfer was cut on purpose
};

size_t onData(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  size_t room = kMaxBody - sink->body.size();
  if (n > room) {
    sink->body.append(data, room);
    sink->capped = true;
    return 0;  // ends the transfer: the rest of the body is never read
  }
  sink->body.append(data, n);
  return n;
}

void cleanupEasy(CURL* e) { curl().cleanup(e); }
void freeList(curl_slist* list) { curl().slistFree(list); }
using Easy = os::Unique<os::Freed<CURL, cleanupEasy>>;
using HeaderList = os::Unique<os::Freed<curl_slist, freeList>>;

}  // namespace

struct Client::Impl {
  char errorText[CURL_ERROR_SIZE] = {};
  Sink sink;
  Easy easy;  // last, so it goes first: it points at the two above
};

Client::Client() : impl_(std::make_unique<Impl>()) {
  const Curl& c = curl();
  if (!c.error.empty()) return;
  impl_->easy.reset(c.easyInit());
  if (!impl_->easy.valid()) return;
  CURL* e = impl_->easy.get();
  // Set once: the handle, and with it the open connection, is reused by every post.
  c.setopt(e, CURLOPT_NOSIGNAL, 1L);  // the station runs threads; no SIGALRM for name lookup
  c.setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(kTimeLimit.count()));
  c.setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  c.setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  c.setopt(e, CURLOPT_WRITEFUNCTION, &onData);
  c.setopt(e, CURLOPT_WRITEDATA, &impl_->sink);
  c.setopt(e, CURLOPT_ERRORBUFFER, impl_->errorText);
  c.setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  c.setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // libcurl does not read these itself (its command-line tool does); OpenSSL's own programs do,
  // and users and tests expect the same of us.
  // curl copies the strings it is given.
  if (std::string file = env::get("SSL_CERT_FILE"); !file.empty())
    c.setopt(e, CURLOPT_CAINFO, file.c_str());
  if (std::string dir = env::get("SSL_CERT_DIR"); !dir.empty())
    c.setopt(e, CURLOPT_CAPATH, dir.c_str());
}

Client::~Client() = default;

Status Client::ready() const {
  const Curl& c = curl();
  if (!c.error.empty()) return fail(c.error);
  if (!impl_->easy.valid()) return fail("HTTPS unavailable: curl_easy_init failed");
  return {};
}

Result<Reply> Client::post(const std::string& url, std::string_view bearer, std::string_view body) {
  if (auto st = ready(); !st) return st.error();
  if (auto st = detail::checkBearer(bearer); !st) return st.error();
  const Curl& c = curl();
  CURL* e = impl_->easy.get();

  // curl would add a form content type and, for larger bodies, an "Expect: 100-continue"
  // round trip; an empty value removes each.
  HeaderList headers(c.slistAppend(nullptr, "Content-Type:"));
  curl_slist* more = headers.valid() ? c.slistAppend(headers.get(), "Expect:") : nullptr;
  std::string auth;
  if (more && !bearer.empty()) {
    auth = "Authorization: Bearer " + std::string(bearer);
    more = c.slistAppend(headers.get(), auth.c_str());
  }
  if (!more) return fail("out of memory");

  impl_->sink = Sink{};
  impl_->errorText[0] = '\0';
  c.setopt(e, CURLOPT_URL, url.c_str());
  // This computer straight, whatever proxy the environment names: an empty proxy is none at
  // all, where nothing (the default) lets libcurl read http_proxy, HTTPS_PROXY, ALL_PROXY and
  // NO_PROXY for any other host.
  c.setopt(e, CURLOPT_PROXY, isLoopbackHost(urlHost(url)) ? "" : static_cast<const char*>(nullptr));
  c.setopt(e, CURLOPT_POST, 1L);
  c.setopt(e, CURLOPT_POSTFIELDS, body.data());
  c.setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  c.setopt(e, CURLOPT_HTTPHEADER, headers.get());
  CURLcode rc = c.perform(e);
  long status = 0;
  c.getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  // The handle must not point at the list or the body once they are gone.
  c.setopt(e, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  c.setopt(e, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
  headers.reset();

  std::string text = impl_->errorText[0] ? impl_->errorText : c.strerror(rc);
  if (status == 0)
    return fail(rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::Timeout : ErrorKind::Other,
                text.empty() ? "request failed" : text);
  Reply reply;
  reply.status = static_cast<int>(status);
  reply.body = std::move(impl_->sink.body);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && impl_->sink.capped))
    reply.readError = text.empty() ? "reading the reply failed" : text;
  return reply;
}

}  // namespace velmor::http
