// The generation road's runtime: the adapters that present the workspace's
// services as the ports of generation::CallRuntime, the runner table of its
// generations, and the binding of both into a call's Context.
#include "app/app/generation_binding.h"

#include <boost/json.hpp>
#include <memory>
#include <string>
#include <utility>

#include "app/app/artifact_persistence.h"
#include "app/app/generation_road.h"
#include "app/app/workspace_basics.h"
#include "app/app/workspace_platform.h"
#include "base/kernel/text.h"
#include "library/asset/public_signature.h"
#include "library/asset/service.h"
#include "library/resource/public_links.h"
#include "providers/failure/stored.h"
#include "providers/generation/capability_resolve.h"
#include "providers/generation/executor.h"
#include "providers/generation/image/style_execution.h"
#include "providers/generation/managed/library_video_preflight.h"
#include "providers/generation/protocols/plugin_host.h"
#include "providers/generation/protocols/protocol_task_run.h"
#include "providers/generation/protocols/protocol_transport_binding.h"
#include "providers/generation/references/reference_storage_port.h"
#include "providers/generation/references/reference_video.h"
#include "providers/generation/registry.h"
#include "providers/generation/runners/provider_runners.h"
#include "providers/generation/runtime.h"
#include "providers/generation/text/prompt_port.h"
#include "providers/generation/transport/provider_progress.h"
#include "providers/generation/transport/provider_request_log.h"
#include "providers/generation/transport/runtime_binding.h"
#include "providers/generation/transport/runtime_port_bodies.h"
#include "providers/generation/transport/transport.h"
#include "providers/pluginhost/host.h"
#include "store/repository/resources/resource_store.h"
#include "store/repository/tasks/task_progress.h"
#include "tasks/managed/media_erase.h"
#include "tasks/managed/media_upscale.h"
#include "tasks/mediaattempt/managed_media_port.h"
#include "tasks/mediaattempt/service.h"
#include "tasks/task/progress.h"

namespace zolvex::app {

// In the order they are built: the managed service's upscale and erase
// runners before the provider runners, which hold them.
struct GenerationRoad::Parts {
  const managed::UpscaleTaskRunner upscale;
  const managed::SubtitleEraseTaskRunner erase;
  std::unique_ptr<const generation::ProviderRunners> provider;
  // The provider runners' record, with a test's image runner in place.
  generation::Runners runners;
  std::shared_ptr<task::DeliveryProgressRegistry> delivery;
  task::ReferenceProgressMap references;
  // Over the ports every binding shares and the task ports below.
  std::shared_ptr<const generation::RuntimeBinding> binding;
};

namespace {

using generation::Input;
using generation::ResourceInfo;

// The database handle of a service that has one, for the port bodies that
// take an optional repository.
const repository::Repository* BindingRepoOrNull(const std::optional<repository::Repository>& repo) {
  return repo ? &*repo : nullptr;
}

generation::TaskLogger BindingTaskLogger(const GenerationRoad* service) {
  return [service](std::string_view user_id, std::string_view task_id, std::string_view level,
                   std::string_view message, std::string_view payload) {
    return service->Log(user_id, task_id, level, message, payload);
  };
}

std::optional<model::Task> BindingTaskOfRequest(const Context& ctx) {
  return generation::TaskFromContext(ctx);
}

// The caller's user id, not the record's: the generation code compares
// what it asked for.
ResourceInfo BindingResourceInfo(std::string_view user_id, const model::Resource& row) {
  ResourceInfo info;
  info.user_id = std::string(user_id);
  info.id = row.id;
  info.status = row.status;
  info.kind = row.kind;
  info.mime_type = row.mime_type;
  info.provider = row.provider;
  info.size = row.size;
  info.width = row.width;
  info.height = row.height;
  info.duration_ms = row.duration_ms;
  return info;
}

class BindingResourceBody : public platform::PayloadReader {
 public:
  explicit BindingResourceBody(std::unique_ptr<asset::Body> body) : body_(std::move(body)) {}
  ~BindingResourceBody() override {
    if (body_) body_->Close();
  }
  zolvex::Result<size_t> Read(char* buf, size_t n) override { return body_->Read({buf, n}); }

 protected:
  std::unique_ptr<asset::Body> body_;
};

// A body that is an open file of the store: the video preflight measures
// it by its status instead of reading it through.
class BindingFileResourceBody final : public BindingResourceBody, public generation::OpenFileBody {
 public:
  using BindingResourceBody::BindingResourceBody;
  int FileDescriptor() const override { return body_->File()->fd(); }
};

class AppResourcePort final : public generation::ResourcePort,
                              public generation::ResourceMetadataPort,
                              public generation::GeneratedVideoStorePort {
 public:
  AppResourcePort(const GenerationRoad* service, std::optional<repository::Repository> repo)
      : service_(service), repo_(std::move(repo)) {}

  zolvex::Result<ResourceInfo> Lookup(std::string_view user_id,
                                      std::string_view resource_id) const override {
    ZX_ASSIGN_OR_RETURN(model::Resource row, Row(user_id, resource_id));
    return BindingResourceInfo(user_id, row);
  }

  zolvex::Result<generation::OpenedResource> Open(std::string_view user_id,
                                                  std::string_view resource_id) const override {
    ZX_ASSIGN_OR_RETURN(asset::Service::Opened opened,
                        service_->deps().resources->Open(user_id, resource_id));
    generation::OpenedResource out;
    out.info = BindingResourceInfo(user_id, opened.resource);
    if (opened.body && opened.body->File() != nullptr) {
      out.body = std::make_unique<BindingFileResourceBody>(std::move(opened.body));
    } else {
      out.body = std::make_unique<BindingResourceBody>(std::move(opened.body));
    }
    return out;
  }

  zolvex::Result<std::string> PublicURL(const ResourceInfo& resource,
                                        TimePoint expires) const override {
    ZX_ASSIGN_OR_RETURN(model::Resource row, Row(resource.user_id, resource.id));
    return resource::DirectURL(&row, expires, LinkKey());
  }

  zolvex::Result<std::string> HTTPSPublicURL(const ResourceInfo& resource,
                                             TimePoint expires) const override {
    ZX_ASSIGN_OR_RETURN(model::Resource row, Row(resource.user_id, resource.id));
    return resource::SignedHTTPSPublicURL(&row, expires, LinkKey());
  }

  bool LocalMode() const override { return service_->deps().local_mode; }
  const generation::ResourceMetadataPort* Metadata() const override { return this; }
  const generation::GeneratedVideoStorePort* VideoStore() const override { return this; }

  zolvex::Result<ResourceInfo> EnsureMetadata(const Context& ctx, std::string_view user_id,
                                              std::string_view resource_id) const override {
    ZX_ASSIGN_OR_RETURN(model::Resource row,
                        service_->deps().resources->EnsureMediaMetadata(ctx, user_id, resource_id));
    return BindingResourceInfo(user_id, row);
  }

  // A runner's own finished download, filed under the output's key like a
  // delivered result, so a delivery of the same output finds it stored.
  zolvex::Result<ResourceInfo> PersistGeneratedVideoFile(
      const generation::GeneratedVideoFile& file) const override {
    ZX_ASSIGN_OR_RETURN(
        model::Resource row,
        app::PersistGeneratedVideoFile(service_->deps().resources, file.user_id, file.key,
                                       file.mime_type, file.path, static_cast<int>(file.width),
                                       static_cast<int>(file.height), file.duration_ms));
    return BindingResourceInfo(file.user_id, row);
  }

 private:
  zolvex::Result<model::Resource> Row(std::string_view user_id, std::string_view id) const {
    if (!repo_) return Fail(WorkspaceNotInitialized());
    return repository::ResourceForUser(*repo_, user_id, id);
  }
  // Links are signed with a key derived from the workspace key, never with
  // the workspace key itself.
  asset::SigningKeySource LinkKey() const {
    return asset::LinkSigningKeySource([service = service_] {
      return WorkspaceKeyBytes(service->deps().data_dir, service->clock());
    });
  }

  const GenerationRoad* service_;
  std::optional<repository::Repository> repo_;
};

class AppLimitsPort final : public generation::LimitsPort {
 public:
  explicit AppLimitsPort(const GenerationRoad* service) : service_(service) {}

  zolvex::Result<generation::ChannelSlot> AcquireChannelSlot(
      const Context& ctx, std::string_view channel_id, std::string_view slot_key,
      std::chrono::nanoseconds lease) const override {
    platform::ChannelSlot slot =
        service_->deps().platform->AcquireChannelSlot(ctx, channel_id, slot_key, lease);
    if (!slot.err) return Fail(slot.err.error());
    return generation::ChannelSlot{.release = std::move(slot.release),
                                   .concurrency_limit = slot.limit};
  }

  // The coordinator keeps no channel statistics, so no circuit is ever
  // open; the context's end still stops the call. Failures reach the
  // platform through RecordChannelResult.
  zolvex::Result<bool> CircuitOpen(const Context& ctx, std::string_view) const override {
    if (Status done = ctx.Err(); !done) return Fail(done.error());
    return false;
  }

  // The policy is read on every call: a changed limit holds at once.
  zolvex::Result<int64_t> GeneratedFileBytes(const Context&) const override {
    ZX_ASSIGN_OR_RETURN(platform::RuntimePolicySetting policy, service_->RuntimePolicy());
    return Megabytes(policy.resource.generated_file_mb);
  }

  Status RecordChannelResult(const Context& ctx, std::string_view channel_id,
                             bool failed) const override {
    return service_->deps().platform->RecordChannelResult(ctx, channel_id, !failed);
  }

  zolvex::Result<int64_t> ResourceUploadBytes(const Context&) const override {
    ZX_ASSIGN_OR_RETURN(platform::RuntimePolicySetting policy, service_->RuntimePolicy());
    return Megabytes(policy.resource.resource_upload_mb);
  }

 private:
  const GenerationRoad* service_;
};

// Without a service the port records request evidence only: no call log
// row, no poll notice, no progress.
class AppReceiptPort final : public generation::ReceiptPort {
 public:
  AppReceiptPort(const GenerationRoad* service, std::optional<repository::Repository> repo,
                 Logger log)
      : service_(service), repo_(std::move(repo)), log_(std::move(log)) {}

  void Observe(const generation::TransportObservation& observation) const override {
    if (!service_) {
      generation::ObserveTransportReceipt(nullptr, {}, {}, observation, RealClock().Now());
      return;
    }
    generation::CallLogSink sink = [service = service_, log = log_](model::ApiCallLog row) {
      // A lost row must not fail the provider call it describes.
      if (Status st = service->LogAPICall(std::move(row)); !st) {
        log.WithComponent("app").Warn("provider call log write failed: " + st.error().Text());
      }
    };
    generation::ObserveTransportReceipt(BindingRepoOrNull(repo_), BindingTaskOfRequest, sink,
                                        observation, service_->clock().Now());
  }

  void NotifyPoll(const Context& ctx, std::string_view state,
                  const std::optional<Error>& err) const override {
    if (!service_) return;
    generation::NotifyPollReceipt(ctx, BindingRepoOrNull(repo_), BindingTaskLogger(service_), state,
                                  err);
  }

  void SyncProgress(std::string_view task_id, std::string_view response_body) const override {
    if (!service_) return;
    generation::SyncProviderTaskProgress(BindingRepoOrNull(repo_), task_id, response_body, log_);
  }

 private:
  const GenerationRoad* service_;
  std::optional<repository::Repository> repo_;
  Logger log_;
};

class AppTaskStagePort final : public generation::StagePort {
 public:
  AppTaskStagePort(const GenerationRoad* service, std::optional<repository::Repository> repo,
                   model::Task task)
      : service_(service), repo_(std::move(repo)), task_(std::move(task)) {}

  Status SetStage(const Context& ctx, std::string_view stage) const override {
    if (!repo_) return Fail(WorkspaceNotInitialized());
    return generation::SetTaskStage(ctx, *repo_, BindingTaskLogger(service_), stage, task_);
  }

  Status SetNextPoll(const Context& ctx, std::optional<Duration> wait) const override {
    if (!repo_) return Fail(WorkspaceNotInitialized());
    return repository::UpdateTaskNextPollForLease(repo_->WithContext(ctx), task_.id,
                                                  task_.lease_owner, wait);
  }

 private:
  const GenerationRoad* service_;
  std::optional<repository::Repository> repo_;
  model::Task task_;
};

class AppTaskDeliveryPort final : public generation::DeliveryProgressPort {
 public:
  AppTaskDeliveryPort(const GenerationRoad* service, std::optional<repository::Repository> repo,
                      std::string task_id)
      : service_(service), repo_(std::move(repo)), task_id_(std::move(task_id)) {}

  void ReportDelivery(const generation::DeliveryProgress& progress) const override {
    const std::string key = Key();
    if (key.empty()) return;
    // The attempt count is the download retry's own business.
    service_->DeliveryProgress().Record(key, {.output_index = task::DeliveryOutputIndex(key),
                                              .downloaded_bytes = progress.received_bytes,
                                              .total_bytes = progress.total_bytes,
                                              .bytes_per_second = progress.bytes_per_second,
                                              .updated_at = 0,
                                              .state = progress.state});
  }

  void ClearDelivery() const override {
    const std::string key = Key();
    if (key.empty()) return;
    service_->DeliveryProgress().Clear(key);
    generation::LogTaskPhase(BindingRepoOrNull(repo_), BindingTaskLogger(service_), Trim(task_id_),
                             "result_transfer_end");
  }

 private:
  // A whole-task download reports as output 0.
  std::string Key() const {
    std::string id = Trim(task_id_);
    if (id.empty() || !service_) return "";
    return id + ":0";
  }

  const GenerationRoad* service_;
  std::optional<repository::Repository> repo_;
  std::string task_id_;
};

// Replayable image requests go through the service's media attempts; a
// service without a workspace database has nowhere to freeze them.
class AppImagePort final : public generation::ImageSubmissionPort {
 public:
  AppImagePort(const GenerationRoad* service, bool has_repo)
      : service_(service), has_repo_(has_repo) {}

  zolvex::Result<generation::InterceptedImageRequest> Intercept(
      const Context& ctx, const outbound::HttpRequest& request) const override {
    const generation::ImageSubmissionService* submissions =
        has_repo_ ? &service_->MediaAttempts() : generation::UnavailableImageSubmissions().get();
    return generation::InterceptImageRequest(ctx, request, true, submissions, BindingTaskOfRequest);
  }

 private:
  const GenerationRoad* service_;
  bool has_repo_;
};

class AppConfigPort final : public generation::ConfigPort {
 public:
  // `admitted`: the port of a task the creation service admitted on a
  // stored system channel.
  AppConfigPort(const GenerationRoad* service, std::optional<repository::Repository> repo,
                bool admitted = false, Logger log = {}, std::string user_id = {},
                std::string task_id = {})
      : service_(service),
        repo_(std::move(repo)),
        admitted_(admitted),
        log_(std::move(log)),
        user_id_(std::move(user_id)),
        task_id_(std::move(task_id)) {}

  zolvex::Result<generation::Config> Resolve(const generation::Config& config) const override {
    if (!admitted_) return service_->ResolveProviderConfig(config);
    auto resolved = service_->ResolveAdmittedProviderConfig(config);
    if (!resolved) LogUnresolved(config, resolved.error());
    return resolved;
  }

  Status ApplyCapabilities(const Context& ctx, Input& input) const override {
    if (!repo_) return Fail(WorkspaceNotInitialized());
    return generation::ApplyStandardCapabilities(
        ctx, *repo_, [service = service_] { return service->ReadLocalModelConfig(); }, &input);
  }

  // A local workspace uploads no private provider assets: every reference
  // keeps its address and data, whatever the configuration asks.
  Status SyncArkPrivateAssets(const Context&, std::string_view, Input&) const override {
    return Ok();
  }

 private:
  const GenerationRoad* service_;
  std::optional<repository::Repository> repo_;
  bool admitted_ = false;
  Logger log_;
  std::string user_id_;
  std::string task_id_;

  // The admitted channel of a creation task is gone: the run ends before
  // any request, and both logs say which channel and why.
  void LogUnresolved(const generation::Config& config, const Error& err) const {
    const std::string channel = Trim(config.channel_id);
    log_.WithComponent("creation")
        .Warn("creation task route not resolved, nothing sent: task_id=" + task_id_ +
              " channel_id=" + channel + " error=" + err.Text());
    if (!Trim(task_id_).empty()) {
      (void)service_->Log(user_id_, task_id_, model::kTaskLogWarn,
                          "创作任务的渠道不可用，请求未发送",
                          "channel_id=" + channel + " " + err.Text());
    }
  }
};

class AppMediaProbe final : public generation::MediaProbePort {
 public:
  Status ProbeSeedance2Video(const generation::Config& config, int index, generation::Media& media,
                             std::string_view video_bytes) const override {
    return generation::ApplySeedance2VideoProbe(config, index, media, video_bytes);
  }
};

generation::ProtocolTaskDeps BindingProtocolDeps(const Clock& clock, const Logger& log) {
  generation::ProtocolTaskDeps deps;
  deps.result.transport = generation::ProviderProtocolTransport(clock);
  deps.host = pluginhost::ProgramHost();
  deps.warn = log;
  return deps;
}

}  // namespace

GenerationRoad::GenerationRoad(Deps deps) : deps_(std::move(deps)) {
  if (deps_.clock == nullptr) deps_.clock = &RealClock();
  // The binding shares the attempts' managed media port, so the attempts
  // come first; they reach the binding only when a call runs.
  BuildMediaAttempts();
  BuildBinding();
}

GenerationRoad::~GenerationRoad() = default;

void GenerationRoad::BuildBinding() {
  auto parts = std::make_unique<Parts>();
  const Clock* clock = deps_.clock;
  parts->provider = std::make_unique<const generation::ProviderRunners>(
      BindingProtocolDeps(*clock, deps_.log), &parts->upscale, &parts->erase);
  parts->runners = parts->provider->Table();
  if (deps_.image_runner) parts->runners.image = deps_.image_runner;
  generation::RuntimeBinding::Deps d;
  generation::CallRuntime& p = d.ports;
  auto resources = std::make_shared<AppResourcePort>(this, deps_.repo);
  p.reference_storage = std::make_shared<generation::localReferenceStoragePort>(
      [local = deps_.local_mode] { return local; }, deps_.data_dir,
      [resources](std::string_view user_id, std::string_view resource_id) {
        return resources->Open(user_id, resource_id);
      });
  p.resources = resources;
  p.limits = std::make_shared<AppLimitsPort>(this);
  p.receipts = std::make_shared<AppReceiptPort>(this, deps_.repo, deps_.log);
  p.images = std::make_shared<AppImagePort>(this, deps_.repo.has_value());
  // Managed media submissions keep their send record in the attempts'
  // rows; without a workspace database there is none, and the managed
  // client refuses to submit.
  if (deps_.repo) p.managed_media = MediaAttempts().ManagedPort();
  p.prompt = std::make_shared<const generation::ServicePromptPort>(deps_.prompts);
  p.config = std::make_shared<AppConfigPort>(this, deps_.repo);
  if (deps_.repo) p.style = std::make_shared<generation::RepositoryStylePort>(*deps_.repo);
  p.probe = std::make_shared<AppMediaProbe>();
  parts->delivery = std::make_shared<task::DeliveryProgressRegistry>(clock);
  d.admitted_config = [this](std::string_view user_id, std::string_view task_id) {
    return std::make_shared<const AppConfigPort>(this, deps_.repo, true, deps_.log,
                                                 std::string(user_id), std::string(task_id));
  };
  d.task_stages = [this](const model::Task& task) {
    return std::make_shared<const AppTaskStagePort>(this, deps_.repo, task);
  };
  d.task_delivery = [this](std::string_view task_id) {
    return std::make_shared<const AppTaskDeliveryPort>(this, deps_.repo, std::string(task_id));
  };
  d.task_references = [references = parts->references](std::string_view task_id) {
    return std::shared_ptr<const generation::ReferenceProgressPort>(references.NewPort(task_id));
  };
  if (!deps_.data_dir.empty()) {
    d.download_partial_path = [dir = deps_.data_dir, clock](std::string_view user_id,
                                                            std::string_view task_id) {
      return ArtifactDownloadPartialPath(dir, user_id, std::string(task_id) + ":provider", *clock)
          .string();
    };
  }
  d.bind_media_client = deps_.bind_media_client;
  d.clock = clock;
  parts->binding = std::make_shared<const generation::RuntimeBinding>(std::move(d));
  parts_ = std::move(parts);
}

const generation::Runners& GenerationRoad::Runners() const { return parts_->runners; }

task::DeliveryProgressRegistry& GenerationRoad::DeliveryProgress() const {
  return *parts_->delivery;
}

const task::ReferenceProgressMap& GenerationRoad::ReferenceProgress() const {
  return parts_->references;
}

const generation::RuntimeBinding& GenerationRoad::Binding() const { return *parts_->binding; }

Context BindRequestReceipts(const Context& ctx) {
  auto [runtime, found] = generation::RuntimeFromContext(ctx);
  if (runtime.receipts) return ctx;
  if (std::optional<generation::CallMeta> analytics = generation::AnalyticsCallMetaFromContext(ctx);
      analytics && Trim(runtime.call.user_id).empty() && Trim(runtime.call.task_id).empty()) {
    runtime.call = std::move(*analytics);
  }
  runtime.receipts = std::make_shared<AppReceiptPort>(nullptr, std::nullopt, Logger());
  return generation::WithRuntime(ctx, std::move(runtime));
}

std::string ProviderUserFacingErrorMessage(const std::optional<Error>& err) {
  return failure::ClassifyTaskFailure(err).UserMessage();
}

std::string TaskFailureErrorCode(const Error& err) {
  std::string category = failure::ClassifyTaskFailure(err).category;
  return category.empty() ? std::string("unknown") : category;
}

bool PersistedFailureBlocksRetry(std::string_view message, std::string_view stage,
                                 std::string_view code) {
  return failure::PersistedFailureBlocksRetry(message, stage, code);
}

Context EnsureOfficialProtocolAdapter(const Context& ctx, std::string_view protocol_id) {
  return generation::EnsureOfficialProtocolAdapter(ctx, protocol_id);
}

std::pair<protocol::AdapterPtr, bool> DeclarativeProtocolAdapterForContext(
    const Context& ctx, std::string_view protocol_id) {
  return generation::DeclarativeProtocolAdapterForContext(ctx, protocol_id);
}

}  // namespace zolvex::app
