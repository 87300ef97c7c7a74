// Also: the canvas library page over 50 documents of 2 MiB, next to
// reading their payload column.
//
// Also: a 5,000-node document of about 4 MiB through the canvas service's
// save, next to ParseJson plus WriteJson of the same bytes (target 4.5x,
// medians of paired rounds), with the peak resident growth of the save
// (target 5x the document).
//
// Saving a 2 MiB canvas document under its revision, the way the canvas
// document store does it (read the current row, compare the documents,
// write the new one under the revision guard and keep the replaced one as
// a history snapshot, pruned to 20), next to a plain UPDATE of the same
// bytes on the same workspace file. Prints both times per save and the
// guarded save's cost over the plain write.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/kernel/json.h"
#include "base/testing/fake_clock.h"
#include "base/testing/temp_dir.h"
#include "bench_stats.h"
#include "proc_status.h"
#include "store/database/open.h"
#include "store/model/all_records.h"
#include "store/model/resource_records.h"
#include "store/repository/canvas/canvas_history.h"
#include "store/repository/canvas/canvas_store.h"
#include "store/sqldb/schema.h"
#include "workbench/canvas/service.h"

namespace zolvex::repository {
namespace {

constexpr size_t kDocumentBytes = 2 * 1024 * 1024;
constexpr int kSavesPerPass = 40;

// Lets every payload through; the benchmark measures the save itself.
class PassingChecks final : public canvas::AssetChecks {
 public:
  Status ValidateSyncedPayloadWithLimit(std::string_view, std::string_view,
                                        int64_t) const override {
    return Ok();
  }
  Status GuardZadavuReferences(const Repository&, std::string_view,
                               const std::vector<model::Asset>&, bool) const override {
    return Ok();
  }
};

std::string Document(char fill) {
  std::string doc = "{\"nodes\":[{\"id\":\"n1\",\"text\":\"";
  doc.append(kDocumentBytes - doc.size() - 4, fill);
  doc += "\"}]}";
  return doc;
}

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Workspace {
  zolvex::testing::TempDir dir;
  zolvex::testing::FakeClock clock;
  std::unique_ptr<sqldb::Db> db;
  Repository repo;

  bool Open() {
    auto opened = database::Open("", "", dir.path(), nullptr);
    if (!opened) return false;
    db = std::move(*opened);
    for (const sqldb::TableDef* t : model::AllTables()) {
      if (!sqldb::CreateTable(*db, *t)) return false;
    }
    for (const std::string& sql : model::AssetLibraryKeySchemaStatements()) {
      if (!db->Exec(sql)) return false;
    }
    repo = Repository::New(db.get(), clock);
    return true;
  }
};

// One guarded save: what the canvas document store does per request.
bool GuardedSave(const Repository& repo, zolvex::testing::FakeClock& clock,
                 const std::string& next) {
  auto current = ZadavuProjectForUser(repo, "u1", "z1");
  if (!current) return false;
  if (current->payload_json == next) return true;
  model::ZadavuSnapshot snap;
  snap.id = "s" + std::to_string(current->revision);
  snap.zadavu_id = current->id;
  snap.user_id = current->user_id;
  snap.revision = current->revision;
  snap.payload_json = current->payload_json;
  snap.payload_bytes = static_cast<int>(current->payload_json.size());
  snap.reason = "before_merge";
  clock.Advance(std::chrono::seconds(1));
  model::ZadavuProject canvas = std::move(*current);
  canvas.payload_json = next;
  canvas.updated_at = clock.Now();
  SnapshotSave save;
  save.snapshot = &snap;
  save.cutoff = clock.Now() - std::chrono::minutes(5);
  save.keep = 20;
  save.forced = true;
  return SaveZadavuWithSnapshot(repo, canvas, save).has_value();
}

void BM_CanvasSave(benchmark::State& state) {
  const std::string docs[2] = {Document('a'), Document('b')};
  double guarded_s = 0, plain_s = 0;
  int saves = 0;
  for (auto _ : state) {
    Workspace guarded, plain;
    if (!guarded.Open() || !plain.Open()) {
      state.SkipWithError("open failed");
      return;
    }
    for (Workspace* w : {&guarded, &plain}) {
      model::ZadavuProject z;
      z.id = "z1";
      z.user_id = "u1";
      z.payload_json = docs[1];
      z.revision = 0;
      if (!UpsertZadavuProject(w->repo, z)) state.SkipWithError("create failed");
    }
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kSavesPerPass; ++i) {
      if (!GuardedSave(guarded.repo, guarded.clock, docs[i % 2])) {
        state.SkipWithError("guarded save failed");
        return;
      }
    }
    guarded_s += Since(start);
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < kSavesPerPass; ++i) {
      auto r = plain.db->Exec("UPDATE zadavu_projects SET payload_json = ? WHERE id = ?",
                              {docs[i % 2], "z1"});
      if (!r) {
        state.SkipWithError("plain update failed");
        return;
      }
    }
    plain_s += Since(start);
    saves += kSavesPerPass;
  }
  const double guarded_ms = guarded_s / saves * 1e3, plain_ms = plain_s / saves * 1e3;
  std::printf(
      "2 MiB canvas save: guarded (read, compare, write, snapshot) %.2f ms, "
      "plain UPDATE %.2f ms, ratio %.2fx\n",
      guarded_ms, plain_ms, guarded_ms / plain_ms);
  state.counters["guarded_ms"] = guarded_ms;
  state.counters["plain_ms"] = plain_ms;
  state.counters["ratio"] = guarded_ms / plain_ms;
}
BENCHMARK(BM_CanvasSave)->Iterations(3)->Unit(benchmark::kMillisecond);

// A 5,000-node document of about 4 MiB.
std::string NodeDocument(int64_t revision, char mark) {
  std::string doc = "{\"id\":\"big\",\"title\":\"Bench\",\"revision\":" + std::to_string(revision) +
                    ",\"nodes\":[";
  for (int i = 0; i < 5000; ++i) {
    if (i) doc += ',';
    doc += "{\"id\":\"node-" + std::to_string(i) +
           "\",\"type\":\"text\",\"position\":{\"x\":" + std::to_string(i * 3) +
           ".5,\"y\":1.0},\"width\":340,\"height\":240,\"metadata\":{\"status\":\"idle\","
           "\"content\":\"";
    doc.append(740, mark);
    doc += "\"}}";
  }
  doc += "],\"connections\":[]}";
  return doc;
}

// The document through the service's save (parse, stored form, comparison
// forms, history snapshot, one transaction), next to decoding and encoding
// the same bytes once. A first pair warms the allocator and the file and is
// printed apart; then the two take turns over kRounds rounds, each going
// first in every other round so that neither always runs beside the
// checkpoint the save before it left behind, and the reading is the ratio
// of the two medians (with the spread of the rounds' own ratios), so one
// slow moment of a loaded machine does not decide it.
constexpr int kRounds = 15;

void BM_ServiceSave(benchmark::State& state) {
  Workspace w;
  if (!w.Open()) {
    state.SkipWithError("open failed");
    return;
  }
  w.repo = Repository::New(w.db.get(), w.clock);
  auto svc = canvas::Service::New(w.repo, nullptr, std::make_shared<PassingChecks>());
  int64_t revision = 0;
  if (!svc.UpsertUserZadavuProject("u1", NodeDocument(revision++, 'a'))) {
    state.SkipWithError("first save failed");
    return;
  }
  for (auto _ : state) {
    std::vector<double> save_ms, json_ms, ratios;
    int64_t peak_growth = 0;
    size_t bytes = 0;
    for (int round = 0; round <= kRounds; ++round) {
      w.clock.Advance(std::chrono::minutes(6));  // every save keeps a snapshot
      const std::string doc = NodeDocument(revision, round % 2 ? 'a' : 'b');
      bytes = doc.size();
      double save = 0, json = 0;
      auto run_save = [&]() -> bool {
        ResetPeakResident();
        const int64_t rss = ProcStatusBytes("VmRSS:");
        const auto start = std::chrono::steady_clock::now();
        auto saved = svc.UpsertUserZadavuProject("u1", doc);
        save = Since(start) * 1e3;
        peak_growth = std::max(peak_growth, ProcStatusBytes("VmHWM:") - rss);
        if (!saved) state.SkipWithError(saved.error().Text().c_str());
        return saved.has_value();
      };
      auto run_json = [&] {
        const auto start = std::chrono::steady_clock::now();
        auto parsed = ParseJson(doc);
        std::string written = parsed ? WriteJson(*parsed) : std::string();
        benchmark::DoNotOptimize(written);
        json = Since(start) * 1e3;
      };
      if (round % 2) {
        run_json();
        if (!run_save()) return;
      } else {
        if (!run_save()) return;
        run_json();
      }
      ++revision;
      if (round == 0) {
        std::printf(
            "4.2 MiB canvas, first pair (warming, not counted): save %.1f ms, json %.1f ms\n", save,
            json);
        continue;
      }
      save_ms.push_back(save);
      json_ms.push_back(json);
      ratios.push_back(save / json);
    }
    const double save_med = zolvex::bench::Median(save_ms);
    const double json_med = zolvex::bench::Median(json_ms);
    std::sort(ratios.begin(), ratios.end());
    std::printf(
        "%.1f MiB 5000-node canvas, median of %d rounds: service save with snapshot %.1f ms, "
        "ParseJson+WriteJson %.1f ms, ratio %.2fx (target <= 4.5; the rounds' own ratios "
        "%.2f-%.2f); peak resident growth %.1f MiB = %.2fx the document (target <= 5)\n",
        bytes / 1048576.0, kRounds, save_med, json_med, save_med / json_med, ratios.front(),
        ratios.back(), peak_growth / 1048576.0, static_cast<double>(peak_growth) / bytes);
    state.counters["save_ms"] = save_med;
    state.counters["json_ms"] = json_med;
    state.counters["ratio"] = save_med / json_med;
    state.counters["peak_growth_x"] = static_cast<double>(peak_growth) / bytes;
  }
}
BENCHMARK(BM_ServiceSave)->Iterations(1)->Unit(benchmark::kMillisecond);

// A 2 MiB canvas whose bulk is a chat history, with 200 media nodes.
std::string ChatDocument(int n) {
  std::string doc = "{\"id\":\"c" + std::to_string(n) + "\",\"title\":\"Chat\",\"nodes\":[";
  for (int i = 0; i < 200; ++i) {
    if (i) doc += ',';
    doc += "{\"id\":\"n" + std::to_string(i) +
           "\",\"type\":\"image\",\"width\":300,\"height\":200,\"metadata\":{\"storageKey\":"
           "\"resource:r" +
           std::to_string(i) + "\",\"content\":\"/api/resources/r" + std::to_string(i) + "\"}}";
  }
  doc += "],\"chatSessions\":[";
  for (int i = 0; doc.size() < kDocumentBytes - 400; ++i) {
    if (i) doc += ',';
    doc += "{\"role\":\"user\",\"text\":\"";
    doc.append(std::min<size_t>(4000, kDocumentBytes - 400 - doc.size()), 'm');
    doc += "\",\"attachments\":[{\"storageKey\":\"local:chat-" + std::to_string(i) + "\"}]}";
  }
  doc += "],\"connections\":[]}";
  return doc;
}

// The library page over 50 such canvases, next to reading the same
// payload column alone: read afresh (a new service, which keeps no card
// summaries yet) and read again (its cards kept from the read before).
void BM_LibraryPage(benchmark::State& state) {
  Workspace w;
  if (!w.Open()) {
    state.SkipWithError("open failed");
    return;
  }
  size_t bytes = 0;
  for (int i = 0; i < 50; ++i) {
    model::ZadavuProject z;
    z.id = "c" + std::to_string(i);
    z.user_id = "u1";
    z.title = "Chat " + std::to_string(i);
    z.payload_json = ChatDocument(i);
    z.revision = 0;
    bytes += z.payload_json.size();
    if (!UpsertZadavuProject(w.repo, z)) {
      state.SkipWithError("create failed");
      return;
    }
  }
  double page_s = 0, kept_s = 0, column_s = 0;
  int passes = 0;
  for (auto _ : state) {
    auto svc = canvas::Service::New(w.repo, nullptr, std::make_shared<PassingChecks>());
    auto start = std::chrono::steady_clock::now();
    auto page = svc.UserZadavuProjectsPage("u1", 1, 50, "", "", "");
    page_s += Since(start);
    start = std::chrono::steady_clock::now();
    auto again = svc.UserZadavuProjectsPage("u1", 1, 50, "", "", "");
    kept_s += Since(start);
    if (!page || page->projects.size() != 50 || !again || again->projects.size() != 50) {
      state.SkipWithError("page failed");
      return;
    }
    benchmark::DoNotOptimize(page);
    benchmark::DoNotOptimize(again);
    start = std::chrono::steady_clock::now();
    size_t read = 0;
    auto column = w.db->Query(
        "SELECT payload_json FROM zadavu_projects WHERE user_id = ? ORDER BY updated_at DESC "
        "LIMIT 50",
        {"u1"}, [&](const sqldb::Stmt& st) -> Status {
          read += st.Text(0).size();
          return Ok();
        });
    column_s += Since(start);
    if (!column || read != bytes) {
      state.SkipWithError("column read failed");
      return;
    }
    ++passes;
  }
  const double page_ms = page_s / passes * 1e3, column_ms = column_s / passes * 1e3;
  const double kept_ms = kept_s / passes * 1e3;
  std::printf(
      "library page of 50 canvases (%.0f MiB with chat histories): page %.1f ms, payload column "
      "read %.1f ms, ratio %.2fx (target <= 3); read again with its cards kept %.2f ms\n",
      bytes / 1048576.0, page_ms, column_ms, page_ms / column_ms, kept_ms);
  state.counters["page_ms"] = page_ms;
  state.counters["kept_ms"] = kept_ms;
  state.counters["column_ms"] = column_ms;
  state.counters["ratio"] = page_ms / column_ms;
}
BENCHMARK(BM_LibraryPage)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zolvex::repository

BENCHMARK_MAIN();
