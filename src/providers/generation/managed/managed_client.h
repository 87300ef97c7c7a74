// The managed media service's client as the generation road knows it, and
// its binding to one generation call.
//
// MediaClient is the contract of the client: its settings and hooks, the
// envelope discovery, task execution and reference upload. The client
// itself (wire forms, results, downloads, upload sessions) lives in the
// managed package, which the workspace installs with WithMediaClientFactory;
// without a factory every client made here is the unconnected base class,
// whose every call fails with kErrManagedMediaClientNotConnected before
// anything is sent.
//
// The binding (NewManagedMediaClient) fills a client from the call's
// configuration and CallRuntime: reference source, progress, request and storage
// observers. UseManagedMediaEnvelope decides whether a kind runs on the
// "managed-media-v1" envelope; ExecuteManagedMedia submits one task and
// sorts its failures into "nothing was sent" (RequestPreparationError) and
// "the service may hold the task" (SubmissionUnknownError).
//
// A client is made for one call on one task and is not shared between
// tasks; its hooks keep a copy of the call's CallRuntime.
#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/clock.h"
#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "base/platform/payload_reader.h"
#include "media/playback/mp4.h"
#include "providers/generation/executor.h"
#include "providers/generation/json_map.h"
#include "providers/generation/runtime.h"
#include "providers/generation/types.h"
#include "system/outbound/http.h"

namespace zolvex::generation {

// Every call of a client without an installed implementation.
inline const Error kErrManagedMediaClientNotConnected = Error::New("托管媒体客户端尚未接入");
// The legacy video creation's refusals before sending: a reference without
// a usable http or https link, a frame node id that names no image
// reference of the request.
inline const Error kErrLegacyVideoReferenceNotUploaded = Error::New("参考素材尚未上传完成");
inline const Error kErrVideoFrameNotInReferences = Error::New("已选择的关键帧不在本次参考素材中");

struct MediaReference {
  std::string kind;  // "image", "video", "audio"
  std::string role;
  std::string url;
};

// One reference of a request as the client uploads it.
struct LocalMediaReference {
  MediaReference reference;
  std::string storage_key;
  std::string data_url;
  std::string mime;
  std::string purpose;
  int64_t bytes = 0;
  int64_t max_bytes = 0;  // 0 or less: no limit
};

struct UploadedMedia {
  std::string url;
  std::string kind;
  std::string mime;
  int64_t bytes = 0;
  std::string sha256;
};

// The step of a reference upload the client is running.
struct UploadMeta {
  std::string kind;
  int index = 0;
  std::string stage;
  int attempt = 0;
};

// Every failed reference upload step of the client.
struct UploadError {
  UploadMeta meta;
  bool dispatched = false;  // the failing request was sent
  std::string phase;        // transport phase reached
};
Error NewUploadError(UploadError e, Error cause);

// The client keeps the meta of its running step in the request context.
Context WithClientUploadMeta(const Context& ctx, UploadMeta meta);
UploadMeta ClientUploadMetaFromContext(const Context& ctx);

// One object-storage request of an upload.
struct UploadObservation {
  std::shared_ptr<const outbound::HttpRequest> request;
  Context request_context = Context::Background();
  std::optional<outbound::HttpResponse> response;
  std::optional<Error> err;
  TimePoint started_at{};
  bool dispatched = false;
  std::string phase;
  std::string route;
  int64_t received_bytes = 0;
};

struct MediaTaskControl {
  std::string type;
  bool required = false;
  int64_t max_chars = 0;
};

struct MediaCapability {
  std::vector<std::string> operations;
  std::vector<std::string> options;
  std::vector<std::string> reference_kinds;
  int64_t max_outputs = 0;
  int64_t prompt_max_chars = 0;
  std::map<std::string, MediaTaskControl> controls;
};

struct MediaModelCapability {
  std::string version;
  std::map<std::string, MediaCapability> capabilities;  // by media type
};

struct MediaDiscovery {
  std::string version;
  std::vector<std::string> supported_media_types;
  std::string task_submit_url;
  std::string task_query_url_template;
  std::string uploads_url;
  std::map<std::string, MediaModelCapability> models;
};

// The fields of one task submission.
struct MediaRequest {
  std::string task_ref;
  std::string media_type;
  std::string model;
  std::string operation;
  std::string prompt;
  JsonMap options;  // absent or empty: not sent
};

struct OpenedMedia {
  std::unique_ptr<platform::PayloadReader> body;
  std::string mime_type;
  int64_t size = 0;
};

// One managed media task as the service reports it (Query).
struct ManagedMediaTask {
  std::string task_ref;
  std::string media_type;  // "video" or "upscale"
  std::string status;      // the service's word: "completed", "failed", "cancelled", ...
  std::string task_id;     // the upstream job id, when the service knows it
};

// The legacy video creation's description of one request.
struct LegacyVideoReference {
  std::string id;
  std::string kind;  // "image", "video", "audio"
  std::string url;
};

struct LegacyVideoInput {
  std::string model;
  std::string prompt;
  std::string seconds;
  std::string resolution;
  std::string aspect_ratio;
  std::string draft_task_id;
  std::optional<bool> generate_audio;
  std::optional<bool> watermark;
  std::optional<bool> draft;
  std::optional<bool> return_last_frame;
  std::vector<LegacyVideoReference> references;
  JsonMap metadata;
};

// One legacy video task as the service reports it.
struct LegacyVideoTask {
  std::string id;
  JsonMap state;       // the reply object
  std::string status;  // lower case
  std::string url;
  std::string last_frame_url;
  std::optional<std::string> usage_state;
  std::optional<std::string> reconcile_deadline;
  // The service's own content route, used when there is no result link.
  std::string content_path;

  // "done", "success", "completed", "succeeded".
  bool Done() const;
  // The MediaTaskError of a failed, expired or cancelled task; nullopt for
  // any other status.
  std::optional<Error> Failure() const;
};

// A query's answer: what the client could read of the task, and its error.
struct LegacyVideoQuery {
  LegacyVideoTask task;
  std::optional<Error> error;
};

// A legacy video downloaded from the service's content route.
struct LegacyVideoContent {
  std::string path;
  std::string content_type;
  int64_t size = 0;
};

// A legacy image job's decoded reply; an HTTP failure keeps the body.
struct LegacyImageJobReply {
  JsonMap body;
  std::optional<Error> error;
};

struct LegacySpeechReply {
  std::string bytes;
  std::string content_type;
};

// The legacy speech endpoint's body for one request and the format the
// audio will have (see the runner's route to that endpoint).
struct LegacySpeechRequest {
  JsonMap payload;
  std::string format;
};
LegacySpeechRequest LegacySpeechPayload(std::string_view model, std::string_view text,
                                        std::string_view voice, std::string_view format,
                                        std::string_view speed, std::string_view instructions);

// The two steps of a reference upload the client leaves to whoever made
// it: where the bytes behind a storage key come from, and what must hold of
// the bytes about to be sent (they are the converted ones when the client
// converted an image). Called on the uploading thread, one reference at a
// time.
class MediaReferenceSource {
 public:
  virtual ~MediaReferenceSource() = default;
  // storage key -> reader, type and size.
  virtual zolvex::Result<OpenedMedia> Open(const Context& ctx,
                                           std::string_view storage_key) const = 0;
  // An error aborts the upload before anything of the reference is sent;
  // every reference passes unless a source says otherwise.
  virtual Status Inspect(const Context& ctx, playback::ReaderAt& reader, int64_t size,
                         std::string_view sniffed_mime, const LocalMediaReference& reference) const;
};

// Forwards both steps to another source (none: nothing opens, everything
// passes), so a caller that changes one step keeps the other.
class MediaReferenceSourceWrapper : public MediaReferenceSource {
 public:
  explicit MediaReferenceSourceWrapper(std::shared_ptr<const MediaReferenceSource> target)
      : target_(std::move(target)) {}
  zolvex::Result<OpenedMedia> Open(const Context& ctx, std::string_view storage_key) const override;
  Status Inspect(const Context& ctx, playback::ReaderAt& reader, int64_t size,
                 std::string_view sniffed_mime,
                 const LocalMediaReference& reference) const override;

 private:
  std::shared_ptr<const MediaReferenceSource> target_;
};

// Told by the client as it goes; null members are not called.
struct MediaClientHooks {
  // Null: a reference held only by storage key cannot be read.
  std::shared_ptr<const MediaReferenceSource> reference_source;
  // (label, loaded, total, stage word).
  std::function<void(std::string_view, int64_t, int64_t, std::string_view)> progress;
  // After every request to the service: request, response or null, body,
  // start time, error.
  std::function<void(const outbound::HttpRequest&, const Context&, const outbound::HttpResponse*,
                     std::string_view, TimePoint, const std::optional<Error>&)>
      observe;
  std::function<void(const UploadObservation&)> storage_observe;
  std::function<void(const UploadedMedia&, const LocalMediaReference&)> reference_uploaded;
  // Replaces the wait between task queries when set.
  std::function<Status(const Context&)> poll;
  // Every task record decoded from the service (its JSON object).
  std::function<void(const Context&, const JsonMap&)> project;
};

// Optional on the runtime's managed media state port: every task record the
// client decodes from the service.
class MediaProjectionPort {
 public:
  virtual ~MediaProjectionPort() = default;
  virtual void Project(const Context& ctx, const JsonMap& task) const = 0;
};

struct MediaClientSettings {
  std::string base_url;
  std::string api_key;
  std::map<std::string, std::vector<std::string>> headers;  // canonical name -> values
  bool allow_http_test = false;
  std::shared_ptr<const MediaStatePort> state;
  std::string expected_output_kind;
  MediaClientHooks hooks;
};

// The client of one call. The base class is the unconnected client: every
// operation, the legacy endpoints included, fails with
// kErrManagedMediaClientNotConnected without sending.
class MediaClient {
 public:
  explicit MediaClient(MediaClientSettings settings) : settings_(std::move(settings)) {}
  virtual ~MediaClient() = default;
  MediaClient(const MediaClient&) = delete;
  MediaClient& operator=(const MediaClient&) = delete;

  const MediaClientSettings& Settings() const { return settings_; }
  // Before the client is first used only.
  MediaClientSettings& MutableSettings() { return settings_; }

  // The envelope's discovery, cached by the client after the first answer.
  virtual zolvex::Result<MediaDiscovery> Discover(const Context& ctx) const;
  // Submits (or resumes waiting for) one task and returns its result map.
  virtual zolvex::Result<JsonMap> Execute(const Context& ctx,
                                          const std::vector<LocalMediaReference>& references,
                                          const MediaRequest& request) const;
  // Uploads one reference and returns its stored link.
  virtual zolvex::Result<std::string> UploadReference(const Context& ctx,
                                                      const LocalMediaReference& reference) const;
  // The task of an envelope reference, for a media type "video" or
  // "upscale".
  virtual zolvex::Result<ManagedMediaTask> Query(const Context& ctx, std::string_view task_ref,
                                                 std::string_view media_type) const;
  // A JSON call outside the media protocol (no media-protocol header);
  // `body` may be null. The reply is decoded into `result`.
  virtual Status LegacyJSON(const Context& ctx, std::string_view method, std::string_view path,
                            const boost::json::value* body, boost::json::value& result) const;
  // The id of the task of the last single-output result, or empty.
  virtual std::string LastTaskID() const;

  // The legacy endpoints.
  // Creates one video task keyed by `submission_key` and returns its id.
  virtual zolvex::Result<std::string> CreateLegacyVideo(const Context& ctx,
                                                        std::string_view submission_key,
                                                        const LegacyVideoInput& input) const;
  virtual LegacyVideoQuery QueryLegacyVideo(const Context& ctx, std::string_view task_id) const;
  // Downloads a task's content route into `folder` (the system's temporary
  // folder when blank) within `max_bytes`.
  virtual zolvex::Result<LegacyVideoContent> LegacyVideoContentToFile(const Context& ctx,
                                                                      std::string_view content_path,
                                                                      std::string_view folder,
                                                                      int64_t max_bytes) const;
  virtual LegacyImageJobReply LegacyImageJob(const Context& ctx, std::string_view job_id) const;
  virtual zolvex::Result<LegacySpeechReply> LegacySpeech(const Context& ctx,
                                                         const JsonMap& payload) const;

 private:
  MediaClientSettings settings_;
};

// Makes the client of one call from its settings; the managed service's
// client package provides the one the workspace installs. One factory
// serves every call of the workspace, so Make may be called from any
// thread at once.
class MediaClientFactory {
 public:
  virtual ~MediaClientFactory() = default;
  // Null: the unconnected client, without the settings.
  virtual std::shared_ptr<MediaClient> Make(MediaClientSettings settings) const = 0;
};
Context WithMediaClientFactory(const Context& ctx,
                               std::shared_ptr<const MediaClientFactory> factory);
bool HasMediaClientFactory(const Context& ctx);

// The client for the call's configuration; never fails.
std::shared_ptr<MediaClient> NewManagedMediaClient(const Context& ctx, const Config& config);

// Whether a task of `kind` ("video", "audio", "upscale") runs on the
// envelope, and with which client; a client carried by ctx from an earlier
// decision of the same call is reused with its cached discovery.
zolvex::Result<ManagedEnvelope> UseManagedMediaEnvelope(const Context& ctx, std::string_view kind,
                                                        const Config& config);
// The client an earlier decision of the call left in ctx, or null.
std::shared_ptr<const MediaClient> ManagedClientFromContext(const Context& ctx);
Context WithManagedClient(const Context& ctx, std::shared_ptr<const MediaClient> client);

// Submits one task through the client and returns its result unchanged.
zolvex::Result<JsonMap> ExecuteManagedMedia(const Context& ctx, const MediaClient& client,
                                            const std::vector<LocalMediaReference>& references,
                                            const MediaRequest& request);

// A failure before the request that creates the job was written: the
// preparation error around `cause`, marked as not sent, so the task may be
// generated again and shows the cause's own words.
Error ManagedNotSentError(Error cause);

// A ReferenceUploadError of the step the client's upload error names.
Error ReferenceMediaUploadError(const Context& ctx, const Error& err);
Context WithManagedUploadMeta(const Context& ctx, std::string_view kind, int index,
                              std::string_view stage, int attempt);

// A real number written as the whole text ("5", "1.25", "-1"); nullopt for
// anything else, and for infinities and NaN, which JSON cannot carry.
std::optional<double> ParseMediaNumber(std::string_view text);
// Sets options[key] to v, as a whole number when v is one (5, not 5.0).
void SetMediaNumber(boost::json::object& options, std::string_view key, double v);

// A reference medium as the submission step takes it (role "reference").
LocalMediaReference LocalReferenceFromMedia(std::string_view kind, const Media& media,
                                            int64_t max_bytes);
// The request's prompt after the trimmed system prompt and a blank line.
std::string PromptWithSystemPrompt(const Config& config, std::string_view prompt);

}  // namespace zolvex::generation
