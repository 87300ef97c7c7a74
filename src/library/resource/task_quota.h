// What one user keeps in the database besides media files: the structured
// documents (canvas and asset documents, bytes and counts), the task
// history (count and bytes), the upstream call log rows; the two task
// writes that pass those limits (creation under the storage lock, the
// successful completion save) with the failure mapping the task road
// relies on; and the report of stored-file use.
//
// The validation functions never look at the policy's unlimited flag: the
// callers skip them then. The task writes skip their own quota tests under
// the unlimited policy but keep their locking and failure mapping.
//
// Stateless; any thread. The task writes serialise on the lock passed in.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/kernel/app_error.h"
#include "base/kernel/clock.h"
#include "base/kernel/error.h"
#include "base/platform/runtime_policy.h"
#include "library/resource/remote_import.h"
#include "store/model/task_records.h"
#include "store/repository/resources/resource_store.h"

namespace zolvex::repository {
class Repository;
}

namespace zolvex::resource {

inline constexpr std::string_view kStructuredKindAsset = "asset";
inline constexpr std::string_view kStructuredKindCanvas = "zadavu";

struct AccountFileStorageUsage {
  int64_t used_bytes = 0;
  int64_t total_bytes = 0;
};
void tag_invoke(boost::json::value_from_tag, boost::json::value& out,
                const AccountFileStorageUsage& u);

// The task service's refusal for an admission error of the task store: a
// 400 for an archived or unavailable scope, resources not ready and an
// unreadable input; nullopt for anything else.
std::optional<AppError> AdmissionValidationError(const Error& err);

Result<AccountFileStorageUsage> FileStorageUsage(const repository::Repository& repo,
                                                 std::string_view user_id,
                                                 const platform::RuntimePolicySetting& policy);
Result<AccountFileStorageUsage> FileStorageUsageWithLoader(const repository::Repository& repo,
                                                           const RuntimePolicyLoader& loader,
                                                           std::string_view user_id);

Status ValidateStructuredCountQuota(const repository::UserStorageUsage& usage,
                                    std::string_view kind, int64_t added_count, int64_t added_bytes,
                                    const platform::RuntimeResourcePolicy& policy);
Status ValidateStructuredReplacementQuota(const repository::UserStorageUsage& usage,
                                          std::string_view kind, int64_t new_count,
                                          int64_t new_bytes,
                                          const platform::RuntimeResourcePolicy& policy);
Status ValidateTaskStorageQuota(const repository::UserStorageUsage& usage, int64_t added_bytes,
                                const platform::RuntimeResourcePolicy& policy);
Status ValidateTaskDataGrowthQuota(const repository::UserStorageUsage& usage, int64_t added_bytes,
                                   const platform::RuntimeResourcePolicy& policy);
Status ValidateAPICallLogQuota(const repository::UserStorageUsage& usage, int64_t added_bytes,
                               const platform::RuntimeResourcePolicy& policy);

// The error the task road reports for a failed task write: the disk-full
// 500, the task service's admission refusal, or the 500
// "local_storage_failed"; the failure stays reachable as the cause.
Error TaskStorageError(const Error& err);

// Inserts the task under the task-count and task-data limits and the
// policy's active-task limit (callers put the limit that applies to this
// task there). "active task limit reached" and "logical model is
// unavailable" come back as the store returns them; the replay of a
// repeated client operation comes back through TaskStorageError, still
// recognisable by kind.
Status CreateTaskWithStorageQuota(const repository::Repository& repo, model::Task& task,
                                  const platform::RuntimePolicySetting& policy);
Status CreateTaskWithinStorageQuota(const repository::Repository& repo, std::mutex& lock,
                                    model::Task& task,
                                    const platform::RuntimePolicySetting& policy);

using CompletionInputFunc =
    std::function<Result<std::string>(std::string_view result_json, const model::Task& task)>;
using WorkflowSourceFunc = std::function<Result<std::string>(const model::Task& task)>;

struct CompletionSave {
  std::string result_json;
  std::string payload;
  bool store_payload = false;
  CompletionInputFunc input;           // the current input when empty
  WorkflowSourceFunc workflow_source;  // the current source when empty
  const Clock* clock = nullptr;        // the real clock when null
};

// Saves the task's success while its row still has the status and lease
// the task carries; the caller's task takes the saved values only on
// success. lock may be null.
Status SaveTaskCompletionWithinStorageQuota(const repository::Repository& repo, std::mutex* lock,
                                            model::Task& task, const CompletionSave& save,
                                            const platform::RuntimePolicySetting& policy);
Status SaveTaskCompletionWithLoader(const repository::Repository& repo, std::mutex* lock,
                                    const RuntimePolicyLoader& loader, model::Task& task,
                                    const CompletionSave& save);

}  // namespace zolvex::resource
