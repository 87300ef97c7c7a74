// ProjectUnitWorkspace of a chapter with 200 shots, 100 assets and 600
// references next to raw SQL reads of the same rows (target: ratio at most
// 4, under 200 ms); ProjectOverviewMetricsOf over 100,000 tasks and 20,000
// artifacts next to a COUNT(*) of the project's tasks (target: under
// 20 ms), with the plans SQLite chose for the counters and for that count.
#include <cstdio>
#include <string>
#include <vector>

#include "agents/project/service.h"
#include "bench_stats.h"
#include "bench_store.h"
#include "store/repository/projects/summaries.h"
#include "store/sqldb/query.h"

namespace zolvex::project {
namespace {

// Seeds a fresh store with one project, then times five operations per round against it: the
// service's workspace view, the raw reads with values, the raw reads without, the overview
// counters and the task count. Each operation has its own list of samples, and the medians of
// these lists give the printed ratios. The query plans are fetched after the last round, so they
// cost the timings nothing. A step that fails during seeding or a round ends the program with 1;
// the measured times are printed beside their targets and do not affect the exit code.
constexpr int kShots = 200;
constexpr int kAssets = 100;
// Divided by kShots to get the references per shot, here 600 / 200 = 3. Keep it a multiple of
// kShots: the division drops any remainder, so Seed would insert fewer rows than Run expects and
// the first round would stop with "short view".
constexpr int kReferences = 600;
constexpr int kTasks = 100000;
constexpr int kArtifacts = 20000;
constexpr int kRounds = 11;

// Where the raw reads add up what they fetch, so the fetching stays.
volatile size_t bytes_read = 0;

// Inserts 121,302 rows inside one transaction, since SQLite would otherwise commit after each
// statement and seeding would take far longer. The first insert that fails ends the callback with
// its error, which Run prints.
Status Seed(const repository::Repository& repo, TimePoint now) {
  return repo.Transaction([&](const repository::Repository& tx) -> Status {
    // Goes through `tx`, not `repo`, so that the inserts belong to the open transaction.
    auto exec = [&](std::string_view sql, std::initializer_list<sqldb::Value> args) {
      return tx.conn().Exec(sql, args);
    };
    ZX_RETURN_IF_ERROR(exec(
        "INSERT INTO projects (id, user_id, name, type, aspect_ratio, source_type, description, "
        "style_preset_id, style_profile_json, status, revision, created_at, updated_at) VALUES "
        "('p1', 'u1', 'bench', 'short-drama', '', '', '', '', '', 'active', 1, ?, ?)",
        {now, now}));
    ZX_RETURN_IF_ERROR(exec(
        "INSERT INTO project_units (id, project_id, kind, title, source_text, word_count, status, "
        "position, created_at, updated_at) VALUES ('c1', 'p1', 'chapter', 'One', 'text', 4, "
        "'draft', 0, ?, ?)",
        {now, now}));
    // The index ties the three rows of an asset together: asset a7 has v7 as its primary version,
    // and link l7 puts it into p1. The raw reads find assets and versions through that link.
    for (int i = 0; i < kAssets; ++i) {
      const std::string n = std::to_string(i);
      ZX_RETURN_IF_ERROR(exec(
          "INSERT INTO assets (id, user_id, folder_id, kind, category, status, primary_version_id, "
          "title, payload_json, created_at, updated_at) VALUES (?, 'u1', '', 'image', 'prop', "
          "'confirmed', ?, ?, '{\"data\":{\"content\":\"x\"}}', ?, ?)",
          {"a" + n, "v" + n, "Asset " + n, now, now}));
      ZX_RETURN_IF_ERROR(exec(
          "INSERT INTO asset_versions (id, asset_id, version, status, definition_json, prompt, "
          "note, created_at, updated_at) VALUES (?, ?, 1, 'confirmed', '{}', '', '', ?, ?)",
          {"v" + n, "a" + n, now, now}));
      ZX_RETURN_IF_ERROR(
          exec("INSERT INTO project_asset_links (id, project_id, asset_id, folder_id, position, "
               "created_at) VALUES (?, 'p1', ?, '', ?, ?)",
               {"l" + n, "a" + n, i, now}));
    }
    // A shot carries its number as its position and names its revision by a fixed suffix: s5
    // points to s5-r, which the next insert creates.
    for (int s = 0; s < kShots; ++s) {
      const std::string id = "s" + std::to_string(s);
      ZX_RETURN_IF_ERROR(exec(
          "INSERT INTO shots (id, project_id, unit_id, current_revision_id, title, description, "
          "position, duration_ms, status, created_at, updated_at) VALUES (?, 'p1', 'c1', ?, ?, "
          "'d', ?, 3000, 'draft', ?, ?)",
          {id, id + "-r", id, s, now, now}));
      ZX_RETURN_IF_ERROR(exec(
          "INSERT INTO shot_revisions (id, shot_id, version, plot_description, action_beats_json, "
          "created_at) VALUES (?, ?, 1, 'p', '[]', ?)",
          {id + "-r", id, now}));
      // `s * 3 + k` numbers the references from 0 to 599, and the remainder spreads them evenly,
      // six per asset version. Shot 0 uses v0, v1 and v2; shot 33 reaches the end and wraps to
      // v99, v0 and v1. The 3 has to match kReferences / kShots for this to hold.
      for (int k = 0; k < kReferences / kShots; ++k) {
        ZX_RETURN_IF_ERROR(exec(
            "INSERT INTO shot_asset_references (id, shot_id, asset_version_id, role, status, "
            "created_at) VALUES (?, ?, ?, 'reference', 'linked', ?)",
            {id + "-" + std::to_string(k), id, "v" + std::to_string((s * 3 + k) % kAssets), now}));
      }
    }
    // Every tenth task belongs to p1, which makes 10,000 of the 100,000. The rest are there so
    // that counting by project has other rows to pass over or skip.
    for (int t = 0; t < kTasks; ++t) {
      ZX_RETURN_IF_ERROR(
          exec("INSERT INTO tasks (id, user_id, project_id, type, status, created_at, updated_at) "
               "VALUES (?, 'u1', ?, 'zadavu_image', 'succeeded', ?, ?)",
               {"t" + std::to_string(t), t % 10 == 0 ? "p1" : "other", now, now}));
    }
    // The project's artifacts belong to another chapter: the overview
    // counts them, the workspace of c1 does not read them.
    for (int a = 0; a < kArtifacts; ++a) {
      // Artifacts go round the shots, and the version rises by one after each full round: number 0
      // is version 1 of s0, number 200 is version 2 of s0, and the last one, 19,999, is version
      // 100 of s199.
      ZX_RETURN_IF_ERROR(exec(
          "INSERT INTO shot_artifacts (id, project_id, unit_id, shot_id, revision_id, task_id, "
          "type, version, resource_id, status, selected, metadata_json, created_at, updated_at) "
          "VALUES (?, 'p1', 'c2', ?, '', '', 'video', ?, '', 'stale', 0, '{}', ?, ?)",
          {"art" + std::to_string(a), "s" + std::to_string(a % kShots), a / kShots + 1, now, now}));
    }
    return Ok();
  });
}

// With `read_values` every column of every row is fetched as text, as any
// reader of the rows must; without, the rows are only stepped over, which
// leaves SQLite's records undecoded.
Result<int64_t> RawWorkspace(const repository::Repository& repo, bool read_values) {
  // With the seeded rows the six reads give 200 + 0 + 200 + 600 + 100 + 100 = 1,200. The zero is
  // the artifacts, which are all in c2.
  int64_t rows = 0;
  constexpr std::string_view kReads[] = {
      "SELECT * FROM shots WHERE project_id = 'p1' AND unit_id = 'c1' ORDER BY position",
      "SELECT * FROM shot_artifacts WHERE project_id = 'p1' AND unit_id = 'c1'",
      "SELECT r.* FROM shot_revisions r JOIN shots s ON s.id = r.shot_id WHERE s.project_id = "
      "'p1' AND s.unit_id = 'c1'",
      "SELECT r.* FROM shot_asset_references r JOIN shots s ON s.id = r.shot_id WHERE "
      "s.project_id = 'p1' AND s.unit_id = 'c1'",
      "SELECT a.*, (SELECT COUNT(*) FROM asset_versions v WHERE v.asset_id = a.id) FROM assets a "
      "JOIN project_asset_links l ON l.asset_id = a.id WHERE l.project_id = 'p1'",
      "SELECT v.* FROM asset_versions v JOIN project_asset_links l ON l.asset_id = v.asset_id "
      "WHERE l.project_id = 'p1'",
  };
  for (std::string_view sql : kReads) {
    ZX_RETURN_IF_ERROR(repo.conn().Query(sql, {}, [&](const sqldb::Stmt& st) -> Status {
      ++rows;
      if (read_values) {
        for (int c = 0; c < st.ColumnCount(); ++c) bytes_read = bytes_read + st.Text(c).size();
      }
      return Ok();
    }));
  }
  return rows;
}

int Run() {
  auto store = bench::OpenBenchStore();
  if (!store) return 1;
  const repository::Repository& repo = store->repo;
  if (auto seeded = Seed(repo, repo.Now()); !seeded) {
    std::printf("seed: %s\n", seeded.error().Text().c_str());
    return 1;
  }
  Service service(repo);
  std::vector<double> view_ms, raw_ms, stepped_ms, metrics_ms, count_ms;
  for (int round = 0; round < kRounds; ++round) {
    // The clock is restarted before each operation, so checking one result and storing its time do
    // not count towards the next.
    auto start = bench::Steady::now();
    auto view = service.ProjectUnitWorkspace("u1", "p1", "c1");
    view_ms.push_back(bench::Ms(start));
    // A view that lacks references would look fast for the wrong reason, so the count has to match
    // before the round goes on.
    if (!view || view->shot_references.size() != kReferences) {
      std::printf("workspace: %s\n", view ? "short view" : view.error().Text().c_str());
      return 1;
    }
    start = bench::Steady::now();
    if (!RawWorkspace(repo, true)) return 1;
    raw_ms.push_back(bench::Ms(start));
    start = bench::Steady::now();
    if (!RawWorkspace(repo, false)) return 1;
    stepped_ms.push_back(bench::Ms(start));
    start = bench::Steady::now();
    if (!repository::ProjectOverviewMetricsOf(repo, "p1")) return 1;
    metrics_ms.push_back(bench::Ms(start));
    start = bench::Steady::now();
    if (!repo.conn().QueryValue("SELECT COUNT(*) FROM tasks WHERE project_id = 'p1'", {})) {
      return 1;
    }
    count_ms.push_back(bench::Ms(start));
  }
  // The ratios below fall back to 0 when the median they divide by is 0.
  const double v = bench::Median(view_ms), r = bench::Median(raw_ms),
               st = bench::Median(stepped_ms);
  std::printf(
      "chapter workspace (%d shots, %d assets, %d references): service %.2f ms, raw SQL reading "
      "every value %.2f ms, ratio %.2f (target <= 4, < 200 ms); raw SQL stepping over the rows "
      "%.2f ms, ratio %.2f\n",
      kShots, kAssets, kReferences, v, r, r > 0 ? v / r : 0.0, st, st > 0 ? v / st : 0.0);
  const double m = bench::Median(metrics_ms), c = bench::Median(count_ms);
  std::printf(
      "overview counters (%d tasks, %d artifacts): %.2f ms, COUNT(*) of the project's tasks %.2f "
      "ms, ratio %.2f (target < 20 ms)\n",
      kTasks, kArtifacts, m, c, c > 0 ? m / c : 0.0);
  // SQLite describes its plan for the statement instead of running it. Column 3 of each plan row
  // is the readable detail text. A failed query only leaves its lines out of the output.
  auto plan = [&](std::string_view sql, std::initializer_list<sqldb::Value> args) {
    (void)repo.conn().Query("EXPLAIN QUERY PLAN " + std::string(sql), args,
                            [](const sqldb::Stmt& st) -> Status {
                              std::printf("  %s\n", std::string(st.Text(3)).c_str());
                              return Ok();
                            });
  };
  std::printf("plan of the overview counters:\n");
  plan(repository::ProjectOverviewMetricsStatement(), {"p1"});
  std::printf("plan of the task count:\n");
  plan("SELECT COUNT(*) FROM tasks WHERE project_id = 'p1'", {});
  return 0;
}

}  // namespace
}  // namespace zolvex::project

int main() { return zolvex::project::Run(); }
