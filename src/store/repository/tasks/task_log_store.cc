/*
 * Stores one log row per call, taking the trace ids from the task where possible and shortening a
 * long payload first.
 */
#include "store/repository/tasks/task_log_store.h"

#include <fmt/format.h>

#include "base/kernel/random.h"
#include "base/kernel/utf8.h"
#include "store/model/task_records.h"
#include "store/repository/tasks/task_rows.h"

namespace zolvex::repository {

std::string TruncateTaskLogPayload(std::string_view payload) {
  if (payload.size() <= kTaskLogPayloadLimit) return std::string(payload);
  // Steps back to the longest prefix that is valid UTF-8: with three-byte characters, 4000 drops
  // to 3999. The note is added after the cut, so the result may be longer than the limit.
  size_t n = kTaskLogPayloadLimit;
  while (n > 0 && !IsValidUtf8(payload.substr(0, n))) --n;
  return fmt::format("{}\n...（日志内容已截断，原始长度 {} 字符）", payload.substr(0, n),
                     payload.size());
}

Status WriteTaskLog(const Repository& repo, std::string_view user_id, std::string_view task_id,
                    std::string_view level, std::string_view message, std::string_view payload) {
  model::TaskLog row;
  // Without a readable task both ids stay empty and the row is still written.
  if (!task_id.empty()) {
    // A log line must not be lost because its task is gone or unreadable.
    if (auto task = LoadTaskByID(repo, task_id)) {
      row.trace_id = task->trace_id;
      row.request_id = task->request_id;
    }
  }
  row.id = NewID();
  row.user_id = std::string(user_id);
  row.task_id = std::string(task_id);
  row.level = std::string(level);
  row.message = std::string(message);
  row.payload = TruncateTaskLogPayload(payload);
  return Create(repo, row);
}

}  // namespace zolvex::repository
