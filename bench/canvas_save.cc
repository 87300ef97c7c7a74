// Saving a 2 MiB canvas document under its revision, the way the canvas
// document store does it (read the current row, compare the documents,
// write the new one under the revision guard and keep the replaced one as
// a history snapshot, pruned to 20), next to a plain UPDATE of the same
// bytes on the same workspace file. Prints both times per save and the
// guarded save's cost over the plain write.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

#include "database/open.h"
#include "model/all_records.h"
#include "repository/canvas/canvas_history.h"
#include "repository/canvas/canvas_store.h"
#include "sqldb/schema.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace zolvex::repository {
namespace {

constexpr size_t kDocumentBytes = 2 * 1024 * 1024;
constexpr int kSavesPerPass = 40;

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

}  // namespace
}  // namespace zolvex::repository

BENCHMARK_MAIN();
