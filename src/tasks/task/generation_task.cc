/*
 * Runs one attempt of a generation task inside a trace scope. The stored input is opened first,
 * then the task's runtime is bound, an earlier image submission gets the chance to answer, and
 * only then does the task's type decide whether the provider is called.
 */
#include "tasks/task/generation_task.h"

#include "tasks/task/admission_rules.h"
#include "tasks/task/execution_rules.h"

namespace zolvex::task {
namespace {

zolvex::Result<generation::JsonMap> GenerationStepGenerate(const zolvex::Context& ctx,
                                                           const TaskGeneration& gen,
                                                           const model::Task& task) {
  return gen.Generate(ctx, task.user_id, task.project_id, task.type, task.prompt, task.input_json);
}

zolvex::Result<generation::JsonMap> GenerationStepRun(const zolvex::Context& ctx,
                                                      const TaskGeneration& gen,
                                                      model::Task& task) {
  ZX_RETURN_IF_ERROR(ValidateType(task.type));
  // Overwrites the sealed input in place, so binding, recovery and generation below all see the
  // opened one.
  ZX_ASSIGN_OR_RETURN(task.input_json, gen.DecryptInputJSON(task.input_json));
  // The runtime's scope closes on every way out.
  const std::unique_ptr<GenerationScope> runtime = gen.BindTask(ctx, task);
  // A reference into `runtime`, valid only while that scope lives.
  const zolvex::Context& run_ctx = runtime->context();

  RecoveredImage recovered = gen.RecoverImageSubmission(run_ctx, task);
  // A handled recovery ends the step even when it holds an error; going on would send the request
  // a second time.
  if (recovered.handled) return std::move(recovered.result);
  if (task.type == model::kTaskTypeCanvasText || task.type == model::kTaskTypeCanvasImage ||
      task.type == model::kTaskTypeCanvasVideo || task.type == model::kTaskTypeCanvasAudio) {
    return GenerationStepGenerate(run_ctx, gen, task);
  }
  if (task.type.starts_with("video_")) {
    if (!CanRunProviderTask(task)) return Fail(kMsgVideoTaskWithoutConfig);
    return GenerationStepGenerate(run_ctx, gen, task);
  }
  return Fail(kMsgNoExecutionBranch);
}

}  // namespace

// `task` is taken by value, so the opened input stays in this copy and does not reach the caller's
// task.
zolvex::Result<GenerationOutput> ProcessGenerationTask(const zolvex::Context& ctx,
                                                       const TaskGeneration& gen,
                                                       model::Task task) {
  const std::unique_ptr<GenerationScope> trace = gen.StartTrace(ctx, task);
  zolvex::Result<generation::JsonMap> result = GenerationStepRun(trace->context(), gen, task);
  std::optional<Error> err;
  if (!result) err = result.error();
  trace->End(err);
  if (!result) return Fail(result.error());
  return GenerationOutput{.result = std::move(*result), .zadavu_ops = {}};
}

}  // namespace zolvex::task
