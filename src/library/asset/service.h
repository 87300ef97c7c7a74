// The asset Service: the resource side of the workspace's media store.
//
// It keeps resource rows through the workspace repository, their files
// through a BlobStore (the jailed FileStore), the storage limits through a
// Quota (FileQuota) and tells the application about new resources through
// its Lifecycle. Every stored body passes Store (or a retry, or the
// recovery of a generation result), which is idempotent by upload key: a
// repeated request answers the ready row instead of storing a second copy.
// Reads open a ready local resource whole or as one byte range.
//
// Write locks: one registry for the whole process, shared by every
// Service. A writer locks its upload key and/or resource id (in a write
// space of its file store's root, so services storing into one place share
// locks) in ascending byte order and holds them until its last save.
//
// Threading: every method may be called from any thread. The repository,
// the ports and the clock must outlive the service. Reads take no lock:
// files are published by rename.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/clock.h"
#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "library/asset/body.h"
#include "library/asset/file_quota.h"
#include "library/asset/file_store.h"
#include "library/asset/media_tickets.h"
#include "library/asset/preview.h"
#include "library/asset/public_signature.h"
#include "media/mediatools/frames.h"
#include "media/mediatools/tools.h"
#include "store/model/resource_records.h"

namespace zolvex::repository {
class Repository;
}
namespace zolvex::resource {
class ChunkedUploads;
}

namespace zolvex::asset {

// What the application gives the resource store. Implemented by the
// application service; every member is required of an implementation.
class Lifecycle {
 public:
  virtual ~Lifecycle() = default;
  virtual void AfterResourceReady(const model::Resource& resource) = 0;
  virtual void RecordActivity(std::string_view user_id, std::string_view kind, int count) = 0;
  virtual std::string WorkerID() = 0;
  // Starts task as background work; false when the worker refused it.
  virtual bool RunBackground(std::function<void()> task) = 0;
  // Runs fn under the application's storage lock (the file quota's).
  virtual Status WithStorageLock(const std::function<Status()>& fn) = 0;
  virtual Status DeleteUserAsset(std::string_view user_id, std::string_view asset_id) = 0;
  virtual Result<int> RecycleRetentionDays() = 0;
  virtual std::set<std::string> AppearanceReferencedIDs(const std::vector<std::string>& ids) = 0;
};

// The facts a store is asked to record.
struct MediaFacts {
  std::string kind;
  std::string file_name;
  std::string media_type;
  int64_t size = 0;
  int width = 0;
  int height = 0;
  int64_t duration_ms = 0;
};

// A form file part: opened only when the upload really stores it.
struct UploadPart {
  std::string file_name;
  int64_t size = 0;
  std::string content_type;  // the part's "Content-Type" header
  std::function<Result<std::unique_ptr<Body>>()> open;
};

// What a generation producer hands over; body is required.
struct RecoveredArtifact {
  std::string kind;
  std::string file_name;
  std::string mime_type;
  int64_t size = 0;
  int width = 0;
  int height = 0;
  int64_t duration_ms = 0;
  std::unique_ptr<Body> body;
};
using ArtifactProducer = std::function<Result<RecoveredArtifact>()>;

// A resource opened for reading: 200 whole, 206 one range, 416 none.
struct ResourceStream {
  model::Resource resource;
  std::unique_ptr<Body> body;
  int status_code = 200;
  int64_t content_length = 0;
  std::string content_range;
  std::string accept_ranges = "bytes";
};

// Reads one owned resource's byte range (`Service::OpenOwnedRange`, or what
// a caller puts in its place): the user, the row and the Range header.
using OwnedRangeReader = std::function<Result<ResourceStream>(
    std::string_view user_id, const model::Resource* row, std::string_view range)>;

struct ResourceDeliveryOptions {
  bool force_direct = false;
  bool force_proxy = false;
};
// A local delivery carries the row only; the caller opens the stream.
struct ResourceDelivery {
  model::Resource resource;
  std::unique_ptr<ResourceStream> stream;
  std::string redirect_url;
};

// Media derived from a stored video, stored as new ready resources.
struct ExtractedFrameResource {
  int64_t time_ms = 0;
  model::Resource resource;
};
struct ExtractVideoFramesResult {
  std::vector<ExtractedFrameResource> frames;
  std::vector<mediatools::ExtractedFrameFailure> failures;
  int64_t duration_ms = 0;
};
struct SeparateVideoAudioResult {
  model::Resource audio;
  model::Resource muted_video;
  int64_t duration_ms = 0;
};

// The result of Store: the row (when there is one), whether this call
// created it, and the failure.
struct StoreOutcome {
  std::optional<model::Resource> resource;
  bool created = false;
  std::optional<Error> error;
};

struct ServiceOptions {
  const repository::Repository* repo = nullptr;
  std::shared_ptr<BlobStore> blobs;
  std::shared_ptr<Quota> quota;
  std::shared_ptr<Lifecycle> lifecycle;
  // Resources live on the local disk only: listed rows are checked.
  bool local_storage = false;
  std::string data_dir;
  const Clock* clock = nullptr;  // the real clock when null
  mediatools::ToolEnvironment tools;
  // The out-of-process preview scaler; the media tools' when empty.
  ImageScaler scale_image;
};

// Held write locks; released on destruction or Release().
class WriteLocks {
 public:
  WriteLocks() = default;
  ~WriteLocks() { Release(); }
  WriteLocks(WriteLocks&& o) noexcept : held_(std::move(o.held_)) { o.held_.clear(); }
  WriteLocks& operator=(WriteLocks&&) = delete;
  void Release();

  struct Held;

 private:
  friend WriteLocks AcquireWriteLocks(std::vector<std::string> keys);
  std::vector<std::shared_ptr<Held>> held_;
};

// Takes the distinct keys in ascending byte order, waiting as long as it
// takes.
WriteLocks AcquireWriteLocks(std::vector<std::string> keys);
// space NUL word NUL user NUL id.
std::string WriteLockKey(std::string_view space, std::string_view word, std::string_view user_id,
                         std::string_view id);
// Keys held or awaited right now, and the holders and waiters of one key
// (for tests and diagnostics).
size_t WriteLockRegistrySize();
int WriteLockRefs(std::string_view key);

class Service {
 public:
  explicit Service(ServiceOptions options);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  MediaTicketStore& tickets() { return tickets_; }
  const PreviewManager& previews() const { return previews_; }
  PreviewManager& previews() { return previews_; }
  const std::string& data_dir() const { return data_dir_; }

  std::string WriteSpace() const;
  WriteLocks LockWrite(std::string_view user_id, const std::optional<std::string>& upload_key,
                       std::string_view resource_id) const;

  // Newest first; limit 1..500, else 200.
  Result<std::vector<model::Resource>> Resources(std::string_view user_id, int limit) const;
  Result<model::Resource> Resource(std::string_view user_id, std::string_view id) const;

  StoreOutcome Store(std::string_view user_id, const MediaFacts& facts, Body* body,
                     const std::optional<std::string>& upload_key);
  Result<model::Resource> Retry(std::string_view user_id, const model::Resource* row,
                                std::string_view kind, std::string_view media_type, int64_t size,
                                Body* body);
  Result<model::Resource> RetryOwned(std::string_view user_id, std::string_view resource_id,
                                     std::string_view kind, std::string_view media_type,
                                     int64_t size, Body* body);

  // The form upload.
  Result<model::Resource> Upload(std::string_view user_id, const UploadPart* part,
                                 std::string_view kind, int width, int height, int64_t duration_ms,
                                 const std::vector<std::string>& upload_keys);
  Result<model::Resource> UploadLocal(std::string_view user_id, const UploadPart* part,
                                      std::string_view kind, int width, int height,
                                      int64_t duration_ms,
                                      const std::vector<std::string>& upload_keys) {
    return Upload(user_id, part, kind, width, height, duration_ms, upload_keys);
  }
  // A local file: facts.media_type is detected, not taken.
  Result<model::Resource> UploadFile(std::string_view user_id, const MediaFacts& facts, Body* body,
                                     const std::vector<std::string>& upload_keys);
  Result<model::Resource> UploadLocalFile(std::string_view user_id, const MediaFacts& facts,
                                          Body* body, const std::vector<std::string>& upload_keys) {
    return UploadFile(user_id, facts, body, upload_keys);
  }
  Result<model::Resource> IngestUpload(std::string_view user_id, const MediaFacts& facts,
                                       Body* body, const std::vector<std::string>& upload_keys);
  Result<model::Resource> StoreGenerated(std::string_view user_id, const MediaFacts& facts,
                                         Body* body);
  // The form upload, answering only rows that pass the listing check.
  Result<model::Resource> UploadLocalResource(std::string_view user_id, const UploadPart* part,
                                              std::string_view kind, int width, int height,
                                              int64_t duration_ms,
                                              const std::vector<std::string>& upload_keys);

  // Stores a generation result under a stable identity; the producer runs
  // only when the file is not already in place.
  Result<model::Resource> RecoverOwned(std::string_view user_id, std::string_view identity_key,
                                       const ArtifactProducer& producer);

  Result<ResourceStream> OpenOwnedRange(std::string_view user_id, const model::Resource* row,
                                        std::string_view range) const;
  Result<ResourceStream> OpenRange(std::string_view user_id, std::string_view id,
                                   std::string_view range) const;
  struct Opened {
    model::Resource resource;
    std::unique_ptr<Body> body;
  };
  Result<Opened> Open(std::string_view user_id, std::string_view id) const;
  // A read by id alone, only with a signature of the id and expiry that
  // verifies under the key and an expiry still ahead on the clock.
  Result<ResourceStream> OpenPublicRange(std::string_view id, std::string_view expires,
                                         std::string_view signature, std::string_view range,
                                         const SigningKeySource& key_source) const;
  Result<ResourceDelivery> PrepareOwnedDelivery(std::string_view user_id,
                                                const model::Resource* row,
                                                const ResourceDeliveryOptions& options) const;
  Result<ResourceDelivery> PrepareDelivery(std::string_view user_id, std::string_view id,
                                           const ResourceDeliveryOptions& options) const;
  // Fills a reference audio or video row's missing duration and size.
  Result<model::Resource> EnsureMediaMetadata(const Context& ctx, std::string_view user_id,
                                              std::string_view id);

  // Removing one stored object after its row is gone. Trusted: the row
  // (or job) is what the database held, so its owner and key decide. An
  // object of a provider other than "local" is not on this machine and is
  // left alone; a canvas history snapshot that still names the object
  // keeps it.
  Status DeleteTrustedObject(std::string_view user_id, const model::Resource* resource) const;
  Status DeleteOutboxObject(const model::ResourceDeletionJob* job) const;
  // Looks the row up again, so a caller-built row cannot name another file.
  Status DeleteStoredObject(std::string_view user_id, const model::Resource* resource) const;
  Status DeleteLocalObject(std::string_view object_key) const;

  // Previews and posters (see preview.h). ctx is the request's: ending it
  // ends a wait for the decode budget and a media tool's run.
  Result<PreviewResult> OpenImagePreview(const Context& ctx, std::string_view user_id,
                                         std::string_view resource_id, int size,
                                         std::string_view color_mode);
  Result<PreviewResult> OpenVideoPoster(const Context& ctx, std::string_view user_id,
                                        std::string_view resource_id);
  // A read that never hands out more than max_bytes (4 MiB when 0 or
  // less) per request: a larger file without a range answers 416.
  Result<ResourceStream> OpenClampedRange(std::string_view user_id, std::string_view resource_id,
                                          std::string_view range, int64_t max_bytes) const;
  Result<ResourceStream> OpenOwnedClampedRange(std::string_view user_id, const model::Resource* row,
                                               std::string_view range, int64_t max_bytes) const;

  // Still PNG frames ("first", "last", or up to 30 times) and the split
  // into audio and a muted copy, each stored as new resources in one
  // all-or-nothing batch. The same idempotency key with the same request
  // answers the first call's resources; the media work still runs.
  Result<ExtractVideoFramesResult> ExtractVideoFrames(const Context& ctx, std::string_view user_id,
                                                      std::string_view resource_id,
                                                      std::string_view idempotency_key,
                                                      std::string_view preset,
                                                      const std::vector<int64_t>& times_ms);
  Result<SeparateVideoAudioResult> SeparateVideoAudio(const Context& ctx, std::string_view user_id,
                                                      std::string_view resource_id,
                                                      std::string_view idempotency_key);

  // Removes the cached previews of a resource; failures are ignored.
  void RemovePreviewCache(std::string_view user_id, std::string_view resource_id) const;
  // The lifecycle's worker identity, else a fresh id on each call.
  std::string WorkerID() const;

 private:
  // Chunked uploads keep their sessions beside the service and settle them
  // through the same look-ups, reservations and promotion as every other
  // store path.
  friend class resource::ChunkedUploads;

  struct Reservation {
    std::string day;
    bool made = false;
  };
  using ReserveFunc = std::function<Result<std::string>()>;
  struct RowOutcome {
    std::optional<model::Resource> resource;
    std::optional<Error> error;
  };

  Result<std::optional<model::Resource>> ResourceForUploadKey(
      std::string_view user_id, const std::optional<std::string>& upload_key) const;
  Result<std::string> MapReserve(Result<std::string> r) const;
  Result<std::string> ReserveUpload(std::string_view user, int64_t size, std::string_view id);
  Result<std::string> ReserveChunked(std::string_view user, int64_t size, std::string_view id);
  Result<std::string> ReserveGenerated(std::string_view user, int64_t size, std::string_view id);
  Result<std::string> ReserveGeneratedRetry(std::string_view user, int64_t size,
                                            std::string_view id);
  Result<std::string> ReserveRetry(std::string_view user, int64_t size, std::string_view id);
  void CommitQuota(const model::Resource& resource);
  void FinishQuota(std::string_view user_id, std::string_view day, int64_t size,
                   const std::optional<model::Resource>& row, bool created,
                   const std::optional<Error>& error, std::string_view identity);
  void AfterReady(const model::Resource& resource);
  bool ObjectPresent(const model::Resource& resource) const;
  Status ValidateListedResource(const model::Resource& resource) const;

  Result<std::string> WriteObject(model::Resource& row, std::string_view file_name, Body* body);
  Status FinalizeReady(model::Resource& row);
  Status ProbeMediaMetadata(const Context& ctx, model::Resource& row) const;
  Status PersistFailedResource(model::Resource& row, const std::optional<Error>& failure);
  Result<model::Resource> OwnedResource(std::string_view user_id, std::string_view id) const;
  Result<Reservation> EnsureReservation(std::string_view user_id, std::string_view identity,
                                        const ReserveFunc& reserve) const;

  Result<model::Resource> UploadWith(std::string_view user_id, const MediaFacts& facts, Body* body,
                                     const std::vector<std::string>& upload_keys,
                                     Result<std::string> (Service::*reserve)(std::string_view,
                                                                             int64_t,
                                                                             std::string_view));
  Result<model::Resource> StoreAndSettle(
      std::string_view user_id, const MediaFacts& facts, Body* body, const std::string& upload_key,
      Result<std::string> (Service::*reserve)(std::string_view, int64_t, std::string_view));

  RowOutcome RecoverExisting(model::Resource row, const ArtifactProducer& producer);
  RowOutcome RecoverCreate(std::string_view user_id, const std::string& upload_key,
                           const ArtifactProducer& producer);
  RowOutcome RecoverWrite(model::Resource row, std::string_view prior, bool created,
                          RecoveredArtifact& artifact);
  RowOutcome PromoteReady(model::Resource row, const ReserveFunc& reserve);
  ReserveFunc GeneratedRetryReserve(const model::Resource& row);

  Result<model::Resource> PreviewRow(std::string_view user_id, std::string_view id) const;
  Result<PreviewResult> OriginalPreview(const model::Resource& row, bool immutable) const;
  Result<PreviewResult> GenerateImagePreview(const Context& ctx, const model::Resource& row,
                                             int size, const PreviewColorMode& mode);
  struct ScaleJob;
  Result<PreviewResult> GenerateImagePreviewViaSubprocess(const Context& ctx, const ScaleJob& job);
  Result<PreviewResult> KeepIfResourceStays(const model::Resource& row, PreviewResult made) const;

  struct DerivedOutputSpec;
  struct StagedDerivedSlot;
  struct VideoSource;
  Result<VideoSource> OpenLocalVideoSource(std::string_view user_id,
                                           std::string_view resource_id) const;
  Result<std::string> MakeDeriveTempDir() const;
  Result<std::vector<model::Resource>> StoreDerivedBatch(
      const Context& ctx, std::string_view user_id, std::string_view base_key,
      const std::vector<DerivedOutputSpec>& specs);
  Result<StagedDerivedSlot> StageOneDerivedSlot(const Context& ctx, std::string_view user_id,
                                                const std::string& upload_key,
                                                const DerivedOutputSpec& spec);
  void UndoStagedSlots(std::vector<StagedDerivedSlot>& slots, const Error& why);

  TimePoint Now() const { return clock_->Now(); }

  const repository::Repository* repo_;
  std::shared_ptr<BlobStore> blobs_;
  std::shared_ptr<Quota> quota_;
  std::shared_ptr<Lifecycle> lifecycle_;
  bool local_storage_;
  std::string data_dir_;
  const Clock* clock_;
  mediatools::ToolEnvironment tools_;
  PreviewManager previews_;
  MediaTicketStore tickets_;
};

// The 409 unless the row describes the same file (kind, size, and the
// media type when both are known).
Status UploadIdentityConflict(const model::Resource& row, std::string_view kind,
                              std::string_view media_type, int64_t size);

// A new "pending" local row for a file described by facts.
model::Resource NewPendingResource(std::string_view user_id, const MediaFacts& facts,
                                   const std::optional<std::string>& upload_key, TimePoint now);

// The refusal for a resource that cannot be found or named.
AppError MissingResource();
// The retryable 409 for an upload of the same identity in flight.
AppError UploadInProgressError();
// The 409 for an upload key already used for another file.
AppError IdentityReused();

}  // namespace zolvex::asset
