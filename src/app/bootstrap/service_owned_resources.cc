/*
 * Answers the writers' requests by passing each to the owner rows, the resource service or a file
 * store opened on the data folder. A failure from any of them is returned as it came. Records are
 * reduced to the four fields the port carries.
 */
#include "app/bootstrap/service_owned_resources.h"

#include <unistd.h>

#include "library/asset/file_store.h"
#include "library/asset/service.h"
#include "providers/workspace/owner.h"

namespace zolvex::bootstrap {

namespace {

class ServiceOwnedResources final : public OwnedResources {
 public:
  ServiceOwnedResources(asset::Service* assets, const workspace::Owners* owners,
                        std::string_view data_dir)
      : assets_(assets), owners_(owners), store_(asset::FileStore::New(data_dir)) {}

  Result<std::string> LocalOwner(const Context& ctx) override {
    auto owner = owners_->LocalWorkspaceOwner(ctx);
    if (!owner) return Fail(owner.error());
    return owner->id;
  }
  Result<OwnedResourceRecord> Resource(std::string_view user_id,
                                       std::string_view resource_id) override {
    auto row = assets_->Resource(user_id, resource_id);
    if (!row) return Fail(row.error());
    return OwnedResourceRecord{.provider = row->provider,
                               .status = row->status,
                               .object_key = row->object_key,
                               .size = row->size};
  }
  Result<int> OpenObject(std::string_view object_key) override {
    auto body = store_->Open(object_key);
    if (!body) return Fail(body.error());
    // The caller gets a duplicate, which stays open whatever body does with its own descriptor on
    // leaving scope. The caller must close it; both share one file offset.
    int fd = ::dup((*body)->fd());
    if (fd < 0) return Fail(Error::Errno("dup"));
    return fd;
  }

 private:
  // Both pointers are borrowed, so the service and the owners must outlive this object. The store
  // is held by shared ownership.
  asset::Service* assets_;
  const workspace::Owners* owners_;
  std::shared_ptr<asset::FileStore> store_;
};

}  // namespace

std::unique_ptr<OwnedResources> NewServiceOwnedResources(asset::Service* assets,
                                                         const workspace::Owners* owners,
                                                         std::string_view data_dir) {
  if (!assets || !owners) return nullptr;
  return std::make_unique<ServiceOwnedResources>(assets, owners, data_dir);
}

}  // namespace zolvex::bootstrap
