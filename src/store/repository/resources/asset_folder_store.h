// The store of `asset_folders` rows (the user's categories of the asset
// library) and the moves of assets between them. An asset's folder lives in
// two places, the `folder_id` column and the "folderId" key of its client
// document; every move writes both, with `updated_at` and the document's
// "updatedAt" stamped with one time, under a compare-and-swap on the whole
// document so a concurrent writer of the document is never overwritten.
// Callers trim names and ids and compute the name key.
//
// Threading contract: as Repository. MoveUserAssetsToFolder and
// DeleteAssetFolder run in one transaction of their own; AssignAssetFolder
// and MoveAssetsToFolderIn are the steps, for a repository already bound to
// a transaction.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/clock.h"
#include "store/model/resource_records.h"
#include "store/repository/core/repository.h"

namespace zolvex::repository {

// An asset's document kept changing during every try of one move.
inline const Error kErrAssetFolderAssignmentConflict =
    Error::New("asset folder assignment conflict");

// Ordered by position, then creation time.
Result<std::vector<model::AssetFolder>> AssetFolders(const Repository& repo,
                                                     std::string_view user_id);
// kErrNotFound when the user has no such folder.
Result<model::AssetFolder> AssetFolderForUser(const Repository& repo, std::string_view user_id,
                                              std::string_view folder_id);
// Whether another of the user's folders holds the name key; exclude_id (when
// not empty) is left out, so a rename that keeps its name is no clash.
Result<bool> AssetFolderNameExists(const Repository& repo, std::string_view user_id,
                                   std::string_view name_key, std::string_view exclude_id);
// One past the user's largest position; 0 for the first folder.
Result<int> NextAssetFolderPosition(const Repository& repo, std::string_view user_id);
// Zero times become now. A second folder with the same name key fails with
// the database's unique-constraint error unchanged (SQLite names the
// columns user_id and name_key of the unique index).
Status CreateAssetFolder(const Repository& repo, model::AssetFolder& folder);
// Writes name, name_key and updated_at (as given) of the row with the id and
// owner; kErrNotFound unless exactly one row changed.
Status UpdateAssetFolder(const Repository& repo, const model::AssetFolder& folder);
// Sets the asset's folder and document when its document is still
// `expected`; true when the row changed.
Result<bool> AssignUserAssetFolder(const Repository& repo, std::string_view user_id,
                                   std::string_view asset_id, std::string_view folder_id,
                                   std::string_view payload, std::string_view expected,
                                   TimePoint at);
// Moves the user's assets into the folder (empty: out of every folder), all
// or none. kErrNotFound when the folder or any asset is not the user's.
Status MoveUserAssetsToFolder(const Repository& repo, std::string_view user_id,
                              const std::vector<std::string>& asset_ids,
                              std::string_view folder_id);
// Moves the folder's assets out of it, then removes the folder; the assets
// stay. kErrNotFound when the user has no such folder.
Status DeleteAssetFolder(const Repository& repo, std::string_view user_id,
                         std::string_view folder_id);

// Transaction step: loads the named assets of the user and assigns each;
// kErrNotFound when an id is unknown, another user's or repeated.
Status MoveAssetsToFolderIn(const Repository& tx, std::string_view user_id,
                            const std::vector<std::string>& asset_ids, std::string_view folder_id);
// Transaction step: assigns one asset starting from the given record's
// document, reloading it after a miss; three misses are
// kErrAssetFolderAssignmentConflict.
Status AssignAssetFolder(const Repository& tx, std::string_view user_id, std::string_view folder_id,
                         const model::Asset& asset);
// The document with "folderId" set (removed for an empty id) and "updatedAt"
// set to the time, keys sorted. A document that is not a JSON object is an
// error.
Result<std::string> AssetPayloadWithFolder(std::string_view payload, std::string_view folder_id,
                                           TimePoint at);

}  // namespace zolvex::repository
