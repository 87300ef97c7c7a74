// The runtime's writers of saved files: the workspace's resources reached
// through the application service and the data folder's file store.
#include <unistd.h>

#include "app/service.h"
#include "asset/file_store.h"
#include "asset/service.h"
#include "bootstrap/eagle_connector.h"
#include "bootstrap/owned_export.h"
#include "bootstrap/runtime.h"
#include "bootstrap/save_names.h"
#include "diagnostics/service.h"
#include "kernel/app_error.h"

namespace zolvex::bootstrap {

namespace {

// Presents the application service and the data folder's file store as the single source the
// export functions read from. Owner and resource rows come from the service, bytes from the store.
// The service is borrowed and must outlive this object; the store is held by shared pointer.
class ServiceOwnedResources final : public OwnedResources {
 public:
  ServiceOwnedResources(app::Service* service, std::string_view data_dir)
      : service_(service), store_(asset::FileStore::New(data_dir)) {}

  Result<std::string> LocalOwner(const Context& ctx) override {
    auto owner = service_->LocalWorkspaceOwner(ctx);
    if (!owner) return Fail(owner.error());
    return owner->id;
  }
  // Copies just the four fields an export needs, so the caller does not depend on the full
  // resource row.
  Result<OwnedResourceRecord> Resource(std::string_view user_id,
                                       std::string_view resource_id) override {
    auto row = service_->ResourceService().Resource(user_id, resource_id);
    if (!row) return Fail(row.error());
    return OwnedResourceRecord{.provider = row->provider,
                               .status = row->status,
                               .object_key = row->object_key,
                               .size = row->size};
  }
  // Gives a descriptor that the caller owns and must close.
  Result<int> OpenObject(std::string_view object_key) override {
    auto body = store_->Open(object_key);
    if (!body) return Fail(body.error());
    // `body` goes away when this function returns, so its descriptor is duplicated to give the
    // caller one with a lifetime of its own. The duplicate shares the file offset with the
    // original.
    int fd = ::dup((*body)->fd());
    if (fd < 0) return Fail(Error::Errno("dup"));
    return fd;
  }

 private:
  app::Service* service_;
  std::shared_ptr<asset::FileStore> store_;
};

}  // namespace

std::unique_ptr<OwnedResources> NewServiceOwnedResources(app::Service* service,
                                                         std::string_view data_dir) {
  // The methods above dereference the service unchecked, so without one there is no adapter at
  // all.
  if (!service) return nullptr;
  return std::make_unique<ServiceOwnedResources>(service, data_dir);
}

// The local `resources` keeps the adapter alive while the free function works through the raw
// pointer. The `bootstrap::` prefix is required: inside the class, the plain name would find this
// method instead. The exclusive copy and the archive writer follow the same pattern.
Status Runtime::CopyOwnedResourceTo(std::string_view resource_id, std::string_view destination) {
  auto resources = OwnedResourcesOfService();
  return bootstrap::CopyOwnedResourceTo(resources.get(), resource_id, destination);
}

Status Runtime::CopyOwnedResourceExclusive(std::string_view resource_id,
                                           std::string_view destination) {
  auto resources = OwnedResourcesOfService();
  return bootstrap::CopyOwnedResourceExclusive(resources.get(), resource_id, destination);
}

Status Runtime::WriteOwnedArchiveTo(const Context& ctx,
                                    const std::vector<OwnedArchiveEntry>& entries,
                                    std::string_view destination) {
  auto resources = OwnedResourcesOfService();
  return bootstrap::WriteOwnedArchiveTo(resources.get(), ctx, entries, destination);
}

// Exports on behalf of the local workspace's owner, so a failed owner lookup ends the call before
// diagnostics is asked for anything. Without a service the answer is a 503 error.
Result<diagnostics::Bundle> Runtime::ExportDiagnosticsBundle(
    const Context& ctx, const diagnostics::ExportRequest& request) {
  app::Service* service = ServiceOrNull();
  if (!service) return Fail(NewAppError(503, "本地后端尚未就绪"));
  auto owner = service->LocalWorkspaceOwner(ctx);
  if (!owner) return Fail(owner.error());
  return service->DiagnosticsDomain().Export(owner->id, request);
}

// The function obtained from the service is handed back without being called; running it is up to
// the caller.
Result<std::function<void()>> Runtime::PrepareStorageMigration(const Context& ctx) {
  app::Service* service = ServiceOrNull();
  if (!service) return Fail(NewAppError(503, "本地后端尚未就绪"));
  return service->PrepareStorageMigration(ctx);
}

Result<std::shared_ptr<depthcapture::Service>> Runtime::DepthComponents() const {
  app::Service* service = ServiceOrNull();
  if (!service) return Fail(NewAppError(503, "本地后端尚未就绪"));
  return service->DepthComponents();
}

// Does not answer 503 itself when there is no service: it still calls the free function, with
// `require` left as default-constructed.
Status Runtime::CopyEagleItemTo(std::string_view base_url, std::string_view item_id,
                                std::string_view destination) {
  app::Service* service = ServiceOrNull();
  auto resources = OwnedResourcesOfService();
  PluginAccessCheck require;
  if (service) {
    // Captures the raw service pointer, so the check must not be called after the service is gone.
    require = [service](std::string_view user_id, std::string_view plugin_id) {
      return service->RequirePluginForUser(user_id, plugin_id);
    };
  }
  return bootstrap::CopyEagleItemTo(resources.get(), require, eagle::Client(), base_url, item_id,
                                    destination);
}

}  // namespace zolvex::bootstrap
