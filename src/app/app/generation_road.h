// GenerationRoad is the workspace's generation runtime: one generation call
// for a canvas task, the provider configuration with its channel's
// credentials, the runner table, the ports every provider call shares
// (resources, limits, receipts, image submissions, configuration, prompts,
// styles, probes) bound into a call's Context with a claimed task's own,
// the progress of running tasks' downloads and reference uploads, and the
// replay-safe image submissions, whose managed media port the binding
// shares.
//
// The application service builds it first, over the services the builder
// handed it and the completion of a recovered image, which is the
// application's; none of it is built on first use or replaced. The task
// worker's terminal writer logs through it and has it word and record a
// failure.
//
// Threading contract: built once, then only read; every method may be
// called from any thread at once.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/kernel/clock.h"
#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "base/kernel/logger.h"
#include "base/platform/runtime_policy.h"
#include "store/model/task_records.h"
#include "store/repository/core/repository.h"
#include "tasks/task/generation_task.h"
#include "tasks/taskruntime/terminal.h"

namespace zolvex::generation {
class JsonMap;
class RuntimeBinding;
struct Config;
struct Runners;
class ImageRunner;
}  // namespace zolvex::generation
namespace zolvex::asset {
class Service;
}
namespace zolvex::managed {
class Service;
}
namespace zolvex::model {
struct ModelChannel;
}
namespace zolvex::mediaattempt {
class Completion;
class Service;
}  // namespace zolvex::mediaattempt
namespace zolvex::platform {
class Service;
}
namespace zolvex::prompts {
class Service;
}
namespace zolvex::protocol {
class Registry;
}
namespace zolvex::task {
class DeliveryProgressRegistry;
class ReferenceProgressMap;
}  // namespace zolvex::task
namespace zolvex::textreplay {
class Service;
}

namespace zolvex::app {

class WorkspaceRuntime;      // app/app/runtime.h
class WorkspaceDiagnostics;  // app/app/workspace_diagnostics.h
class WorkspacePlugins;      // app/app/workspace_plugins.h
struct ManagedTaskState;     // app/app/managed_artifact_refresh.h

// The stored system channel with its sealed keys opened, as a run on it
// takes them; the store's error, or that of a key the workspace of
// `data_dir` cannot open.
Result<model::ModelChannel> OpenedSystemChannel(const repository::Repository& repo,
                                                const std::filesystem::path& data_dir,
                                                std::string_view channel_id);

class GenerationRoad final : public task::TaskGeneration,
                             public taskruntime::TerminalLogger,
                             public taskruntime::TerminalFailures {
 public:
  struct Deps {
    // Absent when the workspace has no database: the calls that need it
    // answer 401 "本地工作区尚未初始化" and no image request is frozen.
    std::optional<repository::Repository> repo;
    std::filesystem::path data_dir;
    bool local_mode = false;
    const Clock* clock = nullptr;  // defaults to the system clock
    Logger log;
    // The workspace's worker (the image recovery runs inside its passes),
    // platform (channel slots and results), asset service and plug-ins
    // (the protocol registry); required, each must outlive the road.
    WorkspaceRuntime* runtime = nullptr;
    platform::Service* platform = nullptr;
    asset::Service* resources = nullptr;
    WorkspacePlugins* plugins = nullptr;
    // The support trace a stored result's span is written to; required.
    WorkspaceDiagnostics* diagnostics = nullptr;
    // The streamed text of text tasks; absent, a streaming call fails.
    textreplay::Service* text_replay = nullptr;
    // The managed account whose credential the image attempts borrow.
    const managed::Service* managed = nullptr;
    std::shared_ptr<const prompts::Service> prompts;
    // Puts the maker of the managed media client into a call's context.
    std::function<Context(const Context&)> bind_media_client;
    // How a recovered image's result is stored.
    std::shared_ptr<const mediaattempt::Completion> completion;
    // Runs the road's image requests in place of its own image runner: a
    // test's provider call (its own subclass, or one wrapping another),
    // driving the rest of the road; it outlives the road. None in the
    // program.
    const generation::ImageRunner* image_runner = nullptr;
  };

  explicit GenerationRoad(Deps deps);
  ~GenerationRoad() override;
  GenerationRoad(const GenerationRoad&) = delete;
  GenerationRoad& operator=(const GenerationRoad&) = delete;

  // One generation call for a canvas task (user id, project id, task type,
  // prompt, the input JSON already opened from its sealed form).
  Result<generation::JsonMap> ProcessZadavuGenerationTask(
      const Context& ctx, std::string_view user_id, std::string_view project_id,
      std::string_view task_type, std::string_view prompt, std::string_view input_json) const;
  // The provider configuration with its channel's credentials resolved.
  Result<generation::Config> ResolveProviderConfig(const generation::Config& config) const override;

  // ---- The generation as a claimed run calls it (task::TaskGeneration)
  // The support-trace span of an attempt in the diagnostics' trace, the
  // task codec of the data folder, the binding's call runtime, the image
  // attempts' resend and parking, the call above, the route attempt's
  // submission key and the ingest of a result's inline media.
  std::unique_ptr<task::GenerationScope> StartTrace(const Context& ctx,
                                                    const model::Task& task) const override;
  Result<std::string> DecryptInputJSON(std::string_view input_json) const override;
  std::unique_ptr<task::GenerationScope> BindTask(const Context& ctx,
                                                  const model::Task& task) const override;
  task::RecoveredImage RecoverImageSubmission(const Context& ctx,
                                              const model::Task& task) const override;
  Result<generation::JsonMap> Generate(const Context& ctx, std::string_view user_id,
                                       std::string_view project_id, std::string_view type,
                                       std::string_view prompt,
                                       std::string_view input_json) const override;
  Context WithSubmissionKey(const Context& ctx, const model::RouteAttempt& attempt) const override;
  Result<generation::JsonMap> PersistGeneratedMedia(generation::JsonMap result,
                                                    const model::Task& task) const override;
  bool ShouldDeferImageRecovery(const Error& err, bool provider_result_obtained,
                                const model::Task& task) const override;
  Status DeferImageRecovery(const model::Task& task) const override;
  bool ImageTaskEnded(const Error& err) const override;
  // The same for a task the creation service admitted: its stored system
  // channel, checked when the submission was quoted and executed, is
  // resolved in the local workspace too.
  Result<generation::Config> ResolveAdmittedProviderConfig(const generation::Config& config) const;

  // The binding of the runtime into a call's context, over the ports
  // every call shares and the claimed task's own.
  const generation::RuntimeBinding& Binding() const;
  const generation::Runners& Runners() const;
  // The result download progress of running tasks, by delivery key.
  task::DeliveryProgressRegistry& DeliveryProgress() const;
  // The reference upload progress of running tasks.
  const task::ReferenceProgressMap& ReferenceProgress() const;
  // The replay-safe image submissions and the failure decisions of image
  // tasks.
  const mediaattempt::Service& MediaAttempts() const;

  // What the ports read of the workspace.
  const Deps& deps() const { return deps_; }
  const Clock& clock() const { return *deps_.clock; }
  // A row of a task's log; 401 without a database.
  Status Log(std::string_view user_id, std::string_view task_id, std::string_view level,
             std::string_view message, std::string_view payload) const override;
  // A provider call's log row under the storage quota; 401 without a
  // database.
  Status LogAPICall(model::ApiCallLog row) const;
  // How the terminal writer words and records a failure: the user's text
  // of it, its classified code, its diagnostics with the workspace's
  // secrets kept out, and the call log row of a provider attempt that has
  // none yet.
  std::string UserFacingMessage(const Error& err) const override;
  std::string FailureErrorCode(const Error& err) const override;
  void CaptureFailure(model::Task& task, const Error& err,
                      std::string_view category) const override;
  void LogFailedAttempt(const model::Task& task, const Error& err) const override;
  Result<platform::RuntimePolicySetting> RuntimePolicy() const;
  // The effective local model configuration, secrets in the clear.
  Result<std::string> ReadLocalModelConfig() const;
  // The largest generated medium in bytes: the policy's generated file
  // limit, read afresh on each call so a changed policy applies at the
  // next ingest.
  Result<int64_t> GeneratedMediaMaxBytes() const;
  // The result with its inline media stored as resources of the task's
  // user, each under the task's durable identity (a repeated ingest stores
  // nothing twice), inside a "generation.persist" support trace span.
  Result<generation::JsonMap> PersistTaskGeneratedMediaResult(generation::JsonMap result,
                                                              const model::Task& task) const;
  // The result a completion stores: a local mask repaint composited, its
  // media stored; every other result as it came.
  Result<std::string> PrepareCompletionResult(const model::Task& task,
                                              std::string_view result_json) const;
  // The task's context with the managed media client's maker, unless the
  // caller brought one.
  Context BindManagedMediaClient(const Context& ctx, const model::Task& task) const;
  // What the managed service reports now of the submission of the task's
  // current run; not managed when the run has none.
  Result<ManagedTaskState> QueryManagedTaskState(const Context& ctx, const model::Task& task) const;

  // The protocol registry of the plug-ins.
  std::shared_ptr<const protocol::Registry> ProtocolRegistry() const;
  // The text replay store; NotBuilt without one or without a database.
  Result<textreplay::Service*> TextReplay() const;

 private:
  Result<generation::Config> ResolveConfigIn(const generation::Config& config,
                                             bool local_mode) const;
  void BuildMediaAttempts();
  void BuildBinding();

  Deps deps_;
  std::shared_ptr<const mediaattempt::Service> media_attempts_;
  struct Parts;
  std::unique_ptr<const Parts> parts_;
};

}  // namespace zolvex::app
