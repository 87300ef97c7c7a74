// The store of `resources`: every stored media file of the workspace. Loads
// by id, by owner and id and by upload key, lists, the settling save and
// the delete (both settle the upload reservation, see upload_quota.h), the
// re-claim of a failed upload, cleanup candidates, the media metadata
// back-fill, the storage usage figures, the claims of the playback-copy
// worker, and the ownership-and-readiness check of a task's resources.
//
// Every claim is one conditional UPDATE naming the playback state it
// expects, so two workers never both move a resource out of one state.
//
// Threading contract: as Repository.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/context.h"
#include "store/model/resource_records.h"
#include "store/repository/core/repository.h"

namespace zolvex::repository {

inline const Error kErrResourceNotReadyForAdmission =
    Error::New("resource is not ready for admission");
inline const Error kErrResourceUsedByWorkflow = Error::New("资源仍被工作流模板或运行记录引用");

Status CreateResource(const Repository& repo, model::Resource& resource);
Result<model::Resource> Resource(const Repository& repo, std::string_view id);
Result<model::Resource> ResourceForUser(const Repository& repo, std::string_view user_id,
                                        std::string_view id);
Result<model::Resource> ResourceByUploadKey(const Repository& repo, std::string_view user_id,
                                            std::string_view upload_key);
// Newest first; limit 1..500, else 200.
Result<std::vector<model::Resource>> Resources(const Repository& repo, std::string_view user_id,
                                               int limit);
// Pending or failed rows not updated since stale, ready rows created by
// ready_before; oldest first; limit 1..500, else 100.
Result<std::vector<model::Resource>> ResourceCleanupCandidates(const Repository& repo,
                                                               TimePoint stale,
                                                               TimePoint ready_before, int limit);
Result<std::vector<model::Resource>> PlaybackCopiesForUser(const Repository& repo,
                                                           std::string_view user_id);

// A ready or failed resource with an upload identity is saved and its
// reservation settled in one transaction; any other is a plain save.
Status SaveResource(const Repository& repo, model::Resource* resource);
// Refused while workflow templates or runs use it; a missing resource is
// no error. The stored file is left to the caller.
Status DeleteResource(const Repository& repo, std::string_view user_id, std::string_view id);
// Whether a workflow template or run of the user links any of `ids` (false
// in a database without the workflows' table).
Result<bool> ResourcesUsedByWorkflow(const Repository& repo, std::string_view user_id,
                                     const std::vector<std::string>& ids);

Result<bool> ClaimFailedResourceUpload(const Repository& repo, std::string_view user_id,
                                       std::string_view id);
Result<bool> ClaimPlaybackTranscode(const Repository& repo, std::string_view id);
Status ReleasePlaybackTranscodeClaim(const Repository& repo, std::string_view id);
Result<bool> FinishPlaybackTranscode(const Repository& repo, std::string_view id,
                                     std::string_view playback_status,
                                     std::string_view playback_object_key,
                                     std::string_view playback_error);
Result<bool> MarkPlaybackNone(const Repository& repo, std::string_view id);
// Every claim left "processing" by an earlier run becomes claimable again.
Status ResetStuckPlaybackTranscodes(const Repository& repo);
Status ResetPlaybackCopy(const Repository& repo, std::string_view user_id, std::string_view id,
                         std::string_view playback_object_key);
// Fills duration, width and height only where the stored value is unknown
// (0 or NULL); kErrNotFound unless exactly one ready row with the
// resource's id, owner and object key changed.
Status UpdateResourceMediaMetadata(const Repository& repo, const model::Resource& resource);

struct UserStorageUsage {
  int64_t asset_count = 0;
  int64_t asset_bytes = 0;
  int64_t zadavu_count = 0;
  int64_t zadavu_bytes = 0;
  int64_t task_count = 0;
  int64_t task_bytes = 0;
  int64_t api_call_count = 0;
};
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const UserStorageUsage& u);
// Row counts and stored bytes of the user's documents, tasks and logs. A
// table the file does not have yet counts as empty.
Result<UserStorageUsage> StorageUsage(const Repository& repo, std::string_view user_id);
// Only the task history's figures (task_count, task_bytes, api_call_count;
// the rest stay 0): one row of the running totals, or, in a file without
// them, the sums of the history.
Result<UserStorageUsage> TaskHistoryUsage(const Repository& repo, std::string_view user_id);

// Trimmed ids without repeats, first occurrence first; a blank id is
// kErrResourceNotReadyForAdmission.
Result<std::vector<std::string>> UniqueResourceIDs(const std::vector<std::string>& ids);
// Inside the caller's transaction: every id must be a ready resource of the
// user. The no-op write holds those rows in the transaction's write set
// until it ends.
Status RequireReadyOwnedResourcesTx(const Repository& tx, std::string_view user_id,
                                    const std::vector<std::string>& ids);
Status RequireReadyOwnedResources(const Repository& repo, std::string_view user_id,
                                  const std::vector<std::string>& ids);

}  // namespace zolvex::repository
