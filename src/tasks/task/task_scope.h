// The adapters of admission's ports that need nothing of the application
// but the repository: the task scope rule, and the storage-quota insert.
//
// EnsureTaskScopeActive is the scope rule of the task store in a
// transaction of its own, worded for the user as the project service words
// it; ScopeProjects serves it to admission where no project service is at
// hand (the program's admission asks the application's project service).
//
// Safe from any thread, as the repository is; QuotaPersistence serialises
// its inserts on the storage lock it is given.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>

#include "base/kernel/error.h"
#include "base/platform/runtime_policy.h"
#include "store/repository/core/repository.h"
#include "tasks/task/dependencies.h"

namespace zolvex::task {

// A blank scope passes. "task scope is archived" becomes 400
// "项目已归档，无法创建生成任务", "task scope is not active" 400
// "当前画布或项目不可用，无法创建生成任务"; other errors come back unchanged.
Status EnsureTaskScopeActive(const repository::Repository& repo, std::string_view user_id,
                             std::string_view scope_id);

class ScopeProjects final : public Projects {
 public:
  explicit ScopeProjects(repository::Repository repo) : repo_(std::move(repo)) {}
  Status EnsureActive(std::string_view user_id, std::string_view project_id) const override {
    return EnsureTaskScopeActive(repo_, user_id, project_id);
  }

 private:
  repository::Repository repo_;
};

// Where the storage-quota insert reads the runtime policy, once per insert;
// the application reads the workspace's stored one.
class RuntimePolicySource {
 public:
  virtual ~RuntimePolicySource() = default;
  virtual Result<platform::RuntimePolicySetting> RuntimePolicy() const = 0;
};

// A policy given once and answered at every read.
class HeldRuntimePolicy final : public RuntimePolicySource {
 public:
  explicit HeldRuntimePolicy(platform::RuntimePolicySetting policy) : policy_(std::move(policy)) {}
  Result<platform::RuntimePolicySetting> RuntimePolicy() const override { return policy_; }

 private:
  platform::RuntimePolicySetting policy_;
};

// Inserts under the storage lock within the storage quota of the policy
// read at each insert, with the policy's active-task limit replaced by
// the one admission checked against.
class QuotaPersistence final : public Persistence {
 public:
  QuotaPersistence(repository::Repository repo, std::mutex& storage_lock,
                   std::shared_ptr<const RuntimePolicySource> policy)
      : repo_(std::move(repo)), lock_(storage_lock), policy_(std::move(policy)) {}
  Status CreateAdmitted(model::Task& task, int limit) const override;

 private:
  repository::Repository repo_;
  std::mutex& lock_;
  std::shared_ptr<const RuntimePolicySource> policy_;
};

}  // namespace zolvex::task
