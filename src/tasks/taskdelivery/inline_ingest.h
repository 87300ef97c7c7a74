// Inline result ingestion. Some providers and local jobs return generated
// media inline, as base64 data URLs inside a result JSON; the workspace
// keeps media files in its resource store and results refer to them by
// route. The Ingestor walks a result, stores every inline image, video or
// audio value as a resource and rewrites the object that held it to point
// at the stored resource.
//
// In task-result mode every value is stored under a durable identity (the
// task id, ":inline", ":" and the JSON pointer of the object), so ingesting
// the same result again after a failure finds the resources already stored
// instead of storing them twice. The tolerant mode of the legacy storage
// migration leaves an undecodable or oversized value as it was.
//
// Threading contract: an Ingestor holds only its ports; any thread may call
// it at once, as the ports allow. A decoded value is held in memory whole
// (at most 256 MiB).
#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/kernel/error.h"
#include "library/asset/body.h"
#include "store/model/resource_records.h"
#include "store/model/task_records.h"

namespace zolvex::asset {
class Service;
}

namespace zolvex::taskdelivery {

// Every decoding error of a data URL wraps this one.
inline const Error kErrInlineDataURLInvalid = Error::New("生成内容 data URL 无效");
inline const Error kErrGeneratedMediaStoreMissing =
    Error::New("generated media store is not initialized");

inline constexpr int64_t kMaxInlineBytes = 268435456;  // 256 MiB decoded
// The padded base64 length of kMaxInlineBytes.
inline constexpr size_t kMaxInlineEncodedChars = 357913944;

struct DecodedDataURL {
  std::string media_type;  // as written, without "data:" and ";base64"
  std::string bytes;
};
// A "data:<type>;base64,<payload>" text (the suffix in any case, the
// scheme exactly), padded standard base64 with line breaks allowed.
Result<DecodedDataURL> DecodeInlineDataURL(std::string_view text);

// The largest accepted decoded size in bytes; 0 or less is no limit.
using MaxBytesFunc = std::function<Result<int64_t>()>;
// The same, refusing more bytes than the limit with
// "单个生成资源超过 <n>MB". The limit function is required.
Result<DecodedDataURL> DecodeDataURLWithLimit(std::string_view text, const MaxBytesFunc& max_bytes);
// Refuses `n` decoded bytes over `limit` (0 or less is no limit) with
// "单个生成资源超过 <n>MB".
Status CheckInlineSize(size_t n, int64_t limit);

// What the inline store receives.
struct InlineArtifact {
  std::string kind;       // "image", "video", "audio" or "file"
  std::string file_name;  // "generated.<extension>"
  std::string mime_type;
  int64_t size = 0;
  int width = 0;
  int height = 0;
  int64_t duration_ms = 0;
  std::unique_ptr<asset::Body> body;
  // Durable identity of the artifact, or "".
  std::string identity;
  // Store as a generated file counted against the workspace quotas.
  bool enforce_quota = false;
};

class InlineStore {
 public:
  virtual ~InlineStore() = default;
  virtual Result<model::Resource> PersistInline(std::string_view user_id,
                                                InlineArtifact artifact) const = 0;
};

// The inline store over the workspace's resource service: with the quota
// flag and an identity the resource is recovered by that identity (stored
// once), with the flag alone stored as a generated file, otherwise stored
// plainly. The service must outlive the store.
class AssetInlineStore final : public InlineStore {
 public:
  explicit AssetInlineStore(asset::Service* service) : service_(service) {}
  Result<model::Resource> PersistInline(std::string_view user_id,
                                        InlineArtifact artifact) const override;

 private:
  asset::Service* service_;
};

struct ProbedVideo {
  int width = 0;
  int height = 0;
  int64_t duration_ms = 0;
};
using VideoProbeFunc = std::function<ProbedVideo(std::string_view bytes)>;

class Ingestor {
 public:
  // Any argument may be empty: without a store every inline value fails,
  // without a limit nothing is too big, without a probe videos keep the
  // sizes their result names.
  Ingestor(std::shared_ptr<const InlineStore> store, MaxBytesFunc max_bytes,
           VideoProbeFunc probe_video);

  // A rewritten copy of the result; the caller's object is never changed.
  // A missing result is a new empty object. The first error ends the walk.
  Result<boost::json::object> IngestResult(std::string_view user_id,
                                           const boost::json::object* result, bool tolerant,
                                           bool quota, std::string_view identity_prefix) const;

 private:
  std::shared_ptr<const InlineStore> store_;
  MaxBytesFunc max_bytes_;
  VideoProbeFunc probe_video_;
};

// An ingestor whose store is AssetInlineStore over the service.
Ingestor NewServiceIngestor(asset::Service* service, MaxBytesFunc max_bytes,
                            VideoProbeFunc probe_video);

// Starts a trace span for a task's result save; the returned function ends
// it with the failure reason of the outcome ("" on success).
using TraceStarter =
    std::function<std::function<void(std::string_view failure_reason)>(const model::Task& task)>;
using FailureReasonFunc = std::function<std::string(const Error& err)>;

// The task-result entry point: ingests with the quota under the identity
// prefix "<task id>:inline". A full disk becomes the 500 "local_disk_full"
// refusal; other errors come back unchanged and no result with them.
Result<boost::json::object> PersistTaskGeneratedMediaResult(const Ingestor* ingestor,
                                                            const boost::json::object* result,
                                                            const TraceStarter& trace,
                                                            const FailureReasonFunc& failure_reason,
                                                            const model::Task& task);

}  // namespace zolvex::taskdelivery
