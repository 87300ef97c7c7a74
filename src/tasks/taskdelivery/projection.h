// The delivery state of a task as clients see it: its canonical outputs as
// delivered so far, bound to their targets, the result state, the outcome
// and the stage text. It is computed on every read from the task row, its
// stored "generation_output" rows and the outcome facts, and never stored;
// the stored stage moves to "生成完成" only through the delivery commit.
//
// A failure to read or decode the stored outputs never fails a view: the
// outputs show "delivery_unreadable", the state "FAILED_RETRYABLE", and the
// outcome is computed as if the evidence were unreadable.
//
// The projection functions are pure over what they are given; the Attach
// functions read through the deliverer (the stored outputs of a whole list
// in one read) and the facts function (once per call), and write only into
// the views handed to them. They run on the caller's thread, also while a
// delivery commits; they read committed rows only.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/error.h"
#include "store/model/task_records.h"
#include "tasks/task/canonical_output.h"
#include "tasks/task/outcome.h"
#include "tasks/task/presentation.h"
#include "tasks/taskdelivery/deliverer.h"

namespace zolvex::taskdelivery {

// The code of an output whose stored rows could not be read.
inline constexpr std::string_view kMaterializationDeliveryUnreadable = "delivery_unreadable";

struct Projection {
  std::vector<task::CanonicalOutput> outputs;
  std::string result_state;
  model::TaskOutcome outcome;
  std::string stage;
  // Why the stored outputs could not be used, when they could not.
  std::optional<Error> err;
};

// `retry_blocked` is the stored failure's retry rule (it decides a failed
// task's "FAILED_PERMANENT" over "FAILED_RETRYABLE").
Projection ProjectWithFacts(const std::vector<task::CanonicalOutput>& stored,
                            const std::optional<Error>& load_error, bool retry_blocked,
                            const model::Task& task, const task::OutcomeFacts& facts);
// The same with the task's input binding and result inspection as its
// summary's view read them (see task::SummaryReads), instead of parsing the
// input and the result again.
Projection ProjectWithFacts(const std::vector<task::CanonicalOutput>& stored,
                            const std::optional<Error>& load_error, bool retry_blocked,
                            const model::Task& task, const task::OutcomeFacts& facts,
                            const task::SummaryReads& reads);
// The same with the inspection and binding given apart (a list entry's, see
// task::ListEntry).
Projection ProjectWithFacts(const std::vector<task::CanonicalOutput>& stored,
                            const std::optional<Error>& load_error, bool retry_blocked,
                            const model::Task& task, const task::OutcomeFacts& facts,
                            const task::ResultInspection& inspection,
                            const task::TargetBinding& input_binding);
// The same with no facts.
Projection Project(const std::vector<task::CanonicalOutput>& stored,
                   const std::optional<Error>& load_error, bool retry_blocked,
                   const model::Task& task);

// The canvas binding intents of the task's projected outputs.
std::vector<task::ZadavuBindingIntent> ZadavuBindingIntents(const Deliverer& deliverer,
                                                            bool retry_blocked,
                                                            const model::Task& task);

// The outcome facts of a list of tasks by id (task::OutcomeFactsForTasks
// over the workspace, in the program).
using FactsFunc =
    std::function<std::map<std::string, task::OutcomeFacts>(const std::vector<model::Task>&)>;
// Fills a missing provider request id from the provider call log.
using ProviderRequestHydrator = std::function<void(model::Task&)>;
// The stored failure's retry rule: error text, stage, error code.
using RetryBlockedFunc = std::function<bool(std::string_view error, std::string_view stage,
                                            std::string_view error_code)>;
// The live download progress of a task's outputs, when there is any.
using ProgressFunc =
    std::function<std::optional<model::TaskDeliveryProgress>(std::string_view task_id)>;
// Called for each filled summary with its position and task id.
using SummaryCallback = std::function<void(size_t index, std::string_view task_id)>;

// Fills the outcome, outputs, result state, stage and delivery progress of
// one task view in place; nothing for a null task. A failed or cancelled
// task without a provider request id is first handed to `hydrate` (when
// given). An empty `facts` is no facts.
void AttachTaskDelivery(const Deliverer& deliverer, model::Task* task,
                        const ProviderRequestHydrator& hydrate, const FactsFunc& facts,
                        bool retry_blocked, std::optional<model::TaskDeliveryProgress> progress);

// Fills each summary that names one of `tasks` (the stored rows the
// summaries were made from) in place; the others stay as they are. The
// stored outputs of all tasks are read at once and the facts asked for once.
// `progress` and `on_summary` may be empty; an empty `retry_blocked` blocks
// nothing. `reads`, when given, holds the view's reads of each of `tasks`
// (by position), made while its summary was.
void AttachTaskSummaryDeliveries(const Deliverer& deliverer, const std::vector<model::Task>& tasks,
                                 std::vector<task::Summary>& summaries, const FactsFunc& facts,
                                 const RetryBlockedFunc& retry_blocked,
                                 const ProgressFunc& progress, const SummaryCallback& on_summary,
                                 const std::vector<task::SummaryReads>* reads = nullptr);

}  // namespace zolvex::taskdelivery
