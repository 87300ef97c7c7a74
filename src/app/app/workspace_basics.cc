#include "app/app/workspace_basics.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "app/app/runtime.h"
#include "app/app/workspace_platform.h"
#include "base/kernel/app_error.h"
#include "base/kernel/random.h"
#include "base/kernel/utf8.h"
#include "library/admin/call_log.h"
#include "providers/workspace/provider_config.h"
#include "store/repository/tasks/task_rows.h"

namespace zolvex::app {

Error WorkspaceNotInitialized() {
  AppError e = Unauthorized("本地工作区尚未初始化");
  e.reason = "unauthorized";
  return e.ToError();
}

std::string TruncateTaskLogPayload(std::string_view payload) {
  if (payload.size() <= kTaskLogPayloadLimit) return std::string(payload);
  size_t n = kTaskLogPayloadLimit;
  while (n > 0 && !IsValidUtf8(payload.substr(0, n))) --n;
  return fmt::format("{}\n...（日志内容已截断，原始长度 {} 字符）", payload.substr(0, n),
                     payload.size());
}

Status WriteTaskLog(const repository::Repository& repo, std::string_view user_id,
                    std::string_view task_id, std::string_view level, std::string_view message,
                    std::string_view payload) {
  model::TaskLog row;
  if (!task_id.empty()) {
    // A log line must not be lost because its task is gone or unreadable.
    if (auto task = repository::LoadTaskByID(repo, task_id)) {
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
  return repository::Create(repo, row);
}

Status WriteApiCallLog(const repository::Repository& repo, WorkspaceRuntime& runtime,
                       bool local_mode, const Logger& log, model::ApiCallLog row) {
  admin::CallLogOptions o;
  o.quota_lock = &runtime.StorageMutex().native();
  o.policy = [&repo, local_mode] { return WorkspaceRuntimePolicy(repo, local_mode); };
  o.video_poll_delay = std::chrono::seconds(30);
  o.log = log;
  return admin::LogAPICall(repo, o, std::move(row));
}

Result<std::string> ReadLocalModelConfigOf(const std::filesystem::path& data_dir) {
  ZX_ASSIGN_OR_RETURN(workspace::ProviderConfig store,
                      workspace::ProviderConfig::New(data_dir.string()));
  return store.ReadLocalModelConfig();
}

Status PublicAuthUser(const model::User* user, std::optional<model::User>& dest) {
  dest.reset();
  if (user == nullptr) return Fail(WorkspaceNotInitialized());
  dest = *user;
  return Ok();
}

}  // namespace zolvex::app
