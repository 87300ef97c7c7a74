/*
 * Keeps a user's asset folders and moves assets between them by rewriting both the asset row and
 * its JSON document. A move opens a transaction, checks the folder, loads the assets and hands
 * each to a loop that builds the new document and writes it only if the stored one is unchanged. A
 * miss reloads the document and tries again, up to a fixed limit. Errors travel up through the
 * transaction's lambda, so one failed asset undoes the whole move. Deleting a folder takes the
 * same path to empty it first.
 */
#include "store/repository/resources/asset_folder_store.h"

#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "base/kernel/time_text.h"
#include "store/repository/resources/asset_store.h"

namespace zolvex::repository {

using sqldb::Eq;
using sqldb::Query;

namespace {
// Tries per asset: with 3, the first uses the caller's record and the other two a reloaded one.
constexpr int kAssignTries = 3;
}  // namespace

Result<std::vector<model::AssetFolder>> AssetFolders(const Repository& repo,
                                                     std::string_view user_id) {
  return Query<model::AssetFolder>()
      .Where(Eq("user_id", user_id))
      .OrderBy("position")
      .OrderBy("created_at")
      .All(repo.conn());
}

Result<model::AssetFolder> AssetFolderForUser(const Repository& repo, std::string_view user_id,
                                              std::string_view folder_id) {
  return Query<model::AssetFolder>()
      .Where(Eq("id", folder_id))
      .Where(Eq("user_id", user_id))
      .First(repo.conn());
}

Result<bool> AssetFolderNameExists(const Repository& repo, std::string_view user_id,
                                   std::string_view name_key, std::string_view exclude_id) {
  std::vector<sqldb::Value> args = {user_id, name_key};
  std::string sql = "SELECT COUNT(*) FROM asset_folders WHERE user_id = ? AND name_key = ?";
  // The argument is appended together with its clause, so values and placeholders stay in step. If
  // f1 alone holds the key props, excluding f1 counts 0 and gives false.
  if (!exclude_id.empty()) {
    sql += " AND id <> ?";
    args.emplace_back(exclude_id);
  }
  ZX_ASSIGN_OR_RETURN(auto v, repo.conn().QueryValue(sql, args));
  return v && v->AsInt() > 0;
}

Result<int> NextAssetFolderPosition(const Repository& repo, std::string_view user_id) {
  // With no folders COALESCE gives -1 and the result is 0. Gaps are not refilled: with positions 0
  // and 1, deleting 0 leaves a maximum of 1 and the next is 2, while deleting 1 makes 1 free
  // again.
  ZX_ASSIGN_OR_RETURN(
      auto v,
      repo.conn().QueryValue(
          "SELECT COALESCE(MAX(position), -1) FROM asset_folders WHERE user_id = ?", {user_id}));
  return static_cast<int>((v ? v->AsInt() : -1) + 1);
}

Status CreateAssetFolder(const Repository& repo, model::AssetFolder& folder) {
  return Create(repo, folder);
}

Status UpdateAssetFolder(const Repository& repo, const model::AssetFolder& folder) {
  // The record's position and created_at are ignored. The owner is in the WHERE clause, so a
  // record with a changed user_id matches no row.
  ZX_ASSIGN_OR_RETURN(auto r, repo.conn().Exec("UPDATE asset_folders SET name = ?, name_key = ?, "
                                               "updated_at = ? WHERE id = ? AND user_id = ?",
                                               {folder.name, folder.name_key, folder.updated_at,
                                                folder.id, folder.user_id}));
  if (r.changes != 1) return Fail(kErrNotFound);
  return Ok();
}

Result<bool> AssignUserAssetFolder(const Repository& repo, std::string_view user_id,
                                   std::string_view asset_id, std::string_view folder_id,
                                   std::string_view payload, std::string_view expected,
                                   TimePoint at) {
  // The document is compared as whole text, so even a different key order is a miss. False does
  // not tell a changed document from a missing asset or another owner; the retry loop finds that
  // out by reloading.
  ZX_ASSIGN_OR_RETURN(auto r,
                      repo.conn().Exec("UPDATE assets SET folder_id = ?, payload_json = ?, "
                                       "updated_at = ? WHERE id = ? AND user_id = ? AND "
                                       "payload_json = ?",
                                       {folder_id, payload, at, asset_id, user_id, expected}));
  return r.changes == 1;
}

Result<std::string> AssetPayloadWithFolder(std::string_view payload, std::string_view folder_id,
                                           TimePoint at) {
  ZX_ASSIGN_OR_RETURN(json::object doc, ParseJsonObject(payload));
  if (folder_id.empty()) {
    // The key is removed rather than set to an empty string, so an asset outside the folders has
    // no folderId.
    doc.erase("folderId");
  } else {
    doc["folderId"] = json::string(folder_id);
  }
  doc["updatedAt"] = json::string(FormatRfc3339(at));
  return WriteJson(doc, {.sort_keys = true});
}

Status AssignAssetFolder(const Repository& tx, std::string_view user_id, std::string_view folder_id,
                         const model::Asset& asset) {
  std::string current = asset.payload_json;
  for (int attempt = 0; attempt < kAssignTries; ++attempt) {
    // The caller's record may be old, but using it saves a read when nothing has changed. If the
    // reload finds the asset gone or no longer the user's, that error ends the loop.
    if (attempt > 0) {
      ZX_ASSIGN_OR_RETURN(model::Asset fresh, AssetForUser(tx, user_id, asset.id));
      current = std::move(fresh.payload_json);
    }
    // Taken anew in each try and used for both document and column, so the two stamps agree.
    const TimePoint now = tx.Now();
    ZX_ASSIGN_OR_RETURN(std::string next, AssetPayloadWithFolder(current, folder_id, now));
    ZX_ASSIGN_OR_RETURN(
        bool done, AssignUserAssetFolder(tx, user_id, asset.id, folder_id, next, current, now));
    if (done) return Ok();
  }
  return Fail(kErrAssetFolderAssignmentConflict);
}

Status MoveAssetsToFolderIn(const Repository& tx, std::string_view user_id,
                            const std::vector<std::string>& asset_ids, std::string_view folder_id) {
  if (asset_ids.empty()) return Ok();
  ZX_ASSIGN_OR_RETURN(auto assets, AssetsForUserIDs(tx, user_id, asset_ids));
  // A repeated id loads one record, so {a1, a1} gives 1 against 2 and fails before a write.
  if (assets.size() != asset_ids.size()) return Fail(kErrNotFound);
  // Assets ahead of a failing one are already written; undoing them is left to the caller's
  // transaction.
  for (const model::Asset& a : assets) {
    ZX_RETURN_IF_ERROR(AssignAssetFolder(tx, user_id, folder_id, a));
  }
  return Ok();
}

Status MoveUserAssetsToFolder(const Repository& repo, std::string_view user_id,
                              const std::vector<std::string>& asset_ids,
                              std::string_view folder_id) {
  const std::string folder = Trim(folder_id);
  return repo.Transaction([&](const Repository& tx) -> Status {
    // Runs before the empty-list shortcut, so an unknown folder is an error even with no assets to
    // move.
    if (!folder.empty()) {
      ZX_RETURN_IF_ERROR(AssetFolderForUser(tx, user_id, folder));
    }
    return MoveAssetsToFolderIn(tx, user_id, asset_ids, folder);
  });
}

Status DeleteAssetFolder(const Repository& repo, std::string_view user_id,
                         std::string_view folder_id) {
  return repo.Transaction([&](const Repository& tx) -> Status {
    ZX_RETURN_IF_ERROR(AssetFolderForUser(tx, user_id, folder_id));
    std::vector<std::string> ids;
    // Ids are gathered first and updated afterwards, because the move changes folder_id, the very
    // column this scan filters on. Assets are chosen by that column, not by the document's
    // folderId.
    ZX_RETURN_IF_ERROR(tx.conn().Query("SELECT id FROM assets WHERE user_id = ? AND folder_id = ?",
                                       {user_id, folder_id}, [&](const sqldb::Stmt& st) -> Status {
                                         ids.emplace_back(st.Text(0));
                                         return Ok();
                                       }));
    // Has to come before the delete, or assets would keep pointing at a folder that is gone.
    ZX_RETURN_IF_ERROR(MoveAssetsToFolderIn(tx, user_id, ids, ""));
    ZX_ASSIGN_OR_RETURN(auto r,
                        tx.conn().Exec("DELETE FROM asset_folders WHERE id = ? AND user_id = ?",
                                       {folder_id, user_id}));
    if (r.changes != 1) return Fail(kErrNotFound);
    return Ok();
  });
}

}  // namespace zolvex::repository
