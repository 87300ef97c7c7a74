/*
 * Turns the repository's task scope errors into refusals worded for the user, and hands a freshly
 * read runtime policy to the insert that runs within the storage quota.
 */
#include "tasks/task/task_scope.h"

#include "library/resource/task_quota.h"
#include "store/repository/tasks/task_reads.h"
#include "tasks/task/admission_errors.h"

namespace zolvex::task {

Status EnsureTaskScopeActive(const repository::Repository& repo, std::string_view user_id,
                             std::string_view scope_id) {
  Status st = repository::RequireTaskScopeActive(repo, user_id, scope_id);
  if (st) return Ok();
  if (auto refusal = MapTaskScopeError(st.error())) return Fail(*refusal);
  return st;
}

Status QuotaPersistence::CreateAdmitted(model::Task& task, int limit) const {
  if (!policy_) return Fail(LocalStorageFailed(Error::New("runtime policy is required")));
  ZX_ASSIGN_OR_RETURN(platform::RuntimePolicySetting policy, policy_->RuntimePolicy());
  // Only this local copy changes: with 10 in the policy and `limit` 3, the insert gets 3 while the
  // source keeps its 10.
  policy.task.active_task_limit = limit;
  return resource::CreateTaskWithinStorageQuota(repo_, lock_, task, policy);
}

}  // namespace zolvex::task
