/*
 * Implements the run port by wrapping a checked RunHostConfig in an adapter whose methods either
 * forward to a stored function value or run a step function over the compile port. The generation
 * and replacement paths decode the sealed recipe blob on each call, look the node up by id, build
 * a request and only then hand it to create_task. A failure before that last call therefore leaves
 * no task behind. The record is fixed at construction and decoded recipes are not kept between
 * calls, so a changed blob takes effect at once.
 */
#include "workbench/canvasworkflow/run_host.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <set>

#include "base/kernel/app_error.h"
#include "workbench/canvasworkflow/json_fields.h"
#include "workbench/canvasworkflow/replacement_steps.h"

namespace zolvex::canvasworkflow {
namespace {

// The methods call the function values in c_ and dereference c_.compile without testing them. That
// relies on NewRunHost having refused incomplete records; an empty std::function would throw
// std::bad_function_call when called. The record is const and so are the methods, which lets
// callers share one instance through a pointer to const.
class RunAdapter final : public RunHost {
 public:
  explicit RunAdapter(RunHostConfig c) : c_(std::move(c)) {}

  Result<std::set<std::string>> ReferenceIDs(std::string_view blob) const override {
    const CompileHost& compile = *c_.compile;
    // The lambda borrows the compile host that c_ keeps alive, and it is used only while this call
    // runs.
    return RecipeReferenceIDs([&compile](std::string_view s) { return compile.DecryptSetting(s); },
                              blob);
  }
  Result<model::Task> Generate(std::string_view user_id, std::string_view operation_id,
                               std::string_view blob, const Node& node, const NodesByID& nodes,
                               const StepsByID& steps) const override {
    return ExecuteGenerateStep(*c_.compile, user_id, operation_id, blob, node, nodes, steps,
                               c_.create_task);
  }
  Result<model::Task> Describe(std::string_view user_id, std::string_view operation_id,
                               std::string_view resource_id, const Node& node) const override {
    return ExecuteDescribeStep(*c_.compile, user_id, operation_id, resource_id, c_.create_task,
                               node);
  }
  Result<model::Task> Upscale(std::string_view user_id, std::string_view operation_id,
                              std::string_view resource_id, const Node& node) const override {
    return c_.upscale(user_id, operation_id, resource_id, node);
  }
  Result<model::Task> ZadavuMedia(std::string_view user_id, std::string_view operation_id,
                                  std::string_view resource_id, const Node& node) const override {
    return c_.zadavu_media(user_id, operation_id, resource_id, node);
  }
  Result<model::Task> DepthCapture(std::string_view user_id, std::string_view operation_id,
                                   std::string_view resource_id) const override {
    return c_.depth_capture(user_id, operation_id, resource_id);
  }
  Result<model::Task> TimelineRender(std::string_view user_id, std::string_view operation_id,
                                     const editing::Project& project,
                                     const editing::Options& options) const override {
    return c_.timeline_render(user_id, operation_id, project, options);
  }
  Result<model::Task> RetryStep(const model::ZadavuWorkflowRun& run, std::string_view node_id,
                                const model::Task& task) const override {
    // Passes the whole record because a retry may end in any of three of its functions:
    // recover_upscale, retry_refresh or retry_task.
    return ExecuteRetryStep(*c_.compile, node_id, task, c_, run);
  }
  Status CancelTask(const Context& ctx, std::string_view user_id,
                    std::string_view task_id) const override {
    return c_.cancel_task(ctx, user_id, task_id);
  }
  Result<std::string> RegenerateHint(std::string_view user_id,
                                     const model::Task& task) const override {
    return c_.regenerate_hint(user_id, task);
  }
  std::pair<std::vector<TaskOutput>, std::vector<TaskOutput>> Outputs(
      const model::Task& task) const override {
    return c_.outputs(task);
  }
  std::string FailureMessage(std::string_view message, std::string_view stage,
                             std::string_view code) const override {
    return c_.failure_message(message, stage, code);
  }
  bool Draining() const override { return c_.draining(); }
  bool RunLoop(std::function<void(const Context&)> body) const override {
    return c_.run_loop(std::move(body));
  }
  ReplacementLimits ReplacementLimitsForNode(std::string_view blob,
                                             std::string_view node_id) const override {
    return ReplacementLimitsForRecipes(c_.compile.get(), blob, node_id);
  }
  Result<model::Task> ReplacementSegment(std::string_view user_id, std::string_view operation_id,
                                         std::string_view blob, const Node& node,
                                         const ReplacementPlan& plan, size_t index,
                                         std::string_view character_id) const override {
    const CompileHost& compile = *c_.compile;
    ZX_ASSIGN_OR_RETURN(
        RecipesByNode recipes,
        DecodeRecipes([&compile](std::string_view s) { return compile.DecryptSetting(s); }, blob));
    // A missing recipe is an error here, while ReplacementLimitsForNode answers the same case with
    // default limits. Limits can be asked for early, but a segment cannot be generated without its
    // recipe.
    auto recipe = recipes.find(node.id);
    if (recipe == recipes.end()) {
      return Fail(NewAppError(400, "人物替换配方缺失").ToError());
    }
    // The index picks the segment of the plan. The request is complete before create_task is
    // called, so a segment that cannot be built is reported without admitting anything.
    ZX_ASSIGN_OR_RETURN(RecipeRequest request,
                        ReplacementRequest(compile, user_id, operation_id, index, character_id,
                                           node, recipe->second, plan));
    return c_.create_task(user_id, request);
  }

 private:
  const RunHostConfig c_;
};

}  // namespace

// Looks only at the request input of each recipe, not at its bindings, so a resource that reaches
// a node through a bound step is not reported. The ids go into a set: two recipes using the same
// resource yield one entry.
Result<std::set<std::string>> RecipeReferenceIDs(const DecryptFunc& decrypt,
                                                 std::string_view blob) {
  ZX_ASSIGN_OR_RETURN(RecipesByNode recipes, DecodeRecipes(decrypt, blob));
  std::set<std::string> out;
  for (const auto& [id, recipe] : recipes) {
    // ReferenceIDs takes a json::value, so the input is wrapped in a temporary. The returned set
    // owns its strings and does not depend on that temporary.
    for (const std::string& ref : ReferenceIDs(boost::json::value(recipe.request.input)))
      out.insert(ref);
  }
  return out;
}

Result<std::shared_ptr<const RunHost>> NewRunHost(RunHostConfig c) {
  // The flags are computed here, while c is still intact; it is moved away at the end. A function
  // value added to RunHostConfig needs a row in this table, otherwise an empty one shows up only
  // when it is first called.
  const std::pair<const char*, bool> required[] = {
      {"Compile", c.compile != nullptr},
      {"CreateTask", static_cast<bool>(c.create_task)},
      {"Upscale", static_cast<bool>(c.upscale)},
      {"ZadavuMedia", static_cast<bool>(c.zadavu_media)},
      {"DepthCapture", static_cast<bool>(c.depth_capture)},
      {"TimelineRender", static_cast<bool>(c.timeline_render)},
      {"RecoverUpscale", static_cast<bool>(c.recover_upscale)},
      {"RetryRefresh", static_cast<bool>(c.retry_refresh)},
      {"RetryTask", static_cast<bool>(c.retry_task)},
      {"CancelTask", static_cast<bool>(c.cancel_task)},
      {"RegenerateHint", static_cast<bool>(c.regenerate_hint)},
      {"Outputs", static_cast<bool>(c.outputs)},
      {"FailureMessage", static_cast<bool>(c.failure_message)},
      {"Draining", static_cast<bool>(c.draining)},
      {"RunLoop", static_cast<bool>(c.run_loop)},
  };
  // Table order decides which name is reported: with both retry_task and run_loop empty, the error
  // reads "run host configuration lacks RetryTask".
  for (const auto& [name, set] : required) {
    if (!set) return Fail(fmt::format("run host configuration lacks {}", name));
  }
  return std::shared_ptr<const RunHost>(std::make_shared<const RunAdapter>(std::move(c)));
}

// An unreadable blob or a missing recipe returns its own error directly, since no model is known
// yet. From Materialize onwards, a failure is reworded with the model and the reference videos.
Result<model::Task> ExecuteGenerateStep(const CompileHost& host, std::string_view user_id,
                                        std::string_view operation_id, std::string_view recipe_blob,
                                        const Node& node, const NodesByID& nodes,
                                        const StepsByID& steps,
                                        const TaskFromRequest& create_task) {
  ZX_ASSIGN_OR_RETURN(
      RecipesByNode recipes,
      DecodeRecipes([&host](std::string_view s) { return host.DecryptSetting(s); }, recipe_blob));
  auto found = recipes.find(node.id);
  if (found == recipes.end()) return Fail(fields::Invalid("生成配方缺失"));
  const Recipe& recipe = found->second;
  auto request = Materialize(host, user_id, operation_id, nodes, steps, recipe);
  // Takes the error of whichever stage failed, building the request or admitting it. Success
  // returns early, so this holds a value whenever the wording below is reached.
  std::optional<Error> failed;
  if (request) {
    auto task = create_task(user_id, *request);
    if (task) return task;
    failed = task.error();
  } else {
    failed = request.error();
  }
  // Name the model and the reference videos with their lengths: the usual
  // cause of a refused video request is a reference outside its limits.
  std::vector<std::string> entries;
  std::set<std::string> seen;
  for (const Binding& b : recipe.bindings) {
    // The field test comes first, so a node bound to some other field does not use up its place in
    // seen. A node bound to several reference slots is listed once.
    if (b.field != "referenceVideos" || !seen.insert(b.node_id).second) continue;
    auto step = steps.find(b.node_id);
    if (step == steps.end()) continue;
    // The list is only an aid to the reader of the error. A video that cannot be looked up is
    // skipped, so its own failure does not hide the one being reported.
    auto video = ReadyResource(host.Repository(), user_id, step->second.resource_id, "video");
    if (!video) continue;
    auto titled = nodes.find(b.node_id);
    // The cast keeps the fraction: 8040 ms gives 8.04, where integer division would give 8. A node
    // absent from nodes is still listed, with an empty title.
    entries.push_back(fmt::format("{}（{:.2f} 秒）",
                                  titled != nodes.end() ? titled->second.title : "",
                                  static_cast<double>(video->duration_ms) / 1000));
  }
  // The cause stays reachable, so its AppError is still found by kind.
  return Fail(
      Error::WithIdentity(Error::New(fmt::format("模型 {}；参考视频：{}；{}", recipe.request.model,
                                                 fmt::join(entries, "、"), failed->Text())),
                          *failed));
}

Result<model::Task> ExecuteDescribeStep(const CompileHost& host, std::string_view user_id,
                                        std::string_view operation_id, std::string_view resource_id,
                                        const TaskFromRequest& create_task, const Node& node) {
  // Needs no recipe blob: the request comes from the node and the resource alone.
  ZX_ASSIGN_OR_RETURN(RecipeRequest request,
                      DescribeRequest(host, resource_id, operation_id, node));
  return create_task(user_id, request);
}

Result<model::Task> ExecuteRetryStep(const CompileHost& host, std::string_view node_id,
                                     const model::Task& task, const RunHostConfig& functions,
                                     const model::ZadavuWorkflowRun& run) {
  // Upscales leave before any credentials are prepared. RetryStep receives no Context from its
  // caller, so the recovery is given a background one.
  if (task.IsUpscale())
    return functions.recover_upscale(Context::Background(), run.user_id, task.id);
  ZX_ASSIGN_OR_RETURN(std::string refreshed, PrepareRetryCredentials(host, node_id, &task, run));
  // An empty text means the stored input can be used again as it is. Otherwise the text is a full
  // replacement input, and the old input is passed with it.
  if (!refreshed.empty()) {
    return functions.retry_refresh(run.user_id, task.id, task.input_json, refreshed);
  }
  return functions.retry_task(run.user_id, task.id);
}

}  // namespace zolvex::canvasworkflow
