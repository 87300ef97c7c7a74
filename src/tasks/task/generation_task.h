// The generation step of a claimed provider task: the task's type decides
// whether it may run, its stored input is opened, its generation runtime is
// attached to the context, an earlier image submission is recovered rather
// than sent anew, and otherwise the single generation entry point runs it.
// The route attempt loop calls this once per attempt.
//
// Everything the step and the rest of a claimed run reach of the
// generation is one class, TaskGeneration, which the application's
// generation road implements: a claimed run calls it and nothing else of
// the application on its way from the claim to the provider's call.
//
// Threading contract: runs on the claim's thread and keeps no state; a
// TaskGeneration is called by the concurrent claims of other tasks at once.
#pragma once

// providers/generation/json_map.h needs the complete object type before it.
#include <boost/json/object.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "providers/generation/json_map.h"
#include "providers/generation/types.h"
#include "store/model/catalogue_records.h"
#include "store/model/task_records.h"

namespace zolvex::task {

inline constexpr char kMsgVideoTaskWithoutConfig[] = "视频任务缺少可执行的模型配置";
inline constexpr char kMsgNoExecutionBranch[] = "任务类型没有可用的执行分支";

// What one generation step returns.
struct GenerationOutput {
  generation::JsonMap result;
  std::vector<generation::JsonMap> zadavu_ops;
};

// What recovering an earlier image submission gave: when handled, its
// result (or error) stands in for a new generation.
struct RecoveredImage {
  bool handled = false;
  zolvex::Result<generation::JsonMap> result = generation::JsonMap();
};

// A context opened around part of an attempt: its span in the support
// trace, or the task's call runtime. The attempt runs in context(); End
// closes it once, with the attempt's failure (none on success), and a scope
// not ended closes on destruction.
class GenerationScope {
 public:
  virtual ~GenerationScope() = default;
  virtual const zolvex::Context& context() const = 0;
  virtual void End(const std::optional<Error>& failure) = 0;
};

// The generation as a claimed run calls it.
class TaskGeneration {
 public:
  virtual ~TaskGeneration() = default;

  // ---- One attempt (ProcessGenerationTask)
  // Opens the support-trace span "generation.execute" of the task; its end
  // records the failure's support reason.
  virtual std::unique_ptr<GenerationScope> StartTrace(const zolvex::Context& ctx,
                                                      const model::Task& task) const = 0;
  // The stored input with its sealed values opened.
  virtual zolvex::Result<std::string> DecryptInputJSON(std::string_view input_json) const = 0;
  // Attaches the task's generation runtime (execution id, analytics, its
  // stage, delivery and reference progress) to the context; its end clears
  // the task's reference progress.
  virtual std::unique_ptr<GenerationScope> BindTask(const zolvex::Context& ctx,
                                                    const model::Task& task) const = 0;
  // A task run again under the same attempt resends its frozen image
  // request instead of building a new one.
  virtual RecoveredImage RecoverImageSubmission(const zolvex::Context& ctx,
                                                const model::Task& task) const = 0;
  // The single generation entry point: the prompt and the plain input of
  // the task go to its provider.
  virtual zolvex::Result<generation::JsonMap> Generate(
      const zolvex::Context& ctx, std::string_view user_id, std::string_view project_id,
      std::string_view type, std::string_view prompt, std::string_view input_json) const = 0;

  // ---- The rest of a claimed run
  // The context a provider submission of the attempt runs in, carrying its
  // stable submission key.
  virtual zolvex::Context WithSubmissionKey(const zolvex::Context& ctx,
                                            const model::RouteAttempt& attempt) const = 0;
  // One task log row (user id, task id, level, message, detail).
  virtual Status Log(std::string_view user_id, std::string_view task_id, std::string_view level,
                     std::string_view message, std::string_view payload) const = 0;
  // Inline media of a result become stored resources of the task's user.
  virtual zolvex::Result<generation::JsonMap> PersistGeneratedMedia(
      generation::JsonMap result, const model::Task& task) const = 0;
  // Resolves channel, credentials and interface type of a configuration.
  virtual zolvex::Result<generation::Config> ResolveProviderConfig(
      const generation::Config& config) const = 0;
  // Whether a failed image task is parked for image recovery, and the
  // parking: an image the provider may have made is never failed.
  virtual bool ShouldDeferImageRecovery(const Error& err, bool provider_result_obtained,
                                        const model::Task& task) const = 0;
  virtual Status DeferImageRecovery(const model::Task& task) const = 0;
  // Whether the failure proves the provider's image job ended without a
  // result.
  virtual bool ImageTaskEnded(const Error& err) const = 0;
};

// The canvas operations of the output are always empty.
zolvex::Result<GenerationOutput> ProcessGenerationTask(const zolvex::Context& ctx,
                                                       const TaskGeneration& gen, model::Task task);

}  // namespace zolvex::task
