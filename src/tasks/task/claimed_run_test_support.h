// The classes a claimed run calls, as functions, for tests that script the
// generation, the route bookkeeping, the completion save or the local jobs.
// Each answers as the program's would when nothing is scripted: scopes keep
// the context, the input is taken as stored, nothing is recovered, parked,
// persisted or logged, one attempt runs without a next, a local job is not
// available.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "library/resource/task_completions.h"
#include "providers/generation/json_map.h"
#include "store/model/task_records.h"
#include "tasks/task/claimed_run.h"
#include "tasks/task/generation_task.h"
#include "tasks/task/route_attempt_loop.h"

namespace zolvex::task {

// A scope over a context of its own; `end` hears the failure once.
class FunctionScope final : public GenerationScope {
 public:
  // Takes both arguments by value and moves them in, so the scope owns its context and callback.
  // `end` may be empty, as it is in the scopes the unscripted StartTrace and BindTask return.
  FunctionScope(zolvex::Context ctx, std::function<void(const std::optional<Error>&)> end)
      : ctx_(std::move(ctx)), end_(std::move(end)) {}
  // A scope dropped without an explicit End reports success here, as nullopt. After End(err) this
  // call finds `ended_` set and does nothing, so the callback hears err and no second outcome.
  ~FunctionScope() override { End(std::nullopt); }
  // The reference points into the scope and lives only as long as it does; copy the context to
  // keep it longer.
  const zolvex::Context& context() const override { return ctx_; }
  void End(const std::optional<Error>& failure) override {
    if (ended_) return;
    // Set before the callback runs, so a callback that reaches End again returns at once instead
    // of recursing. The first outcome wins.
    ended_ = true;
    if (end_) end_(failure);
  }

 private:
  zolvex::Context ctx_;
  std::function<void(const std::optional<Error>&)> end_;
  bool ended_ = false;
};

// Each override forwards to the function set for it and otherwise gives a neutral answer; Generate
// is the exception and fails. The overrides are const, so a script that counts or records calls
// does so through what its lambda captures. Nothing here locks: set the functions before a run on
// another thread starts using them.
struct FunctionGeneration final : TaskGeneration {
  std::function<std::unique_ptr<GenerationScope>(const zolvex::Context&, const model::Task&)>
      start_trace;
  std::function<zolvex::Result<std::string>(std::string_view)> decrypt_input_json;
  // Called by BindTask, not by a method of its own name. The scope it returns is passed on
  // unchanged, null included.
  std::function<std::unique_ptr<GenerationScope>(const zolvex::Context&, const model::Task&)>
      build_runtime;
  std::function<RecoveredImage(const zolvex::Context&, const model::Task&)>
      recover_image_submission;
  // Fails with "生成入口未接入" while unset.
  std::function<zolvex::Result<generation::JsonMap>(const zolvex::Context&, std::string_view,
                                                    std::string_view, std::string_view,
                                                    std::string_view, std::string_view)>
      generate;
  std::function<zolvex::Context(const zolvex::Context&, const model::RouteAttempt&)>
      with_submission_key;
  // User id, task id, level, message, payload, in that order. All five have the same type, so a
  // swapped pair still compiles.
  std::function<Status(std::string_view, std::string_view, std::string_view, std::string_view,
                       std::string_view)>
      log;
  std::function<zolvex::Result<generation::JsonMap>(generation::JsonMap, const model::Task&)>
      persist_generated_media;
  std::function<zolvex::Result<generation::Config>(const generation::Config&)>
      resolve_provider_config;
  // Consulted only when `defer_image_recovery` is set too. The bool is the `obtained` argument of
  // ShouldDeferImageRecovery.
  std::function<bool(const Error&, bool, const model::Task&)> should_defer_image_recovery;
  std::function<Status(const model::Task&)> defer_image_recovery;
  std::function<bool(const Error&)> image_task_ended;

  std::unique_ptr<GenerationScope> StartTrace(const zolvex::Context& ctx,
                                              const model::Task& task) const override {
    if (start_trace) return start_trace(ctx, task);
    // The nullptr becomes an empty std::function, so ending this scope only marks it ended.
    return std::make_unique<FunctionScope>(ctx, nullptr);
  }
  zolvex::Result<std::string> DecryptInputJSON(std::string_view input) const override {
    if (decrypt_input_json) return decrypt_input_json(input);
    // Copies the text, since the view only borrows the caller's buffer and the result may outlive
    // it.
    return std::string(input);
  }
  std::unique_ptr<GenerationScope> BindTask(const zolvex::Context& ctx,
                                            const model::Task& task) const override {
    if (build_runtime) return build_runtime(ctx, task);
    return std::make_unique<FunctionScope>(ctx, nullptr);
  }
  RecoveredImage RecoverImageSubmission(const zolvex::Context& ctx,
                                        const model::Task& task) const override {
    if (recover_image_submission) return recover_image_submission(ctx, task);
    return {};
  }
  zolvex::Result<generation::JsonMap> Generate(const zolvex::Context& ctx, std::string_view user_id,
                                               std::string_view project_id, std::string_view type,
                                               std::string_view prompt,
                                               std::string_view input_json) const override {
    // Fails rather than returning an empty map, so a test that reaches generation without
    // scripting it gets an error, not a result that looks generated.
    if (!generate) return Fail("生成入口未接入");
    return generate(ctx, user_id, project_id, type, prompt, input_json);
  }
  zolvex::Context WithSubmissionKey(const zolvex::Context& ctx,
                                    const model::RouteAttempt& attempt) const override {
    if (with_submission_key) return with_submission_key(ctx, attempt);
    return ctx;
  }
  Status Log(std::string_view user_id, std::string_view task_id, std::string_view level,
             std::string_view message, std::string_view payload) const override {
    if (!log) return Ok();
    return log(user_id, task_id, level, message, payload);
  }
  zolvex::Result<generation::JsonMap> PersistGeneratedMedia(
      generation::JsonMap result, const model::Task& task) const override {
    // The script receives the map by move and must return it, changed or not, because its return
    // value is the only result the caller gets.
    if (persist_generated_media) return persist_generated_media(std::move(result), task);
    return result;
  }
  zolvex::Result<generation::Config> ResolveProviderConfig(
      const generation::Config& config) const override {
    if (resolve_provider_config) return resolve_provider_config(config);
    return config;
  }
  bool ShouldDeferImageRecovery(const Error& err, bool obtained,
                                const model::Task& task) const override {
    // Both functions must be set before a deferral is announced, so a true answer always has a
    // DeferImageRecovery script behind it. With only `should_defer_image_recovery` set, the answer
    // is false and that function isn't called.
    return should_defer_image_recovery && defer_image_recovery &&
           should_defer_image_recovery(err, obtained, task);
  }
  Status DeferImageRecovery(const model::Task& task) const override {
    if (!defer_image_recovery) return Ok();
    return defer_image_recovery(task);
  }
  bool ImageTaskEnded(const Error& err) const override {
    // The left operand guards the call: invoking an empty std::function throws
    // std::bad_function_call. Unset reads as false, not ended.
    return image_task_ended && image_task_ended(err);
  }
};

// `begin`, `refresh_state` and `next_after_failure` receive the caller's task by mutable
// reference, so a script can change the row the run goes on with.
struct FunctionRouteAttempts final : RouteAttempts {
  // No attempt while unset.
  std::function<MaybeRouteAttempt(model::Task&)> begin;
  std::function<Status(model::RouteAttempt*)> mark_dispatching;
  std::function<Status(model::Task&)> refresh_state;
  // Both pointers arrive exactly as the caller passed them, so a script checks them for null
  // before reading through them.
  std::function<void(model::RouteAttempt*, const model::Task&, const Error*)> finish_attempt;
  std::function<MaybeRouteAttempt(model::Task&, const model::RouteAttempt*, const Error&)>
      next_after_failure;

  MaybeRouteAttempt Begin(model::Task& task) const override {
    if (begin) return begin(task);
    return std::nullopt;
  }
  Status MarkDispatching(model::RouteAttempt* attempt) const override {
    if (mark_dispatching) return mark_dispatching(attempt);
    return Ok();
  }
  Status RefreshState(model::Task& task) const override {
    if (refresh_state) return refresh_state(task);
    return Ok();
  }
  void FinishAttempt(model::RouteAttempt* attempt, const model::Task& task,
                     const Error* err) const override {
    if (finish_attempt) finish_attempt(attempt, task, err);
  }
  MaybeRouteAttempt NextAfterFailure(model::Task& task, const model::RouteAttempt* failed,
                                     const Error& err) const override {
    if (next_after_failure) return next_after_failure(task, failed, err);
    // Without a script there is no further route, so the first failure is also the last.
    return std::nullopt;
  }
};

// A local job per type; an unset one is not available.
struct FunctionLocalJobs final : LocalJobs {
  using Job = std::function<Status(const model::Task&, const zolvex::Context&)>;
  Job timeline_transcription;
  Job timeline_render;
  Job depth_capture;
  // Runs for kTaskTypeCanvasMediaTransform.
  Job zadavu_media;

  Status Run(const model::Task& task, const zolvex::Context& ctx) const override {
    // Points at the chosen member instead of copying the std::function; it stays null when the
    // type matches none of the four.
    const Job* job = nullptr;
    if (task.type == model::kTaskTypeTimelineTranscription) job = &timeline_transcription;
    if (task.type == model::kTaskTypeTimelineRender) job = &timeline_render;
    if (task.type == model::kTaskTypeDepthCapture) job = &depth_capture;
    if (task.type == model::kTaskTypeCanvasMediaTransform) job = &zadavu_media;
    // An unknown type and a known type with an unset job give the same error. With only
    // `depth_capture` set, a timeline render task points `job` at the empty `timeline_render` and
    // fails here. The null test comes first because `!*job` dereferences the pointer.
    if (job == nullptr || !*job) return Fail(kErrLocalJobNotAvailable);
    return (*job)(task, ctx);
  }
};

// Fails with "任务服务不可用" while `save` is unset.
struct FunctionCompletions final : resource::Completions {
  // Result JSON, raw text and the keep-raw flag follow the task, which the script may modify in
  // place.
  std::function<Status(model::Task&, std::string_view, std::string_view, bool)> save;
  Status Save(model::Task& task, std::string_view result_json, std::string_view raw,
              bool keep_raw) const override {
    // An unscripted save is an error, not a silent Ok, so a test can't take a completion for
    // stored when nothing received it.
    if (!save) return Fail("任务服务不可用");
    return save(task, result_json, raw, keep_raw);
  }
};

}  // namespace zolvex::task
