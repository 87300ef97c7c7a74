// What the application's parts share apart from the application object:
// the workspace's answer when it has no database, the public copy of its
// user, and the two logs of task work (a task's log rows and the provider
// call log).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/kernel/error.h"
#include "base/kernel/logger.h"
#include "store/model/task_records.h"
#include "store/model/workspace_records.h"
#include "store/repository/core/repository.h"

namespace zolvex::app {

class WorkspaceRuntime;  // app/app/runtime.h

// The 401 "本地工作区尚未初始化" of the identity operations.
Error WorkspaceNotInitialized();
// A public copy of the user in dest; empty dest and that 401 without a
// user.
Status PublicAuthUser(const model::User* user, std::optional<model::User>& dest);

// The effective local model configuration of the data folder as JSON,
// secrets in the clear: for callers in this process only.
Result<std::string> ReadLocalModelConfigOf(const std::filesystem::path& data_dir);

// A provider call's row in the call log, under the runtime's storage lock
// and the storage quota of the policy read through repo.
Status WriteApiCallLog(const repository::Repository& repo, WorkspaceRuntime& runtime,
                       bool local_mode, const Logger& log, model::ApiCallLog row);

}  // namespace zolvex::app
