// The creation-run service of a workspace, bound to the workspace's task
// service (the quote is its prepare-only admission, the execute its
// admission, the views its task views), the storage mutex every command
// that writes the canvas or its tasks holds, the runtime policy of the
// handle a command runs on and the task codec of the data folder. The
// composition root builds it once.
//
// The service is stateless and safe from any thread; the task service and
// the mutex must outlive it.
#pragma once

#include <filesystem>
#include <functional>

#include "base/kernel/error.h"
#include "base/kernel/owned_mutex.h"
#include "base/platform/runtime_policy.h"
#include "store/repository/core/repository.h"
#include "workbench/creation/service.h"

namespace zolvex::task {
class Service;
}

namespace zolvex::app {

struct CreationRunDeps {
  repository::Repository repo;
  const task::Service* tasks = nullptr;
  OwnedMutex* storage_lock = nullptr;
  std::function<Result<platform::RuntimePolicySetting>(const repository::Repository&)>
      runtime_policy;
  std::filesystem::path data_dir;
};

// The run service over `deps`; the workspace's 401 without a repository or
// a task service, the host's 500 for another missing part.
Result<creation::Service> NewCreationRuns(const CreationRunDeps& deps);

}  // namespace zolvex::app
