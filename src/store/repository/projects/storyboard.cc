/*
 * Replaces a chapter's whole storyboard, and links asset versions to single shots or removes such
 * links. A replacement tests what the caller expected, deletes the old rows, inserts the new ones
 * and raises the project revision only from the expected value. Some of its checks come after the
 * deletes, so it depends on the transaction being rolled back on error. The link writes start with
 * the same project guard, then mark the shot's artifacts stale, reopen the workflow and raise the
 * revision.
 */
#include "store/repository/projects/storyboard.h"

#include <algorithm>
#include <set>

#include "base/kernel/utf8.h"
#include "store/repository/projects/guards.h"
#include "store/repository/projects/project_assets.h"
#include "store/repository/projects/shots.h"
#include "store/repository/projects/workflows.h"
#include "store/sqldb/query.h"

namespace zolvex::repository {

namespace {

// The chapter's old storyboard, children first; each statement finds the
// chapter's shots afresh. Production task links of the removed shots go
// too: one left behind would later refuse its task as already linked.
constexpr std::string_view kStoryboardCascade[] = {
    "DELETE FROM \"shot_artifacts\" WHERE \"project_id\" = ?1 AND \"unit_id\" = ?2",
    "DELETE FROM \"shot_revisions\" WHERE \"shot_id\" IN (SELECT \"id\" FROM \"shots\" WHERE "
    "\"project_id\" = ?1 AND \"unit_id\" = ?2)",
    "DELETE FROM \"shot_asset_references\" WHERE \"shot_id\" IN (SELECT \"id\" FROM \"shots\" "
    "WHERE \"project_id\" = ?1 AND \"unit_id\" = ?2)",
    "DELETE FROM \"project_asset_candidates\" WHERE \"project_id\" = ?1 AND \"shot_id\" IN "
    "(SELECT \"id\" FROM \"shots\" WHERE \"project_id\" = ?1 AND \"unit_id\" = ?2)",
    "DELETE FROM \"production_task_links\" WHERE \"project_id\" = ?1 AND \"shot_id\" IN (SELECT "
    "\"id\" FROM \"shots\" WHERE \"project_id\" = ?1 AND \"unit_id\" = ?2)",
    "DELETE FROM \"shots\" WHERE \"project_id\" = ?1 AND \"unit_id\" = ?2",
};

}  // namespace

Status AssertShotExpectationsTx(
    const Repository& tx, std::string_view project_id, std::string_view unit_id,
    const std::optional<std::vector<std::string>>& expected_shot_ids,
    const std::optional<std::map<std::string, std::string>>& expected_current_revisions) {
  const sqldb::Value args[] = {project_id, unit_id};
  ZX_ASSIGN_OR_RETURN(
      std::vector<model::Shot> shots,
      QueryColumns<model::Shot>(tx, {"id", "current_revision_id"},
                                "WHERE \"project_id\" = ? AND \"unit_id\" = ?", args));
  // Both lists are sorted because the query sets no order and the caller's order doesn't count:
  // old1, old0 matches old0, old1. Duplicates do count, so old0, old1, old1 fails against two
  // shots.
  if (expected_shot_ids) {
    std::vector<std::string> read;
    read.reserve(shots.size());
    for (const model::Shot& s : shots) read.push_back(s.id);
    std::vector<std::string> expected = *expected_shot_ids;
    std::sort(read.begin(), read.end());
    std::sort(expected.begin(), expected.end());
    if (read != expected) return Fail(kErrProjectUnitShotsChanged);
  }
  if (!expected_current_revisions) return Ok();
  // Equal sizes, together with each shot being found in the loop below, rule out extra entries.
  // Three entries for two shots fail here, though the loop alone could pass them.
  if (expected_current_revisions->size() != shots.size()) {
    return Fail(kErrProjectUnitShotsChanged);
  }
  for (const model::Shot& s : shots) {
    auto it = expected_current_revisions->find(s.id);
    if (it == expected_current_revisions->end() || it->second != s.current_revision_id) {
      return Fail(kErrProjectUnitShotsChanged);
    }
  }
  return Ok();
}

// On error the caller must roll back: the old shots may already be deleted when a later step
// fails. Rows go in as given, so the caller sets the project, unit and shot ids, the versions and
// each shot's current_revision_id.
Status ReplaceProjectUnitShotsTx(const Repository& tx, std::string_view user_id,
                                 std::string_view project_id, std::string_view unit_id,
                                 const UnitShotsReplacement& replacement) {
  ZX_RETURN_IF_ERROR(RequireActiveProjectTx(tx, user_id, project_id));
  ZX_RETURN_IF_ERROR(RequireProjectUnitTx(tx, project_id, unit_id));
  std::set<std::string_view> checked;
  for (const model::ShotAssetReference& ref : replacement.references) {
    const std::string_view version = TrimSpace(ref.asset_version_id);
    // Blank ids are passed over and a repeated one is looked up once: v1, v1 with spaces around
    // it, a blank and v2 cost two lookups.
    if (version.empty() || !checked.insert(version).second) continue;
    ZX_RETURN_IF_ERROR(RequireProjectAssetVersionTx(tx, project_id, version));
  }
  // Must precede the cascade, which deletes the rows this reads.
  ZX_RETURN_IF_ERROR(AssertShotExpectationsTx(tx, project_id, unit_id,
                                              replacement.expected_shot_ids,
                                              replacement.expected_current_revisions));
  for (std::string_view sql : kStoryboardCascade) {
    ZX_RETURN_IF_ERROR(tx.conn().Exec(sql, {project_id, unit_id}));
  }
  // A storyboard is never empty: a chapter loses its shots only by deletion.
  if (replacement.shots.empty()) return Fail(kErrUnsupportedData);
  // Shots go in first because revisions and references name their ids.
  ZX_RETURN_IF_ERROR(InsertBatched(tx, std::span<const model::Shot>(replacement.shots)));
  ZX_RETURN_IF_ERROR(
      InsertBatched(tx, std::span<const model::ShotRevision>(replacement.revisions)));
  ZX_RETURN_IF_ERROR(
      InsertBatched(tx, std::span<const model::ShotAssetReference>(replacement.references)));
  const TimePoint now = tx.Now();
  ZX_RETURN_IF_ERROR(InvalidateUnitWorkflowTx(tx, project_id, unit_id, "storyboard", now));
  // 0 is the field's default, so a caller that left it unset fails here instead of replacing shots
  // without a revision to compare.
  if (replacement.expected_project_revision < 1) return Fail(kErrExpectedRevisionRequired);
  // Raises the revision only from the expected value: with 4 stored and 3 expected it fails, and
  // the replacement with it.
  return BumpProjectRevisionCASTx(tx, project_id, replacement.expected_project_revision, now);
}

Status ReplaceProjectUnitShotsActive(const Repository& repo, std::string_view user_id,
                                     std::string_view project_id, std::string_view unit_id,
                                     const UnitShotsReplacement& replacement) {
  return repo.Transaction([&](const Repository& tx) -> Status {
    return ReplaceProjectUnitShotsTx(tx, user_id, project_id, unit_id, replacement);
  });
}

Status UpsertShotAssetReferenceActive(const Repository& repo, std::string_view user_id,
                                      std::string_view project_id,
                                      model::ShotAssetReference& reference, TimePoint at) {
  return repo.Transaction([&](const Repository& tx) -> Status {
    ZX_RETURN_IF_ERROR(RequireActiveProjectTx(tx, user_id, project_id));
    ZX_ASSIGN_OR_RETURN(model::Shot shot, ShotForProject(tx, project_id, reference.shot_id));
    ZX_RETURN_IF_ERROR(RequireProjectAssetVersionTx(tx, project_id, reference.asset_version_id));
    // Shot, asset version and role together identify a link, so the update is tried first and its
    // row count tells whether one exists. Only the status of a stored link changes.
    ZX_ASSIGN_OR_RETURN(
        sqldb::ExecResult r,
        tx.conn().Exec(
            "UPDATE \"shot_asset_references\" SET \"status\" = ? WHERE \"shot_id\" = "
            "? AND \"asset_version_id\" = ? AND \"role\" = ?",
            {reference.status, reference.shot_id, reference.asset_version_id, reference.role}));
    if (r.changes > 0) {
      // The caller's object may carry an id that was not stored; reading the row back gives it the
      // one by which the link can later be deleted.
      ZX_ASSIGN_OR_RETURN(model::ShotAssetReference stored,
                          sqldb::Query<model::ShotAssetReference>()
                              .Where("shot_id", reference.shot_id)
                              .Where("asset_version_id", reference.asset_version_id)
                              .Where("role", reference.role)
                              .First(tx.conn()));
      reference.id = stored.id;
      reference.created_at = stored.created_at;
    } else {
      ZX_RETURN_IF_ERROR(sqldb::Insert(tx.conn(), reference));
    }
    ZX_RETURN_IF_ERROR(MarkShotArtifactsStaleTx(tx, shot.id, at));
    ZX_RETURN_IF_ERROR(InvalidateUnitWorkflowTx(tx, project_id, shot.unit_id, "storyboard", at));
    return BumpProjectRevisionTx(tx, project_id, at);
  });
}

Result<bool> DeleteShotAssetReferenceActive(const Repository& repo, std::string_view user_id,
                                            std::string_view project_id, std::string_view shot_id,
                                            std::string_view reference_id, TimePoint at) {
  // Lives outside the lambda so that it outlasts the transaction. It turns true before the later
  // steps, but a failure there returns the error instead of this value.
  bool deleted = false;
  ZX_RETURN_IF_ERROR(repo.Transaction([&](const Repository& tx) -> Status {
    ZX_RETURN_IF_ERROR(RequireActiveProjectTx(tx, user_id, project_id));
    ZX_ASSIGN_OR_RETURN(
        sqldb::ExecResult r,
        tx.conn().Exec("DELETE FROM \"shot_asset_references\" WHERE \"id\" = ? AND \"shot_id\" = ?",
                       {reference_id, shot_id}));
    if (r.changes == 0) return Ok();
    deleted = true;
    ZX_RETURN_IF_ERROR(MarkShotArtifactsStaleTx(tx, shot_id, at));
    // The delete went by reference and shot id alone, so this lookup is what ties the shot to the
    // project; if it fails, the transaction restores the reference. The shot also names the unit
    // whose workflow is reopened.
    ZX_ASSIGN_OR_RETURN(model::Shot shot, ShotForProject(tx, project_id, shot_id));
    ZX_RETURN_IF_ERROR(InvalidateUnitWorkflowTx(tx, project_id, shot.unit_id, "storyboard", at));
    return BumpProjectRevisionTx(tx, project_id, at);
  }));
  return deleted;
}

Result<std::vector<model::ShotAssetReference>> ProjectShotAssetReferences(
    const Repository& repo, std::string_view project_id) {
  // The references are filtered by project through their shot, and the r. prefix keeps the columns
  // of the two tables apart. Links with the same creation time come in no fixed order.
  static const std::string sql = [] {
    std::string columns;
    for (const auto& c : model::ShotAssetReference::Table().columns()) {
      if (!columns.empty()) columns += ", ";
      columns += "r." + sqldb::QuoteIdent(c.name);
    }
    return "SELECT " + columns +
           " FROM \"shot_asset_references\" r JOIN \"shots\" s ON s.\"id\" = r.\"shot_id\" WHERE "
           "s.\"project_id\" = ? ORDER BY r.\"created_at\"";
  }();
  const sqldb::Value args[] = {project_id};
  return QueryRecords<model::ShotAssetReference>(repo, sql, args);
}

}  // namespace zolvex::repository
