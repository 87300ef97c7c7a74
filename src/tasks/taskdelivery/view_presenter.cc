#include "tasks/taskdelivery/view_presenter.h"

#include <utility>

#include "providers/failure/stored.h"
#include "tasks/task/catalog_selection.h"
#include "tasks/task/outcome.h"
#include "tasks/taskdelivery/deliverer.h"
#include "tasks/taskdelivery/projection.h"

namespace zolvex::taskdelivery {
FactsFunc DispatchEvidenceFacts(const repository::Repository& repo) {
  return [repo](const std::vector<model::Task>& tasks) {
    return task::OutcomeFactsForTasks(repo, tasks, failure::kStageNotSubmitted);
  };
}

ViewPresenter::ViewPresenter(
    repository::Repository repo, std::shared_ptr<const Deliverer> deliverer,
    std::function<std::string()> managed_origin,
    std::function<std::optional<model::TaskDeliveryProgress>(std::string_view)> progress)
    : repo_(std::move(repo)),
      deliverer_(std::move(deliverer)),
      managed_origin_(std::move(managed_origin)),
      progress_(std::move(progress)) {}

std::optional<model::Task> ViewPresenter::Task(const model::Task& stored) const {
  model::Task view = stored;
  const bool blocked =
      failure::PersistedFailureBlocksRetry(view.error, view.stage, view.error_code);
  AttachTaskDelivery(*deliverer_, &view, nullptr, DispatchEvidenceFacts(repo_), blocked,
                     progress_ ? progress_(view.id) : std::nullopt);
  return task::TaskForOutput(std::move(view), managed_origin_ ? managed_origin_() : "");
}

std::optional<std::vector<task::Summary>> ViewPresenter::Summaries(
    const std::vector<model::Task>& tasks) const {
  std::vector<task::Summary> out;
  out.reserve(tasks.size());
  const std::string origin = managed_origin_ ? managed_origin_() : "";
  for (const model::Task& t : tasks) out.push_back(task::SummaryForOutput(t, origin));
  AttachTaskSummaryDeliveries(*deliverer_, tasks, out, DispatchEvidenceFacts(repo_),
                              &failure::PersistedFailureBlocksRetry, progress_, nullptr);
  return out;
}

std::optional<std::vector<model::TaskLog>> ViewPresenter::Logs(
    std::vector<model::TaskLog> logs) const {
  return task::PresentTaskLogs(logs);
}

}  // namespace zolvex::taskdelivery
