/*
 * Joins the generation package's cancel and reconcile calls to this application by giving both the
 * same set of callbacks, built afresh for each call from the road, the data folder and the
 * repository. A user's cancel enters through the port's RequestCancel, which sends the request and
 * then reads the task row to learn how it ended. The loop enters through its run function and
 * reaches the reconcile call for the tasks it is handed. The two paths share no changing state in
 * memory here; what the request leaves for the later checks is on the task row.
 */
#include "app/app/provider_cancellation.h"

#include <string>
#include <utility>

#include "app/app/generation_binding.h"
#include "app/app/generation_road.h"
#include "base/kernel/text.h"
#include "base/localcrypto/task_codec.h"
#include "providers/generation/cancel/provider_cancellation_request.h"
#include "providers/generation/transport/runtime_binding.h"
#include "store/repository/tasks/api_call_analytics.h"
#include "store/repository/tasks/task_rows.h"
#include "tasks/managed/media_erase.h"
#include "tasks/managed/media_upscale.h"

namespace zolvex::app {
namespace {

// The managed service's job control of the upscale and smart erase jobs,
// through the managed client.
class ManagedToolControl final : public generation::ManagedMediaControl {
 public:
  Status CancelSubtitleErase(const Context& ctx, std::string_view job_id,
                             const generation::Config& config) const override {
    return managed::CancelSubtitleErase(ctx, job_id, config);
  }
  Status CancelUpscale(const Context& ctx, std::string_view job_id,
                       const generation::Config& config) const override {
    return managed::CancelUpscale(ctx, job_id, config);
  }
  zolvex::Result<std::string> QuerySubtitleEraseStatus(
      const Context& ctx, std::string_view job_id,
      const generation::Config& config) const override {
    return managed::QuerySubtitleEraseStatus(ctx, job_id, config);
  }
  zolvex::Result<std::string> QueryUpscaleStatus(const Context& ctx, std::string_view job_id,
                                                 const generation::Config& config) const override {
    return managed::QueryUpscaleStatus(ctx, job_id, config);
  }
};

// Adds no fields of its own, so one constant serves all calls. The callbacks carry its plain
// address and nothing frees it.
const ManagedToolControl kManagedToolControl;

// The result borrows `road` and must not outlive it. The repository handle and the codec are
// copied in, so the arguments `data_dir` and `repo` may go once this returns.
generation::ProviderCancellationCallbacks CancellationCallbacks(
    const GenerationRoad& road, const std::filesystem::path& data_dir,
    const repository::Repository& repo) {
  generation::ProviderCancellationCallbacks cb;
  // Changes the task it is handed, not the stored row. An id already present wins; one made of
  // blanks only, such as "  ", counts as missing and is looked up in the call log.
  cb.fill_request_id = [repo](model::Task& task) {
    if (!Trim(task.provider_request_id).empty()) return;
    // A call log that cannot be read leaves the id empty; the cancel then
    // records that it had no job to stop.
    if (auto id = repository::LatestProviderRequestIDForTask(repo, task.id)) {
      task.provider_request_id = std::move(*id);
    }
  };
  // The codec is built once per set of callbacks and kept inside this one, so opening a second
  // input does not build it again.
  cb.decrypt_input = [codec =
                          localcrypto::TaskCodec{data_dir.string()}](std::string_view input_json) {
    return codec.DecryptInputJSON(input_json);
  };
  cb.resolve_config = [&road](const generation::Config& config) {
    return road.ResolveProviderConfig(config);
  };
  cb.build_call_context = [&road](const Context& ctx, const model::Task& task) {
    return road.Binding().WithTaskAnalytics(ctx, task);
  };
  cb.log_task = [&road](std::string_view user_id, std::string_view task_id, std::string_view level,
                        std::string_view message, std::string_view payload) {
    return road.Log(user_id, task_id, level, message, payload);
  };
  cb.managed = &kManagedToolControl;
  return cb;
}

class ServiceProviderControl final : public task::ProviderControl {
 public:
  ServiceProviderControl(const GenerationRoad* road, std::filesystem::path data_dir,
                         repository::Repository repo)
      : road_(road), data_dir_(std::move(data_dir)), repo_(std::move(repo)) {}

  // A store error from the request is passed on as it is. A provider that answers 500 takes the
  // other way: the request returns success, the row says "uncertain", and the row's error text
  // becomes this method's failure.
  Status RequestCancel(const Context& ctx, const model::Task& task) const override {
    ZX_RETURN_IF_ERROR(RequestTaskProviderCancellation(*road_, data_dir_, repo_, ctx, task));
    // The generic cancel records every provider-side failure on the row
    // and answers success; the task log still has to say that the job may
    // run on.
    auto row = repository::LoadTaskByID(repo_, task.id, task.user_id);
    // `task` is the caller's copy from before the request, so the outcome shows only on the row
    // just loaded. A row that cannot be loaded ends in Ok, as does one marked "requested".
    if (row && row->provider_cancel_status == "uncertain") {
      return Fail(row->provider_cancel_error.empty() ? std::string("上游取消状态待确认")
                                                     : row->provider_cancel_error);
    }
    return Ok();
  }

 private:
  // Built before the task service that holds this port, and outliving it.
  const GenerationRoad* road_;
  std::filesystem::path data_dir_;
  repository::Repository repo_;
};

}  // namespace

Status RequestTaskProviderCancellation(const GenerationRoad& road,
                                       const std::filesystem::path& data_dir,
                                       const repository::Repository& repo, const Context& ctx,
                                       const model::Task& task) {
  return generation::RequestProviderCancellation(ctx, repo, &task,
                                                 CancellationCallbacks(road, data_dir, repo));
}

// Uses the same callbacks as the request, so the check finds the job id, opens the input and
// resolves the config just as the cancel did.
Status ReconcileTaskProviderCancellation(const GenerationRoad& road,
                                         const std::filesystem::path& data_dir,
                                         const repository::Repository& repo, const Context& ctx,
                                         const model::Task& task) {
  return generation::ReconcileProviderCancellation(ctx, repo, task,
                                                   CancellationCallbacks(road, data_dir, repo));
}

// The port keeps the address of `road`, which must therefore live until the last shared pointer to
// the port is gone.
std::shared_ptr<const task::ProviderControl> NewTaskProviderControl(
    const GenerationRoad& road, std::filesystem::path data_dir,
    const repository::Repository& repo) {
  return std::make_shared<const ServiceProviderControl>(&road, std::move(data_dir), repo);
}

LoopSpec ProviderCancellationLoop(const GenerationRoad& road, std::filesystem::path data_dir,
                                  std::string worker_id, const repository::Repository& repo) {
  LoopSpec spec;
  spec.name = "provider cancellation reconciliation";
  // The callbacks below refer to this closure's own copies and to `ctx` and `runner` by reference.
  // That holds because the starter finishes the body before it returns; with the body on another
  // thread, `ctx` and `runner` could end while it still used them.
  spec.run = [&road, data_dir = std::move(data_dir), worker_id = std::move(worker_id), repo](
                 const Context& ctx, const LoopPassRunner& runner) {
    // The loop runs on this loop's own task until the worker's context ends.
    generation::ReconcileLoopStarter inline_start =
        [&ctx](std::function<void(const Context&)> body) {
          // Blocks until the body returns, so the `true` below is given after the loop has ended,
          // not when it begins.
          body(ctx);
          return true;
        };
    (void)generation::StartProviderCancellationReconciliation(
        inline_start, repo, worker_id,
        [&road, &data_dir, &repo](const Context& call, const model::Task& task) {
          // Passes on `call`, the context that came with this task, rather than the outer `ctx`,
          // so whatever the loop sets on it reaches the check.
          return ReconcileTaskProviderCancellation(road, data_dir, repo, call, task);
        },
        [&road](std::string_view user_id, std::string_view task_id, std::string_view level,
                std::string_view message, std::string_view payload) {
          return road.Log(user_id, task_id, level, message, payload);
        },
        [&runner](const std::function<void()>& tick) { runner(tick); });
  };
  return spec;
}

}  // namespace zolvex::app
