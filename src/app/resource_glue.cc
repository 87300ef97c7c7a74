// The application's side of the resource store: the one resource service of
// the workspace with its file quota, chunked uploads and deletion outbox, the
// lifecycle port the store calls back through, and the resource operations
// the routes and the task road reach through the service.
#include <fmt/format.h>

#include "app/operation_session.h"
#include "app/service.h"
#include "asset/file_store.h"
#include "platformstore/repository_ports.h"

namespace zolvex::app {
namespace {

// The service as the resource store sees it. Holds a plain pointer: the
// service owns the store and outlives it.
class ServiceResourceLifecycle final : public asset::Lifecycle {
 public:
  ServiceResourceLifecycle(Service* s, Runtime* runtime) : s_(s), runtime_(runtime) {}

  void AfterResourceReady(const model::Resource&) override {}
  void RecordActivity(std::string_view, std::string_view, int) override {}
  std::string WorkerID() override { return runtime_->WorkerID(); }
  bool RunBackground(std::function<void()> task) override {
    return runtime_->BackgroundWorkers().GoTask(std::move(task));
  }
  Status WithStorageLock(const std::function<Status()>& fn) override {
    if (!fn) return Ok();
    std::lock_guard lock(runtime_->StorageMutex());
    return fn();
  }
  // Only the recycle bin's clean-up calls this, for assets it found
  // archived: an asset restored since then is left alone.
  Status DeleteUserAsset(std::string_view user_id, std::string_view asset_id) override {
    return s_->DeleteUserAssetWithResources(user_id, asset_id, {"archived"});
  }
  zolvex::Result<int> RecycleRetentionDays() override {
    auto policy = s_->RuntimePolicy();
    if (!policy) return Fail(policy.error());
    return policy->resource.recycle_bin_retention_days;
  }
  std::set<std::string> AppearanceReferencedIDs(const std::vector<std::string>& ids) override {
    return s_->AppearanceReferencedResourceIDs(ids);
  }

 private:
  Service* s_;
  Runtime* runtime_;
};

}  // namespace

void Service::BuildResources() {
  // Export archives of an earlier run that ended mid-export.
  SweepProjectExportLeftovers(options_.data_dir);
  // The assets: the file quota, then the store over it.
  {
    asset::FileQuotaOptions q;
    if (options_.repo) q.store = asset::RepositoryQuotaStore(Repo());
    q.policy = [this]() -> zolvex::Result<asset::FileQuotaPolicy> {
      auto policy = RuntimePolicy();
      if (!policy) return Fail(policy.error());
      const platform::RuntimeResourcePolicy& r = policy->resource;
      return asset::FileQuotaPolicy{r.resource_upload_mb, r.generated_file_mb, r.daily_upload_mb,
                                    r.stored_file_gb, r.unlimited};
    };
    // The quota shares the service's storage lock; the service outlives it.
    q.storage_lock =
        std::shared_ptr<std::mutex>(std::shared_ptr<void>(), &runtime_.StorageMutex().native());
    q.unlimited = IsLocalMode();
    q.clock = clock_;
    q.log = options_.log;
    file_quota_ = std::make_shared<asset::FileQuota>(std::move(q));
  }
  resource_lifecycle_ = std::make_shared<ServiceResourceLifecycle>(this, &runtime_);
  asset::ServiceOptions a;
  if (options_.repo) a.repo = &*options_.repo;
  if (!options_.data_dir.empty()) a.blobs = asset::FileStore::New(options_.data_dir.string());
  a.quota = file_quota_;
  a.lifecycle = resource_lifecycle_;
  a.local_storage = IsLocalMode();
  a.data_dir = options_.data_dir.string();
  a.clock = clock_;
  a.tools = options_.tools;
  assets_ = std::make_unique<asset::Service>(std::move(a));
  // The uploads: building them over a data folder gives back what sessions
  // of an earlier run left behind.
  uploads_ = std::make_unique<resource::ChunkedUploads>(assets_.get(), options_.log);
  // The deletion outbox.
  resource::DeletionServiceOptions d;
  if (options_.repo) d.repo = &*options_.repo;
  d.assets = assets_.get();
  d.lifecycle = resource_lifecycle_;
  d.clock = clock_;
  d.log = options_.log;
  deletions_ = std::make_unique<resource::DeletionService>(std::move(d));
}

asset::Service& Service::ResourceService() { return *assets_; }

resource::ChunkedUploads& Service::ChunkedUploads() { return *uploads_; }

resource::DeletionService& Service::ResourceDeletion() { return *deletions_; }

Status Service::DeleteUserAssetWithResources(std::string_view user_id, std::string_view asset_id,
                                             const std::vector<std::string>& expected_statuses) {
  resource::DeletionService& deletions = ResourceDeletion();
  std::lock_guard lock(runtime_.StorageMutex());
  return deletions.DeleteUserAssetWithResources(user_id, asset_id, expected_statuses);
}

Status Service::SaveTaskCompletionWithinStorageQuota(model::Task& task,
                                                     std::string_view result_json,
                                                     std::string_view raw_result, bool keep_raw) {
  if (!options_.repo) return Fail(WorkspaceNotInitialized());
  std::string prepared(result_json);
  if (options_.completion.prepare_result) {
    ZX_ASSIGN_OR_RETURN(prepared, options_.completion.prepare_result(task, result_json));
  }
  resource::CompletionSave save;
  save.result_json = std::move(prepared);
  save.payload = std::string(raw_result);
  save.store_payload = keep_raw;
  save.input = options_.completion.input;
  save.workflow_source = options_.completion.workflow_source;
  if (!save.workflow_source) {
    save.workflow_source = [this](const model::Task& t) { return CaptureZadavuWorkflowSource(t); };
  }
  save.clock = clock_;
  ZX_RETURN_IF_ERROR(resource::SaveTaskCompletionWithLoader(
      Repo(), &runtime_.StorageMutex().native(), [this] { return RuntimePolicy(); }, task, save));
  // The slow delivery pass takes the result at once instead of at its next
  // tick; a signal already pending covers this one too.
  delivery_wakeup_.Signal();
  return Ok();
}

}  // namespace zolvex::app
