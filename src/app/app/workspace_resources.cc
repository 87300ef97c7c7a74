// The workspace's resource store with the lifecycle port the store calls
// back through, and the one save of a task's completion within the storage
// quota.
#include "app/app/workspace_resources.h"

#include <fmt/format.h>

#include "app/app/application.h"
#include "app/app/generation_road.h"
#include "app/app/operation_session.h"
#include "app/app/service_steps.h"
#include "app/app/workspace_platform.h"
#include "base/localcrypto/local_crypto.h"
#include "library/appearance/service.h"
#include "library/asset/file_store.h"
#include "library/resource/task_completions.h"
#include "store/repository/catalogue/settings_store.h"
#include "workbench/canvas/checks.h"
#include "workbench/canvas/host.h"
#include "workbench/canvasworkflow/compile_host.h"
#include "workbench/canvasworkflow/source_capture.h"

namespace zolvex::app {

// The system setting that holds the appearance settings document.
constexpr std::string_view kAppearanceSettingKey = "appearance";

std::set<std::string> AppearanceReferencedResourceIDs(
    appearance::Service* appearance, const std::optional<repository::Repository>& repo,
    const std::vector<std::string>& ids) {
  if (appearance != nullptr) return appearance->ReferencedIDs(ids);
  // Without the appearance service its settings document cannot be
  // interpreted: a workspace that has none references nothing, any other
  // (or one whose row cannot be read) keeps every id.
  if (repo) {
    auto row = repository::SystemSetting(*repo, kAppearanceSettingKey);
    if (!row && row.error().Is(repository::kErrNotFound)) return {};
  }
  return {ids.begin(), ids.end()};
}

// The resources as the resource store sees its owner. Holds a plain
// pointer: the resources own the store and outlive it.
class WorkspaceResources::Lifecycle final : public asset::Lifecycle {
 public:
  explicit Lifecycle(WorkspaceResources* r) : r_(r) {}

  void AfterResourceReady(const model::Resource&) override {}
  void RecordActivity(std::string_view, std::string_view, int) override {}
  std::string WorkerID() override { return r_->deps_.runtime->WorkerID(); }
  bool RunBackground(std::function<void()> task) override {
    return r_->deps_.runtime->BackgroundWorkers().GoTask(std::move(task));
  }
  Status WithStorageLock(const std::function<Status()>& fn) override {
    if (!fn) return Ok();
    std::lock_guard lock(r_->deps_.runtime->StorageMutex());
    return fn();
  }
  // Only the recycle bin's clean-up calls this, for assets it found
  // archived: an asset restored since then is left alone.
  Status DeleteUserAsset(std::string_view user_id, std::string_view asset_id) override {
    return r_->DeleteUserAssetWithResources(user_id, asset_id, {"archived"});
  }
  zolvex::Result<int> RecycleRetentionDays() override {
    if (!r_->deps_.repo) return Fail(WorkspaceNotInitialized());
    auto policy = WorkspaceRuntimePolicy(*r_->deps_.repo, r_->deps_.local_mode);
    if (!policy) return Fail(policy.error());
    return policy->resource.recycle_bin_retention_days;
  }
  std::set<std::string> AppearanceReferencedIDs(const std::vector<std::string>& ids) override {
    return AppearanceReferencedResourceIDs(r_->deps_.appearance, r_->deps_.repo, ids);
  }

 private:
  WorkspaceResources* r_;
};

WorkspaceResources::WorkspaceResources(Deps deps) : deps_(std::move(deps)) {
  if (deps_.clock == nullptr) deps_.clock = &RealClock();
  // Export archives of an earlier run that ended mid-export.
  SweepProjectExportLeftovers(deps_.data_dir);
  // The assets: the file quota, then the store over it.
  {
    asset::FileQuotaOptions q;
    if (deps_.repo) q.store = asset::RepositoryQuotaStore(*deps_.repo);
    q.policy = [this]() -> zolvex::Result<asset::FileQuotaPolicy> {
      if (!deps_.repo) return Fail(WorkspaceNotInitialized());
      auto policy = WorkspaceRuntimePolicy(*deps_.repo, deps_.local_mode);
      if (!policy) return Fail(policy.error());
      const platform::RuntimeResourcePolicy& r = policy->resource;
      return asset::FileQuotaPolicy{r.resource_upload_mb, r.generated_file_mb, r.daily_upload_mb,
                                    r.stored_file_gb, r.unlimited};
    };
    // The quota shares the runtime's storage lock; the runtime outlives it.
    q.storage_lock = std::shared_ptr<std::mutex>(std::shared_ptr<void>(),
                                                 &deps_.runtime->StorageMutex().native());
    q.unlimited = deps_.local_mode;
    q.clock = deps_.clock;
    q.log = deps_.log;
    file_quota_ = std::make_shared<asset::FileQuota>(std::move(q));
  }
  lifecycle_ = std::make_shared<Lifecycle>(this);
  asset::ServiceOptions a;
  if (deps_.repo) a.repo = &*deps_.repo;
  if (!deps_.data_dir.empty()) a.blobs = asset::FileStore::New(deps_.data_dir.string());
  a.quota = file_quota_;
  a.lifecycle = lifecycle_;
  a.local_storage = deps_.local_mode;
  a.data_dir = deps_.data_dir.string();
  a.clock = deps_.clock;
  a.tools = deps_.tools;
  assets_ = std::make_unique<asset::Service>(std::move(a));
  // The uploads: building them over a data folder gives back what sessions
  // of an earlier run left behind.
  uploads_ = std::make_unique<resource::ChunkedUploads>(assets_.get(), deps_.log);
  // The deletion outbox, whose loop is a counted pass of the runtime.
  resource::DeletionServiceOptions d;
  if (deps_.repo) d.repo = &*deps_.repo;
  d.assets = assets_.get();
  d.lifecycle = lifecycle_;
  d.clock = deps_.clock;
  d.log = deps_.log;
  deletions_ = std::make_unique<resource::DeletionService>(std::move(d));
  if (deps_.repo) {
    LoopSpec spec;
    spec.name = "resource deletion";
    spec.run = [this](const Context& ctx, const LoopPassRunner& runner) {
      deletions_->RunDeletionLoop(ctx, runner);
    };
    deps_.runtime->FillLoop(LoopSlot::kResourceDeletion, std::move(spec));
  }
}

Status WorkspaceResources::DeleteUserAssetWithResources(
    std::string_view user_id, std::string_view asset_id,
    const std::vector<std::string>& expected_statuses) {
  std::lock_guard lock(deps_.runtime->StorageMutex());
  return deletions_->DeleteUserAssetWithResources(user_id, asset_id, expected_statuses);
}

canvas::Service WorkspaceResources::NewCanvasStore() {
  if (!deps_.repo) return canvas::Service::New(std::nullopt);
  canvas::HostConfig host;
  host.repo = *deps_.repo;
  host.encrypt_secret = [dir = deps_.data_dir](std::string_view plain) {
    return localcrypto::Encrypt(dir, plain);
  };
  host.decrypt_secret = [dir = deps_.data_dir](std::string_view sealed) {
    return localcrypto::Decrypt(dir, sealed);
  };
  host.open_resource_range = [this](std::string_view user_id, const model::Resource* row,
                                    std::string_view range) {
    return assets_->OpenOwnedRange(user_id, row, range);
  };
  host.prepare_resource_delivery = [this](std::string_view user_id, const model::Resource* row,
                                          const asset::ResourceDeliveryOptions& options) {
    return assets_->PrepareOwnedDelivery(user_id, row, options);
  };
  host.lock_storage = [runtime = deps_.runtime](const std::function<Status()>& fn) {
    std::lock_guard lock(runtime->StorageMutex());
    return fn();
  };
  host.resource_policy =
      [local = deps_.local_mode](
          const repository::Repository& repo) -> zolvex::Result<platform::RuntimeResourcePolicy> {
    auto policy = WorkspaceRuntimePolicy(repo, local);
    if (!policy) return Fail(policy.error());
    return policy->resource;
  };
  // The library calls this under the storage lock it took through the
  // same host, so the deletion must not take it again.
  host.delete_user_asset_with_resource = [this](std::string_view user_id, std::string_view asset_id,
                                                const std::vector<std::string>& expected) {
    return deletions_->DeleteUserAssetWithResources(user_id, asset_id, expected);
  };
  host.record_activity = [](std::string_view, std::string_view, int) {};
  host.quota = canvas::ResourceQuotaChecker();
  return canvas::Service::New(*deps_.repo, canvas::ConfigHost(std::move(host)),
                              canvas::AssetLibraryChecks());
}

// ---- The application's completion save

asset::Service& Application::ResourceService() { return options_.resources->Assets(); }

std::unique_ptr<resource::TaskCompletions> BuildCompletions(const ServiceOptions& o,
                                                            WorkspaceRuntime& runtime,
                                                            const Clock& clock,
                                                            const GenerationRoad& road,
                                                            resource::WakeQueue& delivery_wakeup) {
  // Without a repository there is nothing to save into.
  if (!o.repo) return nullptr;
  resource::TaskCompletions::Deps d;
  d.repo = *o.repo;
  d.lock = &runtime.StorageMutex().native();
  d.policy = [&road] { return road.RuntimePolicy(); };
  // Filled by the delivery step before this one.
  d.prepare_result = o.completion.prepare_result;
  d.input = o.completion.input;
  d.workflow_source = o.completion.workflow_source;
  if (!d.workflow_source) {
    // A canvas generation's sealed request, through a compile port of the
    // workflows' own configuration, which reaches only the road and the
    // settings handed in: the workflows themselves come after the
    // recoveries, whose saves come through here.
    d.workflow_source =
        [config = WorkflowCompileConfig(o, road)](const model::Task& t) -> Result<std::string> {
      ZX_ASSIGN_OR_RETURN(std::shared_ptr<const canvasworkflow::CompileHost> host,
                          canvasworkflow::NewCompileHost(config));
      return canvasworkflow::CaptureSource(*host, t);
    };
  }
  d.clock = &clock;
  d.delivery_wakeup = &delivery_wakeup;
  return std::make_unique<resource::TaskCompletions>(std::move(d));
}

}  // namespace zolvex::app
