// POST /api/projects/:id/units/import of 2,500 chapters in one body of
// about 32 MiB, through the local API's router in process (request
// correlation, workspace context, the route's cap, JSON decoding, the
// service and the answer without the texts), next to
// project::Service::ImportProjectUnits called directly with the same
// chapters, in the same run on the same workspace file. Prints both medians,
// their ratio (target at most 1.5, the route under 1.5 s) and the process's
// resident peak during a routed import (target under 200 MB).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "agents/project/service.h"
#include "app/handler/handler_test_support.h"
#include "app/handler/request_context.h"
#include "base/kernel/json.h"
#include "base/testing/fake_clock.h"
#include "bench_stats.h"
#include "bench_store.h"
#include "proc_status.h"
#include "system/http/in_process.h"

namespace zolvex::bench {
namespace {

constexpr char kWorkspace[] = "ws-bench";
constexpr int kChapters = 2500;
constexpr size_t kChapterBytes = 13200;
constexpr int kRounds = 5;

[[noreturn]] void Die(const char* what, const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", what, why.c_str());
  std::exit(1);
}

std::string ChapterText() {
  std::string text;
  while (text.size() < kChapterBytes) text += "第一场 夜 内景 她推开门，雨声灌进来。";
  // Cut on a character boundary: the phrase is of three-byte characters
  // and ASCII spaces, so step back to a lead byte.
  size_t cut = kChapterBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return text;
}

std::vector<project::CreateProjectUnitRequest> Chapters(const std::string& text) {
  std::vector<project::CreateProjectUnitRequest> out;
  out.reserve(kChapters);
  for (int i = 0; i < kChapters; ++i) {
    out.push_back({"chapter", "第" + std::to_string(i + 1) + "章", text, 0});
  }
  return out;
}

std::string ImportBody(const std::vector<project::CreateProjectUnitRequest>& units) {
  boost::json::array list;
  list.reserve(units.size());
  for (const auto& u : units) {
    list.push_back(
        boost::json::object{{"kind", u.kind}, {"title", u.title}, {"sourceText", u.source_text}});
  }
  return WriteJson(boost::json::object{{"units", std::move(list)}});
}

void BM_ProjectRoutesImport(benchmark::State& state) {
  auto store = OpenBenchStore();
  if (!store) {
    state.SkipWithError("no store");
    return;
  }
  testing::FakeClock clock;
  store->repo = repository::Repository::New(store->db.get(), clock);
  project::Service projects(store->repo);
  handler::test::TestService services(clock);
  services.projects = &projects;
  services.request_coordinator = std::make_shared<platform::Coordinator>(clock);
  http::Router router;
  router.Use(handler::RequestCorrelationMiddleware());
  router.Use(handler::WorkspaceMiddleware({kWorkspace, store->dir.path().string()}));
  handler::RegisterLocalApi(router.NewGroup("/api"), &services);

  project::CreateProjectRequest req;
  req.name = "import";
  auto made = projects.CreateProject(kWorkspace, req);
  if (!made) Die("project", made.error().Text());
  const std::string project_id = made->id;
  const std::string target = "/api/projects/" + project_id + "/units/import";

  // Each round makes its body and its chapters afresh outside the timing,
  // and hands the body to the request whole, so the resident peak of the
  // routed import is the route's and not the bench's copies.
  const std::string text = ChapterText();
  size_t body_bytes = 0;

  auto clear = [&] {
    if (auto done = store->db->Exec("DELETE FROM project_units"); !done) {
      Die("clear", done.error().Text());
    }
  };
  std::vector<double> routed, direct;
  int64_t peak_resident = -1;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      http::InProcessRequest r;
      r.method = "POST";
      r.target = target;
      r.headers = {{"Content-Type", "application/json"}};
      r.body = ImportBody(Chapters(text));
      body_bytes = r.body.size();
      if (body_bytes > 33554432) Die("body", "over the route's cap");
      const bool reset = ResetPeakResident();
      auto start = Steady::now();
      http::InProcessResponse answer = http::CallInProcess(router, std::move(r));
      routed.push_back(Ms(start));
      if (reset) {
        peak_resident = std::max(peak_resident, ProcStatusBytes("VmHWM:"));
      }
      if (answer.status != 200) Die("route", answer.body.substr(0, 400));
      clear();

      {
        const std::vector<project::CreateProjectUnitRequest> units = Chapters(text);
        start = Steady::now();
        auto imported = projects.ImportProjectUnits(kWorkspace, project_id, units);
        direct.push_back(Ms(start));
        if (!imported || imported->size() != units.size()) {
          Die("direct", imported ? "short" : imported.error().Text());
        }
      }
      clear();
    }
  }
  const double route_ms = Median(routed);
  const double direct_ms = Median(direct);
  std::printf(
      "POST %s with %d chapters (%.1f MiB body): route %.1f ms; ImportProjectUnits %.1f ms; "
      "ratio %.2f (target 1.5, route under 1500 ms)\n",
      "/api/projects/:id/units/import", kChapters, static_cast<double>(body_bytes) / (1 << 20),
      route_ms, direct_ms, route_ms / direct_ms);
  if (peak_resident >= 0) {
    std::printf(
        "resident peak of the process during a routed import: %.1f MiB (target under 200 MB)\n",
        static_cast<double>(peak_resident) / (1 << 20));
  }
  state.counters["route_ms"] = route_ms;
  state.counters["direct_ms"] = direct_ms;
  state.counters["ratio"] = route_ms / direct_ms;
}

BENCHMARK(BM_ProjectRoutesImport)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zolvex::bench

BENCHMARK_MAIN();
