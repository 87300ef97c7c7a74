// The user-facing refusals of task admission and the mapping of storage
// errors to them. Every refusal is an AppError whose code equals its
// status; causes stay reachable through the chain.
//
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string_view>

#include "base/kernel/app_error.h"
#include "base/kernel/error.h"

namespace zolvex::task {

inline constexpr char kServiceUnavailableMessage[] = "任务服务不可用";
inline constexpr char kDrainingMessage[] = "服务正在维护，暂不接受新的生成任务";
inline constexpr char kClientOperationConflictMessage[] =
    "同一生成确认已用于不同内容，没有新建任务";
inline constexpr char kInlineMediaMessage[] = "任务输入不能包含内嵌媒体，请先上传到资源存储";
inline constexpr char kInvalidInputMessage[] = "任务输入格式无效";
inline constexpr char kLocalStorageFailedMessage[] =
    "本地任务保存失败，尚未提交生成。请重启 Zolvex 后重试；若仍失败，请更新应用并联系支持";

// 500 "internal" "任务服务不可用", with the cause when given.
Error ServiceUnavailable(std::optional<Error> cause = std::nullopt);
// 404 "task_not_found" "任务不存在": an id the user has no task under, the
// store's not-found kept as the cause.
Error TaskNotFound(const Error& cause);
// 400 "invalid_argument" with the message.
Error InvalidArgument(std::string_view message, std::optional<Error> cause = std::nullopt);
// 503 without a reason word, retryable.
Error DrainingError();
// 409 "conflict" "同一生成确认已用于不同内容，没有新建任务".
Error ClientOperationConflict();
// 500 "local_disk_full" for a full disk, else 500 "local_storage_failed";
// both carry the cause.
Error LocalStorageFailed(const Error& cause);
// 400 "同时排队或运行的任务最多 <limit> 个，请等待已有任务完成".
Error ActiveLimitError(int limit);
// The 400 of an archived or unavailable scope; nullopt for other errors.
std::optional<Error> MapTaskScopeError(const Error& err);
// The 400 of references not ready and of an unreadable input; nullopt for
// other errors.
std::optional<Error> MapTaskResourceError(const Error& err);

}  // namespace zolvex::task
