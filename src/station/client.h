#pragma once
/// The phone station's connection to the service: where the service is, and `post`.
///
/// The service's base URL is built in (the CMake cache variable VELMOR_SERVICE_URL) and can be
/// replaced at run time by the environment variable VELMOR_SERVICE_URL (an empty value counts
/// as unset). Either way it must be
///  - https://HOST[:PORT]/PATH/v1/ (the path ends in "/v1/"), or
///  - http://HOST[:PORT]/PATH/v1/ where HOST is a loopback host (127.x.y.z, [::1], localhost),
///    so that a bearer token or a robot signature never crosses a network in the clear;
/// with no user name or password, query or fragment, and printable ASCII only.

#include <string>
#include <string_view>

#include "json/json.h"
#include "platform/http.h"
#include "platform/result.h"

namespace velmor::station {

/// Whether phone mode has a service to reach: the environment names one, or the build was given
/// an address. The address built in by default is under the reserved domain "invalid", which
/// never resolves: a build left with it has no phone service.
bool hasService();

/// The checked base URL. The error is one line naming the setting and the value:
///   VELMOR_SERVICE_URL: "http://example.com/v1/" — не адрес сервиса Velmor (нужен
///   https://…/v1/; http:// только для 127.0.0.1, [::1] или localhost)
/// (control characters of the value shown as "?").
Result<std::string> serviceUrl();

/// Everything `post` needs before the first request: the checked base URL and the HTTP client
/// `client` (on Linux, libcurl must load). The station calls this before it touches the robot.
Status serviceReady(http::Client& client);

/// The same check for a given text (the built-in or the environment's value). A refused address
/// is named in the error as withoutSecrets gives it: "VELMOR_SERVICE_URL: \"<address>\" — не
/// адрес сервиса Velmor (нужен https://…/v1/; http:// только для 127.0.0.1, [::1] или
/// localhost)", each control character written as "?".
Result<std::string> checkServiceUrl(std::string_view url);

/// `url` with its user-info (a user name and password before "@") and everything from its query
/// or fragment on ("?", "#") each put as "…": "https://…@host/v1/?…".
std::string withoutSecrets(std::string_view url);

/// The host of a checked base URL alone, as the console names it: "127.0.0.1", "::1",
/// "velmor.example" (no scheme, no port, no brackets).
std::string serviceHost(std::string_view url);

/// POSTs `body` as compact JSON (members in ascending order of name; an empty table is "{}")
/// to the base URL followed by `endpoint`, with "Authorization: Bearer <token>" only when
/// `token` is not empty, through `client`, whose connection stays open from one request to the
/// next (the station keeps one for its whole run).
///  - not sent, or no reply within 12 seconds (connection, name lookup, TLS, time limit):
///    "Нет связи с Velmor" (kind Timeout when the time limit ran out);
///  - status 200: the first 2048 bytes of the body (a longer body is cut without an error);
///    a failure while reading the body is returned as that failure's text, kind Read;
///  - any other status, a redirect included (never followed): "Velmor HTTP <status>".
/// An invalid base URL gives the setting's error, and a token holding a control character (which
/// would end the header early) "bearer token holds a control character"; nothing is sent then.
/// Called by one thread at a time.
Result<std::string> post(http::Client& client, std::string_view endpoint, std::string_view token,
                         const json::Table& body);

inline constexpr const char* kNoConnection = "Нет связи с Velmor";
inline constexpr std::string_view kNoService =
    "В этой сборке Velmor нет адреса сервиса телефона: режим телефона недоступен";

}  // namespace velmor::station
