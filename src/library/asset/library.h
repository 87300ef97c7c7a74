// The user's asset library: reads of asset documents in their client form,
// filtered pages with counts, single and whole-set writes, the writes of a
// canvas save, and asset folders. Every write checks that a document's
// folder and the resources it owns are the user's, charges the structured
// data quota, and refuses to drop media a canvas still shows through the
// asset.
//
// A Library holds a repository and a Host, both fixed; the write operations
// run on a copy bound to their transaction. Writes run under the host's
// storage lock; reads take none. Safe to share between threads.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/clock.h"
#include "base/kernel/error.h"
#include "library/asset/canvas_guard.h"
#include "store/model/resource_records.h"
#include "store/repository/core/repository.h"
#include "store/repository/resources/asset_library.h"

namespace zolvex::asset {

// The application's side of the library. The library passes the kind
// "asset" to the quota and activity operations.
class Host {
 public:
  virtual ~Host() = default;
  // Deletes the asset and what belongs to it.
  virtual Status DeleteUserAssetWithResources(
      std::string_view user_id, std::string_view asset_id,
      const std::vector<std::string>& expected_statuses) = 0;
  // Never fails.
  virtual void RecordActivity(std::string_view user_id, std::string_view kind, int count) = 0;
  // Refuses writes over the user's record-count or structured-data limit;
  // byte_growth may be negative.
  virtual Status StructuredBatchQuota(std::string_view user_id, std::string_view kind,
                                      int new_records, int64_t byte_growth) = 0;
  virtual Status StructuredReplacementQuota(std::string_view user_id, std::string_view kind,
                                            int records, int64_t total_bytes) = 0;
  // Runs fn while no other storage write runs (directly, for a host built
  // over a repository already inside a transaction).
  virtual Status WithStorageLock(const std::function<Status()>& fn) = 0;
};

struct Summary {
  std::string id;
  std::string folder_id;
  std::string kind;
  std::string category;
  std::string status;
  std::string title;
  TimePoint created_at{};
  TimePoint updated_at{};
};
std::string SummaryJson(const Summary& s);

using UserAssetPageFilter = repository::UserAssetPageFilter;

struct UserAssetPage {
  std::vector<std::string> assets;  // client documents
  // Absent when the page was read without counts (a project id filter).
  std::optional<std::map<std::string, int64_t>> kind_counts;
  std::optional<std::map<std::string, int64_t>> category_counts;
  std::optional<std::map<std::string, int64_t>> folder_counts;
  int64_t favorite_total = 0;
  int64_t recent_total = 0;
  std::optional<std::map<std::string, int64_t>> project_counts;
  int64_t generated_total = 0;
  std::optional<std::map<std::string, int64_t>> generated_kind_counts;
  int page = 0;
  int page_size = 0;
  int64_t total = 0;
  bool has_more = false;
};
std::string UserAssetPageJson(const UserAssetPage& page);

// The request of a whole-set replacement: raw asset documents.
struct AssetsSyncRequest {
  std::vector<std::string> assets;
};

struct MoveUserAssetsRequest {
  std::vector<std::string> asset_ids;
  std::string folder_id;
};

class Library {
 public:
  // A missing host makes every write the "unavailable" error.
  Library(repository::Repository repo, std::shared_ptr<Host> host);

  Library WithRepository(repository::Repository repo) const;
  Library WithHost(std::shared_ptr<Host> host) const;

  // Reads.
  Result<std::vector<Summary>> UserAssetSummaries(std::string_view user_id) const;
  Result<std::string> UserAsset(std::string_view user_id, std::string_view asset_id) const;
  Result<std::vector<std::string>> UserAssets(std::string_view user_id) const;
  Result<std::vector<std::string>> UserAssetsByIDs(std::string_view user_id,
                                                   const std::vector<std::string>& ids) const;
  Result<UserAssetPage> UserAssetsPage(std::string_view user_id, int page, int page_size,
                                       const UserAssetPageFilter& filter) const;

  // Writes.
  Result<Summary> UpsertUserAsset(std::string_view user_id, std::string_view document) const;
  Status DeleteUserAsset(std::string_view user_id, std::string_view asset_id,
                         const std::vector<std::string>& expected_statuses = {}) const;
  Result<std::vector<std::string>> ReplaceUserAssets(std::string_view user_id,
                                                     const AssetsSyncRequest& request) const;
  // Before a canvas save's transaction, under the caller's lock: checks and
  // charges the quota; the number of rows that are new.
  Result<int> PrepareAssetWrites(std::string_view user_id,
                                 const std::vector<model::Asset>& rows) const;
  // Inside the canvas save's transaction (on a library bound to it).
  Result<int> PersistPreparedAssets(std::string_view user_id,
                                    const std::vector<model::Asset>& rows) const;

  // Folders.
  Result<std::vector<model::AssetFolder>> AssetFolders(std::string_view user_id) const;
  Result<model::AssetFolder> CreateAssetFolder(std::string_view user_id,
                                               std::string_view name) const;
  Result<model::AssetFolder> UpdateAssetFolder(std::string_view user_id, std::string_view folder_id,
                                               std::string_view name) const;
  Status DeleteAssetFolder(std::string_view user_id, std::string_view folder_id) const;
  Status MoveUserAssetsToFolder(std::string_view user_id, const std::vector<std::string>& asset_ids,
                                std::string_view folder_id) const;

  // The canvas guard on this library's repository.
  Status GuardZadavuReferences(std::string_view user_id, const model::Asset& row) const;
  Status GuardReplacementZadavuReferences(std::string_view user_id,
                                          const std::vector<model::Asset>& rows) const;

 private:
  Status Available() const;
  Status PersistPreparedAsset(std::string_view user_id, const model::Asset& row) const;
  Status RequireOwnedFolder(std::string_view user_id, std::string_view folder_id) const;
  Status ValidateOwnedResources(std::string_view user_id, std::string_view document) const;
  std::vector<std::string> ClientList(const std::vector<model::Asset>& rows) const;

  repository::Repository repo_;
  std::shared_ptr<Host> host_;
};

}  // namespace zolvex::asset
