/*
 * Connects a claimed task's run to the services that do its work; most methods forward a call and
 * convert the answer to the type the road's interfaces name. The trace span and the call runtime
 * are returned as scope objects: the run works with their context, and ending or destroying them
 * closes what they opened. Failures are worded, classified, captured and logged from one Error
 * value. Calls that go to the database check for it first, and the managed query additionally
 * binds a media client before it asks for a task's state.
 */
#include "app/app/generation_road.h"

#include <utility>

#include "app/app/generation_binding.h"
#include "app/app/managed_artifact_refresh.h"
#include "app/app/runtime.h"
#include "app/app/user_facing.h"
#include "app/app/workspace_basics.h"
#include "app/app/workspace_diagnostics.h"
#include "app/app/workspace_platform.h"
#include "app/app/workspace_plugins.h"
#include "base/localcrypto/task_codec.h"
#include "diagnostics/supporttrace/recorder.h"
#include "library/admin/call_log.h"
#include "providers/failure/stored.h"
#include "providers/generation/managed/managed_client.h"
#include "providers/generation/registry.h"
#include "providers/generation/transport/request_evidence.h"
#include "providers/generation/transport/runtime_binding.h"
#include "providers/generation/transport/runtime_port_bodies.h"
#include "store/repository/tasks/task_log_store.h"
#include "tasks/managed/media_client.h"
#include "tasks/mediaattempt/service.h"
#include "tasks/task/progress.h"

namespace zolvex::app {
namespace {

// The workspace's secret values, none when they cannot be read.
std::vector<std::string> RoadSecretValues(const std::optional<repository::Repository>& repo,
                                          const std::filesystem::path& data_dir) {
  // A missing database and a failed read both give an empty list, so a failure can still be
  // recorded when the secrets are unavailable.
  if (!repo) return {};
  auto secrets = WorkspaceSecretValues(*repo, data_dir);
  return secrets ? std::move(*secrets) : std::vector<std::string>();
}

// The span of one attempt in the support trace; its end names the
// failure's support reason.
class RoadTraceScope final : public task::GenerationScope {
 public:
  explicit RoadTraceScope(supporttrace::Started span) : span_(std::move(span)) {}
  // Covers a run that leaves without calling End: the span is then closed with no failure. After
  // End(err) this does nothing, so the reason given first stays.
  ~RoadTraceScope() override { End(std::nullopt); }
  const Context& context() const override { return span_.ctx; }
  void End(const std::optional<Error>& failure) override {
    if (ended_) return;
    // Set before the callback runs, so the span is ended at most once.
    ended_ = true;
    // A null pointer stands for an attempt without a failure; otherwise it points into the
    // caller's optional and is valid only during this call.
    if (span_.end) span_.end(SupportFailureReason(failure ? &*failure : nullptr));
  }

 private:
  supporttrace::Started span_;
  bool ended_ = false;
};

// A claimed task's call runtime in the context; closing it clears what the
// run left of it.
class RoadRuntimeScope final : public task::GenerationScope {
 public:
  explicit RoadRuntimeScope(std::pair<Context, std::function<void()>> bound)
      : bound_(std::move(bound)) {}
  ~RoadRuntimeScope() override { End(std::nullopt); }
  const Context& context() const override { return bound_.first; }
  // The failure is ignored because the cleanup is the same however the run ended.
  void End(const std::optional<Error>&) override {
    if (ended_) return;
    ended_ = true;
    // An empty function is allowed and means there is nothing to close.
    if (bound_.second) bound_.second();
  }

 private:
  // Owns the context next to the function that closes it. context() returns a reference into this
  // pair, so callers must not keep it beyond the scope.
  std::pair<Context, std::function<void()>> bound_;
  bool ended_ = false;
};

}  // namespace

Status GenerationRoad::Log(std::string_view user_id, std::string_view task_id,
                           std::string_view level, std::string_view message,
                           std::string_view payload) const {
  if (!deps_.repo) return Fail(WorkspaceNotInitialized());
  return repository::WriteTaskLog(*deps_.repo, user_id, task_id, level, message, payload);
}

Status GenerationRoad::LogAPICall(model::ApiCallLog row) const {
  if (!deps_.repo) return Fail(WorkspaceNotInitialized());
  return WriteApiCallLog(*deps_.repo, *deps_.runtime, deps_.local_mode, deps_.log, std::move(row));
}

std::string GenerationRoad::UserFacingMessage(const Error& err) const {
  return UserFacingErrorMessage(err);
}

std::string GenerationRoad::FailureErrorCode(const Error& err) const {
  // The category doubles as the error code: a provider's 429, for example, comes out as
  // "throttled".
  return failure::ClassifyTaskFailure(err).category;
}

void GenerationRoad::CaptureFailure(model::Task& task, const Error& err,
                                    std::string_view category) const {
  // Works on the caller's task in place and is handed no repository, so storing the changed task
  // remains with the caller.
  generation::CaptureTaskFailureDiagnostics(task, err, category, clock().Now(),
                                            RoadSecretValues(deps_.repo, deps_.data_dir));
}

void GenerationRoad::LogFailedAttempt(const model::Task& task, const Error& err) const {
  const localcrypto::TaskCodec codec{deps_.data_dir.string()};
  generation::FailedAttemptLogHooks hooks;
  // The codec is captured by value, so the hook does not depend on the local variable above.
  hooks.plain_input = [codec](std::string_view text) { return codec.DecryptInputJSON(text); };
  hooks.user_text = [](const Error& e) { return UserFacingErrorMessage(e); };
  // Goes through LogAPICall so that this row is written under the same rules as that of any other
  // provider call. The hook captures `this` and must not outlive the road.
  hooks.store_row = [this](model::ApiCallLog row) { return LogAPICall(std::move(row)); };
  hooks.log = deps_.log;
  hooks.secrets = RoadSecretValues(deps_.repo, deps_.data_dir);
  // Null when the workspace has no database; otherwise a pointer into deps_, which lives as long
  // as the road.
  const repository::Repository* repo = deps_.repo ? &*deps_.repo : nullptr;
  generation::EnsureFailedProviderAttemptLogged(repo, err, hooks, task, clock().Now());
}

std::unique_ptr<task::GenerationScope> GenerationRoad::StartTrace(const Context& ctx,
                                                                  const model::Task& task) const {
  // Work that belongs to the attempt has to use the scope's context() rather than `ctx`, which
  // knows nothing of the new span.
  return std::make_unique<RoadTraceScope>(
      StartTaskSpan(*deps_.diagnostics, ctx, "generation.execute", task));
}

Result<std::string> GenerationRoad::DecryptInputJSON(std::string_view input_json) const {
  return localcrypto::TaskCodec{deps_.data_dir.string()}.DecryptInputJSON(input_json);
}

std::unique_ptr<task::GenerationScope> GenerationRoad::BindTask(const Context& ctx,
                                                                const model::Task& task) const {
  // The scope takes over both the context and its cleanup, so discarding the returned pointer
  // closes the binding at once.
  return std::make_unique<RoadRuntimeScope>(Binding().BindTask(ctx, task));
}

task::RecoveredImage GenerationRoad::RecoverImageSubmission(const Context& ctx,
                                                            const model::Task& task) const {
  mediaattempt::ResumedSubmission resumed = MediaAttempts().RecoverImageSubmission(ctx, task);
  return task::RecoveredImage{.handled = resumed.handled, .result = std::move(resumed.result)};
}

Result<generation::JsonMap> GenerationRoad::Generate(const Context& ctx, std::string_view user_id,
                                                     std::string_view project_id,
                                                     std::string_view type, std::string_view prompt,
                                                     std::string_view input_json) const {
  // The input must have gone through DecryptInputJSON before; nothing is opened here.
  return ProcessZadavuGenerationTask(ctx, user_id, project_id, type, prompt, input_json);
}

Context GenerationRoad::WithSubmissionKey(const Context& ctx,
                                          const model::RouteAttempt& attempt) const {
  return WithProviderSubmissionKey(ctx, attempt);
}

Result<generation::JsonMap> GenerationRoad::PersistGeneratedMedia(generation::JsonMap result,
                                                                  const model::Task& task) const {
  // The result is moved along, so its inline media is not copied on the way and the caller
  // continues with the returned map.
  return PersistTaskGeneratedMediaResult(std::move(result), task);
}

bool GenerationRoad::ShouldDeferImageRecovery(const Error& err, bool provider_result_obtained,
                                              const model::Task& task) const {
  return MediaAttempts().ShouldDeferImageRecovery(err, provider_result_obtained, task);
}

Status GenerationRoad::DeferImageRecovery(const model::Task& task) const {
  return MediaAttempts().DeferImageRecovery(task);
}

bool GenerationRoad::ImageTaskEnded(const Error& err) const {
  return mediaattempt::ImageTaskEnded(err);
}

Result<platform::RuntimePolicySetting> GenerationRoad::RuntimePolicy() const {
  if (!deps_.repo) return Fail(WorkspaceNotInitialized());
  return WorkspaceRuntimePolicy(*deps_.repo, deps_.local_mode);
}

Result<std::string> GenerationRoad::ReadLocalModelConfig() const {
  // Reads from the data folder alone, so unlike RuntimePolicy it makes no check for a database.
  return ReadLocalModelConfigOf(deps_.data_dir);
}

std::shared_ptr<const protocol::Registry> GenerationRoad::ProtocolRegistry() const {
  return deps_.plugins->ProtocolRegistry();
}

// Dereferenced unchecked, so media_attempts_ must be set before the first call.
const mediaattempt::Service& GenerationRoad::MediaAttempts() const { return *media_attempts_; }

Context GenerationRoad::BindManagedMediaClient(const Context& ctx, const model::Task& task) const {
  Context bound = generation::WithTaskContext(ctx, task);
  // A factory the caller already put into the context wins. With neither a factory nor a binder,
  // the context comes back carrying just the task, and no error is raised here.
  if (!generation::HasMediaClientFactory(bound) && deps_.bind_media_client) {
    bound = deps_.bind_media_client(bound);
  }
  return bound;
}

zolvex::Result<ManagedTaskState> GenerationRoad::QueryManagedTaskState(
    const Context& ctx, const model::Task& task) const {
  if (!deps_.repo) return Fail(WorkspaceNotInitialized());
  // The same bound context serves both the lookup and the query, so both see the same media client
  // factory.
  const Context bound = BindManagedMediaClient(ctx, task);
  mediaattempt::ManagedQueryOutcome found = MediaAttempts().ManagedTaskRecoveryQuery(bound, task);
  // The error is tested before the managed flag, so a failed lookup is not reported as a task
  // without a managed submission.
  if (found.err) return Fail(*found.err);
  if (!found.managed || !found.query) return ManagedTaskState{};
  ManagedTaskState state;
  state.managed = true;
  state.legacy = found.query->legacy;
  // A legacy submission is reported as managed and legacy, without status or outputs, and the
  // managed service is not asked.
  if (state.legacy) return state;
  // Returns from the function when the query fails, so a partly filled state never reaches the
  // caller.
  ZX_ASSIGN_OR_RETURN(managed::MediaTask asked,
                      found.query->client->QueryTask(bound, found.query->key, found.query->kind));
  state.status = asked.status;
  // Takes over just the kind and URL of each output, in the order the service listed them.
  for (const managed::MediaOutput& out : asked.outputs) {
    state.outputs.push_back({.kind = out.kind, .url = out.url});
  }
  return state;
}

}  // namespace zolvex::app
