// The generation step of a claimed provider task: the task's type decides
// whether it may run, its stored input is opened, its generation runtime is
// attached to the context, an earlier image submission is recovered rather
// than sent anew, and otherwise the single generation entry point runs it.
// The route attempt loop calls this once per attempt.
//
// Threading contract: runs on the claim's thread and keeps no state; the
// ports must be safe for the concurrent claims of other tasks.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "providers/generation/json_map.h"
#include "store/model/task_records.h"
#include "tasks/task/route_attempt_loop.h"

namespace zolvex::task {

inline constexpr char kMsgVideoTaskWithoutConfig[] = "视频任务缺少可执行的模型配置";
inline constexpr char kMsgNoExecutionBranch[] = "任务类型没有可用的执行分支";

// What recovering an earlier image submission gave: when handled, its
// result (or error) stands in for a new generation.
struct RecoveredImage {
  bool handled = false;
  zolvex::Result<generation::JsonMap> result = generation::JsonMap();
};

struct GenerationTaskPorts {
  // Opens the support-trace span "generation.execute"; the end function
  // takes the failure reason. Optional.
  std::function<std::pair<zolvex::Context, std::function<void(std::string_view)>>(
      const zolvex::Context&, const model::Task&)>
      start_trace;
  // The support failure reason of an error ("" for none). Optional.
  std::function<std::string(const std::optional<Error>&)> failure_reason;
  // The task type rule of admission. Optional: every type is let through
  // to the dispatch by type below.
  std::function<Status(std::string_view)> validate_type;
  // The stored input with its sealed values opened. Optional: as stored.
  std::function<zolvex::Result<std::string>(std::string_view)> decrypt_input_json;
  // Attaches the task's generation runtime to the context; the cleanup
  // runs on every way out. Optional.
  std::function<std::pair<zolvex::Context, std::function<void()>>(const zolvex::Context&,
                                                                  const model::Task&)>
      build_runtime;
  // Optional: nothing is recovered.
  std::function<RecoveredImage(const zolvex::Context&, const model::Task&)>
      recover_image_submission;
  // The single generation entry point (user id, project id, task type,
  // prompt, plain input JSON).
  std::function<zolvex::Result<generation::JsonMap>(const zolvex::Context&, std::string_view,
                                                    std::string_view, std::string_view,
                                                    std::string_view, std::string_view)>
      generate;
};

// The canvas operations of the output are always empty.
zolvex::Result<GenerationOutput> ProcessGenerationTask(const zolvex::Context& ctx,
                                                       const GenerationTaskPorts& ports,
                                                       model::Task task);

}  // namespace zolvex::task
