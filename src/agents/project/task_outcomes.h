// TaskOutcomes carries a succeeded task's outcome into its project: a
// workflow step's output registered with its step, a character
// turnaround's first image bound to its character, and the turnarounds a
// project still holds unbound bound on request. The task road calls it
// when a task succeeds; the project routes when a character card is read.
//
// Threading contract: every method may be called from any thread at once;
// the binding of one turnaround (check, bind, recheck) is serialised.
#pragma once

#include <boost/json/fwd.hpp>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/kernel/error.h"
#include "base/kernel/logger.h"
#include "store/model/task_records.h"
#include "tasks/taskbinding/binder_ports.h"

namespace zolvex::project {

class Service;

class TaskOutcomes final : public taskbinding::ProjectOutputs {
 public:
  struct Deps {
    // The project service; absent without a workspace database, when
    // every outcome answers the workspace's 401.
    const Service* projects = nullptr;
    // The data folder whose key unseals a task's stored input.
    std::filesystem::path data_dir;
    // Adds an info line to a task's log; unset, nothing is written.
    std::function<void(const model::Task& task, std::string_view message)> task_note;
    // Answers when there is no project service.
    std::function<Error()> not_initialized;
    Logger log;
  };

  explicit TaskOutcomes(Deps deps);
  TaskOutcomes(const TaskOutcomes&) = delete;
  TaskOutcomes& operator=(const TaskOutcomes&) = delete;

  // Registers a succeeded task of a workflow step with that step (its
  // sealed input opened first); any other task is left alone.
  Status RegisterTaskOutput(const model::Task& task) const override;
  // Binds a succeeded character turnaround task's first image (the
  // result's "images"[0]."resourceId", or the medium its delivery stored
  // for a link) to its character: true when bound now, false for another
  // task, one bound already, or a link not delivered yet (the pass after
  // its delivery binds it).
  Result<bool> FinalizeCharacterTurnaround(const boost::json::object* result,
                                           const model::Task& task) const;
  // Binds the project's succeeded turnaround tasks whose images are not
  // bound yet; logs each failure and goes on. True when any was bound.
  bool ReconcileCharacterTurnarounds(std::string_view user_id,
                                     std::string_view project_id) const override;

 private:
  Result<const Service*> Projects() const;
  // The binding of one turnaround; `in_its_run` is the task's own run,
  // whose link the delivery has yet to fetch.
  Result<bool> Finalize(const boost::json::object* result, const model::Task& task,
                        bool in_its_run) const;
  // Whether the task's sheet waited for its delivery in this run (and
  // forgets it).
  bool TakeAwaitingDelivery(const std::string& task_id) const;

  Deps deps_;
  mutable std::mutex character_task_mu_;
  // Guarded by character_task_mu_: the turnarounds whose sheet is a link
  // the delivery has yet to fetch, bound quietly once it has.
  mutable std::set<std::string> awaiting_delivery_;
};

}  // namespace zolvex::project
