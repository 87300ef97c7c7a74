/*
 * Finds what an asset owns and who uses it, and deletes it in one transaction. The reads gather
 * versions, images and resource rows, count the rows that share a stored object, and list the
 * projects involved. The deletion checks the owner, the expected status and the references first,
 * then removes rows from the dependents up to the asset, stores the cleanup jobs and finally drops
 * the named resources. A failing step returns its error out of the transaction body, so later
 * steps don't run.
 */
#include "store/repository/resources/asset_deletion.h"

#include "base/kernel/text.h"
#include "store/model/project_records.h"
#include "store/model/workspace_records.h"
#include "store/repository/resources/resource_reference_registry.h"
#include "store/repository/resources/upload_quota.h"

namespace zolvex::repository {
namespace {

using sqldb::Eq;
using sqldb::In;
using sqldb::Query;
using sqldb::Value;

constexpr std::string_view kKindProject = "项目";

// The versions of an asset, as a subquery every metadata delete shares.
constexpr std::string_view kVersionsOfAsset = "SELECT id FROM asset_versions WHERE asset_id = ?";

// The table name is spliced into the text because SQL can't bind identifiers; it must name a table
// with an asset_version_id column. Call this while the asset's versions still exist: once they are
// gone the subquery is empty and nothing is deleted.
Status DeleteWhereVersionOfAsset(const Repository& tx, std::string_view table,
                                 std::string_view asset_id) {
  std::string sql = "DELETE FROM ";
  sql.append(table).append(" WHERE asset_version_id IN (").append(kVersionsOfAsset).append(")");
  ZX_RETURN_IF_ERROR(tx.conn().Exec(sql, {Value(asset_id)}));
  return Ok();
}

}  // namespace

Result<AssetResourceRecordSet> AssetResourceRecords(const Repository& repo,
                                                    std::string_view asset_id) {
  AssetResourceRecordSet out;
  ZX_ASSIGN_OR_RETURN(
      out.versions, Query<model::AssetVersion>().Where(Eq("asset_id", asset_id)).All(repo.conn()));
  if (out.versions.empty()) return out;
  std::vector<Value> ids;
  ids.reserve(out.versions.size());
  for (const auto& v : out.versions) ids.emplace_back(v.id);
  ZX_ASSIGN_OR_RETURN(out.representations, Query<model::AssetRepresentation>()
                                               .Where(In("asset_version_id", std::move(ids)))
                                               .All(repo.conn()));
  return out;
}

Result<std::vector<model::Resource>> ResourcesForUserIDs(const Repository& repo,
                                                         std::string_view user_id,
                                                         const std::vector<std::string>& ids) {
  if (ids.empty()) return std::vector<model::Resource>{};
  return Query<model::Resource>()
      .Where(Eq("user_id", user_id))
      .Where(In("id", TextValues(ids)))
      .All(repo.conn());
}

Result<int64_t> ResourceStorageReferenceCount(const Repository& repo,
                                              const model::Resource* resource,
                                              const std::vector<std::string>& excluded) {
  if (resource == nullptr) return int64_t{0};
  // No user filter here: a stored object may be shared by rows of different users, and each such
  // row counts. The resource's own row counts too unless its id is in `excluded`.
  auto q = Query<model::Resource>()
               .Where(Eq("endpoint", resource->endpoint))
               .Where(Eq("bucket", resource->bucket))
               .Where(Eq("object_key", resource->object_key));
  // The trimmed copy only picks the branch. " Local " becomes "local" and so matches rows with a
  // blank provider or "local"; another provider is compared as stored.
  std::string provider = Trim(resource->provider);
  if (provider.empty() || ToLowerAscii(provider) == "local") {
    // Files of the local store were written with and without the word.
    q.Where(In("provider", {Value(""), Value("local")}));
  } else {
    q.Where(Eq("provider", resource->provider));
  }
  // Leaving out the rows about to be deleted makes a count of 0 mean that no other row points at
  // the object.
  if (!excluded.empty()) q.Where(sqldb::NotIn("id", TextValues(excluded)));
  return q.Count(repo.conn());
}

Result<std::vector<ResourceDirectReference>> AssetBusinessReferences(const Repository& repo,
                                                                     std::string_view user_id,
                                                                     std::string_view asset_id) {
  // The queries share one shape, so one argument list and one row reader serve them all: user then
  // asset as parameters, project id then name as columns. A new query must keep it. DISTINCT works
  // within a query only: a project that links the asset and uses it in three shots is listed
  // twice.
  static constexpr std::string_view kQueries[] = {
      "SELECT DISTINCT projects.id, projects.name AS title FROM project_asset_links "
      "JOIN projects ON projects.id = project_asset_links.project_id "
      "WHERE projects.user_id = ? AND project_asset_links.asset_id = ?",
      "SELECT DISTINCT projects.id, projects.name AS title FROM shot_asset_references "
      "JOIN asset_versions ON asset_versions.id = shot_asset_references.asset_version_id "
      "JOIN shots ON shots.id = shot_asset_references.shot_id "
      "JOIN projects ON projects.id = shots.project_id "
      "WHERE projects.user_id = ? AND asset_versions.asset_id = ?",
      "SELECT DISTINCT projects.id, projects.name AS title FROM project_asset_candidates "
      "JOIN projects ON projects.id = project_asset_candidates.project_id "
      "WHERE projects.user_id = ? AND project_asset_candidates.resolved_asset_id = ?",
  };
  std::vector<ResourceDirectReference> out;
  const Value args[] = {Value(user_id), Value(asset_id)};
  for (std::string_view sql : kQueries) {
    ZX_RETURN_IF_ERROR(repo.conn().Query(sql, args, [&](const sqldb::Stmt& st) -> Status {
      out.push_back(
          {std::string(kKindProject), std::string(st.Text(0)), std::string(st.Text(1)), {}});
      return Ok();
    }));
  }
  return out;
}

Status DeleteAssetAndResources(const Repository& repo, std::string_view user_id,
                               std::string_view asset_id,
                               const std::vector<std::string>& resource_ids,
                               std::vector<model::ResourceDeletionJob> jobs,
                               std::optional<std::string_view> expected_status) {
  // An absent or blank expected status leaves this empty, which turns off both status checks
  // below.
  const std::string expected = expected_status ? Trim(*expected_status) : std::string();
  // An immediate transaction takes SQLite's write lock at the start, so no other connection can
  // add a reference between the checks and the deletes.
  return repo.ImmediateTransaction([&](const Repository& tx) -> Status {
    ZX_ASSIGN_OR_RETURN(model::Asset asset, Query<model::Asset>()
                                                .Where(Eq("id", asset_id))
                                                .Where(Eq("user_id", user_id))
                                                .First(tx.conn()));
    if (!expected.empty() && asset.status != expected) {
      return Fail(kErrAssetExpectedStatusMismatch);
    }
    // The guards come before the deletes, which remove link and reference rows themselves; run
    // afterwards, they would see a store where those rows are already gone.
    ZX_RETURN_IF_ERROR(GuardAssetBusinessLinks(tx, asset_id));
    ZX_RETURN_IF_ERROR(GuardAssetDeletionReferences(tx, user_id, asset_id, resource_ids));
    // The snapshot table may not exist in this store, so its presence is tested before the history
    // check.
    ZX_ASSIGN_OR_RETURN(bool has_history,
                        HasTable(tx, model::ZadavuSnapshotResource::Table().name()));
    if (has_history) ZX_RETURN_IF_ERROR(RequireNoZadavuHistoryReferences(tx, resource_ids));

    // These three tables reach the asset only through its versions, so they must be cleared before
    // the versions are deleted below.
    ZX_RETURN_IF_ERROR(DeleteWhereVersionOfAsset(tx, "shot_asset_references", asset_id));
    ZX_RETURN_IF_ERROR(DeleteWhereVersionOfAsset(tx, "character_voice_bindings", asset_id));
    ZX_RETURN_IF_ERROR(DeleteWhereVersionOfAsset(tx, "asset_representations", asset_id));
    ZX_RETURN_IF_ERROR(
        Query<model::ProjectAssetLink>().Where(Eq("asset_id", asset_id)).Delete(tx.conn()));
    ZX_RETURN_IF_ERROR(Query<model::ProjectAssetCandidate>()
                           .Where(Eq("resolved_asset_id", asset_id))
                           .Delete(tx.conn()));
    ZX_RETURN_IF_ERROR(
        Query<model::AssetVersion>().Where(Eq("asset_id", asset_id)).Delete(tx.conn()));
    auto del = Query<model::Asset>().Where(Eq("id", asset_id)).Where(Eq("user_id", user_id));
    if (!expected.empty()) del.Where(Eq("status", expected));
    ZX_ASSIGN_OR_RETURN(int64_t deleted, del.Delete(tx.conn()));
    // Zero rows is an error only when a status was expected; otherwise the count is ignored.
    if (!expected.empty() && deleted == 0) return Fail(kErrAssetExpectedStatusMismatch);
    // Stored in the same transaction, so the jobs exist only if the deletion commits. This also
    // happens when no resource ids are given.
    for (auto& job : jobs) ZX_RETURN_IF_ERROR(Create(tx, job));
    if (resource_ids.empty()) return Ok();

    ZX_RETURN_IF_ERROR(Query<model::ArkPrivateAssetBinding>()
                           .Where(In("resource_id", TextValues(resource_ids)))
                           .Delete(tx.conn()));
    // The rows are loaded before their deletion because settling works from the full records. The
    // user filter here and in the delete below keeps another user's resources out even if their
    // ids are listed.
    ZX_ASSIGN_OR_RETURN(auto resources, ResourcesForUserIDs(tx, user_id, resource_ids));
    ZX_RETURN_IF_ERROR(SettleDeletedResources(tx, resources));
    ZX_RETURN_IF_ERROR(Query<model::Resource>()
                           .Where(Eq("user_id", user_id))
                           .Where(In("id", TextValues(resource_ids)))
                           .Delete(tx.conn()));
    return Ok();
  });
}

Status DeleteAsset(const Repository& repo, std::string_view user_id, std::string_view asset_id) {
  // With no resource ids the shared path returns right after the asset's own rows are gone. The
  // reference guards still apply, and no status is expected.
  return DeleteAssetAndResources(repo, user_id, asset_id, {}, {});
}

}  // namespace zolvex::repository
