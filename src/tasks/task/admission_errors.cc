#include "tasks/task/admission_errors.h"

#include <string>

#include "library/resource/task_quota.h"
#include "store/repository/resources/resource_store.h"
#include "store/repository/tasks/task_admission.h"
#include "store/repository/tasks/task_reads.h"

namespace zolvex::task {

Error ServiceUnavailable(std::optional<Error> cause) {
  AppError e = NewAppError(500, kServiceUnavailableMessage);
  e.reason = "internal";
  e.cause = std::move(cause);
  return e.ToError();
}

Error TaskNotFound(const Error& cause) {
  AppError e = WrapAppError(404, "任务不存在", cause);
  e.reason = "task_not_found";
  return e.ToError();
}

Error InvalidArgument(std::string_view message, std::optional<Error> cause) {
  AppError e = NewAppError(400, std::string(message));
  e.cause = std::move(cause);
  return e.ToError();
}

Error DrainingError() {
  AppError e = NewAppError(503, kDrainingMessage);
  e.reason.clear();
  e.retryable = true;
  return e.ToError();
}

Error ClientOperationConflict() { return NewAppError(409, kClientOperationConflictMessage); }

Error LocalStorageFailed(const Error& cause) {
  if (auto full = DiskFullError(cause)) return full->ToError();
  AppError e = WrapAppError(500, kLocalStorageFailedMessage, cause);
  e.reason = "local_storage_failed";
  return e.ToError();
}

Error ActiveLimitError(int limit) {
  return NewAppError(
      400, "同时排队或运行的任务最多 " + std::to_string(limit) + " 个，请等待已有任务完成");
}

// The messages live with the storage-quota insert, which words the same
// refusals; here they are only sorted into scope and reference errors.
std::optional<Error> MapTaskScopeError(const Error& err) {
  if (!err.Is(repository::kErrTaskScopeArchived) && !err.Is(repository::kErrTaskScopeNotActive)) {
    return std::nullopt;
  }
  auto refusal = resource::AdmissionValidationError(err);
  if (!refusal) return std::nullopt;
  return refusal->ToError();
}

std::optional<Error> MapTaskResourceError(const Error& err) {
  if (!err.Is(repository::kErrResourceNotReadyForAdmission) &&
      !err.Is(repository::kErrTaskInputInvalid)) {
    return std::nullopt;
  }
  auto refusal = resource::AdmissionValidationError(err);
  if (!refusal) return std::nullopt;
  return refusal->ToError();
}

}  // namespace zolvex::task
