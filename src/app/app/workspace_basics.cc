/*
 * Small free functions the workspace's parts share: they make the 401 answer for a missing
 * workspace user, copy a user out, read the local model configuration, and hand a provider call's
 * row to the admin call log with the runtime's storage lock and policy.
 */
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

Status WriteApiCallLog(const repository::Repository& repo, WorkspaceRuntime& runtime,
                       bool local_mode, const Logger& log, model::ApiCallLog row) {
  admin::CallLogOptions o;
  o.quota_lock = &runtime.StorageMutex().native();
  // The policy is read when the log calls this, not here; repo is captured by reference and must
  // live until then.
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
  // Cleared first, so a failed call leaves no earlier user in dest.
  dest.reset();
  if (user == nullptr) return Fail(WorkspaceNotInitialized());
  dest = *user;
  return Ok();
}

}  // namespace zolvex::app
