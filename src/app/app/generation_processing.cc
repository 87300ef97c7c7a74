// One generation call of a canvas task, and the provider configuration and
// submission key that every provider road of the service shares.
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "app/app/generation_binding.h"
#include "app/app/generation_road.h"
#include "app/app/workspace_basics.h"
#include "base/kernel/fail_point.h"
#include "base/kernel/not_built.h"
#include "base/kernel/text.h"
#include "base/localcrypto/local_crypto.h"
#include "providers/generation/config_resolve.h"
#include "providers/generation/executor.h"
#include "providers/generation/json_map.h"
#include "providers/generation/registry.h"
#include "providers/generation/runtime.h"
#include "providers/generation/transport/http.h"
#include "providers/generation/transport/request_evidence.h"
#include "providers/generation/transport/runtime_binding.h"
#include "providers/generation/types.h"
#include "store/model/catalogue_records.h"
#include "store/repository/catalogue/settings_store.h"
#include "store/repository/tasks/task_completion.h"
#include "tasks/mediaattempt/submission_key.h"
#include "tasks/task/progress.h"
#include "tasks/textreplay/service.h"

namespace zolvex::app {
namespace {

// Marks the input that could not be read; its cause stays reachable.
struct BindingTaskInputUnreadable {};

// The route attempt a provider submission belongs to.
struct BindingProviderAttempt {
  std::string attempt_id;
};

// A text task whose page shows the text as it arrives: plain text (no tool
// turns) of a canvas text task.
bool BindingStreamsCanvasText(std::string_view task_type, const generation::Input& input) {
  return input.mode == "text" && task_type.starts_with("zadavu_text") && !input.agent_requests;
}

// The workspace's stored system channels, with their keys opened.
class OpenedSystemChannels final : public generation::ChannelLookup {
 public:
  OpenedSystemChannels(const repository::Repository& repo, const std::filesystem::path& data_dir)
      : repo_(repo), data_dir_(data_dir) {}
  zolvex::Result<model::ModelChannel> Find(std::string_view channel_id) const override {
    return OpenedSystemChannel(repo_, data_dir_, channel_id);
  }

 private:
  const repository::Repository& repo_;
  const std::filesystem::path& data_dir_;
};

}  // namespace

std::string ProviderAttemptID(const Context& ctx) {
  const BindingProviderAttempt* v = ctx.Value<BindingProviderAttempt>();
  return v ? v->attempt_id : std::string();
}

zolvex::Result<generation::JsonMap> GenerationRoad::ProcessZadavuGenerationTask(
    const Context& ctx, std::string_view user_id, std::string_view project_id,
    std::string_view task_type, std::string_view prompt, std::string_view input_json) const {
  Context run = generation::WithProtocolRegistry(ctx, ProtocolRegistry());
  generation::Input input;
  if (Status decoded = generation::DecodeInput(input_json, input); !decoded) {
    generation::RecordTaskDiagnosticInput(run, input);
    const Error& cause = decoded.error();
    return Fail(Error::WithDetail(BindingTaskInputUnreadable{},
                                  std::string(kMsgTaskInputUnreadable) + "：" + cause.Text(),
                                  Error::TextMode::kMessage, &cause));
  }

  generation::CallMeta meta;
  meta.user_id = std::string(user_id);
  meta.task_id = generation::TaskExecutionID(run);
  meta.project_id = std::string(project_id);
  meta.task_type = std::string(task_type);
  run = Binding().Apply(run, false, meta);

  if (Trim(input.prompt).empty()) input.prompt = std::string(prompt);
  if (input.mode.empty() && task_type.starts_with("video_")) input.mode = "video";

  std::shared_ptr<task::TextStreamPublisher> stream;
  if (BindingStreamsCanvasText(task_type, input)) {
    task::TextStreamOptions o;
    o.user_id = std::string(user_id);
    o.task_id = generation::TaskExecutionID(run);
    // A task claimed again after a crash streams its text from the start;
    // the first run's deltas go before this run's first write, or a replay
    // would show the opening twice.
    auto first_write = std::make_shared<bool>(true);
    o.append = [this, first_write](std::string_view user, std::string_view task,
                                   std::string_view text) -> Status {
      if (std::exchange(*first_write, false)) {
        if (!deps_.repo) return Fail(WorkspaceNotInitialized());
        ZX_ASSIGN_OR_RETURN(model::Task row, repository::Task(*deps_.repo, task));
        if (row.attempts > 1) {
          ZX_ASSIGN_OR_RETURN(textreplay::Service * replay, TextReplay());
          ZX_RETURN_IF_ERROR(replay->Discard(task));
        }
      }
      ZX_ASSIGN_OR_RETURN(textreplay::Service * replay, TextReplay());
      ZX_RETURN_IF_ERROR(replay->Append(user, task, text));
      // A crash between two stored deltas leaves a partial text that the
      // next run must not repeat.
      FailPoint("text.after_delta_append");
      return Ok();
    };
    o.log_warn = [this](std::string_view user, std::string_view task, std::string_view message,
                        std::string_view detail) {
      (void)Log(user, task, model::kTaskLogWarn, message, detail);
    };
    o.clock = deps_.clock;
    stream = std::make_shared<task::TextStreamPublisher>(std::move(o));
    input.on_text_delta = [stream](std::string_view delta) { stream->Publish(delta); };
  }

  // The executor works on a copy of the request, so the shape recorded for
  // support is the request as the task gave it.
  const generation::CallRuntime runtime = generation::RuntimeFromContext(run).first;
  zolvex::Result<generation::JsonMap> result = generation::Execute(run, runtime, input, Runners());
  if (stream) stream->Close();
  generation::RecordTaskDiagnosticInput(run, input);
  return result;
}

zolvex::Result<model::ModelChannel> OpenedSystemChannel(const repository::Repository& repo,
                                                        const std::filesystem::path& data_dir,
                                                        std::string_view channel_id) {
  ZX_ASSIGN_OR_RETURN(model::ModelChannel channel, repository::SystemChannel(repo, channel_id));
  // A key that no longer opens is not a missing channel: the user must
  // mend the workspace key or enter the channel's key again.
  for (std::string* sealed : {&channel.api_key, &channel.secret_key}) {
    if (sealed->empty()) continue;
    auto opened = localcrypto::Decrypt(data_dir, *sealed);
    if (!opened) {
      return Fail(Error::WithIdentity(generation::kErrChannelKeyUnopened, opened.error()));
    }
    *sealed = std::move(*opened);
  }
  return channel;
}

zolvex::Result<generation::Config> GenerationRoad::ResolveProviderConfig(
    const generation::Config& config) const {
  return ResolveConfigIn(config, deps_.local_mode);
}

zolvex::Result<generation::Config> GenerationRoad::ResolveAdmittedProviderConfig(
    const generation::Config& config) const {
  return ResolveConfigIn(config, false);
}

zolvex::Result<generation::Config> GenerationRoad::ResolveConfigIn(const generation::Config& config,
                                                                   bool local_mode) const {
  if (!deps_.repo) return Fail(WorkspaceNotInitialized());
  const repository::Repository& repo = *deps_.repo;
  const OpenedSystemChannels channels(repo, deps_.data_dir);
  generation::ConfigResolution resolution;
  resolution.local_mode = local_mode;
  resolution.lookup = &channels;
  return generation::ResolveProviderConfig(repo, resolution, config);
}

zolvex::Result<textreplay::Service*> GenerationRoad::TextReplay() const {
  if (!deps_.repo || deps_.text_replay == nullptr) return Fail(NotBuilt("文本回放服务"));
  return deps_.text_replay;
}

Context WithProviderSubmissionKey(const Context& ctx, const model::RouteAttempt& attempt) {
  if (Trim(attempt.id).empty()) return ctx;
  // Every resend of the same attempt carries the same key, so a provider
  // that honours it answers the first dispatch instead of starting a
  // second paid job; a new attempt gets a new key.
  Context out = ctx.WithValue(BindingProviderAttempt{attempt.id});
  return mediaattempt::WithAttempt(out, attempt);
}

}  // namespace zolvex::app
