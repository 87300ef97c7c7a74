// Replacing a chapter's storyboard of 200 shots (6 asset references each)
// with 200 new ones through the guarded store write, next to the same
// deletes and inserts as raw prepared statements in one transaction, in the
// same run: the median of each and their ratio (target: at most 2, under
// 300 ms).
//
// Also: DeleteProject of a project with 5,000 shots and 50,000 revisions
// (target: under 1 s), next to the raw delete of the same rows.
#include "store/repository/projects/storyboard.h"

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench_stats.h"
#include "bench_store.h"
#include "store/repository/projects/guards.h"
#include "store/repository/projects/projects.h"
#include "store/sqldb/query.h"

namespace zolvex::repository {
namespace {

// One storyboard is 200 shots, 200 revisions and 1,200 references, so a replacement inserts 1,600
// rows.
constexpr int kShots = 200;
constexpr int kReferences = 6;
constexpr int kRounds = 7;

// The chapter's id is the project's id plus "-c1", so "p1" gets "p1-c1"; the queries and fixtures
// below spell out or rebuild that id. The project starts at revision 1, which the first
// replacement in Run names as its expected revision.
Status Seed(sqldb::Db& db, std::string_view project, TimePoint now) {
  model::Project p;
  p.id = std::string(project);
  p.user_id = "u1";
  p.name = "bench-" + p.id;
  p.type = "short-drama";
  p.status = "active";
  p.revision = 1;
  p.created_at = p.updated_at = now;
  ZX_RETURN_IF_ERROR(sqldb::Insert(db, p));
  model::ProjectUnit u;
  u.id = p.id + "-c1";
  u.project_id = p.id;
  u.kind = "chapter";
  u.title = "One";
  u.status = "draft";
  u.created_at = u.updated_at = now;
  return sqldb::Insert(db, u);
}

// Creates versions v0 to v5 of assets a0 to a5 and links each asset to p1. Storyboard builds its
// references from the same numbers, so both loops have to stay on kReferences.
Status SeedVersions(sqldb::Db& db, TimePoint now) {
  for (int i = 0; i < kReferences; ++i) {
    const std::string n = std::to_string(i);
    ZX_RETURN_IF_ERROR(db.Exec(
        "INSERT INTO asset_versions (id, asset_id, version, status, definition_json, prompt, "
        "note, created_at, updated_at) VALUES (?, ?, 1, 'ready', '{}', '', '', ?, ?)",
        {"v" + n, "a" + n, now, now}));
    ZX_RETURN_IF_ERROR(
        db.Exec("INSERT INTO project_asset_links (id, project_id, asset_id, position, "
                "created_at) VALUES (?, 'p1', ?, ?, ?)",
                {"l" + n, "a" + n, i, now}));
  }
  return Ok();
}

// All ids derive from the tag: "t3" gives shot t3-s0, revision t3-s0-r1 and reference t3-s0-ref0.
// A tag must not be used twice, or new rows would carry the ids of earlier ones. The expected shot
// ids and project revision are left for the caller to fill in, as only the guarded write needs
// them.
UnitShotsReplacement Storyboard(const std::string& tag, TimePoint now) {
  UnitShotsReplacement r;
  for (int i = 0; i < kShots; ++i) {
    const std::string id = tag + "-s" + std::to_string(i);
    // This reference stays valid through the iteration because the later emplace_back calls grow
    // other vectors, not r.shots.
    model::Shot& s = r.shots.emplace_back();
    s.id = id;
    s.project_id = "p1";
    s.unit_id = "p1-c1";
    s.current_revision_id = id + "-r1";
    s.title = "Shot " + std::to_string(i);
    s.description = "A plot description of moderate length for the shot.";
    s.position = i;
    s.duration_ms = 3000;
    s.status = "draft";
    s.created_at = s.updated_at = now;
    model::ShotRevision& v = r.revisions.emplace_back();
    // The shot already names this id as its current revision, so the two must stay equal.
    v.id = s.current_revision_id;
    v.shot_id = id;
    v.version = 1;
    v.plot_description = s.description;
    v.action = "walks in";
    v.dialogue = "Hello.";
    v.duration_ms = 3000;
    v.action_beats_json = "[]";
    v.created_by = "u1";
    v.created_at = now;
    for (int k = 0; k < kReferences; ++k) {
      model::ShotAssetReference& ref = r.references.emplace_back();
      ref.id = id + "-ref" + std::to_string(k);
      ref.shot_id = id;
      ref.asset_version_id = "v" + std::to_string(k);
      ref.role = "reference";
      ref.status = "linked";
      ref.created_at = now;
    }
  }
  return r;
}

// Run calls this before starting the clock, so the lookup is not part of the guarded time. The
// query has no ORDER BY, so the ids come in no promised order.
Result<std::vector<std::string>> ChapterShotIds(const Repository& repo) {
  std::vector<std::string> ids;
  ZX_RETURN_IF_ERROR(
      repo.conn().Query("SELECT id FROM shots WHERE project_id = 'p1' AND unit_id = 'p1-c1'", {},
                        [&](const sqldb::Stmt& st) -> Status {
                          ids.emplace_back(st.Text(0));
                          return Ok();
                        }));
  return ids;
}

// The column list and the number of placeholders both come from the record's own table definition,
// so a new column is picked up without a change here. The SQL text is built once for all rows, and
// an empty vector inserts nothing and returns Ok.
template <sqldb::Record T>
Status InsertEach(sqldb::Session& session, const std::vector<T>& rows) {
  const sqldb::TableDef& table = T::Table();
  const std::string sql = "INSERT INTO " + sqldb::QuoteIdent(table.name()) + " (" +
                          table.select_list() + ") VALUES (" +
                          Placeholders(table.columns().size()) + ")";
  for (const T& row : rows) {
    ZX_ASSIGN_OR_RETURN(sqldb::Stmt st, session.PrepareOnce(sql));
    sqldb::BindRecord(st, table, &row);
    ZX_RETURN_IF_ERROR(st.Run());
  }
  return Ok();
}

// The same rows the guarded write deletes and inserts, without guard,
// expectations, workflow reopening or revision step.
Status RawReplace(const Repository& repo, const UnitShotsReplacement& r) {
  return repo.Transaction([&](const Repository& tx) -> Status {
    // The shots go last because the other statements, except the first, find their rows through a
    // subquery on shots; with the shots already gone, those would match nothing and leave rows
    // behind.
    constexpr std::string_view kDeletes[] = {
        "DELETE FROM shot_artifacts WHERE project_id = ?1 AND unit_id = ?2",
        "DELETE FROM shot_revisions WHERE shot_id IN (SELECT id FROM shots WHERE project_id = ?1 "
        "AND unit_id = ?2)",
        "DELETE FROM shot_asset_references WHERE shot_id IN (SELECT id FROM shots WHERE "
        "project_id = ?1 AND unit_id = ?2)",
        "DELETE FROM project_asset_candidates WHERE project_id = ?1 AND shot_id IN (SELECT id "
        "FROM shots WHERE project_id = ?1 AND unit_id = ?2)",
        "DELETE FROM production_task_links WHERE project_id = ?1 AND shot_id IN (SELECT id FROM "
        "shots WHERE project_id = ?1 AND unit_id = ?2)",
        "DELETE FROM shots WHERE project_id = ?1 AND unit_id = ?2",
    };
    // The numbered parameters let a statement use the project id twice while the same two values
    // are bound for each one.
    for (std::string_view sql : kDeletes) ZX_RETURN_IF_ERROR(tx.conn().Exec(sql, {"p1", "p1-c1"}));
    ZX_ASSIGN_OR_RETURN(sqldb::Session session, tx.conn().Acquire());
    // Shots are inserted before the revisions and references that carry their ids.
    ZX_RETURN_IF_ERROR(InsertEach(session, r.shots));
    ZX_RETURN_IF_ERROR(InsertEach(session, r.revisions));
    return InsertEach(session, r.references);
  });
}

// Any failed step ends the run with 1. Missed targets are only visible in the printed figures and
// still give 0.
int Run() {
  auto store = bench::OpenBenchStore();
  if (!store) return 1;
  const Repository& repo = store->repo;
  const TimePoint now = repo.Now();
  if (!Seed(*store->db, "p1", now) || !SeedVersions(*store->db, now)) return 1;
  // Counts up for each storyboard so that no ids repeat: t0 fills the chapter, round 0 uses t1 for
  // the guarded write and t2 for the raw one, and the seventh round ends with t14.
  int tag = 0;
  // This first fill is not timed. It gives round 0 a chapter that already holds 200 shots, so each
  // measured write deletes as many rows as it inserts. No shot ids are expected yet because the
  // chapter is still empty.
  if (!ReplaceProjectUnitShotsActive(repo, "u1", "p1", "p1-c1", [&] {
        auto r = Storyboard("t" + std::to_string(tag++), now);
        r.expected_project_revision = 1;
        return r;
      }())) {
    return 1;
  }
  std::vector<double> guarded, raw;
  for (int round = 0; round < kRounds; ++round) {
    UnitShotsReplacement r = Storyboard("t" + std::to_string(tag++), now);
    // Both expectations are read again in each round, since the raw write of the round before has
    // put other shots in the chapter and the guarded write can step the project's revision.
    auto ids = ChapterShotIds(repo);
    auto revision = store->db->QueryValue("SELECT revision FROM projects WHERE id = 'p1'");
    // The last test covers a query that succeeds but finds no project row.
    if (!ids || !revision || !*revision) return 1;
    r.expected_shot_ids = std::move(*ids);
    r.expected_project_revision = (*revision)->AsInt();
    auto start = bench::Steady::now();
    auto done = ReplaceProjectUnitShotsActive(repo, "u1", "p1", "p1-c1", r);
    guarded.push_back(bench::Ms(start));
    if (!done) {
      std::printf("replace: %s\n", done.error().Text().c_str());
      return 1;
    }
    // Built before the clock restarts, so neither side's time includes making the fixture. The raw
    // write then replaces the 200 shots the guarded write has just stored, which keeps the two
    // workloads the same size.
    UnitShotsReplacement plain = Storyboard("t" + std::to_string(tag++), now);
    start = bench::Steady::now();
    auto rawDone = RawReplace(repo, plain);
    raw.push_back(bench::Ms(start));
    if (!rawDone) {
      std::printf("raw: %s\n", rawDone.error().Text().c_str());
      return 1;
    }
  }
  const double g = bench::Median(guarded), p = bench::Median(raw);
  std::printf(
      "storyboard replace (%d shots, %d references each): guarded %.1f ms, raw %.1f ms, ratio "
      "%.2f (target <= 2, < 300 ms)\n",
      kShots, kReferences, g, p, p > 0 ? g / p : 0.0);

  // Two projects of 5,000 shots and 50,000 revisions: one for the store's
  // delete, one for the raw delete.
  for (std::string project : {"big", "raw"}) {
    if (!Seed(*store->db, project, now)) return 1;
    // One transaction holds the 55,000 inserts of a project, which avoids a commit for each row
    // while seeding.
    auto filled = repo.Transaction([&](const Repository& tx) -> Status {
      ZX_ASSIGN_OR_RETURN(sqldb::Session session, tx.conn().Acquire());
      for (int i = 0; i < 5000; ++i) {
        const std::string shot = project + "-s" + std::to_string(i);
        ZX_RETURN_IF_ERROR(tx.conn().Exec(
            "INSERT INTO shots (id, project_id, unit_id, title, description, position, "
            "duration_ms, status, created_at, updated_at) VALUES (?, ?, ?, 't', 'd', ?, 0, "
            "'draft', ?, ?)",
            {shot, project, project + "-c1", i, now, now}));
        // Ten revisions for each of 5,000 shots make the 50,000, with ids such as big-s0-r1 to
        // big-s0-r10.
        for (int v = 1; v <= 10; ++v) {
          ZX_RETURN_IF_ERROR(tx.conn().Exec(
              "INSERT INTO shot_revisions (id, shot_id, version, plot_description, "
              "action_beats_json, created_by, created_at) VALUES (?, ?, ?, 'd', '[]', 'u1', ?)",
              {shot + "-r" + std::to_string(v), shot, v, now}));
        }
      }
      return Ok();
    });
    if (!filled) {
      std::printf("seed: %s\n", filled.error().Text().c_str());
      return 1;
    }
  }
  // Both projects are in the tables during this delete, while the raw one below runs after "big"
  // has been deleted.
  auto start = bench::Steady::now();
  auto deleted = DeleteProject(repo, "u1", "big", {});
  const double store_ms = bench::Ms(start);
  if (!deleted) {
    std::printf("delete: %s\n", deleted.error().Text().c_str());
    return 1;
  }
  start = bench::Steady::now();
  // Only the four tables that seeding filled for this project are cleared. The revisions go first
  // because they are found through the shots.
  auto raw_deleted = repo.Transaction([&](const Repository& tx) -> Status {
    ZX_RETURN_IF_ERROR(tx.conn().Exec(
        "DELETE FROM shot_revisions WHERE shot_id IN (SELECT id FROM shots WHERE project_id = "
        "'raw')"));
    ZX_RETURN_IF_ERROR(tx.conn().Exec("DELETE FROM shots WHERE project_id = 'raw'"));
    ZX_RETURN_IF_ERROR(tx.conn().Exec("DELETE FROM project_units WHERE project_id = 'raw'"));
    ZX_RETURN_IF_ERROR(tx.conn().Exec("DELETE FROM projects WHERE id = 'raw'"));
    return Ok();
  });
  const double raw_ms = bench::Ms(start);
  if (!raw_deleted) return 1;
  std::printf(
      "project delete (5000 shots, 50000 revisions): DeleteProject %.1f ms (target < 1000), raw "
      "%.1f ms\n",
      store_ms, raw_ms);
  return 0;
}

}  // namespace
}  // namespace zolvex::repository

int main() { return zolvex::repository::Run(); }
