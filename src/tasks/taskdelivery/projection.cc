#include "tasks/taskdelivery/projection.h"

#include <string_view>
#include <unordered_map>
#include <utility>

#include "tasks/task/output_placement.h"
#include "tasks/taskdelivery/delivery_stages.h"

namespace zolvex::taskdelivery {
namespace {

bool ShowsDeliveryStage(std::string_view stage) {
  return DeliveryPaused(stage) || stage == kStageFetchingResults;
}

// The input's binding when the caller read it already.
task::CanonicalOutput Bound(const model::Task& task, task::CanonicalOutput output,
                            const task::TargetBinding* input_binding) {
  const task::TargetBinding binding =
      input_binding ? task::OutputBinding(output.output_index, task, *input_binding)
                    : task::OutputBinding(output.output_index, task);
  return task::BindOutput(task.id, std::move(output), binding);
}

Projection Unreadable(const task::ResultInspection& inspection, const Error& err,
                      const model::Task& task, const task::TargetBinding* input_binding) {
  std::vector<task::CanonicalOutput> base = inspection.outputs;
  if (base.empty()) base.push_back(task::CanonicalOutput{.output_index = 0, .media_type = "image"});
  Projection p;
  for (task::CanonicalOutput& o : base) {
    o.materialized_asset_id.clear();
    o.materialization_error_code = std::string(kMaterializationDeliveryUnreadable);
    p.outputs.push_back(Bound(task, std::move(o), input_binding));
  }
  p.result_state = std::string(task::kResultFailedRetryable);
  p.stage = task.stage;
  p.err = err;
  return p;
}

Projection ProjectOver(const std::vector<task::CanonicalOutput>& stored,
                       const std::optional<Error>& load_error, bool retry_blocked,
                       const model::Task& task, const task::OutcomeFacts& facts,
                       const task::ResultInspection& inspection,
                       const task::TargetBinding* input_binding) {
  // The facts as given, unless the stored outputs could not be read.
  const task::OutcomeFacts* seen = &facts;
  task::OutcomeFacts unreadable;
  Projection p;
  if (load_error) {
    p = Unreadable(inspection, *load_error, task, input_binding);
    unreadable = facts;
    unreadable.unreadable = true;
    seen = &unreadable;
  } else {
    // The first stored output of each index; a task has one or a few, which
    // are looked through in place of a map made for every row of a list.
    constexpr size_t kScanned = 8;
    std::map<int64_t, const task::CanonicalOutput*> by_index;
    if (stored.size() > kScanned) {
      for (const task::CanonicalOutput& o : stored) by_index.emplace(o.output_index, &o);
    }
    auto stored_at = [&](int64_t index) -> const task::CanonicalOutput* {
      if (stored.size() > kScanned) {
        auto found = by_index.find(index);
        return found != by_index.end() ? found->second : nullptr;
      }
      for (const task::CanonicalOutput& o : stored) {
        if (o.output_index == index) return &o;
      }
      return nullptr;
    };
    const std::vector<task::CanonicalOutput>& base =
        inspection.outputs.empty() ? stored : inspection.outputs;
    p.outputs.reserve(base.size());
    for (const task::CanonicalOutput& expected : base) {
      const task::CanonicalOutput* found = stored_at(expected.output_index);
      task::CanonicalOutput o = found != nullptr ? *found : expected;
      if (o.materialized_asset_id.empty() && DeliveryPaused(task.stage)) {
        o.materialization_error_code = task.stage;
      }
      p.outputs.push_back(Bound(task, std::move(o), input_binding));
    }
    p.result_state = task::ResultState(task.status, p.outputs, retry_blocked);
    if (!inspection.unsupported_reason.empty() && p.outputs.empty() &&
        task.status == model::kTaskStatusSucceeded) {
      p.result_state = std::string(task::kResultFailedPermanent);
    }
    p.stage = task.stage;
    if (task.status == model::kTaskStatusSucceeded && p.result_state == task::kResultReady &&
        !p.outputs.empty() && ShowsDeliveryStage(task.stage)) {
      p.stage = std::string(kStageDelivered);
    }
  }
  p.outcome = task::ComputeOutcome(task, p.result_state, *seen);
  return p;
}

}  // namespace

Projection ProjectWithFacts(const std::vector<task::CanonicalOutput>& stored,
                            const std::optional<Error>& load_error, bool retry_blocked,
                            const model::Task& task, const task::OutcomeFacts& facts) {
  return ProjectOver(stored, load_error, retry_blocked, task, facts,
                     task::InspectResultJSON(task.result_json, task.type), nullptr);
}

Projection ProjectWithFacts(const std::vector<task::CanonicalOutput>& stored,
                            const std::optional<Error>& load_error, bool retry_blocked,
                            const model::Task& task, const task::OutcomeFacts& facts,
                            const task::SummaryReads& reads) {
  return ProjectOver(stored, load_error, retry_blocked, task, facts, reads.inspection,
                     &reads.binding);
}

Projection ProjectWithFacts(const std::vector<task::CanonicalOutput>& stored,
                            const std::optional<Error>& load_error, bool retry_blocked,
                            const model::Task& task, const task::OutcomeFacts& facts,
                            const task::ResultInspection& inspection,
                            const task::TargetBinding& input_binding) {
  return ProjectOver(stored, load_error, retry_blocked, task, facts, inspection, &input_binding);
}

Projection Project(const std::vector<task::CanonicalOutput>& stored,
                   const std::optional<Error>& load_error, bool retry_blocked,
                   const model::Task& task) {
  return ProjectWithFacts(stored, load_error, retry_blocked, task, task::OutcomeFacts{});
}

std::vector<task::ZadavuBindingIntent> ZadavuBindingIntents(const Deliverer& deliverer,
                                                            bool retry_blocked,
                                                            const model::Task& task) {
  auto loaded = deliverer.LoadedOutputs(task.id);
  std::optional<Error> err;
  if (!loaded) err = loaded.error();
  const Projection p =
      Project(loaded ? *loaded : std::vector<task::CanonicalOutput>{}, err, retry_blocked, task);
  return task::ZadavuBindingIntents(task.id, p.outputs);
}

void AttachTaskDelivery(const Deliverer& deliverer, model::Task* task,
                        const ProviderRequestHydrator& hydrate, const FactsFunc& facts,
                        bool retry_blocked, std::optional<model::TaskDeliveryProgress> progress) {
  if (task == nullptr) return;
  const bool ended =
      task->status == model::kTaskStatusFailed || task->status == model::kTaskStatusCancelled;
  if (ended && task->provider_request_id.empty() && hydrate) hydrate(*task);
  auto loaded = deliverer.LoadedOutputs(task->id);
  std::optional<Error> err;
  if (!loaded) err = loaded.error();
  task::OutcomeFacts task_facts;
  if (facts) {
    std::map<std::string, task::OutcomeFacts> by_id = facts({*task});
    if (auto it = by_id.find(task->id); it != by_id.end()) task_facts = std::move(it->second);
  }
  Projection p = ProjectWithFacts(loaded ? *loaded : std::vector<task::CanonicalOutput>{}, err,
                                  retry_blocked, *task, task_facts);
  task->outcome = std::move(p.outcome);
  task->outputs = ModelTaskOutputs(p.outputs);
  task->result_state = std::move(p.result_state);
  task->stage = std::move(p.stage);
  task->delivery = std::move(progress);
}

void AttachTaskSummaryDeliveries(const Deliverer& deliverer, const std::vector<model::Task>& tasks,
                                 std::vector<task::Summary>& summaries, const FactsFunc& facts,
                                 const RetryBlockedFunc& retry_blocked,
                                 const ProgressFunc& progress, const SummaryCallback& on_summary,
                                 const std::vector<task::SummaryReads>* reads) {
  if (tasks.empty() || summaries.empty()) return;
  if (reads != nullptr && reads->size() != tasks.size()) reads = nullptr;
  // Keyed by views of the rows' own ids, which outlive it: a list looks up
  // every summary here, and copied keys in a tree cost more than the rest.
  std::unordered_map<std::string_view, const model::Task*> by_id;
  by_id.reserve(tasks.size());
  std::vector<std::string> ids;
  for (const model::Task& t : tasks) {
    if (by_id.emplace(t.id, &t).second) ids.push_back(t.id);
  }
  auto stored = deliverer.LoadedOutputsForTasks(ids);
  std::map<std::string, task::OutcomeFacts> all_facts;
  if (facts) all_facts = facts(tasks);

  for (size_t i = 0; i < summaries.size(); ++i) {
    task::Summary& s = summaries[i];
    auto found = by_id.find(s.id);
    if (found == by_id.end()) continue;
    const model::Task& t = *found->second;
    auto [outputs, err] = StoredOutputsOf(stored, t.id);
    const bool blocked = retry_blocked && retry_blocked(t.error, t.stage, t.error_code);
    static const task::OutcomeFacts kNoFacts;
    const task::OutcomeFacts* task_facts = &kNoFacts;
    if (auto f = all_facts.find(t.id); f != all_facts.end()) task_facts = &f->second;
    Projection p = reads != nullptr
                       ? ProjectWithFacts(*outputs, err, blocked, t, *task_facts,
                                          (*reads)[static_cast<size_t>(&t - tasks.data())])
                       : ProjectWithFacts(*outputs, err, blocked, t, *task_facts);
    s.outcome = std::move(p.outcome);
    s.outputs = std::move(p.outputs);
    s.result_state = std::move(p.result_state);
    // A summary keeps the stage its presentation gave it (a corrected image
    // failure says "生成失败") unless delivery has its own to show.
    if (p.stage != t.stage) s.stage = std::move(p.stage);
    if (progress) s.delivery = progress(t.id);
    if (on_summary) on_summary(i, t.id);
  }
}

}  // namespace zolvex::taskdelivery
