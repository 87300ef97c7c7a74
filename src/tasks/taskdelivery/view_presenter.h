// The task views a client reads, as the program composes them over a real
// repository: a single task is projected on a copy and then prepared for
// output; a list is presented row by row and then projected in one pass;
// log lines get the task package's presentation. The outcome facts come
// from the workspace's dispatch evidence, read once per view or list.
//
// Holds no state of its own beyond what it is given; safe from any thread
// the repository and the deliverer allow.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/model/task_records.h"
#include "store/repository/core/repository.h"
#include "tasks/task/dependencies.h"
#include "tasks/task/outcome.h"
#include "tasks/task/presentation.h"

namespace zolvex::taskdelivery {

class Deliverer;

// The outcome facts of a list of tasks from the workspace's dispatch
// evidence, as the presenter reads them.
std::function<std::map<std::string, task::OutcomeFacts>(const std::vector<model::Task>&)>
DispatchEvidenceFacts(const repository::Repository& repo);

class ViewPresenter final : public task::Presenter {
 public:
  // `managed_origin` gives the managed service's origin at the time of the
  // read (empty when no managed account is connected): a video input that
  // names it is shown as a managed one. `progress`, when given, is the live
  // download progress of a running delivery.
  ViewPresenter(
      repository::Repository repo, std::shared_ptr<const Deliverer> deliverer,
      std::function<std::string()> managed_origin,
      std::function<std::optional<model::TaskDeliveryProgress>(std::string_view)> progress = {});

  std::optional<model::Task> Task(const model::Task& stored) const override;
  // Leaves the outcome out: the dispatch evidence it is made from is not read.
  std::optional<model::Task> State(model::Task stored) const override;
  // Task() of each, with the stored outputs and the dispatch evidence read
  // once for all of them.
  std::vector<std::optional<model::Task>> Tasks(
      const std::vector<model::Task>& tasks) const override;
  std::optional<std::vector<task::Summary>> Summaries(
      const std::vector<model::Task>& tasks) const override;
  // The text of Summaries(tasks), each entry written straight from its row
  // and the projection's reads (task::ListEntry), with no summary made.
  bool AppendSummaries(std::string& out, const std::vector<model::Task>& tasks) const override;
  std::optional<std::vector<model::TaskLog>> Logs(std::vector<model::TaskLog> logs) const override;

 private:
  // The stored row with its delivery's outputs, result state and stage;
  // the outcome, from the dispatch evidence, only when asked for.
  model::Task Delivered(model::Task view, bool with_outcome) const;

  repository::Repository repo_;
  std::shared_ptr<const Deliverer> deliverer_;
  std::function<std::string()> managed_origin_;
  std::function<std::optional<model::TaskDeliveryProgress>(std::string_view)> progress_;
};

}  // namespace zolvex::taskdelivery
