#include "providers/generation/transport/runtime_binding.h"

#include <utility>

#include "base/kernel/text.h"
#include "providers/generation/transport/provider_request_log.h"
#include "providers/generation/transport/runtime_port_bodies.h"
#include "providers/generation/transport/transport.h"

namespace zolvex::generation {
namespace {

// Marks the run of a task that a creation run admitted.
struct AdmittedCreationTask {};

// A task's provider download resumes from the same partial file after a
// failed attempt or a restart: the file is named by the task, not by the
// call.
class PartialDownloadCache final : public VideoDownloadCachePort {
 public:
  explicit PartialDownloadCache(std::string path) : path_(std::move(path)) {}
  std::string PartialPath() const override { return path_; }

 private:
  std::string path_;
};

}  // namespace

RuntimeBinding::RuntimeBinding(Deps deps) : deps_(std::move(deps)) {
  if (deps_.clock == nullptr) deps_.clock = &RealClock();
}

Context RuntimeBinding::Apply(const Context& ctx, bool replace, const CallMeta& meta) const {
  CallRuntime runtime = deps_.ports;
  runtime.call = meta;
  if (auto [bound, found] = RuntimeFromContext(ctx); found) {
    runtime.endpoints = bound.endpoints;
    runtime.stages = bound.stages;
    runtime.delivery = bound.delivery;
    runtime.reference_progress = bound.reference_progress;
    if (!replace) runtime.call = EnrichCallMeta(bound.call, meta);
  }
  const std::string user_id = Trim(runtime.call.user_id);
  const std::string task_id = Trim(runtime.call.task_id);
  if (ctx.Value<AdmittedCreationTask>() != nullptr && deps_.admitted_config) {
    runtime.config = deps_.admitted_config(user_id, task_id);
  }
  if (deps_.download_partial_path && !user_id.empty() && !task_id.empty()) {
    if (std::string path = deps_.download_partial_path(user_id, task_id); !path.empty()) {
      runtime.download_cache = std::make_shared<PartialDownloadCache>(std::move(path));
    }
  }
  Context out = ctx;
  // Provider waits and signatures follow the workspace's clock unless the
  // caller named a transport of its own.
  if (out.Value<ProviderTransportEnv>() == nullptr) {
    out = WithProviderTransportEnv(out, {.network = nullptr, .clock = deps_.clock});
  }
  if (deps_.bind_media_client) out = deps_.bind_media_client(out);
  return WithRuntime(out, std::move(runtime));
}

Context RuntimeBinding::WithTaskAnalytics(const Context& ctx, const model::Task& task) const {
  CallMeta meta = TaskAnalyticsContext(task);
  Context out = WithAnalyticsCallMeta(ctx, meta);
  return Apply(out, true, meta);
}

std::pair<Context, std::function<void()>> RuntimeBinding::BindTask(const Context& ctx,
                                                                   const model::Task& task) const {
  Context run = WithTaskExecutionID(ctx, task.id);
  run = WithTaskAnalytics(run, task);
  CallRuntime runtime = RuntimeFromContext(run).first;
  std::shared_ptr<const ReferenceProgressPort> references =
      deps_.task_references ? deps_.task_references(task.id) : nullptr;
  runtime.stages = deps_.task_stages ? deps_.task_stages(task) : nullptr;
  runtime.delivery = deps_.task_delivery ? deps_.task_delivery(task.id) : nullptr;
  runtime.reference_progress = references;
  // A creation task names the stored system channel its submission was
  // quoted, approved and admitted on; the local workspace refuses channel
  // ids only in what a page sends. The mark keeps the admitted resolution
  // through every later binding of the run.
  if (task.creation_submission_id && !Trim(*task.creation_submission_id).empty()) {
    run = run.WithValue(AdmittedCreationTask{});
    if (deps_.admitted_config) runtime.config = deps_.admitted_config(task.user_id, task.id);
  }
  run = WithRuntime(run, std::move(runtime));
  run = WithTaskContext(run, task);
  return {run, [references] {
            if (references) references->ClearReference();
          }};
}

}  // namespace zolvex::generation
