/*
 * Records one provider call and decides which row it ends up in. LogAPICall fills in missing
 * identity and times, moves the poll state of the task, then tries to fold the call into an
 * existing video creation row. Only a call that was not folded reaches the policy and quota check
 * and is inserted as its own row. A failed task update is logged and passed over, while errors
 * from the fold, the policy or the store go back to the caller.
 */
#include "library/admin/call_log.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>

#include "base/kernel/random.h"
#include "store/repository/core/store_errors.h"
#include "store/repository/resources/resource_store.h"
#include "store/repository/tasks/api_call_analytics.h"
#include "store/repository/tasks/task_progress.h"

namespace zolvex::admin {
namespace {

constexpr std::string_view kVideo = "video";

bool IsBlank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

void WriteLine(const CallLogOptions& options, std::string_view line) {
  options.log.WithComponent("call-log").Warn(line);
}

// The poll state the call leaves on its task: the stage word and when to
// ask the provider next (none clears the time).
struct PollState {
  std::string stage;
  std::optional<TimePoint> next;
};

PollState PollStateAfter(const model::ApiCallLog& row, TimePoint now, Duration video_delay) {
  const bool video = row.capability == kVideo;
  // An accepted job needs an id to be polled by. A successful create with a blank id falls through
  // to the last return: stage "create" and no next time.
  if (row.request_kind == "create" && row.status == model::kApiCallSucceeded &&
      !IsBlank(row.provider_request_id)) {
    return {"accepted", now + (video ? video_delay : Duration(std::chrono::seconds(2)))};
  }
  if (row.request_kind == "poll") {
    return {"poll",
            now + (video ? Duration(std::chrono::seconds(30)) : Duration(std::chrono::seconds(5)))};
  }
  return {row.request_kind, std::nullopt};
}

void MoveTaskProviderState(const repository::Repository& repo, const CallLogOptions& options,
                           const model::ApiCallLog& row) {
  const PollState state = PollStateAfter(row, repo.Now(), options.video_poll_delay);
  // A refused creation has no job at the provider: its id (if the reply
  // carried one) must not replace the one the task already holds.
  const bool failed_create = row.status == model::kApiCallFailed &&
                             (row.request_kind == "create" || row.request_kind.empty());
  const std::string request_id = failed_create ? std::string() : row.provider_request_id;
  Status st =
      repository::UpdateTaskProviderState(repo, row.task_id, request_id, state.stage, state.next);
  if (!st) {
    WriteLine(options,
              fmt::format("provider task state update failed: task_id={} provider_request_id={} "
                          "error={}",
                          row.task_id, row.provider_request_id, st.error().Text()));
  }
}

Duration Millis(int64_t ms) { return std::chrono::milliseconds(ms); }

}  // namespace

int64_t APICallLogSize(const model::ApiCallLog& row) {
  return static_cast<int64_t>(row.path.size() + row.model.size() + row.provider_request_id.size() +
                              row.error_code.size() + row.error.size() + row.upstream_url.size() +
                              row.request_content_type.size() + row.request_body.size() +
                              row.response_body.size());
}

zolvex::Result<bool> MergeVideoAPICallLog(const repository::Repository& repo,
                                          const model::ApiCallLog& row) {
  if (row.capability != kVideo) return false;
  if (row.request_kind != "poll" && row.request_kind != "download") return false;
  // With neither a task id nor a provider request id there is nothing to find the creation row by.
  if (IsBlank(row.task_id) && IsBlank(row.provider_request_id)) return false;
  auto found = repository::VideoAPICallRoot(repo, row);
  if (!found) {
    if (found.error().Is(repository::kErrNotFound)) return false;
    return std::unexpected(found.error());
  }
  if (!*found) return false;
  model::ApiCallLog root = std::move(**found);
  if (row.request_kind == "poll") {
    root.poll_count++;
    // A poll without a body keeps the last one received.
    if (!row.response_body.empty()) root.response_body = row.response_body;
  }
  if (!IsBlank(row.provider_request_id)) root.provider_request_id = row.provider_request_id;
  if (!IsBlank(row.provider_status)) root.provider_status = row.provider_status;
  // A root without a start time gets one from its own length: created at 12:00:00.100 with 100 ms,
  // it started at 12:00:00.000.
  if (root.started_at == TimePoint{}) root.started_at = root.created_at - Millis(root.duration_ms);
  const int64_t since_start =
      std::chrono::duration_cast<std::chrono::milliseconds>(row.created_at - root.started_at)
          .count();
  // The job's duration runs from its start to the latest call. Taking the larger value keeps it
  // from shrinking when an older call is folded late.
  root.duration_ms = std::max(root.duration_ms, since_start);
  root.status_code = row.status_code;
  root.concurrency_limit = row.concurrency_limit;
  if (row.status == model::kApiCallFailed) {
    root.status = row.status;
    root.error_code = row.error_code;
    root.error = row.error;
  } else {
    root.status = std::string(model::kApiCallSucceeded);
    root.error_code.clear();
    root.error.clear();
  }
  // Usage is replaced as a set, not summed, and a call without usage leaves the stored figures
  // alone.
  if (row.usage_available) {
    root.usage_available = true;
    root.input_tokens = row.input_tokens;
    root.output_tokens = row.output_tokens;
    root.cached_tokens = row.cached_tokens;
  }
  ZX_RETURN_IF_ERROR(repository::Save(repo, root));
  return true;
}

Status LogAPICall(const repository::Repository& repo, const CallLogOptions& options,
                  model::ApiCallLog row) {
  if (row.id.empty()) row.id = NewID();
  if (row.created_at == TimePoint{}) row.created_at = repo.Now();
  if (row.started_at == TimePoint{}) row.started_at = row.created_at - Millis(row.duration_ms);

  // This runs before the fold and the quota check, so the task's poll schedule moves on even when
  // the row is later refused.
  if (!IsBlank(row.task_id)) MoveTaskProviderState(repo, options, row);

  // A folded call adds no row, so it is handled before the quota is looked at and succeeds even
  // for a user at the limit.
  ZX_ASSIGN_OR_RETURN(bool folded, MergeVideoAPICallLog(repo, row));
  if (folded) return Ok();

  ZX_ASSIGN_OR_RETURN(platform::RuntimePolicySetting policy, options.policy());
  if (policy.resource.unlimited) return repository::Create(repo, row);

  std::lock_guard lock(*options.quota_lock);
  ZX_ASSIGN_OR_RETURN(repository::UserStorageUsage usage,
                      repository::StorageUsage(repo, row.user_id));
  const int64_t limit = policy.resource.api_call_log_count;
  // Zero or a negative limit means no cap. With a limit of 2, the third row is refused because the
  // count has already reached 2.
  if (limit > 0 && usage.api_call_count >= limit) {
    return Fail(
        QuotaExceeded(fmt::format("账号上游请求日志已达到 {} 条上限，请联系管理员归档", limit)));
  }
  return repository::Create(repo, row);
}

Status RequireAdmin(const model::User* user) {
  if (user == nullptr) {
    AppError e = Unauthorized("请先登录");
    e.reason = "unauthorized";
    return Fail(e);
  }
  if (user->role == "admin") return Ok();
  AppError e = Forbidden("需要管理员权限");
  e.reason = "forbidden";
  return Fail(e);
}

}  // namespace zolvex::admin
