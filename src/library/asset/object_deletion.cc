// The removal of stored objects whose rows are already deleted: the outbox
// jobs of the deletion worker and direct deletions by row.
#include <fmt/format.h>

#include "base/kernel/app_error.h"
#include "base/kernel/text.h"
#include "library/asset/service.h"
#include "store/repository/core/repository.h"
#include "store/repository/resources/resource_reference_registry.h"
#include "store/repository/resources/resource_store.h"

namespace zolvex::asset {

// Both deletion paths end here. The checks run before anything is removed, so a refusal leaves the
// stored file and its previews untouched.
Status Service::DeleteTrustedObject(std::string_view user_id,
                                    const model::Resource* resource) const {
  if (!resource) return Fail("资源记录为空");
  const std::string user = Trim(user_id);
  // A resource without an owner is accepted for any user that is not blank; one with an owner must
  // match exactly.
  if (user.empty() || (!resource->user_id.empty() && resource->user_id != user)) {
    return Fail(MissingResource());
  }
  if (Trim(resource->object_key).empty()) {
    return Fail(fmt::format("资源 {} 的存储路径为空", resource->id));
  }
  if (!repo_) return Fail(MissingResource());
  // Asked before the provider is looked at, so an object still used by a saved history version is
  // refused whatever its provider.
  ZX_ASSIGN_OR_RETURN(bool in_history,
                      repository::ZadavuHistoryReferencesObject(*repo_, *resource));
  if (in_history) return Fail("资源仍被画布历史版本引用");
  const std::string provider = ToLowerAscii(Trim(resource->provider));
  // A blank provider counts as local. For any other provider the call ends in success with no file
  // deleted here.
  if (!provider.empty() && provider != "local") return Ok();
  // The file goes first: if its deletion fails, the preview cache is kept.
  ZX_RETURN_IF_ERROR(DeleteLocalObject(resource->object_key));
  RemovePreviewCache(user, resource->id);
  return Ok();
}

Status Service::DeleteLocalObject(std::string_view object_key) const {
  if (!blobs_) return Fail(kErrStoreNotInitialized);
  auto st = blobs_->Delete(object_key);
  if (!st) {
    return Fail(
        Error::WithIdentity(Error::New("删除本地资源文件失败：" + st.error().Text()), st.error()));
  }
  return Ok();
}

// Rebuilds just enough of a resource from the job's own fields, since the row can no longer be
// read.
Status Service::DeleteOutboxObject(const model::ResourceDeletionJob* job) const {
  if (!job || Trim(job->user_id).empty() || Trim(job->object_key).empty()) {
    return Fail("资源记录为空");
  }
  model::Resource r;
  r.id = job->resource_id;
  r.user_id = job->user_id;
  r.provider = job->provider;
  r.endpoint = job->endpoint;
  r.bucket = job->bucket;
  r.storage_setting_id = job->storage_setting_id;
  r.object_key = job->object_key;
  return DeleteTrustedObject(job->user_id, &r);
}

// Takes only the id from the passed resource. The row is read again for this user, and its stored
// key and provider decide what is deleted.
Status Service::DeleteStoredObject(std::string_view user_id,
                                   const model::Resource* resource) const {
  if (!resource) return Fail("资源记录为空");
  if (!repo_) return Fail(MissingResource());
  auto row = repository::ResourceForUser(*repo_, user_id, resource->id);
  if (!row) {
    if (row.error().Is(repository::kErrNotFound)) return Fail(MissingResource());
    return Fail(row.error());
  }
  return DeleteTrustedObject(user_id, &*row);
}

}  // namespace zolvex::asset
