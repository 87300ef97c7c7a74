// The project listing and the chapter import against their SQL floors, in
// one run.
//
// Listing: 500 projects of one user, each with four chapters (one
// completed), two canvases and three linked assets; ListProjects of the
// project service against one statement that reads the same rows with the
// chapter, completed-chapter, canvas and asset counts from grouped
// subqueries.
//
// Import: 2,500 chapters of 12 KiB of text into a project of its own
// (ImportProjectUnitsActive) against raw prepared inserts of the same
// records, one row a statement, between BEGIN and COMMIT. Each round
// imports fresh ids and the rows are removed outside the timing.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <string>
#include <vector>

#include "agents/project/service.h"
#include "base/kernel/time_text.h"
#include "base/testing/fake_clock.h"
#include "bench_stats.h"
#include "bench_store.h"
#include "store/model/project_records.h"
#include "store/model/resource_records.h"
#include "store/repository/projects/units.h"
#include "store/sqldb/record.h"

namespace zolvex::bench {
namespace {

constexpr char kUser[] = "u1";
constexpr int kProjects = 500;
constexpr int kChaptersPerProject = 4;
constexpr int kCanvasesPerProject = 2;
constexpr int kAssetsPerProject = 3;
constexpr int kImported = 2500;
constexpr size_t kChapterBytes = 12 * 1024;
constexpr int kListSamples = 30;
constexpr int kImportRounds = 5;

[[noreturn]] void Die(const char* what, const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", what, why.c_str());
  std::exit(1);
}

template <class T>
void Check(const Result<T>& r, const char* what) {
  if (!r) Die(what, r.error().Text());
}

void Seed(const repository::Repository& repo, TimePoint now) {
  Check(repo.Transaction([&](const repository::Repository& tx) -> Status {
    for (int i = 0; i < kProjects; ++i) {
      const std::string pid = "p" + std::to_string(i);
      model::Project p;
      p.id = pid;
      p.user_id = kUser;
      p.name = "项目 " + std::to_string(i);
      p.type = "short-drama";
      p.aspect_ratio = "9:16";
      p.source_type = "blank";
      p.description = "a short drama in four chapters";
      p.status = "active";
      p.revision = 2;
      p.created_at = p.updated_at = now + std::chrono::seconds(i);
      ZX_RETURN_IF_ERROR(sqldb::Insert(tx.conn(), p));
      for (int c = 0; c < kChaptersPerProject; ++c) {
        model::ProjectUnit u;
        u.id = pid + "-u" + std::to_string(c);
        u.project_id = pid;
        u.kind = "chapter";
        u.title = "第" + std::to_string(c + 1) + "章";
        u.source_text = std::string(2000, 'x');
        u.word_count = 2000;
        u.status = c == 0 ? "completed" : "draft";
        u.position = c;
        u.created_at = u.updated_at = p.created_at;
        ZX_RETURN_IF_ERROR(sqldb::Insert(tx.conn(), u));
      }
      for (int z = 0; z < kCanvasesPerProject; ++z) {
        model::ZadavuProject canvas;
        canvas.id = pid + "-z" + std::to_string(z);
        canvas.user_id = kUser;
        canvas.project_id = pid;
        canvas.title = "画布";
        canvas.payload_json = "{\"nodes\":[" + std::string(4000, ' ') + "]}";
        canvas.revision = 1;
        canvas.created_at = canvas.updated_at = p.created_at;
        ZX_RETURN_IF_ERROR(sqldb::Insert(tx.conn(), canvas));
      }
      for (int a = 0; a < kAssetsPerProject; ++a) {
        model::ProjectAssetLink link;
        link.id = pid + "-a" + std::to_string(a);
        link.project_id = pid;
        link.asset_id = "asset-" + std::to_string(i * kAssetsPerProject + a);
        link.position = a;
        link.created_at = p.created_at;
        ZX_RETURN_IF_ERROR(sqldb::Insert(tx.conn(), link));
      }
    }
    return Ok();
  }),
        "seed");
}

constexpr char kRawListing[] =
    "SELECT p.*, COALESCE(u.n, 0), COALESCE(u.done, 0), COALESCE(z.n, 0), COALESCE(a.n, 0) "
    "FROM projects p "
    "LEFT JOIN (SELECT project_id, COUNT(*) AS n, SUM(status = 'completed') AS done FROM "
    "project_units GROUP BY project_id) u ON u.project_id = p.id "
    "LEFT JOIN (SELECT project_id, COUNT(*) AS n FROM zadavu_projects WHERE user_id = ?1 GROUP "
    "BY project_id) z ON z.project_id = p.id "
    "LEFT JOIN (SELECT project_id, COUNT(*) AS n FROM project_asset_links GROUP BY project_id) a "
    "ON a.project_id = p.id "
    "WHERE p.user_id = ?1 ORDER BY p.updated_at DESC";

// Every value of every row read, as the listing reads them.
int RawListing(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, kRawListing, -1, &st, nullptr) != SQLITE_OK) {
    Die("prepare", sqlite3_errmsg(db));
  }
  sqlite3_bind_text(st, 1, kUser, -1, SQLITE_STATIC);
  int rows = 0;
  size_t bytes = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    ++rows;
    for (int c = 0; c < sqlite3_column_count(st); ++c) {
      if (sqlite3_column_type(st, c) == SQLITE_INTEGER) {
        bytes += static_cast<size_t>(sqlite3_column_int64(st, c));
      } else if (sqlite3_column_text(st, c) != nullptr) {
        bytes += sqlite3_column_bytes(st, c);
      }
    }
  }
  sqlite3_finalize(st);
  benchmark::DoNotOptimize(bytes);
  return rows;
}

std::vector<model::ProjectUnit> Chapters(const std::string& project, int round, TimePoint now) {
  std::vector<model::ProjectUnit> out;
  out.reserve(kImported);
  std::string text;
  while (text.size() < kChapterBytes) text += "第一场 夜 内景 她推开门，雨声灌进来。";
  text.resize(kChapterBytes);
  for (int i = 0; i < kImported; ++i) {
    model::ProjectUnit& u = out.emplace_back();
    u.id = "r" + std::to_string(round) + "-" + std::to_string(i);
    u.project_id = project;
    u.kind = "chapter";
    u.title = "第" + std::to_string(i + 1) + "章";
    u.source_text = text;
    u.word_count = model::ProjectUnitWordCount(text);
    u.status = "draft";
    u.position = i;
    u.created_at = u.updated_at = now;
  }
  return out;
}

void RawInsert(sqlite3* db, const std::vector<model::ProjectUnit>& units) {
  sqlite3_stmt* st = nullptr;
  const std::string& sql = model::ProjectUnit::Table().insert_sql();
  if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    Die("raw insert", sqlite3_errmsg(db));
  }
  for (const model::ProjectUnit& u : units) {
    const std::string created = FormatDbTime(u.created_at);
    sqlite3_bind_text(st, 1, u.id.data(), static_cast<int>(u.id.size()), SQLITE_STATIC);
    sqlite3_bind_text(st, 2, u.project_id.data(), static_cast<int>(u.project_id.size()),
                      SQLITE_STATIC);
    sqlite3_bind_text(st, 3, "", 0, SQLITE_STATIC);
    sqlite3_bind_text(st, 4, u.kind.data(), static_cast<int>(u.kind.size()), SQLITE_STATIC);
    sqlite3_bind_text(st, 5, u.title.data(), static_cast<int>(u.title.size()), SQLITE_STATIC);
    sqlite3_bind_text(st, 6, u.source_text.data(), static_cast<int>(u.source_text.size()),
                      SQLITE_STATIC);
    sqlite3_bind_int64(st, 7, u.word_count);
    sqlite3_bind_text(st, 8, u.status.data(), static_cast<int>(u.status.size()), SQLITE_STATIC);
    sqlite3_bind_int64(st, 9, u.position);
    sqlite3_bind_text(st, 10, created.data(), static_cast<int>(created.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 11, created.data(), static_cast<int>(created.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(st) != SQLITE_DONE) Die("raw step", sqlite3_errmsg(db));
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    Die("raw commit", sqlite3_errmsg(db));
  }
}

void BM_Projects(benchmark::State& state) {
  auto store = OpenBenchStore();
  if (!store) {
    state.SkipWithError("no store");
    return;
  }
  testing::FakeClock clock;
  store->repo = repository::Repository::New(store->db.get(), clock);
  Seed(store->repo, clock.Now());
  project::Service service(store->repo);
  // The program never runs ANALYZE; neither does this.

  double list_ms = 0, raw_list_ms = 0, import_ms = 0, raw_import_ms = 0;
  size_t listed = 0;
  int raw_rows = 0;
  for (auto _ : state) {
    std::vector<double> list, raw_list;
    for (int i = 0; i < kListSamples + 3; ++i) {
      auto start = Steady::now();
      auto summaries = service.ListProjects(kUser);
      const double ms = Ms(start);
      if (!summaries) Die("list", summaries.error().Text());
      listed = summaries->size();
      {
        auto session = store->db->Acquire();
        if (!session) Die("acquire", session.error().Text());
        start = Steady::now();
        raw_rows = RawListing(session->native());
        const double raw_ms = Ms(start);
        if (i >= 3) raw_list.push_back(raw_ms);
      }
      if (i >= 3) list.push_back(ms);
    }
    list_ms = Median(list);
    raw_list_ms = Median(raw_list);

    model::Project target;
    target.id = "import";
    target.user_id = kUser;
    target.name = "import";
    target.status = "active";
    target.revision = 1;
    target.created_at = target.updated_at = clock.Now();
    Check(sqldb::Insert(*store->db, target), "import project");
    std::vector<double> imports, raws;
    for (int round = 0; round < kImportRounds; ++round) {
      const auto ours = Chapters("import", 2 * round, clock.Now());
      auto start = Steady::now();
      Check(repository::ImportProjectUnitsActive(store->repo, kUser, "import", ours), "import");
      imports.push_back(Ms(start));
      Check(store->db->Exec("DELETE FROM project_units WHERE project_id = 'import'"), "clear");

      const auto theirs = Chapters("import", 2 * round + 1, clock.Now());
      {
        auto session = store->db->Acquire();
        if (!session) Die("acquire", session.error().Text());
        start = Steady::now();
        RawInsert(session->native(), theirs);
        raws.push_back(Ms(start));
      }
      Check(store->db->Exec("DELETE FROM project_units WHERE project_id = 'import'"), "clear");
    }
    import_ms = Median(imports);
    raw_import_ms = Median(raws);
  }
  std::printf(
      "ListProjects of %zu projects: %.2f ms; one grouped SQL statement (%d rows): %.2f "
      "ms; ratio %.2f (target 5, under 100 ms)\n",
      listed, list_ms, raw_rows, raw_list_ms, list_ms / raw_list_ms);
  std::printf(
      "ImportProjectUnitsActive of %d chapters of %zu KiB: %.1f ms; raw prepared inserts "
      "in one transaction: %.1f ms; ratio %.2f (target 1.5)\n",
      kImported, kChapterBytes / 1024, import_ms, raw_import_ms, import_ms / raw_import_ms);
  state.counters["list_ratio"] = list_ms / raw_list_ms;
  state.counters["import_ratio"] = import_ms / raw_import_ms;
}

BENCHMARK(BM_Projects)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zolvex::bench

BENCHMARK_MAIN();
