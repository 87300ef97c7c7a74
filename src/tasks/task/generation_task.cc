#include "tasks/task/generation_task.h"

#include "tasks/task/execution_rules.h"

namespace zolvex::task {
namespace {

zolvex::Result<generation::JsonMap> GenerationStepGenerate(const zolvex::Context& ctx,
                                                           const GenerationTaskPorts& ports,
                                                           const model::Task& task) {
  if (!ports.generate) return Fail("生成入口未接入");
  return ports.generate(ctx, task.user_id, task.project_id, task.type, task.prompt,
                        task.input_json);
}

zolvex::Result<generation::JsonMap> GenerationStepRun(const zolvex::Context& ctx,
                                                      const GenerationTaskPorts& ports,
                                                      model::Task& task) {
  if (ports.validate_type) ZX_RETURN_IF_ERROR(ports.validate_type(task.type));
  if (ports.decrypt_input_json) {
    ZX_ASSIGN_OR_RETURN(task.input_json, ports.decrypt_input_json(task.input_json));
  }
  zolvex::Context run_ctx = ctx;
  std::function<void()> cleanup;
  if (ports.build_runtime) std::tie(run_ctx, cleanup) = ports.build_runtime(ctx, task);
  struct Cleanup {
    std::function<void()>& fn;
    ~Cleanup() {
      if (fn) fn();
    }
  } on_exit{cleanup};

  if (ports.recover_image_submission) {
    RecoveredImage recovered = ports.recover_image_submission(run_ctx, task);
    if (recovered.handled) return std::move(recovered.result);
  }
  if (task.type == model::kTaskTypeCanvasText || task.type == model::kTaskTypeCanvasImage ||
      task.type == model::kTaskTypeCanvasVideo || task.type == model::kTaskTypeCanvasAudio) {
    return GenerationStepGenerate(run_ctx, ports, task);
  }
  if (task.type.starts_with("video_")) {
    if (!CanRunProviderTask(task)) return Fail(kMsgVideoTaskWithoutConfig);
    return GenerationStepGenerate(run_ctx, ports, task);
  }
  return Fail(kMsgNoExecutionBranch);
}

}  // namespace

zolvex::Result<GenerationOutput> ProcessGenerationTask(const zolvex::Context& ctx,
                                                       const GenerationTaskPorts& ports,
                                                       model::Task task) {
  zolvex::Context trace_ctx = ctx;
  std::function<void(std::string_view)> end_trace;
  if (ports.start_trace) std::tie(trace_ctx, end_trace) = ports.start_trace(ctx, task);
  zolvex::Result<generation::JsonMap> result = GenerationStepRun(trace_ctx, ports, task);
  if (end_trace) {
    std::optional<Error> err;
    if (!result) err = result.error();
    end_trace(ports.failure_reason ? ports.failure_reason(err) : std::string());
  }
  if (!result) return Fail(result.error());
  return GenerationOutput{.result = std::move(*result), .zadavu_ops = {}};
}

}  // namespace zolvex::task
