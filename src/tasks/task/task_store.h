// The storage port of the task service and its adapter over the workspace
// repository. Admission reads through it (the row a client operation id
// already holds, the active count) and later task operations retry,
// cancel and list through it; the insert of an admitted task goes through
// the Persistence port instead, because the application wraps it in the
// storage quota.
//
// RepoStore holds a repository value; every method first requires one and
// otherwise answers "任务服务不可用" (500 "internal") whose cause is "task
// store is required". Safe from any thread, as the repository is.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/clock.h"
#include "base/kernel/error.h"
#include "store/model/task_records.h"
#include "store/repository/core/repository.h"
#include "tasks/task/outcome.h"
#include "tasks/task/task_listing.h"

namespace zolvex::task {

inline const Error kErrTaskStoreRequired = Error::New("task store is required");

class Store {
 public:
  virtual ~Store() = default;
  // A missing row is an error.
  virtual Result<model::Task> TaskForUser(std::string_view user_id,
                                          std::string_view task_id) const = 0;
  // The same row with at least what the task's state is made from (see
  // Service::State); a store that cannot read less answers the whole row.
  virtual Result<model::Task> TaskStateForUser(std::string_view user_id,
                                               std::string_view task_id) const {
    return TaskForUser(user_id, task_id);
  }
  // No row is nullopt, not an error.
  virtual Result<std::optional<model::Task>> TaskByClientOperation(
      std::string_view user_id, std::string_view client_operation_id) const = 0;
  // The user's queued and running rows.
  virtual Result<int64_t> ActiveTaskCount(std::string_view user_id) const = 0;
  // The guarded insert in one immediate transaction, without the storage
  // quota.
  virtual Status CreateWithLimit(model::Task& task, int limit) const = 0;
  virtual Result<model::Task> Retry(std::string_view user_id, const model::Task& task,
                                    int limit) const = 0;
  // The re-queue of a credential refresh: only while the stored input is
  // still `expected_input` and the row holds no provider job or poll. A
  // store without it answers "任务服务不可用".
  virtual Result<model::Task> RetryWithExpectedInput(std::string_view user_id,
                                                     const model::Task& task, int limit,
                                                     std::string_view expected_input) const;
  virtual Result<bool> CancelIfStatus(std::string_view user_id, std::string_view task_id,
                                      std::string_view expected_status, TimePoint at) const = 0;
  virtual Result<std::vector<model::Task>> List(std::string_view user_id, int limit,
                                                std::string_view project_id,
                                                bool active_only) const = 0;
  virtual Result<std::vector<model::TaskLog>> Logs(std::string_view user_id,
                                                   std::string_view task_id) const = 0;
  virtual Result<std::string> LatestProviderRequestID(std::string_view task_id) const = 0;
  // Several tasks at once: the user's rows among the ids (missing ones left
  // out, any order), and what LatestProviderRequestID answers for each
  // (tasks without one have no entry). By default one read per task; a
  // store that can answers each in one read.
  virtual Result<std::vector<model::Task>> TasksForUser(
      std::string_view user_id, const std::vector<std::string>& task_ids) const;
  virtual Result<std::map<std::string, std::string>> LatestProviderRequestIDs(
      const std::vector<std::string>& task_ids) const;
  // The capabilities the store offers the task list; none by default.
  virtual ListingCapabilities Listing() const { return {}; }
  // What is known of the task's last provider dispatch; a store that cannot
  // tell says the evidence is unreadable, which keeps a retry refused.
  virtual OutcomeFacts DispatchFacts(const model::Task& /*task*/) const {
    return OutcomeFacts{.unreadable = true};
  }
};

class RepoStore final : public Store {
 public:
  // An absent repository (the default) fails every call.
  explicit RepoStore(repository::Repository repo = {}) : repo_(std::move(repo)) {}

  Result<model::Task> TaskForUser(std::string_view user_id,
                                  std::string_view task_id) const override;
  Result<model::Task> TaskStateForUser(std::string_view user_id,
                                       std::string_view task_id) const override;
  Result<std::optional<model::Task>> TaskByClientOperation(
      std::string_view user_id, std::string_view client_operation_id) const override;
  Result<int64_t> ActiveTaskCount(std::string_view user_id) const override;
  Status CreateWithLimit(model::Task& task, int limit) const override;
  Result<model::Task> Retry(std::string_view user_id, const model::Task& task,
                            int limit) const override;
  Result<model::Task> RetryWithExpectedInput(std::string_view user_id, const model::Task& task,
                                             int limit,
                                             std::string_view expected_input) const override;
  Result<bool> CancelIfStatus(std::string_view user_id, std::string_view task_id,
                              std::string_view expected_status, TimePoint at) const override;
  Result<std::vector<model::Task>> List(std::string_view user_id, int limit,
                                        std::string_view project_id,
                                        bool active_only) const override;
  Result<std::vector<model::TaskLog>> Logs(std::string_view user_id,
                                           std::string_view task_id) const override;
  Result<std::string> LatestProviderRequestID(std::string_view task_id) const override;
  Result<std::vector<model::Task>> TasksForUser(
      std::string_view user_id, const std::vector<std::string>& task_ids) const override;
  Result<std::map<std::string, std::string>> LatestProviderRequestIDs(
      const std::vector<std::string>& task_ids) const override;
  // All four; without a repository the reads fail as above and the
  // evidence reads as unreadable.
  ListingCapabilities Listing() const override;
  OutcomeFacts DispatchFacts(const model::Task& task) const override;

 private:
  Status Require() const;
  repository::Repository repo_;
};

}  // namespace zolvex::task
