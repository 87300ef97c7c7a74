#include "store/repository/resources/resource_cleanup.h"

#include <map>

#include "store/model/workspace_records.h"
#include "store/repository/resources/resource_reference_registry.h"
#include "store/repository/resources/upload_quota.h"

namespace zolvex::repository {

using sqldb::In;
using sqldb::Query;

Status DeleteDetachedResources(const Repository& repo,
                               const std::vector<model::Resource>& resources,
                               std::vector<model::ResourceDeletionJob> jobs,
                               const std::optional<SQLiteSnapshotWatermark>& watermark) {
  if (resources.empty()) return Ok();
  std::vector<std::string> ids;
  ids.reserve(resources.size());
  for (const auto& r : resources) ids.push_back(r.id);
  const std::vector<sqldb::Value> id_values = TextValues(ids);
  return repo.ImmediateTransaction([&](const Repository& tx) -> Status {
    ZX_ASSIGN_OR_RETURN(auto loaded,
                        Query<model::Resource>().Where(In("id", id_values)).All(tx.conn()));
    if (loaded.size() != resources.size()) return Fail(kErrResourceCleanupSetChanged);

    const bool covered = watermark && watermark->Covers(loaded);
    if (covered && !WatermarkMatchesTx(tx, *watermark)) {
      return Fail(kErrResourceCleanupWatermarkChanged);
    }

    std::map<std::string, std::vector<std::string>> by_user;
    for (const auto& r : loaded) by_user[r.user_id].push_back(r.id);
    for (const auto& [user_id, user_ids] : by_user) {
      ZX_ASSIGN_OR_RETURN(auto refs, CollectDirectResourceReferences(tx, user_id, "", user_ids,
                                                                     /*include_history=*/true,
                                                                     /*first_only=*/true));
      if (!refs.empty()) return Fail(kErrResourceStillReferenced);
    }
    if (!covered) {
      // Nothing proves the documents unchanged since the caller looked.
      for (const auto& [user_id, user_ids] : by_user) {
        ZX_RETURN_IF_ERROR(GuardReferenceDocuments(tx, user_id, "", user_ids,
                                                   /*tolerate_finished_tasks=*/false));
      }
    }

    ZX_RETURN_IF_ERROR(Query<model::ArkPrivateAssetBinding>()
                           .Where(In("resource_id", id_values))
                           .Delete(tx.conn()));
    ZX_RETURN_IF_ERROR(SettleDeletedResources(tx, loaded));
    for (auto& job : jobs) ZX_RETURN_IF_ERROR(Create(tx, job));
    ZX_ASSIGN_OR_RETURN(int64_t deleted,
                        Query<model::Resource>().Where(In("id", id_values)).Delete(tx.conn()));
    if (deleted != static_cast<int64_t>(ids.size())) return Fail(kErrResourceCleanupSetChanged);
    return Ok();
  });
}

}  // namespace zolvex::repository
