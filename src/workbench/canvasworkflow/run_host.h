// The run port: everything workflow runs and their scheduler need of the
// rest of the workspace (task admission and the task services that create
// upscale, media, depth and render tasks, retries, cancels, outputs,
// failure wording, the background workers), behind one interface that the
// application fills through RunHostConfig. Generation, describe and retry
// steps are this file's own functions over the compile port.
//
// The adapter adds no state: it is built once over a complete record and
// every function value must be safe to call from several threads.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "media/editing/timeline.h"
#include "store/model/project_records.h"
#include "store/model/task_records.h"
#include "workbench/canvasworkflow/compile_host.h"
#include "workbench/canvasworkflow/definition.h"
#include "workbench/canvasworkflow/materialize.h"
#include "workbench/canvasworkflow/recipe.h"
#include "workbench/canvasworkflow/replacement_plan.h"
#include "workbench/canvasworkflow/run_state.h"

namespace zolvex::canvasworkflow {

using TaskFromRequest =
    std::function<Result<model::Task>(std::string_view user_id, const RecipeRequest&)>;
using TaskFromNode =
    std::function<Result<model::Task>(std::string_view user_id, std::string_view operation_id,
                                      std::string_view resource_id, const Node& node)>;

struct RunHostConfig {
  std::shared_ptr<const CompileHost> compile;
  TaskFromRequest create_task;
  TaskFromNode upscale;
  TaskFromNode zadavu_media;
  std::function<Result<model::Task>(std::string_view, std::string_view, std::string_view)>
      depth_capture;
  std::function<Result<model::Task>(std::string_view, std::string_view, const editing::Project&,
                                    const editing::Options&)>
      timeline_render;
  std::function<Result<model::Task>(const Context&, std::string_view, std::string_view)>
      recover_upscale;
  std::function<Result<model::Task>(std::string_view, std::string_view, std::string_view,
                                    std::string_view)>
      retry_refresh;
  std::function<Result<model::Task>(std::string_view, std::string_view)> retry_task;
  std::function<Status(const Context&, std::string_view, std::string_view)> cancel_task;
  // The regenerate hint ("allowed", "confirm", "blocked") of the task's
  // outcome as the user's views show it.
  std::function<Result<std::string>(std::string_view, const model::Task&)> regenerate_hint;
  std::function<std::pair<std::vector<TaskOutput>, std::vector<TaskOutput>>(const model::Task&)>
      outputs;
  std::function<std::string(std::string_view, std::string_view, std::string_view)> failure_message;
  std::function<bool()> draining;
  std::function<bool(std::function<void(const Context&)>)> run_loop;
};

class RunHost {
 public:
  virtual ~RunHost() = default;
  virtual Result<std::set<std::string>> ReferenceIDs(std::string_view recipe_blob) const = 0;
  virtual Result<model::Task> Generate(std::string_view user_id, std::string_view operation_id,
                                       std::string_view recipe_blob, const Node& node,
                                       const NodesByID& nodes, const StepsByID& steps) const = 0;
  virtual Result<model::Task> Describe(std::string_view user_id, std::string_view operation_id,
                                       std::string_view resource_id, const Node& node) const = 0;
  virtual Result<model::Task> Upscale(std::string_view user_id, std::string_view operation_id,
                                      std::string_view resource_id, const Node& node) const = 0;
  virtual Result<model::Task> ZadavuMedia(std::string_view user_id, std::string_view operation_id,
                                          std::string_view resource_id, const Node& node) const = 0;
  virtual Result<model::Task> DepthCapture(std::string_view user_id, std::string_view operation_id,
                                           std::string_view resource_id) const = 0;
  virtual Result<model::Task> TimelineRender(std::string_view user_id,
                                             std::string_view operation_id,
                                             const editing::Project& project,
                                             const editing::Options& options) const = 0;
  virtual Result<model::Task> RetryStep(const model::ZadavuWorkflowRun& run,
                                        std::string_view node_id,
                                        const model::Task& task) const = 0;
  virtual Status CancelTask(const Context& ctx, std::string_view user_id,
                            std::string_view task_id) const = 0;
  // Whether a new generation may replace the ended task: its outcome's
  // regenerate hint.
  virtual Result<std::string> RegenerateHint(std::string_view user_id,
                                             const model::Task& task) const = 0;
  virtual std::pair<std::vector<TaskOutput>, std::vector<TaskOutput>> Outputs(
      const model::Task& task) const = 0;
  virtual std::string FailureMessage(std::string_view message, std::string_view stage,
                                     std::string_view code) const = 0;
  virtual bool Draining() const = 0;
  virtual bool RunLoop(std::function<void(const Context&)> body) const = 0;
  // The limits of the model a replacement node's recipe names, else the
  // defaults.
  virtual ReplacementLimits ReplacementLimitsForNode(std::string_view recipe_blob,
                                                     std::string_view node_id) const = 0;
  // Admits the generation of one segment of a character replacement.
  virtual Result<model::Task> ReplacementSegment(std::string_view user_id,
                                                 std::string_view operation_id,
                                                 std::string_view recipe_blob, const Node& node,
                                                 const ReplacementPlan& plan, size_t index,
                                                 std::string_view character_id) const = 0;
};

// Every resource id any recipe of a sealed blob refers to; the blob's
// RecipeError passes through.
Result<std::set<std::string>> RecipeReferenceIDs(const DecryptFunc& decrypt, std::string_view blob);

// Refuses a record with an empty function value, naming the first one.
Result<std::shared_ptr<const RunHost>> NewRunHost(RunHostConfig config);

// A generation step: its recipe materialised and admitted; a failure names
// the model and the reference videos with their lengths.
Result<model::Task> ExecuteGenerateStep(const CompileHost& host, std::string_view user_id,
                                        std::string_view operation_id, std::string_view recipe_blob,
                                        const Node& node, const NodesByID& nodes,
                                        const StepsByID& steps, const TaskFromRequest& create_task);
Result<model::Task> ExecuteDescribeStep(const CompileHost& host, std::string_view user_id,
                                        std::string_view operation_id, std::string_view resource_id,
                                        const TaskFromRequest& create_task, const Node& node);
// A failed step's retry: an upscale through its recovery, otherwise with
// refreshed credentials when they changed, else with the stored input.
Result<model::Task> ExecuteRetryStep(const CompileHost& host, std::string_view node_id,
                                     const model::Task& task, const RunHostConfig& functions,
                                     const model::ZadavuWorkflowRun& run);

}  // namespace zolvex::canvasworkflow
