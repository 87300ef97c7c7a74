// Measures the provider transport against a plain reused libcurl handle on
// the same loopback reply, in one run, and prints both rates and their
// ratio; a third case also builds the call-log row and the request evidence
// of every exchange, as the application's receipt port does.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <boost/json.hpp>
#include <cstdio>
#include <memory>
#include <string>

#include "base/platform/coordinator.h"
#include "base/platform/service.h"
#include "base/testing/fake_http_server.h"
#include "providers/generation/runtime.h"
#include "providers/generation/transport/provider_request_log.h"
#include "providers/generation/transport/request_evidence.h"
#include "providers/generation/transport/runtime_port_bodies.h"
#include "providers/generation/transport/service_limits.h"
#include "providers/generation/transport/transport.h"

namespace zolvex::generation {
namespace {

const std::string& Reply() {
  static const std::string body = [] {
    std::string s = "{\"data\":\"";
    s.append(4096 - 11, 'x');
    s += "\"}";
    return s;
  }();
  return body;
}

testing::FakeHttpServer& Server() {
  static testing::FakeHttpServer* server = [] {
    auto* s = new testing::FakeHttpServer();
    s->SetDefault([](const testing::FakeRequest&) {
      testing::FakeResponse r = testing::FakeResponse::Text(200, Reply());
      r.headers = {{"Content-Type", "application/json"}};
      return r;
    });
    return s;
  }();
  return *server;
}

class Receipts final : public ReceiptPort {
 public:
  explicit Receipts(bool rows) : rows_(rows) {}
  void Observe(const TransportObservation& observation) const override {
    if (!rows_) return;
    ObserveTransportReceipt(
        nullptr, nullptr, [](model::ApiCallLog row) { benchmark::DoNotOptimize(row); }, observation,
        observation.started_at);
  }
  void NotifyPoll(const Context&, std::string_view, const std::optional<Error>&) const override {}
  void SyncProgress(std::string_view, std::string_view) const override {}

 private:
  bool rows_;
};

double g_transport = 0, g_curl = 0, g_rows = 0;

void RunTransport(benchmark::State& state, bool rows) {
  auto service = std::shared_ptr<platform::Service>(platform::Service::NewForMode(
      nullptr, std::make_shared<platform::Coordinator>(), nullptr, false));
  CallRuntime rt;
  rt.limits = std::make_shared<ServiceLimits>(service);
  rt.receipts = std::make_shared<Receipts>(rows);
  rt.call.channel_id = "bench";
  rt.call.request_kind = "poll";
  Context ctx = WithRuntime(Context::Background(), rt);
  if (rows) ctx = WithTaskRequestEvidence(ctx).first;
  outbound::HttpRequest req;
  req.url = Server().URL("/v1/reply");
  for (auto _ : state) {
    auto out = DoBinaryWithAdmission(ctx, req, nullptr, nullptr);
    if (!out) {
      state.SkipWithError(out.error().Text().c_str());
      return;
    }
    benchmark::DoNotOptimize(out->body);
  }
  state.SetItemsProcessed(state.iterations());
}

size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

void BM_DoBinary(benchmark::State& state) { RunTransport(state, false); }
void BM_DoBinaryWithRows(benchmark::State& state) { RunTransport(state, true); }

void BM_PlainCurl(benchmark::State& state) {
  CURL* curl = curl_easy_init();
  std::string url = Server().URL("/v1/reply");
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  for (auto _ : state) {
    body.clear();
    if (curl_easy_perform(curl) != CURLE_OK) {
      state.SkipWithError("curl failed");
      break;
    }
    benchmark::DoNotOptimize(body);
  }
  curl_easy_cleanup(curl);
  state.SetItemsProcessed(state.iterations());
}

// Keeps the items-per-second rate of each case for the summary line.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      auto it = run.counters.find("items_per_second");
      if (it == run.counters.end()) continue;
      std::string name = run.benchmark_name();
      if (name.starts_with("BM_DoBinaryWithRows")) {
        g_rows = it->second;
      } else if (name.starts_with("BM_DoBinary")) {
        g_transport = it->second;
      } else if (name.starts_with("BM_PlainCurl")) {
        g_curl = it->second;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

BENCHMARK(BM_DoBinary)->UseRealTime();
BENCHMARK(BM_PlainCurl)->UseRealTime();
BENCHMARK(BM_DoBinaryWithRows)->UseRealTime();

}  // namespace
}  // namespace zolvex::generation

int main(int argc, char** argv) {
  using namespace zolvex::generation;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::Initialize(&argc, argv);
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (g_transport > 0 && g_curl > 0) {
    std::printf(
        "4 KiB JSON over loopback: transport %.0f req/s, plain libcurl %.0f req/s, "
        "ratio %.2f (target 0.9); with call-log rows and evidence %.0f req/s\n",
        g_transport, g_curl, g_transport / g_curl, g_rows);
  }
  benchmark::Shutdown();
  return 0;
}
