// One poll's own cost besides the network: a `desktop` post to the test service on 127.0.0.1
// over a kept connection (HTTPS, and plain HTTP for the share of TLS), and encoding its body.
// Run through tests/service/with-service.sh, which starts the service.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "json/json.h"
#include "service.h"
#include "station/client.h"

namespace {

const char kToken[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

velmor::json::Table body() {
  return {{"event", "Codex · Поиск · выполнено"}, {"id", ""}, {"os", "windows"}, {"result", ""}};
}

void PostDesktop(benchmark::State& state, const char* listener) {
  velmor::test::Service svc;
  if (!svc.ok()) {
    state.SkipWithError("VELMOR_TEST_SERVICE is not set");
    return;
  }
  setenv("SSL_CERT_FILE", svc.caFile().c_str(), 1);
  setenv("VELMOR_SERVICE_URL", svc.url(listener).c_str(), 1);
  svc.addToken(kToken);
  auto b = body();
  velmor::http::Client client;  // one connection for the run, as the station keeps it
  for (auto _ : state) {
    auto r = velmor::station::post(client, "desktop", kToken, b);
    if (!r) {
      state.SkipWithError(r.errorText().c_str());
      break;
    }
  }
  // The service records every request; start the next run with an empty record.
  svc.reset();
}
BENCHMARK_CAPTURE(PostDesktop, https, "good")->UseRealTime();
BENCHMARK_CAPTURE(PostDesktop, http, "http")->UseRealTime();

void EncodeBody(benchmark::State& state) {
  auto b = body();
  for (auto _ : state) benchmark::DoNotOptimize(velmor::json::Out(b).dump());
}
BENCHMARK(EncodeBody);

}  // namespace

BENCHMARK_MAIN();
