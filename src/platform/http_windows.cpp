// HTTP(S) POST through WinHTTP, a system DLL, so velmor.exe stays one self-contained file.

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "platform/handle.h"
#include "platform/http.h"
#include "platform/winstr.h"

namespace velmor::http {
namespace {

using Clock = std::chrono::steady_clock;

// WinHTTP's error codes (12xxx) live in its own message table, not the system's.
std::string winhttpText(DWORD code) {
  HMODULE mod = GetModuleHandleW(L"winhttp.dll");
  wchar_t* buf = nullptr;
  DWORD n = 0;
  if (mod)
    n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                           FORMAT_MESSAGE_IGNORE_INSERTS,
                       mod, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n && buf) {
    text = win::narrow(std::wstring_view(buf, n));
    while (!text.empty() &&
           (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
      text.pop_back();
    for (auto& ch : text)
      if (ch == '\r' || ch == '\n') ch = ' ';
  }
  if (buf) LocalFree(buf);
  if (text.empty())
    return code >= 12000 && code < 13000 ? "WinHTTP error " + std::to_string(code)
                                         : win::systemText(code);
  return text;
}

std::string lastError() { return winhttpText(GetLastError()); }

// WinHTTP's handles are closed by WinHttpCloseHandle, not CloseHandle.
struct InternetTraits {
  using Value = HINTERNET;
  static Value none() { return nullptr; }
  static bool valid(Value h) { return h != nullptr; }
  static bool close(Value h) { return WinHttpCloseHandle(h) != FALSE; }
};
using Handle = os::Unique<InternetTraits>;

// The kind of a failed WinHTTP call: a time-out (WinHTTP's own code, or, from Wine's WinHTTP,
// the socket's), or nothing a caller tells apart.
Error lastFailure() {
  DWORD code = GetLastError();
  bool timeout = code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT;
  return fail(timeout ? ErrorKind::Timeout : ErrorKind::Other, winhttpText(code));
}

// What is left of the exchange's time, as WinHTTP's time-outs take it (at least 1 ms: 0 would
// mean "no limit").
int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<long long>(1, left.count()));
}

// WinHTTP limits each phase on its own; giving every phase only the time left of the whole
// exchange keeps the exchange within the limit.
void limitTo(HINTERNET request, Clock::time_point deadline) {
  int ms = remainingMs(deadline);
  WinHttpSetTimeouts(request, ms, ms, ms, ms);
  DWORD v = static_cast<DWORD>(ms);
  // The wait for the reply's head has its own limit (90 s by default); older systems and Wine
  // may not know the option, and then the receive limit above covers it.
  WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &v, sizeof v);
}

}  // namespace

struct Client::Impl {
  Handle session;  // the system's proxy settings
  Handle direct;   // no proxy at all: for this computer
  std::string error;
  // The connection handle of the last host, kept so that the connection stays open.
  std::wstring host;
  INTERNET_PORT port = 0;
  bool straight = false;  // made in `direct`
  Handle connection;
};

Client::Client() : impl_(std::make_unique<Impl>()) {
  // The system's proxy settings, as every other program on the machine uses them; systems
  // before Windows 8.1 (and some Wine versions) only know the older default-proxy mode.
  HINTERNET s = WinHttpOpen(L"Velmor/1.0", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                            WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  if (!s)
    s = WinHttpOpen(L"Velmor/1.0", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                    WINHTTP_NO_PROXY_BYPASS, 0);
  if (!s) {
    impl_->error = "HTTPS unavailable: " + lastError();
    return;
  }
  impl_->session.reset(s);
  // A session of its own, rather than a proxy option on each request, which not every WinHTTP
  // honours: loopback requests must never meet a proxy (see http.h).
  HINTERNET d = WinHttpOpen(L"Velmor/1.0", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                            WINHTTP_NO_PROXY_BYPASS, 0);
  if (!d) {
    impl_->error = "HTTPS unavailable: " + lastError();
    impl_->session.reset();
    return;
  }
  impl_->direct.reset(d);
  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  for (HINTERNET h : {s, d})
    WinHttpSetOption(h, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
}

Client::~Client() = default;

Status Client::ready() const {
  if (!impl_->session.valid()) return fail(impl_->error);
  return {};
}

Result<Reply> Client::post(const std::string& url, std::string_view bearer, std::string_view body) {
  if (auto st = ready(); !st) return st.error();
  if (auto st = detail::checkBearer(bearer); !st) return st.error();
  auto deadline = Clock::now() + kTimeLimit;

  std::wstring wurl = win::widen(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wurl.c_str(), static_cast<DWORD>(wurl.size()), 0, &parts))
    return fail("invalid URL: " + lastError());
  bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  if (parts.lpszExtraInfo) path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);

  const bool straight = isLoopbackHost(urlHost(url));
  if (!impl_->connection.valid() || impl_->host != host || impl_->port != parts.nPort ||
      impl_->straight != straight) {
    impl_->connection.reset();
    HINTERNET c = WinHttpConnect(straight ? impl_->direct.get() : impl_->session.get(),
                                 host.c_str(), parts.nPort, 0);
    if (!c) return lastFailure();
    impl_->connection.reset(c);
    impl_->host = host;
    impl_->port = parts.nPort;
    impl_->straight = straight;
  }

  Handle request(WinHttpOpenRequest(impl_->connection.get(), L"POST", path.c_str(), nullptr,
                                    WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                    secure ? WINHTTP_FLAG_SECURE : 0));
  if (!request.valid()) return lastFailure();
  DWORD off = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS;
  WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &off, sizeof off);

  std::wstring headers;
  if (!bearer.empty()) headers = L"Authorization: Bearer " + win::widen(bearer);
  limitTo(request.get(), deadline);
  auto size = static_cast<DWORD>(body.size());
  if (!WinHttpSendRequest(
          request.get(), headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
          static_cast<DWORD>(headers.size()), const_cast<char*>(body.data()), size, size, 0))
    return lastFailure();
  limitTo(request.get(), deadline);
  if (!WinHttpReceiveResponse(request.get(), nullptr)) return lastFailure();

  DWORD status = 0;
  DWORD len = sizeof status;
  if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &len, WINHTTP_NO_HEADER_INDEX))
    return lastFailure();

  Reply reply;
  reply.status = static_cast<int>(status);
  char buf[kMaxBody];
  while (reply.body.size() < kMaxBody) {
    if (Clock::now() >= deadline) {
      reply.readError = winhttpText(ERROR_WINHTTP_TIMEOUT);
      break;
    }
    limitTo(request.get(), deadline);
    DWORD got = 0;
    auto want = static_cast<DWORD>(kMaxBody - reply.body.size());
    if (!WinHttpReadData(request.get(), buf, want, &got)) {
      reply.readError = lastError();
      break;
    }
    if (got == 0) break;  // end of the body
    reply.body.append(buf, got);
  }
  // Closing the request before the body's end drops that connection; the next post opens one.
  return reply;
}

}  // namespace velmor::http
