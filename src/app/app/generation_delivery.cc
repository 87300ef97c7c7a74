// The application's side of output delivery: the workspace's one deliverer
// over the repository, its media port, the delivery of a task that has just
// succeeded, and the recovery loop that delivers again whatever a crash, a
// failed store or a refused download left incomplete. A saved completion
// wakes the loop, so a result is delivered at once rather than at the next
// tick.
#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/app/application.h"
#include "app/app/artifact_persistence.h"
#include "app/app/assistant_passes.h"
#include "app/app/generation_road.h"
#include "app/app/image_download_headers.h"
#include "app/app/managed_artifact_refresh.h"
#include "app/app/managed_delivery_artifact.h"
#include "app/app/service_steps.h"
#include "app/app/workspace_diagnostics.h"
#include "app/app/workspace_resources.h"
#include "base/kernel/run_folder.h"
#include "base/kernel/temp_folder.h"
#include "base/kernel/text.h"
#include "base/localcrypto/local_crypto.h"
#include "base/localcrypto/task_codec.h"
#include "providers/generation/managed/tool_video_audio.h"
#include "providers/generation/transport/runtime_binding.h"
#include "providers/generation/types.h"
#include "tasks/mediaattempt/service.h"
#include "tasks/task/video_recovery.h"
#include "tasks/taskbinding/output_binder.h"
#include "tasks/taskbinding/task_output_delivery.h"
#include "tasks/taskdelivery/deliverer.h"
#include "tasks/taskdelivery/delivery_store.h"
#include "tasks/taskdelivery/download_control.h"
#include "tasks/taskdelivery/inline_ingest.h"
#include "tasks/taskdelivery/recovery_loops.h"

namespace zolvex::app {
namespace {

constexpr Duration kDeliveryRecoveryPeriod = std::chrono::seconds(30);
constexpr Duration kDeliveryFastRecoveryPeriod = std::chrono::seconds(5);
constexpr Duration kStaleTemporaryFolderAge = std::chrono::hours(24);

// Stores an output the result names by address as a resource of the task's
// user, filed under the output's delivery identity ("<task id>:<index>"),
// so a repeated delivery finds the file already stored. Inline data URLs
// are decoded within the generated media limit; provider links are fetched
// by the resumable download into the workspace's download cache, so a
// retried delivery continues a partial file where the last one stopped.
class GenerationDeliveryMedia final : public taskdelivery::Media {
 public:
  GenerationDeliveryMedia(const GenerationRoad* road, asset::Service* resources,
                          std::filesystem::path data_dir, const Clock* clock,
                          WorkspaceRuntime* runtime, std::optional<repository::Repository> repo,
                          ManagedTaskQuery managed_query)
      : road_(road),
        resources_(resources),
        data_dir_(std::move(data_dir)),
        clock_(clock),
        runtime_(runtime),
        repo_(std::move(repo)),
        managed_query_(std::move(managed_query)) {}

  zolvex::Result<model::Resource> PersistRemoteArtifact(std::string_view user_id,
                                                        std::string_view media_type,
                                                        std::string_view artifact_ref,
                                                        std::string_view identity) const override {
    DeliveryMediaDeps deps;
    deps.data_dir = data_dir_;
    deps.resources = resources_;
    deps.decode_data_url =
        [road = road_](std::string_view ref) -> zolvex::Result<DecodedGenerationDataURL> {
      ZX_ASSIGN_OR_RETURN(taskdelivery::DecodedDataURL decoded,
                          taskdelivery::DecodeInlineDataURL(ref));
      ZX_ASSIGN_OR_RETURN(int64_t limit, road->GeneratedMediaMaxBytes());
      ZX_RETURN_IF_ERROR(taskdelivery::CheckInlineSize(decoded.bytes.size(), limit));
      return DecodedGenerationDataURL{.media_type = std::move(decoded.media_type),
                                      .bytes = std::move(decoded.bytes)};
    };
    deps.max_bytes = [road = road_] { return road->GeneratedMediaMaxBytes(); };
    deps.progress = &road_->DeliveryProgress();
    deps.clock = clock_;
    if (repo_) {
      ImageDownloadHeaderPorts ports;
      ports.repo = *repo_;
      ports.decrypt_task_input = [dir = data_dir_.string()](std::string_view text) {
        return localcrypto::TaskCodec{dir}.DecryptInputJSON(text);
      };
      ports.decrypt_setting = [dir = data_dir_](std::string_view sealed) {
        return localcrypto::Decrypt(dir, sealed);
      };
      ports.resolve_config = [road = road_](const generation::Config& config) {
        return road->ResolveProviderConfig(config);
      };
      ports.resolve_admitted_config = [road = road_](const generation::Config& config) {
        return road->ResolveAdmittedProviderConfig(config);
      };
      ports.registry = road_->ProtocolRegistry();
      ports.clock = clock_;
      deps.managed = [repo = *repo_, dir = data_dir_](std::string_view user, std::string_view key) {
        return ManagedDeliveryArtifact(
            repo, [dir](std::string_view sealed) { return localcrypto::Decrypt(dir, sealed); },
            user, key);
      };
      // A refused signed link is asked for again from the managed task. A
      // managed upscale or erase video gets its source's sound back before
      // it is stored.
      deps.refresh_managed_url = [repo = *repo_, query = managed_query_](
                                     const Context& ctx, std::string_view user,
                                     std::string_view key, std::string_view kind,
                                     const Error& failure) {
        return RefreshManagedArtifactURL(ctx, repo, query, user, key, kind, failure);
      };
      ManagedAudioRestorePorts restore;
      restore.repo = *repo_;
      restore.decrypt_task_input = ports.decrypt_task_input;
      restore.bind_runtime = [road = road_](const Context& ctx, const generation::CallMeta& call) {
        return road->Binding().Apply(ctx, true, call);
      };
      using RestoreEntry = Result<generation::ToolVideoFile> (*)(
          const Context&, const std::string&, const generation::Input&,
          const mediatools::ToolEnvironment&);
      auto restorer = [](RestoreEntry entry) {
        return [entry](const Context& ctx, const std::filesystem::path& video,
                       const generation::Input& input) -> Result<RestoredVideoFile> {
          ZX_ASSIGN_OR_RETURN(generation::ToolVideoFile file,
                              entry(ctx, video.string(), input, mediatools::ToolEnvironment{}));
          return RestoredVideoFile{.path = file.path, .cleanup = std::move(file.cleanup)};
        };
      };
      restore.restore_upscale = restorer(&generation::RestoreUpscaleSourceAudioFile);
      restore.restore_subtitle_erase = restorer(&generation::RestoreSubtitleEraseSourceAudioFile);
      deps.restore_audio = [restore = std::move(restore)](const Context& ctx, std::string_view user,
                                                          std::string_view key,
                                                          const std::filesystem::path& video) {
        return RestoreManagedUpscaleAudioFile(ctx, restore, user, key, video);
      };
      deps.download_headers = [ports = std::move(ports)](
                                  std::string_view user, std::string_view key,
                                  std::string_view kind, std::string_view url) {
        return ImageDownloadHeaders(ports, user, key, kind, url);
      };
    }
    deps.begin_download = [downloads = downloads_, runtime = runtime_](
                              std::string_view user, std::string_view key,
                              Duration timeout) -> zolvex::Result<GenerationDownloadWindow> {
      ZX_ASSIGN_OR_RETURN(taskdelivery::DownloadWindow opened,
                          downloads->Begin(Context::Background(), user, key, timeout));
      const Context ctx = opened.ctx;
      const std::string owned(key);
      // The service's gate stops the download when the workspace drains or
      // closes, and when the task is cancelled.
      if (!runtime->BeginResultDownload(owned, [ctx] { ctx.Cancel(); })) {
        opened.finish(kErrCanceled);
        return Fail(kErrCanceled);
      }
      GenerationDownloadWindow w;
      w.ctx = ctx;
      w.done = [runtime, owned,
                finish = std::move(opened.finish)](const std::optional<Error>& err) {
        runtime->EndResultDownload(owned);
        finish(err);
      };
      return w;
    };
    return PersistRemoteGenerationArtifact(user_id, media_type, artifact_ref, identity,
                                           kRemoteArtifactDownloadTimeout, deps);
  }

  // The result downloads' control, built in the same step after the
  // deliverer that holds this port, and set before the step returns.
  void SetDownloads(taskdelivery::DownloadControl* downloads) { downloads_ = downloads; }

 private:
  // Built before the deliverer that owns this port, and outliving it.
  const GenerationRoad* road_;
  asset::Service* resources_;
  std::filesystem::path data_dir_;
  const Clock* clock_;
  taskdelivery::DownloadControl* downloads_ = nullptr;
  WorkspaceRuntime* runtime_;
  std::optional<repository::Repository> repo_;
  // What the managed service reports now of a task's submission.
  ManagedTaskQuery managed_query_;
};

// The workspace as the result downloads run in it: the runtime's drain and
// the support trace's spans; both outlive the download control.
class WorkspaceDownloads final : public taskdelivery::DownloadHost {
 public:
  WorkspaceDownloads(WorkspaceRuntime& runtime, WorkspaceDiagnostics* diagnostics)
      : runtime_(runtime), diagnostics_(diagnostics) {}

  bool Draining() const override { return runtime_.IsDraining(); }
  taskdelivery::DownloadSpan StartTrace(const Context& parent,
                                        const model::Task& task) const override {
    supporttrace::Started span = StartTaskSpan(*diagnostics_, parent, "generation.download", task);
    return taskdelivery::DownloadSpan{.ctx = span.ctx, .end = std::move(span.end)};
  }
  std::string FailureReason(const Error& err) const override { return SupportFailureReason(&err); }

 private:
  WorkspaceRuntime& runtime_;
  WorkspaceDiagnostics* diagnostics_;
};

}  // namespace

DeliveryParts BuildDelivery(ServiceOptions& o, WorkspaceRuntime& runtime, const Clock& clock,
                            GenerationRoad& road) {
  // The stored input a finished delivery writes back is kept as it is: the
  // public projection of task inputs is not part of this program yet.
  auto store = std::make_shared<taskdelivery::RepoStore>(
      o.repo ? *o.repo : repository::Repository{}, &taskdelivery::StoredInputAsIs);
  // The road is built before this step and outlives it.
  std::shared_ptr<GenerationDeliveryMedia> media;
  if (!o.data_dir.empty())
    media = std::make_shared<GenerationDeliveryMedia>(
        &road, &o.resources->Assets(), o.data_dir, &clock, &runtime, o.repo,
        [&road](const Context& c, const model::Task& task) {
          return road.QueryManagedTaskState(c, task);
        });
  DeliveryParts out;
  out.deliverer = std::make_shared<taskdelivery::Deliverer>(std::move(store), media, &clock);
  out.downloads =
      std::make_shared<taskdelivery::DownloadControl>(taskdelivery::DownloadControlOptions{
          .repo = o.repo ? *o.repo : repository::Repository{},
          .host = std::make_shared<const WorkspaceDownloads>(runtime, o.diagnostics),
          .deliverer = out.deliverer.get(),
          .clock = &clock});
  if (media) media->SetDownloads(out.downloads.get());

  if (!o.completion.prepare_result) {
    o.completion.prepare_result = [&road](const model::Task& task, std::string_view result_json) {
      return road.PrepareCompletionResult(task, result_json);
    };
  }
  return out;
}

taskdelivery::Deliverer& Application::GenerationDeliverer() { return *delivery_.deliverer; }

taskdelivery::DownloadControl& Application::GenerationDownloads() { return *delivery_.downloads; }

void RunDeliveryRecovery(const DeliveryRecoveryParts& p, const Context& ctx,
                         const LoopPassRunner& runner) {
  const Logger log = p.settings.log.WithComponent("app");
  // What a run that died left behind: partial downloads older than a day,
  // and the work folders its media jobs had in the temporary folder. A
  // folder that names its owner goes as soon as that process no longer
  // runs (the temporary folder may be shared with programs of other
  // workspaces, which still run); any other goes after a day. Those
  // folders' times are the file system's, so the real clock judges them.
  if (!p.settings.data_dir.empty()) SweepArtifactDownloads(p.settings.data_dir, p.clock);
  const std::filesystem::path temp = std::filesystem::path(ProcessTempDir());
  for (const std::string& name : RemoveGoneRunFolders(temp)) {
    log.Warn(fmt::format("removed work folder of an ended run: folder={}", name));
  }
  SweepStaleZolvexTempFolders(temp, RealClock().Now() - kStaleTemporaryFolderAge);
  taskdelivery::SplitLoopJobs jobs;
  jobs.fast_interval = kDeliveryFastRecoveryPeriod;
  jobs.slow_interval = kDeliveryRecoveryPeriod;
  jobs.paused = [&runtime = p.runtime] { return runtime.IsDraining(); };
  // The fast job runs the failed image and video passes, each of which
  // skips while one of its own still runs, then the assistant
  // continuations' pass (nothing while there is no agent host to submit
  // to).
  // The canvas failure write-back and the failed image and video passes
  // read only what is owed (a page of owed failures is still a page of
  // canvases to parse); a start waits on none of them. Their first passes
  // come with the fast job's first tick, after the program has begun
  // answering; from then on the write-back rides the slow passes.
  auto write_back_failures = [&p, log] {
    if (Status st = p.binder.RecoverPendingFailures(0); !st) {
      log.Warn(fmt::format("generation canvas failure writeback paused: worker_id={} error={}",
                           p.runtime.WorkerID(), st.error().Text()));
    }
  };
  // The fast job's passes so far; its second (the first tick) begins the
  // failed-media passes and the write-back.
  auto fast_passes = std::make_shared<std::atomic<int>>(0);
  jobs.fast = [&p, ctx, write_back_failures, fast_passes] {
    // The loop's context: a stopping worker ends the passes early.
    if (!p.settings.repo) return;
    const int pass = fast_passes->fetch_add(1);
    if (pass > 0) {
      p.road.MediaAttempts().StartImageRecoveryPass(ctx);
      if (p.failed_videos != nullptr) p.failed_videos->StartPass(ctx);
    }
    if (p.settings.assistant_passes) p.settings.assistant_passes->RunContinuations(ctx);
    if (pass == 1) write_back_failures();
  };
  jobs.slow = [&p, log, write_back_failures, fast_passes] {
    if (p.settings.assistant_passes) p.settings.assistant_passes->ReapIdleTurns();
    if (Status st = p.deliverer.RecoverIncomplete(0); !st) {
      log.Warn(fmt::format("generation delivery recovery paused: worker_id={} error={}",
                           p.runtime.WorkerID(), st.error().Text()));
    }
    if (Status st = p.binder.RecoverPending(0); !st) {
      log.Warn(fmt::format("generation canvas bind recovery paused: worker_id={} error={}",
                           p.runtime.WorkerID(), st.error().Text()));
    }
    if (fast_passes->load() > 1) write_back_failures();
  };
  jobs.run_pass = runner;
  taskdelivery::RunSplitLoops(ctx, p.clock, p.wakeup, jobs);
}

}  // namespace zolvex::app
