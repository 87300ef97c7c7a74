// ProjectAssetsPage of 80 summaries over a project of 2,000 assets and 600
// shot references, next to the raw SQL page read of the same rows in the
// same run: the median of each and their ratio (target: at most 6, under
// 50 ms).
#include <cstdio>
#include <string>
#include <vector>

#include "agents/project/service.h"
#include "bench_stats.h"
#include "bench_store.h"
#include "store/sqldb/query.h"

namespace zolvex::project {
namespace {

// Fills a fresh store with one project, its assets and shots, then reads the first page in each
// round through the service and through one SQL statement. Both reads alternate on the same rows,
// so changes in the machine's load or in warm caches touch both. A round that fails or returns a
// short page ends the program with an error, so the printed medians come from full pages alone.
constexpr int kAssets = 2000;
constexpr int kShots = 100;
constexpr int kReferencesPerShot = 6;
constexpr int kPageSize = 80;
constexpr int kRounds = 21;

// Inserts everything in one transaction, which spares a commit for each of the several thousand
// rows. The first failing insert ends the work and its error reaches the caller.
Status Seed(const repository::Repository& repo, TimePoint now) {
  return repo.Transaction([&](const repository::Repository& tx) -> Status {
    model::Project p;
    p.id = "p1";
    p.user_id = "u1";
    p.name = "bench";
    p.type = "short-drama";
    p.status = "active";
    p.revision = 1;
    p.created_at = p.updated_at = now;
    ZX_RETURN_IF_ERROR(sqldb::Insert(tx.conn(), p));
    for (int i = 0; i < kAssets; ++i) {
      const std::string n = std::to_string(i);
      // Each asset is a second newer than the one before, so ordering by update time has no ties:
      // the first page is assets 1999 down to 1920.
      const TimePoint at = now + std::chrono::seconds(i);
      ZX_RETURN_IF_ERROR(tx.conn().Exec(
          "INSERT INTO assets (id, user_id, folder_id, kind, category, status, "
          "primary_version_id, title, payload_json, created_at, updated_at) VALUES (?, 'u1', '', "
          "'image', 'prop', 'confirmed', ?, ?, ?, ?, ?)",
          {"a" + n, "v" + n, "Asset " + n,
           R"({"data":{"storageKey":"resource:r)" + n +
               R"(","content":"A short description of the prop.","durationMs":0}})",
           at, at}));
      // The id matches the primary_version_id given to the asset above, and the shot references
      // below use it too. Every asset has exactly this one version.
      ZX_RETURN_IF_ERROR(tx.conn().Exec(
          "INSERT INTO asset_versions (id, asset_id, version, status, definition_json, prompt, "
          "note, created_at, updated_at) VALUES (?, ?, 1, 'confirmed', '{}', '', '', ?, ?)",
          {"v" + n, "a" + n, at, at}));
      ZX_RETURN_IF_ERROR(
          tx.conn().Exec("INSERT INTO project_asset_links (id, project_id, asset_id, folder_id, "
                         "position, created_at) VALUES (?, 'p1', ?, '', ?, ?)",
                         {"l" + n, "a" + n, i, at}));
    }
    for (int s = 0; s < kShots; ++s) {
      const std::string id = "s" + std::to_string(s);
      ZX_RETURN_IF_ERROR(tx.conn().Exec(
          "INSERT INTO shots (id, project_id, unit_id, current_revision_id, title, description, "
          "position, duration_ms, status, created_at, updated_at) VALUES (?, 'p1', 'c1', '', ?, "
          "'', ?, 3000, 'draft', ?, ?)",
          {id, id, s, now, now}));
      // The 600 references wrap over the newest 200 assets, three for each: shot 0 starts at asset
      // 1999, shot 33 reaches 1800 with k = 1 and returns to 1999 with k = 2. As 6 and 200 are
      // both even, an asset keeps the parity of k and so gets a single role.
      for (int k = 0; k < kReferencesPerShot; ++k) {
        // The newest assets (the first page) carry the references.
        const int asset = kAssets - 1 - ((s * kReferencesPerShot + k) % 200);
        ZX_RETURN_IF_ERROR(tx.conn().Exec(
            "INSERT INTO shot_asset_references (id, shot_id, asset_version_id, role, status, "
            "created_at) VALUES (?, ?, ?, ?, 'linked', ?)",
            {id + "-" + std::to_string(k), id, "v" + std::to_string(asset),
             k % 2 ? "reference" : "keyframe", now}));
      }
    }
    return Ok();
  });
}

// The page's rows with what a summary shows, in one statement.
Result<int> RawPage(const repository::Repository& repo) {
  int rows = 0;
  // The two subqueries run per asset, one counting its versions and one joining the distinct roles
  // of its shot references. An asset without references gets null for the roles.
  ZX_RETURN_IF_ERROR(repo.conn().Query(
      "SELECT a.id, a.title, a.kind, a.category, a.status, a.primary_version_id, a.payload_json, "
      "a.updated_at, l.folder_id, l.position, (SELECT COUNT(*) FROM asset_versions v WHERE "
      "v.asset_id = a.id), (SELECT group_concat(DISTINCT r.role) FROM shot_asset_references r "
      "JOIN asset_versions v ON v.id = r.asset_version_id WHERE v.asset_id = a.id) FROM assets a "
      "JOIN project_asset_links l ON l.asset_id = a.id WHERE a.user_id = 'u1' AND l.project_id = "
      "'p1' ORDER BY a.updated_at DESC LIMIT ?",
      {int64_t{kPageSize}}, [&](const sqldb::Stmt&) -> Status {
        // Rows are stepped through but no column is read or decoded, so the figure is the cost of
        // the database work without building summaries.
        ++rows;
        return Ok();
      }));
  return rows;
}

int Run() {
  auto store = bench::OpenBenchStore();
  if (!store) return 1;
  if (auto seeded = Seed(store->repo, store->repo.Now()); !seeded) {
    std::printf("seed: %s\n", seeded.error().Text().c_str());
    return 1;
  }
  Service service(store->repo);
  std::vector<double> page_ms, raw_ms;
  for (int round = 0; round < kRounds; ++round) {
    auto start = bench::Steady::now();
    // The user and project ids must be those Seed wrote, and page 1 is the one whose assets carry
    // shot references.
    auto page = service.ProjectAssetsPage("u1", "p1", 1, kPageSize, "", "", "", std::nullopt, "");
    // The time is recorded before the result is checked, which keeps the check out of the
    // measurement.
    page_ms.push_back(bench::Ms(start));
    if (!page || page->assets.size() != kPageSize) {
      std::printf("page: %s\n", page ? "short page" : page.error().Text().c_str());
      return 1;
    }
    start = bench::Steady::now();
    auto raw = RawPage(store->repo);
    raw_ms.push_back(bench::Ms(start));
    if (!raw || *raw != kPageSize) return 1;
  }
  // The number of rounds is odd, so each list has a true middle value, and a slow first round does
  // not shift it much.
  const double p = bench::Median(page_ms), r = bench::Median(raw_ms);
  std::printf(
      "project assets page (%d of %d assets, %d shot references): service %.2f ms, raw SQL %.2f "
      "ms, ratio %.2f (target <= 6, < 50 ms)\n",
      kPageSize, kAssets, kShots * kReferencesPerShot, p, r, r > 0 ? p / r : 0.0);
  return 0;
}

}  // namespace
}  // namespace zolvex::project

// Run's result becomes the exit code: 1 when seeding or a page read fails, 0 otherwise. Missing
// the targets does not change it.
int main() { return zolvex::project::Run(); }
