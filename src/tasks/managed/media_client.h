// The client of the managed service's media side: the implementation of
// generation::MediaClient that generation tasks get from
// NewManagedMediaClient once MediaClientFactoryFor is installed.
//
// It holds, for one piece of work, the credential's base address and key,
// the channel's extra headers and the caller's hooks, and offers:
//   - the request plumbing every call to the service goes through
//     (Endpoint, ValidURL, Request, Send): the "/v1" API base, the media
//     address check, the bearer key and protocol header, answers read to a
//     fixed bound and non-2xx answers as MediaHTTPError;
//   - the reading of a finished task into a media result (Result) and the
//     download of result files from storage (DownloadStorageToFile), whose
//     redirects never carry the key or any other header;
//   - upload sessions (CreateUpload, ConfirmUpload, ValidateUpload) and the
//     transfer of their content to object storage in one PUT or in parts,
//     four at a time, resumed after failures and confirmed or aborted
//     (CompleteUploadSource, CompleteUpload, PutUploadBytes).
//
// Plain http is accepted only when the settings ask for the test mode and
// the base address is a loopback test origin of the managed service; every
// other address must be a public https address.
//
// What reaches the hooks (observe, storage_observe) never carries the key:
// credential and cookie headers are removed and storage addresses lose
// their query.
//
// Threads: the plumbing, downloads and uploads may run at the same time on
// one client; Result writes LastTaskID under a lock. The hooks are called
// on the calling thread, except during a multipart transfer, where progress
// and storage observations come from the upload workers one at a time.
#pragma once

#include <array>
#include <atomic>
#include <boost/json/fwd.hpp>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/clock.h"
#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "media/playback/mp4.h"
#include "providers/generation/managed/managed_client.h"
#include "system/outbound/client.h"
#include "system/outbound/http.h"
#include "tasks/managed/estimates.h"
#include "tasks/managed/media_protocol.h"

namespace zolvex::managed {

inline constexpr char kMediaAnswerTooLarge[] = "媒体服务控制响应过大";

struct MediaClientOptions {
  // Every sender starts from a copy of this client; the outbound policy
  // client (300 s per call) when unset.
  std::optional<outbound::HttpClient> client;
  // The network of the default client and of address checks;
  // Network::Default() when null.
  const outbound::Network* network = nullptr;
  // RealClock() when null.
  const Clock* clock = nullptr;
  Duration header_timeout = std::chrono::seconds(45);
  Duration idle_timeout = std::chrono::seconds(60);
  // The waits after the first, second and every later failed upload step.
  std::array<Duration, 3> upload_pauses = {std::chrono::milliseconds(250),
                                           std::chrono::milliseconds(500), std::chrono::seconds(1)};
  Duration abort_timeout = std::chrono::seconds(5);
  // The wait between two task queries when the hooks bring no poll.
  Duration poll_interval = std::chrono::milliseconds(2500);
};

// A request built for the service: the context it must be sent under (with
// the public-HTTPS mark unless in test mode) and the request itself.
struct PreparedRequest {
  Context ctx = Context::Background();
  outbound::HttpRequest request;
};

// What one exchange gave: the body read (empty after a transport failure),
// the answer's head (none after a transport failure) and the error.
struct SentExchange {
  std::string body;
  std::optional<outbound::HttpResponse> head;
  std::optional<Error> error;
};

// Where the service handed a download off to storage.
struct StorageHandOff {
  std::optional<std::string> target;
  outbound::HttpResponse head;
};

struct DownloadedFile {
  std::string path;
  std::string mime_type;
  int64_t size = 0;
};

// The answer of a legacy request read as bytes: the body (also of an HTTP
// error), its Content-Type and the error.
struct LegacyBinaryAnswer {
  std::string bytes;
  std::string content_type;
  std::optional<Error> error;
};

// The older upscale endpoints' records.
struct LegacyUpscaleInput {
  std::string model;
  std::string media_type;  // "image", else video
  std::string source_url;
  std::string output_format;
  int64_t factor = 0;
  int64_t width = 0;
  int64_t height = 0;
  double duration_seconds = 0;
  double frame_rate = 0;
  bool estimate_only = false;
};
struct LegacyUpscaleTask {
  std::string task_id;
  std::string model;
  std::string status;
  std::string media_type;
  std::optional<std::string> billing_status;
};
struct UpscaleEstimate {
  std::string model;
  std::string currency;
  double reservation = 0;
  std::optional<std::string> billing_mode;
  bool generation_submitted = false;
};

// The older subtitle erase endpoints' input. Its answers (capabilities,
// estimate, task, subtitles) are handed back as the service's objects.
struct SubtitleEraseRegion {
  std::optional<double> x, y, width, height;
};
struct SubtitleEraseInput {
  std::string model;
  std::string source_url;
  std::string erase_type;  // "subtitle", "watermark", "privacy"; other values: subtitle
  std::string erase_method;
  std::string subtitle_model;
  std::string watermark_model;
  std::string privacy_model;
  std::vector<std::string> privacy_targets;
  std::optional<SubtitleEraseRegion> region;
  bool ocr_extract = false;
  std::string subtitle_lang;
  std::string subtitle_format;
  bool translate = false;
  std::string translate_dst_lang;
  std::optional<int64_t> subtitle_embed_id;
  std::optional<bool> use_original_pos;
  std::optional<bool> use_original_size;
  int64_t width = 0;
  int64_t height = 0;
  double duration_seconds = 0;
  bool estimate_only = false;
};

class MediaClient final : public generation::MediaClient {
 public:
  explicit MediaClient(generation::MediaClientSettings settings, MediaClientOptions options = {});

  bool AllowHTTPTest() const { return allow_http_test_; }
  const Clock& clock() const { return *clock_; }

  // Plumbing.
  zolvex::Result<std::string> Endpoint(std::string_view path) const;
  Status ValidURL(const Context& ctx, std::string_view url) const;
  // `body` may be null.
  zolvex::Result<PreparedRequest> Request(const Context& ctx, std::string_view method,
                                          std::string_view path,
                                          const boost::json::value* body) const;
  // Never follows a redirect: a 3xx answer is an answer.
  SentExchange Send(const PreparedRequest& prepared, int64_t limit) const;
  SentExchange SendWith(const outbound::HttpClient& client, const PreparedRequest& prepared,
                        int64_t limit) const;
  // The client every sender starts from.
  outbound::HttpClient BaseClient() const;
  // The client of storage fetches: no header follows a redirect, at most
  // nine redirects (the tenth fails with `redirect_message`), every target
  // checked by ValidURL.
  outbound::HttpClient StorageClient(std::string redirect_message) const;

  // Results.
  zolvex::Result<boost::json::object> Result(const Context& ctx, bool receipts_allowed,
                                             const MediaTask& task) const;
  zolvex::Result<boost::json::object> SingleMediaResult(const Context& ctx,
                                                        const MediaTask& task) const;
  zolvex::Result<std::string> StorageJSON(const Context& ctx, std::string_view format,
                                          std::string_view url, int64_t expires_at) const;
  // `limit` 0 or less: none.
  zolvex::Result<DownloadedFile> DownloadStorageToFile(const Context& ctx,
                                                       std::string_view task_path,
                                                       std::string_view redirect_message,
                                                       std::string_view folder,
                                                       int64_t limit) const;
  std::string LastTaskID() const override;

  // Reference uploads: the address the service fetches the reference from.
  // Only an image at a web address that is not the source passes on
  // unchanged; everything else is held to max_bytes, hashed, typed by its
  // bytes (AVIF, HEIC and ICO images become PNG) and uploaded.
  zolvex::Result<std::string> UploadReference(
      const Context& ctx, const generation::LocalMediaReference& reference) const override;

  // The older endpoints. They never carry the protocol header; a GET of a
  // video task asks for direct delivery. LegacyJSON decodes a non-empty
  // answer into `result` also when the request failed.
  Status LegacyJSON(const Context& ctx, std::string_view method, std::string_view path,
                    const boost::json::value* body, boost::json::value& result) const override;
  LegacyBinaryAnswer LegacyBinary(const Context& ctx, std::string_view method,
                                  std::string_view path, const boost::json::value* body,
                                  int64_t limit) const;
  Status LegacyCreate(const Context& ctx, std::string_view path, std::string_view idempotency_key,
                      const boost::json::value& body, boost::json::value& result) const;
  // A create the older endpoints never answered, sent once more exactly as
  // it was kept (its path, its key and its body's bytes), neither kept
  // again nor marked as a send of a run; the id of the job the service
  // answers with (LegacyCreatedJobID).
  zolvex::Result<std::string> ResendLegacyCreate(const Context& ctx, std::string_view path,
                                                 std::string_view idempotency_key,
                                                 std::string body) const;
  zolvex::Result<generation::LegacySpeechReply> LegacySpeech(
      const Context& ctx, const generation::JsonMap& payload) const override;
  generation::LegacyImageJobReply LegacyImageJob(const Context& ctx,
                                                 std::string_view job_id) const override;
  zolvex::Result<std::string> CreateLegacyVideo(
      const Context& ctx, std::string_view submission_key,
      const generation::LegacyVideoInput& input) const override;
  generation::LegacyVideoQuery QueryLegacyVideo(const Context& ctx,
                                                std::string_view task_id) const override;
  zolvex::Result<generation::LegacyVideoContent> LegacyVideoContentToFile(
      const Context& ctx, std::string_view content_path, std::string_view folder,
      int64_t max_bytes) const override;
  // A task's result read into memory from its content route (storage
  // redirects as for downloads, never with a header); the cap is
  // `max_bytes` when from 1 byte to 256 MiB, else 256 MiB.
  LegacyBinaryAnswer LegacyVideoContent(const Context& ctx, std::string_view content_path,
                                        int64_t max_bytes) const;

  // The service's price estimate of the targets, checked against them
  // (ValidatePricingEstimateResponse); nothing is sent for no targets.
  zolvex::Result<PricingEstimateAnswer> EstimatePricing(
      const Context& ctx, const std::vector<PricingEstimateTarget>& targets) const;

  // The upscale endpoints and the erase task controls. Task ids must be
  // 1 to 128 letters, digits, "_" or "-", checked before any request; a
  // receipt that does not match is an error, its fields still handed to
  // `decoded`.
  zolvex::Result<UpscaleEstimate> EstimateLegacyUpscale(const Context& ctx,
                                                        const LegacyUpscaleInput& input,
                                                        UpscaleEstimate* decoded = nullptr) const;
  zolvex::Result<std::string> CreateLegacyUpscale(const Context& ctx,
                                                  std::string_view idempotency_key,
                                                  const LegacyUpscaleInput& input) const;
  zolvex::Result<LegacyUpscaleTask> QueryLegacyUpscale(const Context& ctx, std::string_view id,
                                                       std::string_view expected_model,
                                                       std::string_view expected_media_type,
                                                       LegacyUpscaleTask* decoded = nullptr) const;
  Status CancelLegacyUpscale(const Context& ctx, std::string_view id) const;
  Status CancelSubtitleErase(const Context& ctx, std::string_view id) const;
  zolvex::Result<DownloadedFile> LegacyUpscaleContentToFile(const Context& ctx, std::string_view id,
                                                            std::string_view folder,
                                                            int64_t max_bytes) const;
  zolvex::Result<DownloadedFile> SubtitleEraseContentToFile(const Context& ctx, std::string_view id,
                                                            std::string_view folder,
                                                            int64_t max_bytes) const;
  // The result of an upscale or erase task read into memory within
  // `max_bytes` (as given).
  LegacyBinaryAnswer LegacyUpscaleContent(const Context& ctx, std::string_view id,
                                          int64_t max_bytes) const;
  LegacyBinaryAnswer SubtitleEraseContent(const Context& ctx, std::string_view id,
                                          int64_t max_bytes) const;

  // The upscale capabilities as the service answers them.
  Status GetUpscaleCapabilities(const Context& ctx, boost::json::object& capabilities) const;
  // The smart erase capabilities: the older path when the newer one answers
  // 404 or 405.
  Status GetSubtitleEraseCapabilities(const Context& ctx, boost::json::object& capabilities) const;
  Status EstimateSubtitleErase(const Context& ctx, const SubtitleEraseInput& input,
                               boost::json::object& estimate) const;
  zolvex::Result<std::string> CreateSubtitleErase(const Context& ctx,
                                                  std::string_view idempotency_key,
                                                  const SubtitleEraseInput& input) const;
  Status QuerySubtitleErase(const Context& ctx, std::string_view id,
                            std::string_view expected_model, boost::json::object& task) const;
  Status GetSubtitleEraseSubtitles(const Context& ctx, std::string_view id,
                                   boost::json::object& subtitles) const;

  // Discovery, submission and queries. Discover asks once per client and
  // keeps the first valid declaration; Execute sends the submission at most
  // once per task_ref (the state port records it first) and waits for the
  // task after every failed send that is not a definite rejection.
  zolvex::Result<generation::MediaDiscovery> Discover(const Context& ctx) const override;
  zolvex::Result<generation::JsonMap> Execute(
      const Context& ctx, const std::vector<generation::LocalMediaReference>& references,
      const generation::MediaRequest& request) const override;
  zolvex::Result<generation::ManagedMediaTask> Query(const Context& ctx, std::string_view task_ref,
                                                     std::string_view media_type) const override;
  // The whole task of one query; a 404 is a MediaTaskMissingError.
  zolvex::Result<MediaTask> QueryTask(const Context& ctx, std::string_view task_ref,
                                      std::string_view media_type) const;
  // Queries until the task ends or the context does.
  zolvex::Result<boost::json::object> Wait(const Context& ctx, std::string_view task_ref,
                                           std::string_view media_type,
                                           bool receipts_allowed) const;
  // As Wait, but a task the service does not know ends the wait.
  zolvex::Result<boost::json::object> Collect(const Context& ctx, std::string_view task_ref,
                                              std::string_view media_type,
                                              bool receipts_allowed) const;
  // Sends a stored submission again as it was first sent, to this client's
  // own submission address and with this client's key.
  zolvex::Result<MediaTask> Resubmit(const Context& ctx, std::string_view url,
                                     const outbound::Headers& headers, std::string_view body,
                                     std::string_view task_ref, std::string_view media_type) const;

  // Upload sessions.
  Status UploadJSON(const Context& ctx, std::string_view path, const boost::json::value& body,
                    boost::json::value& answer) const;
  zolvex::Result<UploadSession> CreateUpload(const Context& ctx, UploadRequest request) const;
  zolvex::Result<generation::UploadedMedia> ConfirmUpload(const Context& ctx,
                                                          std::string_view ticket) const;
  Status ValidateUpload(const Context& ctx, int64_t total, const UploadSession& session) const;
  Status ValidateUploadURL(const Context& ctx, std::string_view url) const {
    return ValidURL(ctx, url);
  }

  // Storage transfer. `content` must allow reads at different offsets from
  // several threads at once.
  zolvex::Result<generation::UploadedMedia> CompleteUploadSource(const Context& ctx,
                                                                 playback::ReaderAt& content,
                                                                 int64_t size,
                                                                 std::string_view label,
                                                                 UploadSession session) const;
  zolvex::Result<generation::UploadedMedia> CompleteUpload(const Context& ctx,
                                                           std::string_view content,
                                                           std::string_view label,
                                                           UploadSession session) const;
  Status PutUploadBytes(const Context& ctx, std::string_view content,
                        const UploadSession& session) const;

  // One PUT to storage. `on_delta` gets each count of bytes sent; `observe`
  // the PUT's observation (already cleaned of credentials).
  Status PutStorageWithCallbacks(
      const Context& ctx, std::string_view url, const RequiredHeaders& headers,
      playback::ReaderAt& content, int64_t offset, int64_t size,
      const std::function<void(int64_t)>& on_delta,
      const std::function<void(const generation::UploadObservation&)>& observe) const;
  Status PutStorage(const Context& ctx, std::string_view url, const RequiredHeaders& headers,
                    playback::ReaderAt& content, int64_t size, int64_t start, int64_t total,
                    std::string_view label) const;
  Status UploadMultipartParts(const Context& ctx, const std::vector<UploadPart>& parts,
                              playback::ReaderAt& content, int64_t total,
                              std::string_view label) const;

 private:
  // Calls the observe hook with a copy of the request cleaned of
  // credentials.
  void Observe(const PreparedRequest& prepared, const outbound::HttpResponse* head,
               std::string_view body, TimePoint started, const std::optional<Error>& err,
               bool storage) const;
  const outbound::Network& network() const;
  // GET of a content route through the storage client.
  LegacyBinaryAnswer StorageContent(const Context& ctx, std::string_view content_path,
                                    std::string_view redirect_message, int64_t limit) const;
  // The content route of a task path, or the path's own error.
  LegacyBinaryAnswer TaskContent(const Context& ctx, zolvex::Result<std::string> task_path,
                                 std::string_view redirect_message, int64_t limit) const;
  zolvex::Result<DownloadedFile> ConsumeStorageFileResponse(const PreparedRequest& prepared,
                                                            const outbound::HttpClient& client,
                                                            TimePoint started,
                                                            std::string_view folder, int64_t limit,
                                                            StorageHandOff* hand_off) const;

  zolvex::Result<boost::json::object> WaitTask(const Context& ctx, std::string_view task_ref,
                                               std::string_view media_type, bool receipts_allowed,
                                               bool stop_when_missing) const;
  void Project(const Context& ctx, const boost::json::object& task) const;

  MediaClientOptions options_;
  const Clock* clock_;
  mutable std::mutex discovery_mu_;
  mutable std::optional<generation::MediaDiscovery> discovery_;
  bool allow_http_test_ = false;
  mutable std::mutex last_task_mu_;
  mutable std::string last_task_id_;
};

// The factory to install with generation::WithMediaClientFactory.
std::shared_ptr<const generation::MediaClientFactory> MediaClientFactoryFor(
    MediaClientOptions options = {});

// The task of a submission, query or resubmission answer, which must name
// `task_ref` and `media_type`; `raw` gets the answer's object.
zolvex::Result<MediaTask> DecodeMediaTaskAnswer(std::string_view body, std::string_view task_ref,
                                                std::string_view media_type,
                                                boost::json::object* raw = nullptr);
// The error of a task that ended "failed".
Error FailedMediaTaskError(const MediaTask& task);
// The submission body of a request with its references.
boost::json::value EncodeMediaRequest(const generation::MediaRequest& request,
                                      const std::vector<generation::MediaReference>& references,
                                      const boost::json::object* options);

// The id of the job that a create of the older endpoints at `path`
// ("/videos", "/media-upscale/tasks", "/video-subtitle-erase/tasks") was
// answered with, checked as each endpoint's ids are.
zolvex::Result<std::string> LegacyCreatedJobID(std::string_view path,
                                               const boost::json::value& answer);
// The task addresses of the upscale and erase endpoints.
zolvex::Result<std::string> LegacyUpscaleTaskPath(std::string_view id);
zolvex::Result<std::string> SubtitleEraseTaskPath(std::string_view id);
boost::json::object LegacyUpscaleBody(const LegacyUpscaleInput& input);
boost::json::object SubtitleEraseBody(const SubtitleEraseInput& input);
// The erase matrix of a capabilities answer: its "smart_erase" member, else
// one made of the flat lists when any is non-empty; none otherwise.
std::optional<boost::json::object> ResolvedEraseMatrix(const boost::json::object& capabilities);
// How a reference is named in progress and messages.
std::string ReferenceUploadLabel(std::string_view kind, std::string_view role);
// The legacy video request body of one input.
zolvex::Result<boost::json::object> LegacyVideoBody(const generation::LegacyVideoInput& input);
// The result address found in a legacy video answer, at most five tables
// deep; empty when none.
std::string LegacyVideoResultURL(const boost::json::object& level);

// Upload steps.
// `ctx` with the upload meta's stage and attempt replaced.
Context WithUploadMeta(const Context& ctx, std::string_view stage, int attempt);
// `ctx` with the upload meta's kind and index replaced.
Context WithUploadTarget(const Context& ctx, std::string_view kind, int index);
// An UploadError with the context's meta around `err`, unless the chain
// already holds one.
Error WrapUploadError(const Context& ctx, Error err);
// A failed control request or storage PUT that may be repeated.
bool RetryUploadControl(const Error& err);
// Waits the pause after failed attempt `index` (from 0); the context's error
// when it ends first.
Status UploadPause(const Context& ctx, const Clock& clock, const std::array<Duration, 3>& pauses,
                   int index);
bool IsResumableMultipartPutError(const Error& err);
// The error a multipart transfer reports, from the errors of its parts.
std::optional<Error> SelectMultipartPutError(const Context& ctx, const std::vector<Error>& errors);
// A required header of storage that is never sent.
bool SkipStorageHeader(std::string_view name);

// Storage answers: the storage's error code and request id of an XML
// error body; empty when not found.
struct StorageErrorFields {
  std::string code;
  std::string request_id;
};
StorageErrorFields ScanStorageErrorBody(std::string_view body);

// A request as it may be shown: credential and cookie headers removed, the
// address without its query when `drop_query`.
outbound::HttpRequest ObservableRequest(const outbound::HttpRequest& request, bool drop_query);
outbound::HttpResponse ObservableResponse(const outbound::HttpResponse& response);

}  // namespace zolvex::managed
