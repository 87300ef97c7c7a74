/*
 * Runs each library call as one or more SQL statements on `assets`, over the connection of the
 * Repository it is given. Reads of whole records use the Query builder, while the summary and
 * payload reads name their columns so that the rest is not loaded. Inserts go through Create:
 * UpsertAsset reaches it only when its update matched nothing, ReplaceAssets after deleting the
 * old rows. AllAssets, Asset and FindExpiredArchivedAssets do not filter by user, so their callers
 * get rows of any owner.
 */
#include "store/repository/resources/asset_store.h"

namespace zolvex::repository {

using sqldb::Eq;
using sqldb::Query;

Result<std::vector<model::Asset>> AllAssets(const Repository& repo) {
  return Query<model::Asset>().All(repo.conn());
}

Result<std::vector<model::Asset>> Assets(const Repository& repo, std::string_view user_id) {
  return Query<model::Asset>()
      .Where(Eq("user_id", user_id))
      .OrderByDesc("updated_at")
      .All(repo.conn());
}

Status ForEachAssetPayload(const Repository& repo, std::string_view user_id,
                           const std::function<Status(std::string_view, std::string_view)>& fn) {
  return repo.conn().Query(
      "SELECT \"id\", \"payload_json\" FROM \"assets\" WHERE \"user_id\" = ? ORDER BY "
      "\"updated_at\" DESC",
      {user_id}, [&](const sqldb::Stmt& st) -> Status { return fn(st.Text(0), st.Text(1)); });
}

Result<std::vector<model::Asset>> AssetSummaries(const Repository& repo, std::string_view user_id) {
  const sqldb::Value args[] = {user_id};
  // user_id is left out of the columns as well as payload_json, so a summary is no input for
  // UpsertAsset, which matches on the owner and writes the payload.
  return QueryColumns<model::Asset>(repo,
                                    {"id", "folder_id", "kind", "category", "status",
                                     "primary_version_id", "title", "created_at", "updated_at"},
                                    "WHERE user_id = ? ORDER BY updated_at DESC", args);
}

Result<model::Asset> Asset(const Repository& repo, std::string_view id) {
  return Query<model::Asset>().Where(Eq("id", id)).First(repo.conn());
}

Result<model::Asset> AssetForUser(const Repository& repo, std::string_view user_id,
                                  std::string_view id) {
  return Query<model::Asset>().Where(Eq("id", id)).Where(Eq("user_id", user_id)).First(repo.conn());
}

Result<std::vector<model::Asset>> AssetsForUserIDs(const Repository& repo, std::string_view user_id,
                                                   const std::vector<std::string>& ids) {
  // No ids means no rows, so the answer is an empty list without a query.
  if (ids.empty()) return std::vector<model::Asset>{};
  return Query<model::Asset>()
      .Where(Eq("user_id", user_id))
      .Where(sqldb::In("id", TextValues(ids)))
      .All(repo.conn());
}

Result<std::vector<model::Asset>> FindExpiredArchivedAssets(const Repository& repo,
                                                            TimePoint before, int limit) {
  if (limit <= 0) limit = 100;
  // The bound is inclusive: a row updated exactly at `before` is returned. The id breaks ties
  // between equal times, so a limited batch is the same on each run over unchanged rows.
  return Query<model::Asset>()
      .Where(Eq("status", model::kAssetStatusArchived))
      .Where(sqldb::Le("updated_at", before))
      .OrderBy("updated_at")
      .OrderBy("id")
      .Limit(limit)
      .All(repo.conn());
}

Status UpsertAsset(const Repository& repo, model::Asset& asset) {
  // created_at is not among the columns set, so an update keeps the stored one. SQLite counts
  // matched rows as changed even when the values are the same, so 0 changes means no row has this
  // id and owner.
  ZX_ASSIGN_OR_RETURN(
      auto r, repo.conn().Exec("UPDATE assets SET folder_id = ?, kind = ?, category = ?, "
                               "status = ?, primary_version_id = ?, title = ?, "
                               "payload_json = ?, updated_at = ? WHERE id = ? AND user_id = ?",
                               {asset.folder_id, asset.kind, asset.category, asset.status,
                                asset.primary_version_id, asset.title, asset.payload_json,
                                asset.updated_at, asset.id, asset.user_id}));
  if (r.changes > 0) return Ok();
  return Create(repo, asset);
}

Status ReplaceAssets(const Repository& repo, std::string_view user_id,
                     std::vector<model::Asset>& assets) {
  return repo.Transaction([&](const Repository& tx) -> Status {
    // The delete comes first so that a new asset may reuse an id the user already had.
    auto r = tx.conn().Exec("DELETE FROM assets WHERE user_id = ?", {user_id});
    if (!r) return Fail(r.error());
    for (model::Asset& a : assets) ZX_RETURN_IF_ERROR(Create(tx, a));
    return Ok();
  });
}

}  // namespace zolvex::repository
