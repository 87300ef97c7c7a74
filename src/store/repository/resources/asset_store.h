// The store of `assets` rows: the user's asset library documents. Loads,
// summaries without the document, an upsert that keeps the owner fixed, the
// whole-library replace and the purge candidates among archived assets.
//
// Threading contract: as Repository. UpsertAsset is two statements with no
// transaction of its own; run it inside one when it must be atomic with
// other writes.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "store/model/resource_records.h"
#include "store/repository/core/repository.h"

namespace zolvex::repository {

Result<std::vector<model::Asset>> AllAssets(const Repository& repo);
// Newest update first.
Result<std::vector<model::Asset>> Assets(const Repository& repo, std::string_view user_id);
// The same rows with an empty payload_json (never read).
Result<std::vector<model::Asset>> AssetSummaries(const Repository& repo, std::string_view user_id);
// Each of the user's assets' id and payload_json in the same order, handed
// to `fn` as it is read (the views last until `fn` returns); an error of
// `fn` ends the read and is the answer. Nothing else is read, so a library
// of thousands costs no records.
Status ForEachAssetPayload(const Repository& repo, std::string_view user_id,
                           const std::function<Status(std::string_view, std::string_view)>& fn);
Result<model::Asset> Asset(const Repository& repo, std::string_view id);
Result<model::Asset> AssetForUser(const Repository& repo, std::string_view user_id,
                                  std::string_view id);
Result<std::vector<model::Asset>> AssetsForUserIDs(const Repository& repo, std::string_view user_id,
                                                   const std::vector<std::string>& ids);
// Archived assets not updated after `before`, oldest first; limit <= 0 is
// 100.
Result<std::vector<model::Asset>> FindExpiredArchivedAssets(const Repository& repo,
                                                            TimePoint before, int limit);
// Updates the row of the asset's id and owner, or inserts it; an id owned
// by another user fails with the unique-constraint error.
Status UpsertAsset(const Repository& repo, model::Asset& asset);
// Replaces all of the user's assets with the list, in one transaction.
Status ReplaceAssets(const Repository& repo, std::string_view user_id,
                     std::vector<model::Asset>& assets);

}  // namespace zolvex::repository
