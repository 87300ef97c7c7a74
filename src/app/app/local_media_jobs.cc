#include "app/app/local_media_jobs.h"

#include <utility>

#include "app/app/media_openers.h"
#include "app/app/workspace_platform.h"
#include "app/app/workspace_resources.h"
#include "base/kernel/not_built.h"
#include "base/platform/service.h"
#include "media/transcription/executor.h"
#include "store/model/task_records.h"
#include "tasks/depthcapture/service.h"
#include "tasks/task/local_timeline_jobs.h"
#include "tasks/task/media_transform.h"

namespace zolvex::app {
namespace {

class ServiceFeatures final : public task::LocalTaskFeatures {
 public:
  explicit ServiceFeatures(platform::Service* platform) : platform_(platform) {}
  Status Require(std::string_view feature) const override {
    return platform_->RequireFeature(feature);
  }

 private:
  platform::Service* platform_;
};

class ServiceMedia final : public task::LocalTaskMedia {
 public:
  explicit ServiceMedia(asset::Service* assets) : assets_(assets) {}
  zolvex::Result<std::optional<model::Resource>> Resource(std::string_view user_id,
                                                          std::string_view id) const override {
    auto found = assets_->Resource(user_id, id);
    if (!found) return std::optional<model::Resource>();
    return std::optional<model::Resource>(std::move(*found));
  }

 private:
  asset::Service* assets_;
};

class OpenedBody final : public transcription::MediaStream {
 public:
  explicit OpenedBody(std::unique_ptr<asset::Body> body) : body_(std::move(body)) {}
  ~OpenedBody() override { body_->Close(); }
  zolvex::Result<size_t> Read(std::span<char> out) override { return body_->Read(out); }

 private:
  std::unique_ptr<asset::Body> body_;
};

}  // namespace

std::shared_ptr<const task::LocalTaskFeatures> ServiceLocalTaskFeatures(const ServiceOptions& o) {
  return std::make_shared<ServiceFeatures>(o.platform);
}

std::shared_ptr<const task::LocalTaskMedia> ServiceLocalTaskMedia(const ServiceOptions& o) {
  return std::make_shared<ServiceMedia>(&o.resources->Assets());
}

task::ManagedTranscriptionAccount ServiceManagedTranscriptionAccount(
    const ServiceOptions& options) {
  task::ManagedTranscriptionAccount account;
  if (options.managed == nullptr || !options.refresh_managed_catalog) return account;
  account.resolve = [managed = options.managed]() -> Result<task::ManagedTranscriptionCredential> {
    ZX_ASSIGN_OR_RETURN(std::optional<ManagedCredential> held, LookupManagedCredential(managed));
    if (!held) return Fail(Error::New("请先连接 Zolvex"));
    return task::ManagedTranscriptionCredential{std::move(held->token_id),
                                                std::move(held->base_url), std::move(held->api_key),
                                                std::move(held->account_id)};
  };
  account.refresh_catalog = options.refresh_managed_catalog;
  return account;
}

LocalMediaJobs::LocalMediaJobs(const ServiceOptions& o, depthcapture::Service* depth,
                               const repository::Repository& repo,
                               const taskruntime::TerminalLogger& log,
                               const taskruntime::TerminalOutputs* outputs)
    : depth_(depth) {
  // The resource store and the platform were built before the worker and
  // outlive it, as depth capture and the task log do.
  asset::Service* assets = &o.resources->Assets();
  platform::Service* platform = o.platform;
  const task::LocalJobLogFn log_info = [&log](std::string_view user_id, std::string_view task_id,
                                              std::string_view message, std::string_view detail) {
    return log.Log(user_id, task_id, model::kTaskLogInfo, message, detail);
  };

  task::TimelineRenderPorts& render = render_;
  render.repo = repo;
  render.recover_owned = [assets](std::string_view user_id, std::string_view key,
                                  const asset::ArtifactProducer& produce) {
    return assets->RecoverOwned(user_id, key, produce);
  };
  render.render_sources = [assets](std::string_view user_id) {
    return NewRenderSourceOpener(assets, std::string(user_id));
  };
  // What a succeeded render is owed, as every succeeded task; it outlives
  // the worker.
  render.deliver = [outputs](const model::Task& task) -> Status {
    if (outputs == nullptr) return Fail(WorkspaceNotInitialized());
    return outputs->DeliverSucceededTask(task);
  };
  render.log_info = log_info;

  task::TimelineTranscriptionPorts& transcribe = transcribe_;
  transcribe.repo = repo;
  transcribe.require_feature = [platform] {
    return platform->RequireFeature("timelineTranscription");
  };
  transcribe.log_info = log_info;
  transcribe.env = o.tools.env;
  transcribe.new_executor = [assets, tools = o.tools](std::string_view user_id,
                                                      std::string_view whisper_base) {
    transcription::Executor e;
    auto opener = std::make_shared<TranscribeMediaOpener>(assets, std::string(user_id));
    e.media = [opener](const Context& ctx,
                       std::string_view id) -> zolvex::Result<transcription::OpenedMedia> {
      ZX_ASSIGN_OR_RETURN(TranscribeMedia media, opener->Open(ctx, id));
      return transcription::OpenedMedia{std::move(media.mime_type),
                                        std::make_unique<OpenedBody>(std::move(media.body))};
    };
    e.client = transcription::NewClient(whisper_base);
    e.tools = tools;
    return e;
  };
  if (task::ManagedTranscriptionAccount account = ServiceManagedTranscriptionAccount(o);
      account.resolve) {
    transcribe.managed_credential = [resolve = std::move(account.resolve)](const Context&) {
      return resolve();
    };
  }

  task::CanvasMediaPorts& media = media_;
  media.repo = repo;
  media.recover_owned = render.recover_owned;
  media.open_resource = [assets](std::string_view user_id,
                                 std::string_view id) -> zolvex::Result<task::OpenedResource> {
    ZX_ASSIGN_OR_RETURN(asset::Service::Opened opened, assets->Open(user_id, id));
    return task::OpenedResource{std::move(opened.resource), std::move(opened.body)};
  };
  media.deliver = render.deliver;
  media.log = [&log](std::string_view user_id, std::string_view task_id, std::string_view level,
                     std::string_view message, std::string_view detail) {
    return log.Log(user_id, task_id, level, message, detail);
  };
  media.log_info = log_info;
  media.tools = o.tools;
}

Status LocalMediaJobs::Run(const model::Task& task, const Context& ctx) const {
  if (task.type == model::kTaskTypeTimelineTranscription) {
    return task::ProcessTimelineTranscription(ctx, transcribe_, task);
  }
  if (task.type == model::kTaskTypeTimelineRender) {
    return task::ProcessTimelineRender(ctx, render_, task);
  }
  if (task.type == model::kTaskTypeCanvasMediaTransform) {
    return task::ProcessZadavuMedia(ctx, media_, task);
  }
  if (task.type == model::kTaskTypeDepthCapture) {
    if (depth_ == nullptr) return Fail(WorkspaceNotInitialized());
    return depth_->Process(ctx, &task);
  }
  return Fail(task::kErrLocalJobNotAvailable);
}

}  // namespace zolvex::app
