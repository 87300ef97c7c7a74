// What the read side of the task service shares with the routes in front
// of it: the options of the task list, how the list's query values become
// them, and how a single-task read's failure is answered. The reads
// themselves are Service::Get, FindOperation, Logs and TasksWithOptions
// (service.h).
//
// Plain values and pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/kernel/error.h"

namespace zolvex::task {

inline constexpr char kBadPageSizeMessage[] = "pageSize 必须是正整数";
inline constexpr char kOperationNotFoundMessage[] = "尚未找到这次提交的任务";
inline constexpr char kOperationLookupNeedsScopeMessage[] = "查询生成任务需要画布和提交标识";
// The list's default and largest page; the store uses the default for any
// limit outside 1..kMaxListLimit.
inline constexpr int kDefaultListLimit = 50;
inline constexpr int kMaxListLimit = 100;

struct ListOptions {
  int limit = 0;
  std::string project_id{};
  bool active_only = false;
};

// The options of GET /tasks: "pageSize" empty gives 50, else it must be a
// decimal integer above 0 (400 "invalid_argument" "pageSize 必须是正整数");
// "projectId" unchanged; "activeOnly" exactly "true".
Result<ListOptions> ListOptionsFromQuery(std::string_view page_size, std::string_view project_id,
                                         std::string_view active_only);

// The error a route answers for a failed single-task read: the store's
// not-found becomes 404 "not_found" "record not found" (the cause kept);
// anything else comes back unchanged, for the route's service failure path,
// so that no database text reaches a client.
Error TaskReadError(const Error& err);

}  // namespace zolvex::task
