// The generation code reaches the rest of the application only through the
// ports of a CallRuntime: small interfaces that the application service
// implements (resources, channel slots and limits, receipts, stages,
// progress, image submissions, prompts, configuration, styles, probes, the
// managed media state). The service fills a CallRuntime per task with the
// task's CallMeta and address overrides and hands it to Execute, which
// stores it in the call's Context; every function below Execute that needs
// a port reads it back from there.
// Any port may be absent, and every use checks.
//
// A CallRuntime is a value: storing a changed one always makes a new Context
// that shadows the earlier one, which is never changed. Port objects are
// shared by all tasks and must be safe for concurrent calls (parallel
// uploads and downloads call them at once).
//
// Some operations are optional capabilities of port objects, each a
// further interface that the port hands out through a typed member (null
// when it offers none): ResourceMetadataPort and GeneratedVideoStorePort on
// the resource port (also read through ResourceMetadataOf and
// GeneratedVideoStoreOf), BytesUploadPort on the reference storage port,
// MediaProjectionPort on the managed media state port.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/kernel/clock.h"
#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "base/platform/payload_reader.h"
#include "providers/generation/types.h"
#include "system/outbound/http.h"

namespace zolvex::generation {

// Optional on a reference storage port object.
class BytesUploadPort {
 public:
  virtual ~BytesUploadPort() = default;
  virtual Result<std::string> UploadBytes(const Context& ctx, std::string_view bytes) const = 0;
};

class ReferenceStoragePort {
 public:
  virtual ~ReferenceStoragePort() = default;
  virtual Result<bool> Enabled() const = 0;
  // An address the provider can fetch the resource's bytes from.
  virtual Result<std::string> Upload(const Context& ctx, std::string_view user_id,
                                     std::string_view resource_id) const = 0;
  virtual const BytesUploadPort* BytesUpload() const { return nullptr; }
};

struct OpenedResource {
  ResourceInfo info;
  std::unique_ptr<platform::PayloadReader> body;
};

// Optional on a resource port object.
class ResourceMetadataPort {
 public:
  virtual ~ResourceMetadataPort() = default;
  // The resource with its size, dimensions and duration filled in.
  virtual Result<ResourceInfo> EnsureMetadata(const Context& ctx, std::string_view user_id,
                                              std::string_view resource_id) const = 0;
};

struct GeneratedVideoFile {
  std::string user_id;
  std::string task_id;
  // The resource's identity: the task id, ":" and the output slot.
  std::string key;
  std::string path;
  std::string mime_type;
  int64_t width = 0;
  int64_t height = 0;
  int64_t duration_ms = 0;
};

// Optional on a resource port object.
class GeneratedVideoStorePort {
 public:
  virtual ~GeneratedVideoStorePort() = default;
  virtual Result<ResourceInfo> PersistGeneratedVideoFile(const GeneratedVideoFile& file) const = 0;
};

class ResourcePort {
 public:
  virtual ~ResourcePort() = default;
  virtual Result<ResourceInfo> Lookup(std::string_view user_id,
                                      std::string_view resource_id) const = 0;
  virtual Result<OpenedResource> Open(std::string_view user_id,
                                      std::string_view resource_id) const = 0;
  // A signed direct link valid until `expires`.
  virtual Result<std::string> PublicURL(const ResourceInfo& resource, TimePoint expires) const = 0;
  virtual Result<std::string> HTTPSPublicURL(const ResourceInfo& resource,
                                             TimePoint expires) const = 0;
  virtual bool LocalMode() const = 0;
  virtual const ResourceMetadataPort* Metadata() const { return nullptr; }
  virtual const GeneratedVideoStorePort* VideoStore() const { return nullptr; }
};

// The optional capabilities of a resource port object; null when it does
// not offer one or is null.
const ResourceMetadataPort* ResourceMetadataOf(const ResourcePort* resources);
const GeneratedVideoStorePort* GeneratedVideoStoreOf(const ResourcePort* resources);

struct ChannelSlot {
  // Run on every exit path once the call is over.
  std::function<void()> release;
  int64_t concurrency_limit = 0;
};

class LimitsPort {
 public:
  virtual ~LimitsPort() = default;
  // Waits for a free slot of the channel (or the end of ctx) and holds it
  // for at most `lease`.
  virtual Result<ChannelSlot> AcquireChannelSlot(const Context& ctx, std::string_view channel_id,
                                                 std::string_view slot_key,
                                                 std::chrono::nanoseconds lease) const = 0;
  virtual Result<bool> CircuitOpen(const Context& ctx, std::string_view channel_id) const = 0;
  virtual Result<int64_t> GeneratedFileBytes(const Context& ctx) const = 0;
  virtual Status RecordChannelResult(const Context& ctx, std::string_view channel_id,
                                     bool failed) const = 0;
  virtual Result<int64_t> ResourceUploadBytes(const Context& ctx) const = 0;
};

// One finished (or failed) provider exchange.
struct TransportObservation {
  std::shared_ptr<const outbound::HttpRequest> request;
  Context request_context = Context::Background();
  outbound::Headers headers;
  TimePoint started_at{};
  int status_code = 0;
  std::string body;
  std::optional<Error> err;
  int64_t response_limit_bytes = 0;
  bool dispatched = false;
  std::string transport_phase;
  std::string transport_route;
  int http_status = 0;
  int64_t declared_response_bytes = 0;
  int64_t received_bytes = 0;
  std::string request_id;
  std::string outcome;
};

class ReceiptPort {
 public:
  virtual ~ReceiptPort() = default;
  virtual void Observe(const TransportObservation& observation) const = 0;
  // state: "retrying" or "recovered".
  virtual void NotifyPoll(const Context& ctx, std::string_view state,
                          const std::optional<Error>& err) const = 0;
  virtual void SyncProgress(std::string_view task_id, std::string_view response_body) const = 0;
};

class StagePort {
 public:
  virtual ~StagePort() = default;
  virtual Status SetStage(const Context& ctx, std::string_view stage) const = 0;
  // Records when the task's poll loop asks its provider next, `wait` from
  // now; none when the loop has ended. Nothing is kept by default.
  virtual Status SetNextPoll(const Context& ctx, std::optional<Duration> wait) const {
    (void)ctx;
    (void)wait;
    return Ok();
  }
};

// One progress sample of a resumable result download.
struct DeliveryProgress {
  int64_t received_bytes = 0;
  int64_t total_bytes = 0;  // 0 when unknown
  int attempt = 0;
  int64_t bytes_per_second = 0;
  std::string state;  // "downloading", "waiting" or "retrying"
};

class DeliveryProgressPort {
 public:
  virtual ~DeliveryProgressPort() = default;
  virtual void ReportDelivery(const DeliveryProgress& progress) const = 0;
  virtual void ClearDelivery() const = 0;
};

class VideoDownloadCachePort {
 public:
  virtual ~VideoDownloadCachePort() = default;
  virtual std::string PartialPath() const = 0;
};

// One progress sample of a reference upload.
struct ReferenceProgress {
  std::string label;
  std::string state;  // "preparing", "transferring", "processing"
  int64_t sent_bytes = 0;
  int64_t total_bytes = 0;
  int64_t bytes_per_second = 0;
  int64_t started_at = 0;  // Unix milliseconds
  int64_t updated_at = 0;  // Unix milliseconds
};

class ReferenceProgressPort {
 public:
  virtual ~ReferenceProgressPort() = default;
  virtual void ReportReference(const ReferenceProgress& progress) const = 0;
  virtual void ClearReference() const = 0;
};

struct InterceptedImageRequest {
  bool handled = false;
  std::string body;
  std::string content_type;
};

class ImageSubmissionPort {
 public:
  virtual ~ImageSubmissionPort() = default;
  // When handled, the request went (or was refused) through the durable
  // image submission path and the caller uses this answer instead of
  // sending it.
  virtual Result<InterceptedImageRequest> Intercept(const Context& ctx,
                                                    const outbound::HttpRequest& request) const = 0;
};

// Whether a managed media request was begun or already sent. Begin records
// the send before it happens and may give `request` the body frozen for
// the task earlier, which is then what is sent.
class MediaProjectionPort;  // providers/generation/managed/managed_client.h

class MediaStatePort {
 public:
  virtual ~MediaStatePort() = default;
  // Where the state of a managed task is also projected; null for none.
  virtual const MediaProjectionPort* Projection() const { return nullptr; }
  virtual Result<bool> Begin(const Context& ctx, outbound::HttpRequest& request) const = 0;
  virtual Result<bool> Sent(const Context& ctx) const = 0;
  // A create on the older task endpoints: the body is kept for this
  // attempt, its path and its key before it first leaves, unless one is
  // kept already; the body kept is the answer and the only one that may be
  // sent. A port that keeps nothing answers `body` itself.
  virtual Result<std::string> KeepLegacyCreate(const Context& ctx, std::string_view path,
                                               std::string_view key, std::string body) const {
    (void)ctx, (void)path, (void)key;
    return body;
  }
  // Whether this attempt keeps a create of the older endpoints.
  virtual Result<bool> LegacyCreateKept(const Context& ctx) const {
    (void)ctx;
    return false;
  }
};

class PromptPort {
 public:
  virtual ~PromptPort() = default;
  virtual Result<std::string> Compile(
      std::string_view user_id, std::string_view operation,
      const std::map<std::string, std::string>& variables) const = 0;
  // Refuses an answer that breaks the operation's contract. One that
  // passes a JSON operation's check gets the value the check read beside
  // its "text", which stays exactly as the model wrote it.
  virtual Status ValidateResult(std::string_view operation, JsonMap& result) const = 0;
};

class ConfigPort {
 public:
  virtual ~ConfigPort() = default;
  virtual Result<Config> Resolve(const Config& config) const = 0;
  virtual Status ApplyCapabilities(const Context& ctx, Input& input) const = 0;
  virtual Status SyncArkPrivateAssets(const Context& ctx, std::string_view user_id,
                                      Input& input) const = 0;
};

class StylePort {
 public:
  virtual ~StylePort() = default;
  virtual Status Apply(std::string_view user_id, std::string_view project_id,
                       Input& input) const = 0;
};

class MediaProbePort {
 public:
  virtual ~MediaProbePort() = default;
  virtual Status ProbeSeedance2Video(const Config& config, int index, Media& media,
                                     std::string_view video_bytes) const = 0;
};

struct CallRuntime {
  std::shared_ptr<const ReferenceStoragePort> reference_storage;
  std::shared_ptr<const ResourcePort> resources;
  std::shared_ptr<const LimitsPort> limits;
  std::shared_ptr<const ReceiptPort> receipts;
  std::shared_ptr<const StagePort> stages;
  std::shared_ptr<const DeliveryProgressPort> delivery;
  std::shared_ptr<const VideoDownloadCachePort> download_cache;
  std::shared_ptr<const ReferenceProgressPort> reference_progress;
  std::shared_ptr<const ImageSubmissionPort> images;
  std::shared_ptr<const MediaStatePort> managed_media;
  std::shared_ptr<const PromptPort> prompt;
  std::shared_ptr<const ConfigPort> config;
  std::shared_ptr<const StylePort> style;
  std::shared_ptr<const MediaProbePort> probe;
  CallMeta call;
  Endpoints endpoints;
};

// Whether the task's attempt keeps a create of the older managed endpoints
// (then the create is sent again as kept, and nothing is prepared anew).
// False without a managed media state port.
Result<bool> LegacyCreateKept(const Context& ctx);

// The stored CallRuntime, or a portless one with an empty CallMeta and false.
std::pair<CallRuntime, bool> RuntimeFromContext(const Context& ctx);
// The stored CallRuntime without a copy, null when none is stored; it lives as
// long as the context that carries it.
const CallRuntime* StoredRuntime(const Context& ctx);
// A child of ctx carrying `runtime`.
Context WithRuntime(const Context& ctx, CallRuntime runtime);
// A child of ctx carrying a copy of `runtime` whose call has this
// concurrency limit. Every admitted provider call makes one: the copy
// reaches the context with one move, where a copy handed to WithRuntime
// takes two.
Context WithRuntimeLimit(const Context& ctx, const CallRuntime& runtime, int64_t concurrency_limit);

// Replaces the whole CallMeta (of a portless CallRuntime when none is stored).
Context WithCallMeta(const Context& ctx, CallMeta call);
// Merges `update` with EnrichCallMeta into the stored CallMeta (an empty one
// when none is stored).
Context EnrichCallMeta(const Context& ctx, const CallMeta& update);
// `base` with user, task, project, task type, request kind and provider
// request id taken from `update`, trimmed, where those are not blank; all
// other members stay.
CallMeta EnrichCallMeta(CallMeta base, const CallMeta& update);
std::pair<CallMeta, bool> CallMetaFromContext(const Context& ctx);
// Sets the request kind, untrimmed, when a CallRuntime is stored; otherwise ctx
// itself comes back.
Context WithRequestKind(const Context& ctx, std::string kind);
// The trimmed provider request id; non-empty means the request resumes.
std::string ResumedProviderRequestID(const Context& ctx);
std::string TaskExecutionID(const Context& ctx);
Context WithTaskExecutionID(const Context& ctx, std::string_view task_id);
// Drops the limits and receipt ports and every CallMeta member but user and
// task, so calls made with the result take no slot and send no receipts.
// Without a stored CallRuntime, ctx itself comes back.
Context WithoutCallAccounting(const Context& ctx);

}  // namespace zolvex::generation
