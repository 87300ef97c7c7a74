/*
 * Stores uploaded and generated media as a database row plus a stored object, repairs rows left
 * unfinished, and serves the bytes whole or by range. A new file gets a quota reservation, a
 * pending row and its object, turns ready through FinalizeReady, and has the reservation settled
 * by the outcome. Upload paths look the key up first: a ready row is answered, an unfinished one
 * goes to Retry, and otherwise StoreAndSettle runs. Writers to one upload key or row take turns
 * through a process-wide lock registry and read the row again once they hold the lock.
 */
#include "library/asset/service.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <map>
#include <mutex>

#include "base/kernel/app_error.h"
#include "base/kernel/random.h"
#include "base/kernel/text.h"
#include "media/mediatools/poster.h"
#include "media/mediatools/probe.h"
#include "store/repository/core/repository.h"
#include "store/repository/resources/resource_store.h"
#include "store/repository/resources/upload_quota.h"

namespace zolvex::asset {
namespace {

constexpr std::string_view kReady = model::kResourceStatusReady;
constexpr std::string_view kPending = model::kResourceStatusPending;
constexpr std::string_view kFailed = model::kResourceStatusFailed;

// refs counts the callers that hold mu or wait for it. It is guarded by the registry's mutex, not
// by mu, so it can change while another caller holds mu.
struct CountedWriteLock {
  std::mutex mu;
  int refs = 0;
};

struct WriteLockRegistry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<CountedWriteLock>> locks;
};

WriteLockRegistry& Registry() {
  // Built on first use and not destroyed at exit, so locks released while other statics are torn
  // down still find it.
  static WriteLockRegistry* registry = new WriteLockRegistry;
  return *registry;
}

// The name a quota reservation goes by; reserving, committing and releasing must agree on it. An
// upload key " k1 " gives "k1", while a missing or blank one falls back to the trimmed fallback,
// which callers set to the row id.
std::string QuotaIdentity(const std::optional<std::string>& upload_key, std::string_view fallback) {
  if (upload_key) {
    std::string k = Trim(*upload_key);
    if (!k.empty()) return k;
  }
  return Trim(fallback);
}

Error JoinErrors(Error first, Error second) {
  return Error::Join({std::move(first), std::move(second)});
}

// "<prefix><cause text>" with the cause still reachable by Is and As.
Error WrapText(std::string_view prefix, const Error& cause) {
  return Error::WithIdentity(Error::New(std::string(prefix) + cause.Text()), cause);
}

// Leaves object_key as it is, so a caller that moves a row over from another provider has to set a
// new key afterwards.
void MakeLocal(model::Resource& row) {
  row.provider = "local";
  row.endpoint.clear();
  row.bucket.clear();
  row.storage_setting_id.clear();
}

// The media tools' scaler unless the options bring one.
ImageScaler DefaultScaler(ImageScaler given, const mediatools::ToolEnvironment& tools) {
  if (given) return given;
  return [tools](const Context& ctx, const std::string& source, const std::string& target,
                 int max_side, int orientation, bool png) {
    return mediatools::ScaleImagePreview(ctx, source, target, max_side, orientation, png, tools);
  };
}

}  // namespace

// The key finds the registry entry again on release; the shared pointer keeps the mutex alive even
// after that entry is erased.
struct WriteLocks::Held {
  std::string key;
  std::shared_ptr<CountedWriteLock> lock;
};

// Builds the row in memory only; the caller saves it. The kind is normalized before ObjectKey is
// called, because the object key is made from the normalized kind.
model::Resource NewPendingResource(std::string_view user_id, const MediaFacts& f,
                                   const std::optional<std::string>& upload_key, TimePoint now) {
  model::Resource row;
  row.id = NewID();
  row.user_id = std::string(user_id);
  row.kind = NormalizeKind(f.kind, f.media_type);
  row.status = kPending;
  row.provider = "local";
  row.object_key = ObjectKey(user_id, row.kind, f.file_name, f.media_type, now);
  row.mime_type = f.media_type;
  row.size = f.size;
  row.width = f.width;
  row.height = f.height;
  row.duration_ms = f.duration_ms;
  row.upload_key = upload_key;
  row.created_at = now;
  row.updated_at = now;
  return row;
}

AppError MissingResource() { return NewAppError(400, "资源不存在"); }

// Shares status 409 with IdentityReused. The retryable flag tells them apart: here the same
// request may succeed later, there the key already names a different file.
AppError UploadInProgressError() {
  AppError e = NewAppError(409, "相同素材正在上传，请稍后重试");
  e.retryable = true;
  return e;
}

AppError IdentityReused() { return NewAppError(409, "上传幂等标识已用于其他文件"); }

// Joins the parts with NUL bytes so that neighbouring parts can't run together: user "ab" with id
// "c" and user "a" with id "bc" give different keys. User and id are trimmed, the space is taken
// as given.
std::string WriteLockKey(std::string_view space, std::string_view word, std::string_view user_id,
                         std::string_view id) {
  std::string key(space);
  key.push_back('\0');
  key += word;
  key.push_back('\0');
  key += Trim(user_id);
  key.push_back('\0');
  key += Trim(id);
  return key;
}

// Blocks until each key's mutex is held; no keys give an empty result that locks nothing. The keys
// of one call must differ, since a thread can't lock the same std::mutex twice.
WriteLocks AcquireWriteLocks(std::vector<std::string> keys) {
  WriteLocks out;
  if (keys.empty()) return out;
  // One global order for all callers: two calls that share two keys then can't each hold one and
  // wait for the other.
  std::sort(keys.begin(), keys.end());
  auto& reg = Registry();
  {
    // The references are counted under the registry's mutex before waiting starts. A holder that
    // releases meanwhile sees refs above zero and leaves the entry in place, so waiters and later
    // callers share one mutex.
    std::lock_guard lock(reg.mu);
    for (auto& k : keys) {
      auto& slot = reg.locks[k];
      if (!slot) slot = std::make_shared<CountedWriteLock>();
      ++slot->refs;
      out.held_.push_back(std::make_shared<WriteLocks::Held>(WriteLocks::Held{k, slot}));
    }
  }
  // Locked only after the registry's mutex is dropped; otherwise a long wait for one key would
  // stop the callers of every other key.
  for (auto& h : out.held_) h->lock->mu.lock();
  return out;
}

// Must run on the thread that took the locks, as std::mutex demands. A second call does nothing,
// because held_ is emptied at the end.
void WriteLocks::Release() {
  if (held_.empty()) return;
  for (auto it = held_.rbegin(); it != held_.rend(); ++it) (*it)->lock->mu.unlock();
  auto& reg = Registry();
  std::lock_guard lock(reg.mu);
  for (auto& h : held_) {
    // The last user erases the entry, so the map holds only keys in use. With one holder and one
    // waiter refs is 2: the holder's release makes it 1 and the entry stays.
    if (--h->lock->refs <= 0) {
      auto found = reg.locks.find(h->key);
      if (found != reg.locks.end() && found->second == h->lock) reg.locks.erase(found);
    }
  }
  held_.clear();
}

size_t WriteLockRegistrySize() {
  auto& reg = Registry();
  std::lock_guard lock(reg.mu);
  return reg.locks.size();
}

// Counts waiting callers as well as the holder; an unknown key gives 0.
int WriteLockRefs(std::string_view key) {
  auto& reg = Registry();
  std::lock_guard lock(reg.mu);
  auto it = reg.locks.find(std::string(key));
  return it == reg.locks.end() ? 0 : it->second->refs;
}

// Members are initialized in the order the class declares them, not in the order written here.
// data_dir_ and tools_ must be declared before previews_, and clock_ before tickets_, because
// those initializers read them. A given clock is held by pointer and not owned, so it must outlive
// the service.
Service::Service(ServiceOptions o)
    : repo_(o.repo),
      blobs_(std::move(o.blobs)),
      quota_(std::move(o.quota)),
      lifecycle_(std::move(o.lifecycle)),
      local_storage_(o.local_storage),
      data_dir_(Trim(o.data_dir)),
      clock_(o.clock ? o.clock : &RealClock()),
      tools_(std::move(o.tools)),
      previews_(data_dir_, DefaultScaler(std::move(o.scale_image), tools_)),
      tickets_(*clock_, std::chrono::minutes(20)) {}

// The namespace of this service's lock keys. Services over the same file store root share it and
// so exclude each other; without a root the object's own address is used, which shares locks with
// no other live service. The registry lives in this process, so other processes are not held back.
std::string Service::WriteSpace() const {
  if (auto* fs = dynamic_cast<const FileStore*>(blobs_.get())) {
    std::string root = Trim(fs->root());
    if (!root.empty()) return root;
  }
  return fmt::format("service:{}", static_cast<const void*>(this));
}

// Takes up to two locks, one for the upload key and one for the row id. The words "upload" and
// "resource" keep them apart even when both texts are equal. A blank user, or neither key nor id,
// gives no lock at all.
WriteLocks Service::LockWrite(std::string_view raw_user,
                              const std::optional<std::string>& upload_key,
                              std::string_view raw_id) const {
  std::string user = Trim(raw_user), id = Trim(raw_id);
  std::string space = WriteSpace();
  std::vector<std::string> keys;
  if (!user.empty() && upload_key && !Trim(*upload_key).empty())
    keys.push_back(WriteLockKey(space, "upload", user, Trim(*upload_key)));
  if (!user.empty() && !id.empty()) keys.push_back(WriteLockKey(space, "resource", user, id));
  return AcquireWriteLocks(std::move(keys));
}

Result<std::vector<model::Resource>> Service::Resources(std::string_view user_id, int limit) const {
  if (!repo_) return Fail(MissingResource());
  ZX_ASSIGN_OR_RETURN(auto rows, repository::Resources(*repo_, user_id, limit));
  for (auto& r : rows) {
    r.public_url.clear();
    // One row that fails the check fails the whole listing; it is not skipped.
    ZX_RETURN_IF_ERROR(ValidateListedResource(r));
  }
  return rows;
}

// Checks only in local storage mode. Pending and failed rows may lack their file, so the object is
// looked for only when the row is ready.
Status Service::ValidateListedResource(const model::Resource& r) const {
  if (!local_storage_) return Ok();
  if (r.provider != "local") return Fail(fmt::format("资源 {} 不属于本地存储", r.id));
  if (r.status == kReady && (!blobs_ || !blobs_->Exists(r.object_key)))
    return Fail(fmt::format("资源 {} 的本地文件缺失", r.id));
  return Ok();
}

// Passes the ids on untrimmed and the repository's error unchanged, unlike OwnedResource, which
// trims them and turns "not found" into MissingResource.
Result<model::Resource> Service::Resource(std::string_view user_id, std::string_view id) const {
  if (!repo_) return Fail(MissingResource());
  ZX_ASSIGN_OR_RETURN(auto row, repository::ResourceForUser(*repo_, user_id, id));
  row.public_url.clear();
  return row;
}

// An empty optional means that no row has this key, or that there is no key or repository to look
// with. Only a real lookup failure is an error, so callers can treat empty as "create it".
Result<std::optional<model::Resource>> Service::ResourceForUploadKey(
    std::string_view user_id, const std::optional<std::string>& upload_key) const {
  if (!upload_key || !repo_) return std::optional<model::Resource>();
  auto row = repository::ResourceByUploadKey(*repo_, user_id, *upload_key);
  if (!row) {
    if (row.error().Is(repository::kErrNotFound)) return std::optional<model::Resource>();
    return Fail(row.error());
  }
  return std::optional<model::Resource>(std::move(*row));
}

// Turns the clash with an existing reservation into the retryable "upload in progress" answer;
// other errors pass through unchanged.
Result<std::string> Service::MapReserve(Result<std::string> r) const {
  if (r) return r;
  if (r.error().Is(repository::kErrUploadReservationExists)) return Fail(UploadInProgressError());
  return Fail(r.error());
}

// The returned text is the day of the reservation, which must be handed back when releasing it.
// Without a quota it is empty and the upload goes on unlimited; the sibling methods below work the
// same way.
Result<std::string> Service::ReserveUpload(std::string_view u, int64_t s, std::string_view id) {
  if (!quota_) return std::string();
  return MapReserve(quota_->ReserveUpload(u, s, id));
}
Result<std::string> Service::ReserveChunked(std::string_view u, int64_t s, std::string_view id) {
  if (!quota_) return std::string();
  return MapReserve(quota_->ReserveChunked(u, s, id));
}
Result<std::string> Service::ReserveGenerated(std::string_view u, int64_t s, std::string_view id) {
  if (!quota_) return std::string();
  return MapReserve(quota_->ReserveGenerated(u, s, id));
}
Result<std::string> Service::ReserveGeneratedRetry(std::string_view u, int64_t s,
                                                   std::string_view id) {
  if (!quota_) return std::string();
  return MapReserve(quota_->ReserveGeneratedRetry(u, s, id));
}
Result<std::string> Service::ReserveRetry(std::string_view u, int64_t s, std::string_view id) {
  if (!quota_) return std::string();
  return MapReserve(quota_->ReserveRetry(u, s, id));
}

void Service::CommitQuota(const model::Resource& r) {
  if (!quota_) return;
  quota_->Commit(r.user_id, r.size, QuotaIdentity(r.upload_key, r.id));
}

// Settles a reservation made before a new row was stored: a newly created ready row commits it,
// and a failed one gives it back. A row that was ready already also gives it back, since created
// is false and nothing new was stored.
void Service::FinishQuota(std::string_view user_id, std::string_view day, int64_t size,
                          const std::optional<model::Resource>& row, bool created,
                          const std::optional<Error>& error, std::string_view identity) {
  if (!quota_) return;
  bool ready_created = row && row->status == kReady && created && !error;
  if (ready_created) {
    quota_->Commit(user_id, size, identity);
    return;
  }
  // Comes before the status checks, so a kLocalDay reservation is released even when the row is
  // still pending.
  if (day == kLocalDay || !row) {
    quota_->Release(user_id, day, size, identity);
    return;
  }
  if (row->status == kReady || row->status == kFailed) {
    quota_->Release(user_id, day, size, identity);
    return;
  }
  if (row->status == kPending) return;  // the row settles it when it turns ready or failed
  // Reached only for a status other than ready, failed or pending: the reservation is kept while
  // the object exists, since the bytes still take up room.
  if (!ObjectPresent(*row)) quota_->Release(user_id, day, size, identity);
}

// Callers run this only after the ready state has been saved, so the hooks don't hear of a row
// whose save failed.
void Service::AfterReady(const model::Resource& r) {
  if (!lifecycle_) return;
  lifecycle_->RecordActivity(r.user_id, "resource", 1);
  lifecycle_->AfterResourceReady(r);
}

// Without a lifecycle, or with one that gives an empty id, each call returns a new id, so a caller
// that needs a stable one must keep the result.
std::string Service::WorkerID() const {
  if (lifecycle_) {
    std::string id = lifecycle_->WorkerID();
    if (!id.empty()) return id;
  }
  return NewID();
}

bool Service::ObjectPresent(const model::Resource& r) const {
  return blobs_ && !Trim(r.object_key).empty() && blobs_->Exists(r.object_key).has_value();
}

// Best effort: the error_code form of remove_all reports a failure instead of throwing, and the
// result is dropped. An empty folder name ends the call before anything is deleted.
void Service::RemovePreviewCache(std::string_view user_id, std::string_view resource_id) const {
  std::string folder = previews_.CacheFolder(user_id, resource_id);
  if (folder.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}

// ---- storing ----

Result<std::string> Service::WriteObject(model::Resource& row, std::string_view file_name,
                                         Body* body) {
  // Checked before the row is touched, so a missing store leaves the provider fields as they were.
  if (!blobs_) return Fail(kErrStoreNotInitialized);
  MakeLocal(row);
  row.e_tag.clear();
  // A key already set is kept, so a retry writes to the object name that the row already records.
  if (Trim(row.object_key).empty())
    row.object_key = ObjectKey(row.user_id, row.kind, file_name, row.mime_type, Now());
  ZX_RETURN_IF_ERROR(blobs_->Write(row.object_key, body));
  // The result becomes the row's e_tag; local writes have none, hence the empty text.
  return std::string();
}

// Fills in only what the row lacks and changes it in memory; the caller saves it. Rows of other
// kinds and rows with complete values return Ok without opening the file.
Status Service::ProbeMediaMetadata(const Context& ctx, model::Resource& row) const {
  bool audio = row.kind == "audio" && row.duration_ms < 1;
  bool video = row.kind == "video" && (row.duration_ms <= 0 || row.width <= 0 || row.height <= 0);
  if (!audio && !video) return Ok();
  if (Trim(row.provider) != "local" || !blobs_)
    return Fail("参考素材不是可读取的本地文件，请重新导入");
  // The handle stays open until the probe returns, because the path given to the tool is obtained
  // from it.
  auto file = blobs_->Open(row.object_key);
  if (!file) return Fail("参考素材文件无法读取，请重新导入");
  ZX_ASSIGN_OR_RETURN(auto meta, mediatools::ProbeLocal(ctx, (*file)->ProcPath(), tools_));
  // Audio needs a sound track and a positive duration; video needs a picture track, a positive
  // duration and both sides above zero. Anything less is refused before the row is changed, so no
  // partial result gets in.
  bool counts = meta.duration_ms > 0 &&
                (audio ? meta.has_audio : (meta.has_video && meta.width > 0 && meta.height > 0));
  if (!counts) return Fail("无法读取参考素材的时长或画面尺寸，请重新导入完整素材");
  // Known values win over probed ones. A video with 5000 ms but size 0x0, coded 1920x1080 with a
  // quarter turn, keeps its 5000 ms and gets 1080x1920.
  if (row.duration_ms <= 0) row.duration_ms = meta.duration_ms;
  if (row.kind == "video") {
    // The size a viewer sees: a phone clip coded 1920x1080 with a quarter
    // turn is a portrait video, and every size shown or sent from the
    // record must say so.
    const auto [shown_width, shown_height] = meta.DisplayDimensions();
    if (row.width <= 0) row.width = shown_width;
    if (row.height <= 0) row.height = shown_height;
  }
  return Ok();
}

// The last step after the bytes are written. The probe's result is ignored on purpose: a file that
// can't be measured still becomes ready, and EnsureMediaMetadata can probe it again later.
Status Service::FinalizeReady(model::Resource& row) {
  (void)ProbeMediaMetadata(Context::Background(), row);
  row.status = kReady;
  row.error.clear();
  auto saved = repository::SaveResource(*repo_, &row);
  if (saved) return Ok();
  Error first = saved.error();
  // The ready state did not get saved, so the row goes back to pending and the reason is recorded
  // with a second save. Callers rely on the status in memory as well: FinishQuota decides by it.
  row.status = kPending;
  row.error = "保存资源就绪状态失败：" + first.Text();
  auto again = repository::SaveResource(*repo_, &row);
  // Still a failure although this save worked: the caller must not treat the row as ready. If both
  // saves fail, the joined error carries both causes.
  if (again) return Fail(WrapText("保存资源就绪状态失败：", first));
  return Fail(JoinErrors(first, WrapText("记录资源失败状态失败：", again.error())));
}

// Saves the failed state along with the failure's text. Ok means the state was recorded, not that
// the upload worked.
Status Service::PersistFailedResource(model::Resource& row, const std::optional<Error>& failure) {
  row.status = kFailed;
  if (failure) row.error = failure->Text();
  row.updated_at = Now();
  auto saved = repository::SaveResource(*repo_, &row);
  if (!saved) {
    // The failed state was not recorded, so the row must not claim it. FinishQuota then sees
    // pending and keeps a reservation that is not for kLocalDay.
    row.status = kPending;
    return Fail(saved.error());
  }
  return Ok();
}

// A blank user or id is answered like a row that does not exist, without asking the repository.
Result<model::Resource> Service::OwnedResource(std::string_view user_id,
                                               std::string_view id) const {
  if (!repo_ || Trim(user_id).empty() || Trim(id).empty()) return Fail(MissingResource());
  auto row = repository::ResourceForUser(*repo_, Trim(user_id), Trim(id));
  if (!row) {
    if (row.error().Is(repository::kErrNotFound)) return Fail(MissingResource());
    return Fail(row.error());
  }
  return row;
}

// Ok means the same file, so a false result at the callers is the conflict. Size and normalized
// kind must match; the media type counts only when both sides have one, so a row without a type
// accepts any type of the same kind.
Status UploadIdentityConflict(const model::Resource& row, std::string_view kind,
                              std::string_view media_type, int64_t size) {
  bool same = size == row.size && NormalizeKind(kind, media_type) == row.kind &&
              (row.mime_type.empty() || media_type.empty() || row.mime_type == media_type);
  if (!same) return Fail(IdentityReused());
  return Ok();
}

// The check of a repeated key before its body is read: the kind counts
// only where the request names it or declares a media type.
static Status UnreadRepeatConflict(const model::Resource& row, std::string_view kind,
                                   std::string_view declared, int64_t size) {
  std::string k = ToLowerAscii(Trim(kind));
  bool kind_known =
      !declared.empty() || k == "file" || k == "audio" || k == "image" || k == "video";
  // With a row of kind "image" and size 100, a request of size 100 that names no kind and no type
  // passes, while one of size 101 is refused.
  if (size != row.size || (kind_known && NormalizeKind(kind, declared) != row.kind) ||
      (!declared.empty() && !row.mime_type.empty() && declared != row.mime_type))
    return Fail(IdentityReused());
  return Ok();
}

// Makes sure a repeated write is covered by quota exactly once: an existing reservation under this
// identity is reused, and reserve is called only when there is none. The returned day and flag let
// the caller undo just what this call added.
Result<Service::Reservation> Service::EnsureReservation(std::string_view user_id,
                                                        std::string_view identity,
                                                        const ReserveFunc& reserve) const {
  ZX_ASSIGN_OR_RETURN(auto existing, repository::UploadReservation(*repo_, user_id, identity));
  if (existing) {
    // Usage that can't be attributed stops the recovery with an error instead of being reserved a
    // second time.
    if (existing->Unattributed())
      return Fail(
          NewAppError(409, "旧上传记录无法确认用量，已暂停自动恢复。已有数据和用量记录已保留。"));
    return Reservation{};
  }
  if (!reserve) return Reservation{};
  ZX_ASSIGN_OR_RETURN(std::string day, reserve());
  // The flag marks the reservation as made here. Callers release on failure only then, so a
  // reservation from an earlier attempt is not taken away.
  return Reservation{day, true};
}

// Creates the row, writes the object and marks the row ready. Quota is left to the caller, which
// is why the outcome can carry an error and a row together, with created telling whether the row
// is new.
StoreOutcome Service::Store(std::string_view user_id, const MediaFacts& f, Body* body,
                            const std::optional<std::string>& upload_key) {
  StoreOutcome out;
  if (!repo_) {
    out.error = MissingResource();
    return out;
  }
  // Held for the rest of the call, body write included. The lookup comes after it, so a second
  // upload with this key in the same process sees the finished row instead of creating another.
  WriteLocks locks = LockWrite(user_id, upload_key, "");
  auto found = ResourceForUploadKey(user_id, upload_key);
  if (!found) {
    out.error = found.error();
    return out;
  }
  if (*found) {
    // A repeated key answers the row it names, once it is the same file;
    // the new body is never read.
    if ((*found)->status != kReady) {
      out.error = UploadInProgressError();
      return out;
    }
    if (auto conflict = UploadIdentityConflict(**found, f.kind, f.media_type, f.size); !conflict) {
      out.error = conflict.error();
      return out;
    }
    out.resource = std::move(**found);
    return out;
  }
  model::Resource row = NewPendingResource(user_id, f, upload_key, Now());
  // The lock does not reach other processes, so creation can still fail because one of them has
  // just stored the same key. The row is looked up again: ready is answered, unfinished means in
  // progress, and none means the creation error was the real cause.
  if (auto created = repository::CreateResource(*repo_, row); !created) {
    auto again = ResourceForUploadKey(user_id, upload_key);
    if (!again || !*again) {
      out.error = created.error();
      return out;
    }
    if ((*again)->status == kReady) {
      out.resource = std::move(**again);
      return out;
    }
    out.error = UploadInProgressError();
    return out;
  }
  // Set before the write, so that later failures still report a row created by this call.
  out.created = true;
  auto written = WriteObject(row, f.file_name, body);
  row.updated_at = Now();
  if (!written) {
    Error write_error = written.error();
    if (auto marked = PersistFailedResource(row, write_error); !marked)
      out.error = JoinErrors(write_error, WrapText("记录资源失败状态失败：", marked.error()));
    else
      out.error = write_error;
    // Copied after the marking attempt, so its status says failed if that was saved and pending if
    // not; the quota settlement depends on this difference.
    out.resource = row;
    return out;
  }
  row.e_tag = *written;
  if (auto fin = FinalizeReady(row); !fin) {
    out.error = fin.error();
    out.resource = row;
    return out;
  }
  AfterReady(row);
  out.resource = std::move(row);
  return out;
}

// Uses nothing but the id of the given row; RetryOwned reads the current state itself.
Result<model::Resource> Service::Retry(std::string_view user_id, const model::Resource* row,
                                       std::string_view kind, std::string_view media_type,
                                       int64_t size, Body* body) {
  if (!row) return Fail(MissingResource());
  return RetryOwned(user_id, row->id, kind, media_type, size, body);
}

// Writes the body again for a row that did not become ready. A row that is ready by now is
// answered without reading the body, whether that shows before or after the lock is taken.
Result<model::Resource> Service::RetryOwned(std::string_view user_id, std::string_view resource_id,
                                            std::string_view kind, std::string_view media_type,
                                            int64_t size, Body* body) {
  if (!repo_) return Fail(MissingResource());
  ZX_ASSIGN_OR_RETURN(model::Resource row, OwnedResource(user_id, resource_id));
  if (row.status == kReady) return row;
  ZX_RETURN_IF_ERROR(UploadIdentityConflict(row, kind, media_type, size));
  WriteLocks locks = LockWrite(user_id, row.upload_key, row.id);
  // The first read was needed to learn the upload key for the lock. Another writer may have
  // finished or changed the row during the wait, so the row is read and all checks are run again.
  ZX_ASSIGN_OR_RETURN(row, OwnedResource(user_id, resource_id));
  if (row.status == kReady) return row;
  ZX_RETURN_IF_ERROR(UploadIdentityConflict(row, kind, media_type, size));
  bool was_failed = false;
  // A failed row must be claimed in the repository first, which also settles the race with other
  // processes that the in-process lock does not see. The row is read again afterwards because
  // claiming may have changed it.
  if (row.status == kFailed) {
    ZX_ASSIGN_OR_RETURN(bool claimed,
                        repository::ClaimFailedResourceUpload(*repo_, row.user_id, row.id));
    ZX_ASSIGN_OR_RETURN(row, OwnedResource(user_id, resource_id));
    // Someone else got the claim: their result is returned if it is ready, otherwise the caller is
    // told to try later.
    if (!claimed) {
      if (row.status == kReady) return row;
      return Fail(UploadInProgressError());
    }
    was_failed = true;
  } else if (row.status != kPending) {
    return Fail(UploadInProgressError());
  }
  // The old object key belongs to another provider's storage, so a new one is made for the local
  // store.
  if (row.provider != "local") {
    MakeLocal(row);
    row.object_key = ObjectKey(user_id, NormalizeKind(kind, media_type), "", media_type, Now());
  }
  row.status = kPending;
  row.error.clear();
  row.updated_at = Now();
  std::string identity = QuotaIdentity(row.upload_key, row.id);
  std::string user(user_id);
  auto reservation =
      EnsureReservation(user_id, identity, [&] { return ReserveRetry(user, size, identity); });
  if (!reservation) {
    // Only a row claimed above is put back to failed, so that it can be claimed again. A row that
    // was pending stays pending in the repository.
    if (was_failed) {
      if (auto marked = PersistFailedResource(row, reservation.error()); !marked)
        return Fail(JoinErrors(reservation.error(),
                               WrapText("恢复资源重试失败状态失败：", marked.error())));
    }
    return Fail(reservation.error());
  }
  auto written = WriteObject(row, "", body);
  row.updated_at = Now();
  if (!written) {
    Error write_error = written.error();
    if (auto marked = PersistFailedResource(row, write_error); !marked)
      return Fail(JoinErrors(write_error, WrapText("记录资源重试失败状态失败：", marked.error())));
    // Reached only once the failed state is saved; if that save fails, the return above keeps the
    // reservation. A reservation found rather than made here is left alone too.
    if (reservation->made && quota_)
      quota_->ReleaseRetry(user_id, reservation->day, size, identity);
    return Fail(write_error);
  }
  row.e_tag = *written;
  if (auto fin = FinalizeReady(row); !fin) {
    // The row was left pending, so a reservation for any other day stays with it for the next
    // attempt; only a kLocalDay one is given back here.
    if (reservation->made && reservation->day == kLocalDay && quota_)
      quota_->ReleaseRetry(user_id, reservation->day, size, identity);
    return Fail(fin.error());
  }
  CommitQuota(row);
  AfterReady(row);
  return row;
}

// The member pointer chooses which quota method is charged. The reservation comes first, so an
// upload over quota fails before any row or object exists.
Result<model::Resource> Service::StoreAndSettle(
    std::string_view user_id, const MediaFacts& facts, Body* body, const std::string& upload_key,
    Result<std::string> (Service::*reserve)(std::string_view, int64_t, std::string_view)) {
  ZX_ASSIGN_OR_RETURN(std::string day, (this->*reserve)(user_id, facts.size, upload_key));
  StoreOutcome stored = Store(user_id, facts, body, upload_key);
  // Must run before the error returns below, or a failed store would leave its reservation
  // unsettled.
  FinishQuota(user_id, day, facts.size, stored.resource, stored.created, stored.error, upload_key);
  if (stored.error) return Fail(*stored.error);
  if (!stored.resource) return Fail(MissingResource());
  return std::move(*stored.resource);
}

Result<model::Resource> Service::UploadWith(
    std::string_view user_id, const MediaFacts& facts, Body* body,
    const std::vector<std::string>& upload_keys,
    Result<std::string> (Service::*reserve)(std::string_view, int64_t, std::string_view)) {
  // Dereferenced without a check, so EnsureUploadIdentity must yield a key that
  // NormalizedUploadKey accepts, even for an empty list.
  std::string upload_key = *NormalizedUploadKey(EnsureUploadIdentity(upload_keys));
  ZX_ASSIGN_OR_RETURN(auto found, ResourceForUploadKey(user_id, upload_key));
  if (found && found->status == kReady) {
    ZX_RETURN_IF_ERROR(UploadIdentityConflict(*found, facts.kind, facts.media_type, facts.size));
    return std::move(*found);
  }
  // This lookup runs without a lock and only picks the path; Retry and Store take the lock
  // themselves and look again.
  if (found) return Retry(user_id, &*found, facts.kind, facts.media_type, facts.size, body);
  return StoreAndSettle(user_id, facts, body, upload_key, reserve);
}

static AppError NoFileChosen() { return NewAppError(400, "请选择要上传的文件"); }

// Works like UploadWith, but learns the media type from the part, and so has to decide first
// whether the part must be opened.
Result<model::Resource> Service::Upload(std::string_view user_id, const UploadPart* part,
                                        std::string_view kind, int width, int height,
                                        int64_t duration_ms,
                                        const std::vector<std::string>& upload_keys) {
  if (!part || !part->open) return Fail(NoFileChosen());
  std::string upload_key = *NormalizedUploadKey(EnsureUploadIdentity(upload_keys));
  ZX_ASSIGN_OR_RETURN(auto found, ResourceForUploadKey(user_id, upload_key));
  // The part is opened only once it is known to be needed; its media type
  // then comes from its bytes, its name and its header.
  std::unique_ptr<Body> body;
  MediaFacts facts{std::string(kind), part->file_name, "", part->size, width, height, duration_ms};
  auto open_and_detect = [&]() -> Status {
    ZX_ASSIGN_OR_RETURN(body, part->open());
    facts.media_type = DetectUploadedMimeType(body.get(), part->file_name, part->content_type);
    return Ok();
  };
  if (found && found->status == kReady) {
    // Only a declared type is compared: the body stays unread.
    std::string declared =
        Trim(std::string_view(part->content_type).substr(0, part->content_type.find(';')));
    // This generic type says nothing about the content, so it counts as undeclared and can't clash
    // with the stored type.
    if (declared == "application/octet-stream") declared.clear();
    ZX_RETURN_IF_ERROR(UnreadRepeatConflict(*found, kind, declared, part->size));
    return std::move(*found);
  }
  // From here on the bytes are needed, either for a retry or for a new row. It must come first,
  // because both paths take the detected type and the opened body.
  ZX_RETURN_IF_ERROR(open_and_detect());
  if (found) return Retry(user_id, &*found, kind, facts.media_type, part->size, body.get());
  return StoreAndSettle(user_id, facts, body.get(), upload_key, &Service::ReserveUpload);
}

// Takes a body that is already open and reserves through the chunked quota method. A repeated key
// is compared by size and, where named, kind only, because the type is not detected until the body
// is needed.
Result<model::Resource> Service::UploadFile(std::string_view user_id, const MediaFacts& in,
                                            Body* body,
                                            const std::vector<std::string>& upload_keys) {
  if (!body || in.size <= 0) return Fail(NoFileChosen());
  MediaFacts facts = in;
  std::string upload_key = *NormalizedUploadKey(EnsureUploadIdentity(upload_keys));
  ZX_ASSIGN_OR_RETURN(auto found, ResourceForUploadKey(user_id, upload_key));
  if (found && found->status == kReady) {
    ZX_RETURN_IF_ERROR(UnreadRepeatConflict(*found, facts.kind, "", facts.size));
    return std::move(*found);
  }
  facts.media_type = DetectUploadedMimeType(body, facts.file_name, "");
  if (found) return Retry(user_id, &*found, facts.kind, facts.media_type, facts.size, body);
  return StoreAndSettle(user_id, facts, body, upload_key, &Service::ReserveChunked);
}

// Takes the media type from the facts as given, where Upload and UploadFile detect it from the
// body.
Result<model::Resource> Service::IngestUpload(std::string_view user_id, const MediaFacts& facts,
                                              Body* body,
                                              const std::vector<std::string>& upload_keys) {
  if (!body || facts.size <= 0) return Fail(NoFileChosen());
  return UploadWith(user_id, facts, body, upload_keys, &Service::ReserveUpload);
}

// Each call gets a new key, so generated files are not matched with earlier ones: storing the same
// bytes twice makes two rows.
Result<model::Resource> Service::StoreGenerated(std::string_view user_id, const MediaFacts& facts,
                                                Body* body) {
  std::string upload_key = *NormalizedUploadKey({NewID()});
  return StoreAndSettle(user_id, facts, body, upload_key, &Service::ReserveGenerated);
}

Result<model::Resource> Service::UploadLocalResource(std::string_view user_id,
                                                     const UploadPart* part, std::string_view kind,
                                                     int width, int height, int64_t duration_ms,
                                                     const std::vector<std::string>& upload_keys) {
  ZX_ASSIGN_OR_RETURN(auto row,
                      Upload(user_id, part, kind, width, height, duration_ms, upload_keys));
  // A failure here does not undo the upload: the row and its object stay stored, and only the
  // answer is an error.
  ZX_RETURN_IF_ERROR(ValidateListedResource(row));
  return row;
}

// ---- recovery of generation results ----

static Result<RecoveredArtifact> Produce(const ArtifactProducer& producer) {
  if (!producer) return Fail("generation artifact restore is not initialized");
  ZX_ASSIGN_OR_RETURN(RecoveredArtifact a, producer());
  if (!a.body) return Fail(kErrBodyNil);
  return a;
}

// An outcome may hold both a row and an error; the error wins, and the row is then dropped.
static Result<model::Resource> FromOutcome(std::optional<model::Resource> row,
                                           std::optional<Error> error) {
  if (error) return Fail(*error);
  if (!row) return Fail(MissingResource());
  return std::move(*row);
}

// Restores the result stored under a key, whatever state it is in: an existing row is completed or
// rewritten, a missing one is created. The producer is asked for the bytes only when they are
// needed.
Result<model::Resource> Service::RecoverOwned(std::string_view raw_user, std::string_view raw_key,
                                              const ArtifactProducer& producer) {
  if (!repo_) return Fail(MissingResource());
  std::string user = Trim(raw_user), key = Trim(raw_key);
  if (user.empty() || key.empty()) return Fail("generation artifact identity is incomplete");
  std::optional<std::string> upload_key = NormalizedUploadKey({key});
  // Read once before locking just to learn the row id, so that its lock can be taken along with
  // the key's. The decision rests on the second read, made under the locks.
  ZX_ASSIGN_OR_RETURN(auto before, ResourceForUploadKey(user, upload_key));
  WriteLocks locks = LockWrite(user, upload_key, before ? before->id : std::string());
  ZX_ASSIGN_OR_RETURN(auto found, ResourceForUploadKey(user, upload_key));
  RowOutcome out = found ? RecoverExisting(std::move(*found), producer)
                         : RecoverCreate(user, *upload_key, producer);
  return FromOutcome(std::move(out.resource), std::move(out.error));
}

// Copies the values out of the row, because callers move the row away before the function runs. It
// also keeps this, so it must not outlive the service.
Service::ReserveFunc Service::GeneratedRetryReserve(const model::Resource& row) {
  std::string user = row.user_id, identity = QuotaIdentity(row.upload_key, row.id);
  int64_t size = row.size;
  return [this, user, identity, size] { return ReserveGeneratedRetry(user, size, identity); };
}

// Cheapest way first: a present object needs no new bytes, so its row is returned or promoted.
// Otherwise the artifact is fetched and written, also for a ready row whose object has gone.
Service::RowOutcome Service::RecoverExisting(model::Resource row,
                                             const ArtifactProducer& producer) {
  if (ObjectPresent(row)) {
    if (row.status == kReady) return {std::move(row), std::nullopt};
    auto reserve = GeneratedRetryReserve(row);
    return PromoteReady(std::move(row), reserve);
  }
  auto artifact = Produce(producer);
  if (!artifact) return {std::nullopt, artifact.error()};
  // Compared before anything is claimed or written, so a producer that brings a different file
  // leaves the row unchanged.
  if (auto c = UploadIdentityConflict(row, artifact->kind, artifact->mime_type, artifact->size); !c)
    return {std::nullopt, c.error()};
  if (row.status == kFailed) {
    auto claimed = repository::ClaimFailedResourceUpload(*repo_, row.user_id, row.id);
    if (!claimed) return {std::nullopt, claimed.error()};
    auto again = OwnedResource(row.user_id, row.id);
    if (!again) return {std::nullopt, again.error()};
    // The row now reads as claimed, so the earlier state is passed on as kFailed; RecoverWrite
    // needs it to restore the failed state if reserving quota fails.
    if (*claimed) return RecoverWrite(std::move(*again), kFailed, false, *artifact);
    // Another worker holds the claim but may have written the object by now, in which case the row
    // can be completed without this artifact.
    if (ObjectPresent(*again)) {
      if (again->status == kReady) return {std::move(*again), std::nullopt};
      auto reserve = GeneratedRetryReserve(*again);
      return PromoteReady(std::move(*again), reserve);
    }
    return {std::nullopt, UploadInProgressError()};
  }
  if (row.status == kPending || row.status == kReady) {
    // Copied first, because the row is moved in the next call.
    std::string prior = row.status;
    return RecoverWrite(std::move(row), prior, false, *artifact);
  }
  return {std::nullopt, UploadInProgressError()};
}

// The artifact is produced before the reservation, since its size is what gets reserved, and the
// row is created last.
Service::RowOutcome Service::RecoverCreate(std::string_view user_id, const std::string& upload_key,
                                           const ArtifactProducer& producer) {
  auto artifact = Produce(producer);
  if (!artifact) return {std::nullopt, artifact.error()};
  auto day = ReserveGenerated(user_id, artifact->size, upload_key);
  if (!day) return {std::nullopt, day.error()};
  TimePoint now = Now();
  model::Resource row;
  row.id = NewID();
  row.user_id = std::string(user_id);
  row.kind = NormalizeKind(artifact->kind, artifact->mime_type);
  row.status = kPending;
  row.provider = "local";
  row.object_key = ObjectKey(user_id, row.kind, artifact->file_name, artifact->mime_type, now);
  row.mime_type = artifact->mime_type;
  row.size = artifact->size;
  row.width = artifact->width;
  row.height = artifact->height;
  row.duration_ms = artifact->duration_ms;
  row.upload_key = upload_key;
  row.created_at = now;
  row.updated_at = now;
  if (auto created = repository::CreateResource(*repo_, row); !created) {
    auto again = ResourceForUploadKey(user_id, upload_key);
    // Without a row this releases the reservation. It comes before RecoverExisting, which may
    // reserve under the same identity, and before the artifact is moved, as its size is read here.
    FinishQuota(user_id, *day, artifact->size, std::nullopt, false, created.error(), upload_key);
    if (!again || !*again) return {std::nullopt, created.error()};
    // Shared ownership makes the lambda copyable around an artifact that is moved out. It can hand
    // the artifact over once, which is enough because RecoverExisting calls its producer at most
    // once.
    auto shared = std::make_shared<RecoveredArtifact>(std::move(*artifact));
    return RecoverExisting(std::move(**again),
                           [shared]() -> Result<RecoveredArtifact> { return std::move(*shared); });
  }
  int64_t size = artifact->size;
  RowOutcome out = RecoverWrite(std::move(row), kPending, true, *artifact);
  FinishQuota(user_id, *day, size, out.resource, true, out.error, upload_key);
  return out;
}

// Blank or zero values in the artifact don't erase what the row knows; kind and size are taken
// over in every case.
static void ApplyRecoveredMetadata(model::Resource& row, const std::string& kind,
                                   const RecoveredArtifact& a) {
  row.kind = kind;
  if (!Trim(a.mime_type).empty()) row.mime_type = a.mime_type;
  row.size = a.size;
  if (a.width > 0) row.width = a.width;
  if (a.height > 0) row.height = a.height;
  if (a.duration_ms > 0) row.duration_ms = a.duration_ms;
}

// prior is the state before this recovery and steers the failure handling: a failed or pending row
// goes through pending again and ends as ready or failed, while a ready row keeps its state
// throughout. created says that the caller has reserved quota already.
Service::RowOutcome Service::RecoverWrite(model::Resource row, std::string_view prior, bool created,
                                          RecoveredArtifact& artifact) {
  std::string kind = NormalizeKind(artifact.kind, artifact.mime_type);
  if (row.provider != "local") {
    MakeLocal(row);
    row.object_key = ObjectKey(row.user_id, kind, artifact.file_name, artifact.mime_type, Now());
  }
  if (prior != kReady) {
    row.status = kPending;
    row.error.clear();
  }
  row.updated_at = Now();
  std::string identity = QuotaIdentity(row.upload_key, row.id);
  Reservation reservation;
  // A new row was reserved for in RecoverCreate, and a ready one only gets its lost bytes back, so
  // neither reserves here.
  if (!created && prior != kReady) {
    std::string user = row.user_id;
    int64_t size = artifact.size;
    auto r = EnsureReservation(user, identity,
                               [&] { return ReserveGeneratedRetry(user, size, identity); });
    if (!r) {
      if (prior == kFailed) {
        if (auto marked = PersistFailedResource(row, r.error()); !marked)
          return {row,
                  JoinErrors(r.error(), WrapText("恢复资源重试失败状态失败：", marked.error()))};
      }
      return {row, r.error()};
    }
    reservation = *r;
  }
  auto written = WriteObject(row, artifact.file_name, artifact.body.get());
  row.updated_at = Now();
  if (!written) {
    Error write_error = written.error();
    // The repository still says ready and nothing was reserved here, so there is no state to save
    // and no quota to release. A later recovery finds the object missing and can try again.
    if (prior == kReady) return {row, write_error};
    if (auto marked = PersistFailedResource(row, write_error); !marked)
      return {row, JoinErrors(write_error, WrapText("记录资源失败状态失败：", marked.error()))};
    if (reservation.made && quota_)
      quota_->ReleaseRetry(row.user_id, reservation.day, artifact.size, identity);
    return {row, write_error};
  }
  ApplyRecoveredMetadata(row, kind, artifact);
  row.e_tag = *written;
  // Saved directly instead of through FinalizeReady, which would turn the row back to pending if
  // its save failed.
  if (prior == kReady) {
    (void)ProbeMediaMetadata(Context::Background(), row);
    row.status = kReady;
    row.error.clear();
    if (auto saved = repository::SaveResource(*repo_, &row); !saved)
      return {row, WrapText("保存资源就绪状态失败：", saved.error())};
  } else if (auto fin = FinalizeReady(row); !fin) {
    // As in RetryOwned, only a kLocalDay reservation is given back; others stay with the pending
    // row.
    if (reservation.made && reservation.day == kLocalDay && quota_)
      quota_->ReleaseRetry(row.user_id, reservation.day, artifact.size, identity);
    return {row, fin.error()};
  }
  CommitQuota(row);
  AfterReady(row);
  return {std::move(row), std::nullopt};
}

// Completes a row whose object is already there, so nothing is written to the store. The quota is
// still checked, since the earlier attempt may have ended without a reservation.
Service::RowOutcome Service::PromoteReady(model::Resource row, const ReserveFunc& reserve) {
  std::string identity = QuotaIdentity(row.upload_key, row.id);
  auto r = EnsureReservation(row.user_id, identity, reserve);
  if (!r) return {row, r.error()};
  row.updated_at = Now();
  if (auto fin = FinalizeReady(row); !fin) {
    if (r->made && r->day == kLocalDay && quota_)
      quota_->ReleaseRetry(row.user_id, r->day, row.size, identity);
    return {row, fin.error()};
  }
  CommitQuota(row);
  AfterReady(row);
  return {std::move(row), std::nullopt};
}

// ---- reads ----

Result<ResourceStream> Service::OpenOwnedRange(std::string_view, const model::Resource* row,
                                               std::string_view range) const {
  // The user id is ignored here, so callers must have established the right to read the row before
  // passing it in.
  if (!row) return Fail(MissingResource());
  if (row->status != kReady) return Fail(NewAppError(400, "资源尚未上传完成"));
  if (row->provider != "local") return Fail(NewAppError(400, "资源不在本地存储中"));
  if (!blobs_) return Fail(kErrStoreNotInitialized);
  auto gone = [] { return NotFound("本地媒体文件不存在或已丢失"); };
  auto file = blobs_->Open(row->object_key);
  if (!file) {
    if (IsNotFound(file.error())) return Fail(gone());
    return Fail(file.error());
  }
  auto size = (*file)->Size();
  // Taken from the open file, not from the row, so lengths and range limits match the bytes that
  // are really there.
  if (!size) {
    (*file)->Close();
    if (IsNotFound(size.error())) return Fail(gone());
    return Fail(size.error());
  }
  ResourceStream s;
  s.resource = *row;
  std::string normalized = NormalizeSingleByteRange(range);
  // No usable single range means the whole file with status 200.
  if (normalized.empty()) {
    s.status_code = 200;
    s.content_length = *size;
    s.body = std::move(*file);
    return s;
  }
  auto parsed = ParseNormalizedByteRange(normalized, *size);
  if (!parsed) {
    (*file)->Close();
    s.status_code = 416;
    s.content_length = 0;
    s.content_range = fmt::format("bytes */{}", *size);
    s.body = std::make_unique<EmptyBody>();
    return s;
  }
  // Both ends are inclusive, hence the + 1: first 0 and last 99 of 1000 bytes give length 100 and
  // "bytes 0-99/1000".
  int64_t length = parsed->last - parsed->first + 1;
  s.status_code = 206;
  s.content_length = length;
  s.content_range = fmt::format("bytes {}-{}/{}", parsed->first, parsed->last, *size);
  s.body = std::make_unique<RangeBody>(std::move(*file), parsed->first, length);
  return s;
}

Result<ResourceStream> Service::OpenRange(std::string_view user_id, std::string_view id,
                                          std::string_view range) const {
  if (!repo_) return Fail(MissingResource());
  ZX_ASSIGN_OR_RETURN(auto row, repository::ResourceForUser(*repo_, user_id, id));
  return OpenOwnedRange(user_id, &row, range);
}

// Passes an empty range to get the whole file, and drops the status and header values.
Result<Service::Opened> Service::Open(std::string_view user_id, std::string_view id) const {
  ZX_ASSIGN_OR_RETURN(auto stream, OpenRange(user_id, id, ""));
  return Opened{std::move(stream.resource), std::move(stream.body)};
}

Result<ResourceStream> Service::OpenPublicRange(std::string_view id, std::string_view expires,
                                                std::string_view signature, std::string_view range,
                                                const SigningKeySource& key_source) const {
  // The checks in this method all refuse with the same answer, so a caller can't tell an expired
  // link from a wrong signature or an unknown id.
  auto refused = [] { return Forbidden("匿名下载链接无效"); };
  int64_t until = 0;
  // The whole text must be one number that fits int64_t: "123x", an empty text and an overflowing
  // value are refused.
  auto [end, ec] = std::from_chars(expires.data(), expires.data() + expires.size(), until);
  if (ec != std::errc() || end != expires.data() + expires.size() || expires.empty())
    return Fail(refused());
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
  // The expiry second itself is already too late: with until 1000, a request at 999 passes and one
  // at 1000 does not.
  if (now >= until) return Fail(refused());
  // Checks the expiry text exactly as received, since that text was signed and not the parsed
  // number. Nothing is read from the repository before this succeeds.
  if (!VerifyPublicSignature(id, expires, signature, key_source)) return Fail(refused());
  if (!repo_) return Fail(refused());
  auto row = repository::Resource(*repo_, id);
  if (!row || row->provider != "local") return Fail(refused());
  // The signature stands in for the ownership check, so the row's own user is passed.
  return OpenOwnedRange(row->user_id, &*row, range);
}

// Judges by the row alone and opens no file; a lost object shows only when the bytes are read.
Result<ResourceDelivery> Service::PrepareOwnedDelivery(std::string_view, const model::Resource* row,
                                                       const ResourceDeliveryOptions&) const {
  if (!row) return Fail("资源不存在");
  if (row->status != kReady) return Fail(NewAppError(400, "资源尚未上传完成"));
  if (row->provider != "local") return Fail(NewAppError(400, "资源不在本地存储中"));
  ResourceDelivery d;
  d.resource = *row;
  return d;
}

Result<ResourceDelivery> Service::PrepareDelivery(std::string_view user_id, std::string_view id,
                                                  const ResourceDeliveryOptions& options) const {
  if (!repo_) return Fail(MissingResource());
  auto row = repository::ResourceForUser(*repo_, user_id, id);
  if (!row) {
    // An unknown id becomes NotFound here, where OwnedResource answers with the 400 of
    // MissingResource.
    if (row.error().Is(repository::kErrNotFound)) return Fail(NotFound("资源不存在"));
    return Fail(row.error());
  }
  return PrepareOwnedDelivery(user_id, &*row, options);
}

// Fills in missing duration or size of a ready row on demand. Unlike FinalizeReady it reports a
// failed probe, because the caller needs the values.
Result<model::Resource> Service::EnsureMediaMetadata(const Context& ctx, std::string_view user_id,
                                                     std::string_view id) {
  ZX_RETURN_IF_ERROR(ctx.Err());
  WriteLocks locks = LockWrite(user_id, std::nullopt, id);
  // Asked again because waiting for the lock may have taken long; another caller may also have
  // filled in the values, so the row is read only now.
  ZX_RETURN_IF_ERROR(ctx.Err());
  ZX_ASSIGN_OR_RETURN(model::Resource row, OwnedResource(user_id, id));
  if (row.status != kReady) return Fail("参考素材尚未保存完成");
  bool audio = row.kind == "audio" && row.duration_ms < 1;
  bool video = row.kind == "video" && (row.duration_ms <= 0 || row.width <= 0 || row.height <= 0);
  // Complete rows return here, which saves a needless update and leaves updated_at alone.
  if (!audio && !video) return row;
  ZX_RETURN_IF_ERROR(ProbeMediaMetadata(ctx, row));
  ZX_RETURN_IF_ERROR(ctx.Err());
  row.updated_at = Now();
  // Goes through the metadata update instead of SaveResource, under the caller's context, so the
  // write is bound to the request as the probe is.
  if (auto saved = repository::UpdateResourceMediaMetadata(repo_->WithContext(ctx), row); !saved)
    return Fail(WrapText("保存媒体检查结果失败：", saved.error()));
  return row;
}

}  // namespace zolvex::asset
