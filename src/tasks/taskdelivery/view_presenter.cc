/*
 * Builds the task views by joining stored rows with their delivery outputs, the dispatch evidence
 * and any live progress. A single view goes through Delivered, which projects a copy of the row.
 * The list forms read the stored outputs and the facts for all rows first and then project row by
 * row, so the number of reads does not grow with the list. In each form the retry block is worked
 * out from the stored row before the projection's stage is put in its place.
 */
#include "tasks/taskdelivery/view_presenter.h"

#include <map>
#include <utility>

#include "providers/failure/stored.h"
#include "tasks/task/catalog_selection.h"
#include "tasks/task/outcome.h"
#include "tasks/taskdelivery/deliverer.h"
#include "tasks/taskdelivery/projection.h"

namespace zolvex::taskdelivery {
// The returned function holds its own copy of the repository object, so it can be called after the
// caller's reference is gone.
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

model::Task ViewPresenter::Delivered(model::Task view, bool with_outcome) const {
  const bool blocked =
      failure::PersistedFailureBlocksRetry(view.error, view.stage, view.error_code);
  // An empty FactsFunc tells the projection that no evidence is to be read; only the views with an
  // outcome pay for that read.
  AttachTaskDelivery(*deliverer_, &view, nullptr,
                     with_outcome ? DispatchEvidenceFacts(repo_) : FactsFunc(), blocked,
                     progress_ ? progress_(view.id) : std::nullopt);
  // Without the evidence an outcome would have no basis, so whatever the row or the projection
  // left there is dropped.
  if (!with_outcome) view.outcome.reset();
  return view;
}

std::optional<model::Task> ViewPresenter::Task(const model::Task& stored) const {
  return task::TaskForOutput(Delivered(stored, true), managed_origin_ ? managed_origin_() : "");
}

std::optional<model::Task> ViewPresenter::State(model::Task stored) const {
  return Delivered(std::move(stored), false);
}

std::vector<std::optional<model::Task>> ViewPresenter::Tasks(
    const std::vector<model::Task>& tasks) const {
  std::vector<std::optional<model::Task>> out;
  // An empty list returns before the outputs, the evidence or the origin is asked for.
  if (tasks.empty()) return out;
  std::vector<std::string> ids;
  ids.reserve(tasks.size());
  for (const model::Task& t : tasks) ids.push_back(t.id);
  auto stored = deliverer_->LoadedOutputsForTasks(ids);
  const std::map<std::string, task::OutcomeFacts> facts = DispatchEvidenceFacts(repo_)(tasks);
  const std::string origin = managed_origin_ ? managed_origin_() : "";
  out.reserve(tasks.size());
  for (const model::Task& t : tasks) {
    // An error that comes with a task's outputs is handed to the projection rather than ending the
    // list, so the other rows are still shown.
    auto [outputs, err] = StoredOutputsOf(stored, t.id);
    task::OutcomeFacts task_facts;
    // A task with no entry in the map keeps default-made facts and is projected all the same.
    if (auto f = facts.find(t.id); f != facts.end()) task_facts = f->second;
    model::Task view = t;
    const bool blocked =
        failure::PersistedFailureBlocksRetry(view.error, view.stage, view.error_code);
    Projection p = ProjectWithFacts(*outputs, err, blocked, view, task_facts);
    view.outcome = std::move(p.outcome);
    view.outputs = ModelTaskOutputs(p.outputs);
    view.result_state = std::move(p.result_state);
    view.stage = std::move(p.stage);
    view.delivery = progress_ ? progress_(view.id) : std::nullopt;
    // Output preparation comes last, since it has to see the projected outcome, outputs and stage;
    // the view is moved away here.
    out.push_back(task::TaskForOutput(std::move(view), origin));
  }
  return out;
}

// tasks, reads and out run in parallel: index i names the same task in all three. reads gets its
// full size at once and is never resized, so the pointers handed out in the loop stay valid.
std::optional<std::vector<task::Summary>> ViewPresenter::Summaries(
    const std::vector<model::Task>& tasks) const {
  std::vector<task::Summary> out;
  out.reserve(tasks.size());
  // The view parses each row's input and result; the projection takes what
  // it needs of them from there.
  std::vector<task::SummaryReads> reads(tasks.size());
  const std::string origin = managed_origin_ ? managed_origin_() : "";
  // A summary has some thirty members: it is made where it stays rather
  // than made and moved in.
  struct Made {
    const model::Task& task;
    const std::string& origin;
    task::SummaryReads* reads;
    // emplace_back makes the element through this conversion. Made holds only references and a
    // pointer, so it must not outlive the statement that creates it.
    operator task::Summary() const { return task::SummaryForOutput(task, origin, reads); }
  };
  for (size_t i = 0; i < tasks.size(); ++i) out.emplace_back(Made{tasks[i], origin, &reads[i]});
  // Runs after every row is presented, because it needs the finished summaries together with the
  // reads they left behind.
  AttachTaskSummaryDeliveries(*deliverer_, tasks, out, DispatchEvidenceFacts(repo_),
                              &failure::PersistedFailureBlocksRetry, progress_, nullptr, &reads);
  return out;
}

// Adds a JSON array after whatever `out` already holds. Two tasks give "[", the first entry, ",",
// the second entry and "]".
bool ViewPresenter::AppendSummaries(std::string& out, const std::vector<model::Task>& tasks) const {
  // The stored outputs of the whole list in one read, and the facts asked
  // for once, as AttachTaskSummaryDeliveries reads them.
  if (tasks.empty()) {
    out += "[]";
    return true;
  }
  std::vector<std::string> ids;
  ids.reserve(tasks.size());
  for (const model::Task& t : tasks) ids.push_back(t.id);
  const auto stored = deliverer_->LoadedOutputsForTasks(ids);
  // These facts come in the order of the tasks, so facts[i] belongs to tasks[i] and no lookup by
  // id is needed, unlike in Tasks.
  const std::vector<task::OutcomeFacts> facts =
      task::OutcomeFactsInOrder(repo_, tasks, failure::kStageNotSubmitted);
  const std::string origin = managed_origin_ ? managed_origin_() : "";
  // About what an entry with an outcome and one output takes.
  out.reserve(out.size() + tasks.size() * 1024);
  out += '[';
  for (size_t i = 0; i < tasks.size(); ++i) {
    const model::Task& t = tasks[i];
    if (i > 0) out += ',';
    // Made before the projection, which takes the entry's Inspection() and Binding(); the same
    // entry then writes the text.
    const task::ListEntry entry(t, origin);
    auto [outputs, err] = StoredOutputsOf(stored, t.id);
    const bool blocked = failure::PersistedFailureBlocksRetry(t.error, t.stage, t.error_code);
    const Projection p =
        ProjectWithFacts(*outputs, err, blocked, t, facts[i], entry.Inspection(), entry.Binding());
    const std::optional<model::TaskDeliveryProgress> delivery =
        progress_ ? progress_(t.id) : std::nullopt;
    // The delivery points into `p` and `delivery`, which live until the end of this round, so
    // Append has to finish with them before it returns.
    entry.Append(out, task::EntryDelivery{.outcome = &p.outcome,
                                          .result_state = p.result_state,
                                          .outputs = &p.outputs,
                                          .stage = p.stage,
                                          .delivery = delivery ? &*delivery : nullptr});
  }
  out += ']';
  return true;
}

std::optional<std::vector<model::TaskLog>> ViewPresenter::Logs(
    std::vector<model::TaskLog> logs) const {
  return task::PresentTaskLogs(logs);
}

}  // namespace zolvex::taskdelivery
