/*
 * Compares what a user stores with the limits of the runtime policy and runs the task writes that
 * must stay inside them. The Validate functions work on usage figures the caller has already read;
 * the write functions read usage, validate and then write. That sequence has to run under one
 * lock, or two writes could both pass on the same old figures. Store failures are mapped to
 * user-facing errors on the way out, while quota refusals pass through as they are.
 */
#include "library/resource/task_quota.h"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <utility>
#include <vector>

#include "base/kernel/random.h"
#include "store/repository/core/repository.h"
#include "store/repository/core/store_errors.h"
#include "store/repository/resources/upload_quota.h"
#include "store/repository/tasks/task_admission.h"
#include "store/repository/tasks/task_completion.h"
#include "store/repository/tasks/task_reads.h"

namespace zolvex::resource {
namespace {

// Limits are configured in MB and GB but counted in binary units. The 64-bit type matters: 4 *
// kGiB is 4294967296, past the 32-bit range.
constexpr int64_t kMiB = int64_t{1} << 20;
constexpr int64_t kGiB = int64_t{1} << 30;

constexpr char kStorageFailedMessage[] =
    "本地任务保存失败，尚未提交生成。请重启 Zolvex 后重试；若仍失败，请更新应用并联系支持";

// Sizes are bytes, not characters. The result is not counted here; its growth is charged when the
// completion is saved.
int64_t TaskBytes(const model::Task& t) {
  return static_cast<int64_t>(t.prompt.size() + t.input_json.size() + t.error.size());
}

// Other errors come back unchanged, so their kind can still be tested.
Error DiskFullOr(const Error& err) {
  if (auto full = DiskFullError(err)) return full->ToError();
  return err;
}

}  // namespace

void tag_invoke(boost::json::value_from_tag, boost::json::value& out,
                const AccountFileStorageUsage& u) {
  // Boost.JSON finds this overload by argument-dependent lookup when a usage value is converted
  // with value_from.
  out = boost::json::object{{"usedBytes", u.used_bytes}, {"totalBytes", u.total_bytes}};
}

std::optional<AppError> AdmissionValidationError(const Error& err) {
  const char* message = nullptr;
  if (err.Is(repository::kErrTaskScopeArchived)) {
    message = "项目已归档，无法创建生成任务";
  } else if (err.Is(repository::kErrTaskScopeNotActive)) {
    message = "当前画布或项目不可用，无法创建生成任务";
  } else if (err.Is(repository::kErrResourceNotReadyForAdmission)) {
    message = "参考素材还没准备好，请确认文件已上传完成后再试";
  } else if (err.Is(repository::kErrTaskInputInvalid)) {
    message = "任务输入无法解析，请重新提交";
  } else {
    // Lets TaskStorageError tell "not an admission refusal" apart and go on to its general 500.
    return std::nullopt;
  }
  return WrapAppError(400, message, err);
}

Result<AccountFileStorageUsage> FileStorageUsage(const repository::Repository& repo,
                                                 std::string_view user_id,
                                                 const platform::RuntimePolicySetting& policy) {
  ZX_ASSIGN_OR_RETURN(int64_t used, repository::UserStoredFileBytes(repo, user_id));
  // The unlimited flag is not consulted, so the total is the configured allowance either way.
  return AccountFileStorageUsage{used, policy.resource.stored_file_gb * kGiB};
}

Result<AccountFileStorageUsage> FileStorageUsageWithLoader(const repository::Repository& repo,
                                                           const RuntimePolicyLoader& loader,
                                                           std::string_view user_id) {
  ZX_ASSIGN_OR_RETURN(auto policy, loader());
  return FileStorageUsage(repo, user_id, policy);
}

// Assets and canvases share one byte limit. With 100 MB allowed, 60 MB of assets, 30 MB of
// canvases and 10 MB added pass exactly; one more byte is refused. A kind other than these two
// gets the byte test without a count test.
Status ValidateStructuredCountQuota(const repository::UserStorageUsage& usage,
                                    std::string_view kind, int64_t added_count, int64_t added_bytes,
                                    const platform::RuntimeResourcePolicy& policy) {
  if (usage.asset_bytes + usage.zadavu_bytes + added_bytes > policy.structured_data_mb * kMiB) {
    return Fail(QuotaExceeded(fmt::format(
        "账号画布和素材数据已达到 {}MB 上限，请先删除不需要的内容", policy.structured_data_mb)));
  }
  // A write that adds no document skips the count limits, so an account at or above them can still
  // change what it has.
  if (added_count < 1) return Ok();
  if (kind == kStructuredKindAsset && usage.asset_count + added_count > policy.asset_count) {
    return Fail(QuotaExceeded(fmt::format("账号素材数量已达到 {} 个上限", policy.asset_count)));
  }
  if (kind == kStructuredKindCanvas && usage.zadavu_count + added_count > policy.zadavu_count) {
    return Fail(QuotaExceeded(fmt::format("账号画布数量已达到 {} 个上限", policy.zadavu_count)));
  }
  return Ok();
}

// Here new_count and new_bytes describe the whole set after replacement, not an increase.
// Replacing 40 MB of assets with 25 MB gives added = -15 MB, so the shared byte test sees the
// total as it will be afterwards.
Status ValidateStructuredReplacementQuota(const repository::UserStorageUsage& usage,
                                          std::string_view kind, int64_t new_count,
                                          int64_t new_bytes,
                                          const platform::RuntimeResourcePolicy& policy) {
  // For any other kind this stays as it is, and the new bytes count in full as growth.
  int64_t added = new_bytes;
  if (kind == kStructuredKindAsset) {
    if (new_count > policy.asset_count) {
      return Fail(QuotaExceeded(fmt::format("账号素材数量不能超过 {} 个", policy.asset_count)));
    }
    added = new_bytes - usage.asset_bytes;
  } else if (kind == kStructuredKindCanvas) {
    if (new_count > policy.zadavu_count) {
      return Fail(QuotaExceeded(fmt::format("账号画布数量不能超过 {} 个", policy.zadavu_count)));
    }
    added = new_bytes - usage.zadavu_bytes;
  }
  // The count is passed as 0 because the full new count was tested above; passing it on would add
  // it to the documents being replaced.
  return ValidateStructuredCountQuota(usage, kind, 0, added, policy);
}

// added_bytes may be negative; what is tested is the total after the write, and landing exactly on
// the limit passes.
Status ValidateTaskDataGrowthQuota(const repository::UserStorageUsage& usage, int64_t added_bytes,
                                   const platform::RuntimeResourcePolicy& policy) {
  if (usage.task_bytes + added_bytes <= policy.task_data_gb * kGiB) return Ok();
  return Fail(QuotaExceeded(
      fmt::format("账号任务历史数据已达到 {}GB 上限，请联系管理员归档", policy.task_data_gb)));
}

Status ValidateTaskStorageQuota(const repository::UserStorageUsage& usage, int64_t added_bytes,
                                const platform::RuntimeResourcePolicy& policy) {
  // Strictly less, since one row is about to be added: with a limit of 100, an account with 99
  // tasks may create one and an account with 100 may not.
  if (usage.task_count < policy.task_count) {
    return ValidateTaskDataGrowthQuota(usage, added_bytes, policy);
  }
  return Fail(QuotaExceeded(
      fmt::format("账号任务历史已达到 {} 条上限，请联系管理员归档", policy.task_count)));
}

Status ValidateAPICallLogQuota(const repository::UserStorageUsage& usage, int64_t added_bytes,
                               const platform::RuntimeResourcePolicy& policy) {
  if (usage.api_call_count < policy.api_call_log_count) {
    // Log rows have their own count limit, but their bytes are tested against the same limit as
    // task data.
    return ValidateTaskDataGrowthQuota(usage, added_bytes, policy);
  }
  return Fail(QuotaExceeded(fmt::format("账号上游请求日志已达到 {} 条上限，请联系管理员归档",
                                        policy.api_call_log_count)));
}

// The specific causes are tried first, since the last step accepts anything and would hide them
// behind the general message.
Error TaskStorageError(const Error& err) {
  if (auto full = DiskFullError(err)) return full->ToError();
  if (auto refusal = AdmissionValidationError(err)) return refusal->ToError();
  AppError failed = WrapAppError(500, kStorageFailedMessage, err);
  failed.reason = "local_storage_failed";
  return failed.ToError();
}

// Takes no lock itself. Callers that may run at the same time for one user should go through
// CreateTaskWithinStorageQuota, which holds the lock from the usage read to the insert.
Status CreateTaskWithStorageQuota(const repository::Repository& repo, model::Task& task,
                                  const platform::RuntimePolicySetting& policy) {
  if (!policy.resource.unlimited) {
    auto usage = repository::TaskHistoryUsage(repo, task.user_id);
    if (!usage) return Fail(TaskStorageError(usage.error()));
    ZX_RETURN_IF_ERROR(ValidateTaskStorageQuota(*usage, TaskBytes(task), policy.resource));
  }
  // The active-task limit applies even when the storage policy is unlimited.
  auto st = repository::CreateTaskWithActiveLimit(repo, task, policy.task.active_task_limit);
  if (st) return Ok();
  // Returned unmapped so that callers can still recognise them; TaskStorageError would turn them
  // into the general 500.
  if (st.error().Is(repository::kErrActiveTaskLimitReached) ||
      st.error().Is(repository::kErrLogicalModelUnavailable)) {
    return st;
  }
  return Fail(TaskStorageError(st.error()));
}

Status CreateTaskWithinStorageQuota(const repository::Repository& repo, std::mutex& lock,
                                    model::Task& task,
                                    const platform::RuntimePolicySetting& policy) {
  std::lock_guard guard(lock);
  return CreateTaskWithStorageQuota(repo, task, policy);
}

namespace {

// Expects the caller to hold the storage lock, if there is one. Everything is prepared on copies,
// so a failure at any step leaves the caller's task as it was.
Status SaveCompletionLocked(const repository::Repository& repo, model::Task& task,
                            const CompletionSave& save,
                            const platform::RuntimePolicySetting& policy) {
  std::string input = task.input_json;
  if (save.input) {
    // The function sees the new result next to the task as it stood before completion.
    ZX_ASSIGN_OR_RETURN(input, save.input(save.result_json, task));
  }
  std::string source = task.workflow_source_cipher;
  if (save.workflow_source) {
    ZX_ASSIGN_OR_RETURN(source, save.workflow_source(task));
  }
  std::vector<model::Result> rows;
  if (save.store_payload) {
    model::Result row;
    row.id = NewID();
    row.user_id = task.user_id;
    row.task_id = task.id;
    row.kind = "zadavu_ops";
    row.payload = save.payload;
    rows.push_back(std::move(row));
  }
  if (!policy.resource.unlimited) {
    ZX_ASSIGN_OR_RETURN(auto usage, repository::StorageUsage(repo, task.user_id));
    // Cast to signed before subtracting, because the new texts may be shorter and size_t would
    // wrap. Old result 0, input 500 and source 100 against new 2000, 300 and 100 give 2400 - 600 =
    // 1800.
    int64_t growth = static_cast<int64_t>(save.result_json.size() + input.size() + source.size()) -
                     static_cast<int64_t>(task.result_json.size() + task.input_json.size() +
                                          task.workflow_source_cipher.size());
    for (const model::Result& r : rows) {
      // These rows are new, so they count in full: a payload of 1000 raises the 1800 above to
      // 2800.
      growth += static_cast<int64_t>(r.url.size() + r.payload.size());
    }
    ZX_RETURN_IF_ERROR(ValidateTaskDataGrowthQuota(usage, growth, policy.resource));
    // Adds nothing and so skips the count limits; it still refuses the save when the account's
    // canvas and asset data is already over its byte limit.
    ZX_RETURN_IF_ERROR(
        ValidateStructuredCountQuota(usage, kStructuredKindCanvas, 0, 0, policy.resource));
  }
  const Clock& clock = save.clock ? *save.clock : RealClock();
  model::Task done = task;
  done.status = std::string(model::kTaskStatusSucceeded);
  done.stage = "任务完成";
  done.progress = 100;
  done.result_json = save.result_json;
  done.input_json = std::move(input);
  done.workflow_source_cipher = std::move(source);
  done.completed_at = clock.Now();
  done.recovery_outcome.reset();
  done.next_poll_at.reset();
  // task.status is still the status before completion and done carries the new one; the store
  // needs the old value to check that the row has not moved on. Assigning task earlier would lose
  // it.
  ZX_RETURN_IF_ERROR(repository::SaveTaskCompletion(repo, done, task.status, std::move(rows)));
  task = std::move(done);
  return Ok();
}

}  // namespace

Status SaveTaskCompletionWithinStorageQuota(const repository::Repository& repo, std::mutex* lock,
                                            model::Task& task, const CompletionSave& save,
                                            const platform::RuntimePolicySetting& policy) {
  Status st = Ok();
  {
    // A default unique_lock holds nothing, so a null lock takes the same path unlocked. The inner
    // block releases the lock before the error is mapped.
    std::unique_lock<std::mutex> guard;
    if (lock) guard = std::unique_lock(*lock);
    st = SaveCompletionLocked(repo, task, save, policy);
  }
  if (!st) return Fail(DiskFullOr(st.error()));
  return st;
}

Status SaveTaskCompletionWithLoader(const repository::Repository& repo, std::mutex* lock,
                                    const RuntimePolicyLoader& loader, model::Task& task,
                                    const CompletionSave& save) {
  // Loaded before the lock is taken, so a slow load does not hold up other saves, and a failed one
  // returns with nothing written.
  ZX_ASSIGN_OR_RETURN(auto policy, loader());
  return SaveTaskCompletionWithinStorageQuota(repo, lock, task, save, policy);
}

}  // namespace zolvex::resource
