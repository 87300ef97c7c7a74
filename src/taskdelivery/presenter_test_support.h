// Test and benchmark support: the task views as the program composes them,
// over a real repository. A single task is projected on a copy and then
// prepared for output; a list is presented row by row and then projected in
// one pass; log lines get the task package's presentation. The outcome
// facts come from the workspace's dispatch evidence.
//
// Safe from any thread the repository allows; the page record is not
// guarded and belongs to one test thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "failure/stored.h"
#include "repository/core/repository.h"
#include "task/catalog_selection.h"
#include "task/dependencies.h"
#include "task/outcome.h"
#include "task/presentation.h"
#include "taskdelivery/deliverer.h"
#include "taskdelivery/projection.h"

namespace zolvex::taskdelivery {

class ViewPresenter final : public task::Presenter {
 public:
  ViewPresenter(repository::Repository repo, std::shared_ptr<const Deliverer> deliverer,
                std::string managed_origin = "https://managed.example.test")
      : repo_(std::move(repo)),
        deliverer_(std::move(deliverer)),
        managed_origin_(std::move(managed_origin)) {}

  FactsFunc Facts() const {
    return [repo = repo_](const std::vector<model::Task>& tasks) {
      return task::OutcomeFactsForTasks(repo, tasks, failure::kStageNotSubmitted);
    };
  }

  std::optional<model::Task> Task(const model::Task& stored) const override {
    model::Task view = stored;
    const bool blocked =
        failure::PersistedFailureBlocksRetry(view.error, view.stage, view.error_code);
    AttachTaskDelivery(*deliverer_, &view, nullptr, Facts(), blocked, std::nullopt);
    return task::TaskForOutput(std::move(view), managed_origin_);
  }

  std::optional<std::vector<task::Summary>> Summaries(
      const std::vector<model::Task>& tasks) const override {
    std::vector<task::Summary> out;
    out.reserve(tasks.size());
    for (const model::Task& t : tasks) out.push_back(task::SummaryForOutput(t));
    AttachTaskSummaryDeliveries(*deliverer_, tasks, out, Facts(),
                                &failure::PersistedFailureBlocksRetry, nullptr, nullptr);
    return out;
  }

  std::optional<std::vector<model::TaskLog>> Logs(std::vector<model::TaskLog> logs) const override {
    return std::move(task::PresentTaskLogs(logs));
  }

 private:
  repository::Repository repo_;
  std::shared_ptr<const Deliverer> deliverer_;
  std::string managed_origin_;
};

}  // namespace zolvex::taskdelivery
