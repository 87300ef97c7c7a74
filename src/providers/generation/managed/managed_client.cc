/*
 * Builds the managed media client for a call, decides whether a task goes through the task
 * envelope or the older endpoints, and sorts failures by whether the submission may have gone out.
 * NewManagedMediaClient ties the client's hooks to the call's runtime, UseManagedMediaEnvelope
 * picks the path and hands over a client, and ExecuteManagedMedia runs the task and wraps its
 * error. The base MediaClient answers "not connected", so a working client comes from a factory
 * held in the context. Upload metadata also travels in the context, from the request to the
 * observation hooks.
 */
#include "providers/generation/managed/managed_client.h"

#include <algorithm>
#include <boost/json.hpp>
#include <charconv>
#include <cmath>
#include <iterator>
#include <mutex>
#include <utility>

#include "base/kernel/text.h"
#include "providers/failure/errors.h"
#include "providers/generation/references/reference_upload.h"

namespace zolvex::generation {
namespace {

constexpr char kClientManagedCredential[] = "zolvex";
constexpr char kClientEnvelopeProtocol[] = "managed-media-v1";
constexpr char kClientResourcePrefix[] = "resource:";
// Reported as the response limit in observations: 4 MiB (4194304 bytes) for service replies, 1 MiB
// for storage replies.
constexpr int64_t kClientServiceReplyLimit = int64_t{4} << 20;
constexpr int64_t kClientStorageReplyLimit = int64_t{1} << 20;

// Context values are looked up by type, so this wrapper gives the upload metadata a slot of its
// own.
struct ClientUploadMetaValue {
  UploadMeta meta;
};

struct MediaClientFactoryValue {
  std::shared_ptr<const MediaClientFactory> factory;
};

Error ClientNotConnected() { return kErrManagedMediaClientNotConnected; }

// The per-label progress observers of one client; the hooks are called
// one at a time per client, the lock keeps the table sound regardless.
struct ClientProgressObservers {
  std::mutex mu;
  std::map<std::string, ReferenceUploadProgress, std::less<>> by_label;
};

// Opens "resource:" keys as the call's user through the runtime's
// resource port; the client's copy of the runtime keeps the port alive.
class ClientResourceSource final : public MediaReferenceSource {
 public:
  explicit ClientResourceSource(CallRuntime runtime) : runtime_(std::move(runtime)) {}

  // The passed context is ignored: the user id comes from the runtime captured at construction, so
  // a key cannot select another user.
  zolvex::Result<OpenedMedia> Open(const Context&, std::string_view key) const override {
    if (!runtime_.resources || !key.starts_with(kClientResourcePrefix)) {
      return Fail("参考素材资源端口未接入");
    }
    // sizeof counts the terminating zero, hence the - 1: the prefix is 9 characters, and
    // "resource:ab" is opened as "ab".
    auto opened = runtime_.resources->Open(runtime_.call.user_id,
                                           key.substr(sizeof(kClientResourcePrefix) - 1));
    if (!opened) return Fail(opened.error());
    OpenedMedia out;
    out.body = std::move(opened->body);
    out.mime_type = opened->info.mime_type;
    out.size = opened->info.size;
    return out;
  }

 private:
  CallRuntime runtime_;
};

}  // namespace

// Keeps e as the typed detail above its cause, which lets ExecuteManagedMedia and
// ReferenceMediaUploadError find it again with As<UploadError>().
Error NewUploadError(UploadError e, Error cause) {
  return Error::WithDetail(std::move(e), "", Error::TextMode::kContext, &cause);
}

Context WithClientUploadMeta(const Context& ctx, UploadMeta meta) {
  return ctx.WithValue(ClientUploadMetaValue{std::move(meta)});
}

// A context without metadata gives a default value, whose empty stage the observe hook reads as
// "not an upload".
UploadMeta ClientUploadMetaFromContext(const Context& ctx) {
  const auto* v = ctx.Value<ClientUploadMetaValue>();
  return v ? v->meta : UploadMeta{};
}

Status MediaReferenceSource::Inspect(const Context&, playback::ReaderAt&, int64_t, std::string_view,
                                     const LocalMediaReference&) const {
  return Ok();
}

zolvex::Result<OpenedMedia> MediaReferenceSourceWrapper::Open(const Context& ctx,
                                                              std::string_view storage_key) const {
  if (!target_) return Fail("参考素材无法读取");
  return target_->Open(ctx, storage_key);
}

Status MediaReferenceSourceWrapper::Inspect(const Context& ctx, playback::ReaderAt& reader,
                                            int64_t size, std::string_view sniffed_mime,
                                            const LocalMediaReference& reference) const {
  // Without a target this accepts, as the base class does, while Open refuses, so an empty wrapper
  // still yields no media.
  if (!target_) return Ok();
  return target_->Inspect(ctx, reader, size, sniffed_mime, reference);
}

zolvex::Result<MediaDiscovery> MediaClient::Discover(const Context&) const {
  return Fail(ClientNotConnected());
}

zolvex::Result<JsonMap> MediaClient::Execute(const Context&,
                                             const std::vector<LocalMediaReference>&,
                                             const MediaRequest&) const {
  return Fail(ClientNotConnected());
}

zolvex::Result<std::string> MediaClient::UploadReference(const Context&,
                                                         const LocalMediaReference&) const {
  return Fail(ClientNotConnected());
}

zolvex::Result<ManagedMediaTask> MediaClient::Query(const Context&, std::string_view,
                                                    std::string_view) const {
  return Fail(ClientNotConnected());
}

Status MediaClient::LegacyJSON(const Context&, std::string_view, std::string_view,
                               const boost::json::value*, boost::json::value&) const {
  return Fail(ClientNotConnected());
}

std::optional<double> ParseMediaNumber(std::string_view text) {
  return NumberKind::ReadStrict(text);
}

void SetMediaNumber(boost::json::object& options, std::string_view key, double v) {
  constexpr double kWholeLimit = 9007199254740992.0;  // 2^53: every whole double below is exact
  // Writes 2.0 as the integer 2 and 1.5 as a double. The size test also guards the cast, which is
  // undefined for values outside int64_t: infinity equals its own truncation but fails the limit,
  // and NaN fails the first comparison, so both stay doubles.
  if (v == std::trunc(v) && std::fabs(v) < kWholeLimit) {
    options[key] = static_cast<int64_t>(v);
  } else {
    options[key] = v;
  }
}

std::string MediaClient::LastTaskID() const { return {}; }

zolvex::Result<std::string> MediaClient::CreateLegacyVideo(const Context&, std::string_view,
                                                           const LegacyVideoInput&) const {
  return Fail(ClientNotConnected());
}

LegacyVideoQuery MediaClient::QueryLegacyVideo(const Context&, std::string_view) const {
  return LegacyVideoQuery{.task = {}, .error = ClientNotConnected()};
}

zolvex::Result<LegacyVideoContent> MediaClient::LegacyVideoContentToFile(const Context&,
                                                                         std::string_view,
                                                                         std::string_view,
                                                                         int64_t) const {
  return Fail(ClientNotConnected());
}

LegacyImageJobReply MediaClient::LegacyImageJob(const Context&, std::string_view) const {
  return LegacyImageJobReply{.body = {}, .error = ClientNotConnected()};
}

zolvex::Result<LegacySpeechReply> MediaClient::LegacySpeech(const Context&, const JsonMap&) const {
  return Fail(ClientNotConnected());
}

// The comparison is exact and case-sensitive. A status found neither here nor in Failure reads as
// not done and not failed, so the task still counts as running.
bool LegacyVideoTask::Done() const {
  return status == "done" || status == "success" || status == "completed" || status == "succeeded";
}

// Returns nothing unless the status is one of the four failure words. The message is taken from
// error.message in the stored reply, with each level type-checked because the reply's shape is not
// guaranteed.
std::optional<Error> LegacyVideoTask::Failure() const {
  if (status != "failed" && status != "expired" && status != "failure" && status != "cancelled") {
    return std::nullopt;
  }
  failure::MediaTaskError e;
  e.category = "async_failed";
  e.task_id = id;
  if (const boost::json::object* reply = state.get()) {
    if (const auto* err = reply->if_contains("error"); err && err->is_object()) {
      if (const auto* m = err->as_object().if_contains("message"); m && m->is_string()) {
        e.message = std::string(m->as_string());
      }
    }
  }
  // An empty message in the reply counts as missing. The code is set in this fallback alone, so an
  // error carrying the service's own message has no code from here.
  if (e.message.empty()) {
    e.code = "video_task_failed";
    e.message = "原视频任务未成功，请查询原任务结果与扣费";
  }
  return failure::NewMediaTaskError(std::move(e));
}

LegacySpeechRequest LegacySpeechPayload(std::string_view model, std::string_view text,
                                        std::string_view voice, std::string_view format,
                                        std::string_view speed, std::string_view instructions) {
  const std::string lower = ToLowerAscii(model);
  const bool music = lower.find("minimax-music-") != std::string::npos;
  LegacySpeechRequest out;
  out.format = Trim(format);
  // Music is forced to mp3 whatever was asked. The format is returned beside the payload, so the
  // caller sees the same value that is sent.
  if (out.format.empty() || music) out.format = "mp3";
  boost::json::object body;
  body["model"] = model;
  body["input"] = text;
  body["response_format"] = out.format;
  // Empty text, text that does not parse and 0 all fall back to 1: "abc" and "0" send 1, while
  // "1.25" sends 1.25.
  double rate = 1;
  if (auto parsed = ParseMediaNumber(speed); parsed && *parsed != 0) rate = *parsed;
  SetMediaNumber(body, "speed", rate);
  const std::string chosen = Trim(voice);
  if (lower.find("minimax-music") == std::string::npos) {
    if (lower.find("minimax-speech") != std::string::npos) {
      static constexpr std::string_view kGenericVoices[] = {
          "ash",   "onyx",  "sage",  "echo",  "nova",   "fable",   "marin",
          "verse", "alloy", "cedar", "coral", "ballad", "shimmer", "中文"};
      // The listed names are matched in lower case and replaced by a voice for this model family,
      // so "Alloy" becomes "male-qn-qingse". A name outside the list is passed on as written,
      // apart from trimming.
      const bool generic =
          chosen.empty() || std::find(std::begin(kGenericVoices), std::end(kGenericVoices),
                                      ToLowerAscii(chosen)) != std::end(kGenericVoices);
      body["voice"] = generic ? std::string("male-qn-qingse") : chosen;
    } else {
      body["voice"] = chosen.empty() ? std::string("alloy") : chosen;
    }
  }
  if (std::string said = Trim(instructions); !said.empty()) body["instructions"] = said;
  if (music) {
    body["metadata"] = boost::json::object{
        {"audio_setting",
         boost::json::object{{"sample_rate", 44100}, {"bitrate", 256000}, {"format", "mp3"}}}};
  }
  out.payload = JsonMap(std::move(body));
  return out;
}

Context WithMediaClientFactory(const Context& ctx,
                               std::shared_ptr<const MediaClientFactory> factory) {
  return ctx.WithValue(MediaClientFactoryValue{std::move(factory)});
}

bool HasMediaClientFactory(const Context& ctx) {
  const auto* f = ctx.Value<MediaClientFactoryValue>();
  return f != nullptr && f->factory != nullptr;
}

std::shared_ptr<MediaClient> NewManagedMediaClient(const Context& ctx, const Config& config) {
  const CallRuntime runtime = RuntimeFromContext(ctx).first;
  MediaClientSettings s;
  s.base_url = config.base_url;
  s.api_key = config.api_key;
  for (const outbound::OutboundHeader& h : config.headers) {
    // Assignment replaces the list, so headers whose names share a canonical form collapse into
    // one and the later entry in the configuration wins.
    s.headers[outbound::CanonicalHeaderKey(h.name)] = {h.value};
  }
  s.allow_http_test = !runtime.endpoints.zolvex_video_base_url.empty();
  s.state = runtime.managed_media;
  if (const MediaProjectionPort* projection =
          runtime.managed_media ? runtime.managed_media->Projection() : nullptr) {
    // The projection is a raw pointer obtained from the state port. The hook captures the shared
    // port as well, so the pointer cannot dangle if the client outlives this call's runtime.
    std::shared_ptr<const MediaStatePort> keep = runtime.managed_media;
    s.hooks.project = [keep, projection](const Context& c, const JsonMap& task) {
      projection->Project(c, task);
    };
  }
  s.hooks.reference_source = std::make_shared<ClientResourceSource>(runtime);

  // Shared ownership makes copies of the hook use one table, so a label keeps the same observer
  // across its progress reports.
  auto observers = std::make_shared<ClientProgressObservers>();
  s.hooks.progress = [runtime, ctx, observers](std::string_view label, int64_t loaded,
                                               int64_t total, std::string_view stage) {
    if (!runtime.reference_progress) return;
    // A reporter in the context takes precedence over the per-label observers. It gets "resuming"
    // as a "transferring" sample with the flag set to true; other stages pass through with false.
    if (auto reporter = ReferenceReporterFromContext(ctx)) {
      if (stage == "resuming") {
        reporter->ReportSample("transferring", loaded, true);
      } else {
        reporter->ReportSample(stage, loaded, false);
      }
      return;
    }
    ReferenceUploadProgress observer;
    {
      // The lock covers the lookup and insertion only. The observer is copied out and called after
      // release, so a slow observer does not block the table and one that reports progress again
      // does not deadlock.
      std::lock_guard lock(observers->mu);
      auto it = observers->by_label.find(label);
      if (it == observers->by_label.end()) {
        it = observers->by_label
                 .emplace(std::string(label), ReferenceUploadObserver(ctx, std::string(label)))
                 .first;
      }
      observer = it->second;
    }
    observer(loaded, total, stage);
  };

  s.hooks.observe = [runtime](const outbound::HttpRequest& request, const Context& request_ctx,
                              const outbound::HttpResponse* response, std::string_view body,
                              TimePoint started, const std::optional<Error>& err) {
    // Traffic to the task address shows that the call has moved on to the task, so the reference
    // progress is cleared. This stands before the receipts check because it must also happen when
    // no receipts are kept.
    if (runtime.reference_progress && request.url.find("/media/tasks") != std::string::npos) {
      runtime.reference_progress->ClearReference();
    }
    if (!runtime.receipts) return;
    Context c = request_ctx;
    UploadMeta meta = ClientUploadMetaFromContext(c);
    // Requests without an upload stage keep their context unchanged; upload requests get kind,
    // index, stage and attempt added so that their receipt can be matched to a reference.
    if (!meta.stage.empty())
      c = WithManagedUploadMeta(c, meta.kind, meta.index, meta.stage, meta.attempt);
    TransportObservation o;
    // Copied because the hook receives a reference, while the observation shares ownership of its
    // request.
    o.request = std::make_shared<const outbound::HttpRequest>(request);
    o.request_context = c;
    if (response) {
      o.headers = response->headers;
      o.status_code = response->status;
      o.http_status = response->status;
      // A negative content length is recorded as 0 bytes. Without a response, all four fields keep
      // their defaults.
      o.declared_response_bytes = std::max<int64_t>(response->content_length, 0);
    }
    o.started_at = started;
    o.body = std::string(body);
    if (err) o.err = failure::LegacyMediaError(*err);
    o.response_limit_bytes = kClientServiceReplyLimit;
    o.dispatched = true;
    o.received_bytes = static_cast<int64_t>(body.size());
    runtime.receipts->Observe(o);
  };

  s.hooks.storage_observe = [runtime](const UploadObservation& u) {
    if (!runtime.receipts) return;
    UploadMeta meta = ClientUploadMetaFromContext(u.request_context);
    TransportObservation o;
    o.request = u.request;
    // The stage is fixed to "put" here, whatever stage the metadata names, which sets the storage
    // transfer apart from the service requests around it.
    o.request_context =
        WithManagedUploadMeta(u.request_context, meta.kind, meta.index, "put", meta.attempt);
    if (u.response) {
      o.headers = u.response->headers;
      o.status_code = u.response->status;
      o.http_status = u.response->status;
      o.declared_response_bytes = std::max<int64_t>(u.response->content_length, 0);
    }
    o.started_at = u.started_at;
    o.err = u.err;
    o.response_limit_bytes = kClientStorageReplyLimit;
    // Taken from the upload itself, since a storage transfer can fail before dispatch; the service
    // hook above marks its requests as dispatched.
    o.dispatched = u.dispatched;
    o.transport_phase = u.phase;
    o.transport_route = u.route;
    o.received_bytes = u.received_bytes;
    runtime.receipts->Observe(o);
  };

  if (const auto* f = ctx.Value<MediaClientFactoryValue>(); f && f->factory) {
    if (auto made = f->factory->Make(std::move(s))) return made;
    // The settings were moved into the factory call and cannot be reused, so a factory that
    // returns null leads to a base client with empty settings. Callers therefore get a non-null
    // client whose calls fail as not connected.
    return std::make_shared<MediaClient>(MediaClientSettings{});
  }
  return std::make_shared<MediaClient>(std::move(s));
}

std::shared_ptr<const MediaClient> ManagedClientFromContext(const Context& ctx) {
  const auto* v = ctx.Value<std::shared_ptr<const ManagedMediaClient>>();
  // Null when the context holds no client; UseManagedMediaEnvelope then builds one.
  return v ? *v : nullptr;
}

Context WithManagedClient(const Context& ctx, std::shared_ptr<const MediaClient> client) {
  return ctx.WithValue(std::shared_ptr<const ManagedMediaClient>(std::move(client)));
}

zolvex::Result<ManagedEnvelope> UseManagedMediaEnvelope(const Context& ctx, std::string_view kind,
                                                        const Config& config) {
  const CallRuntime runtime = RuntimeFromContext(ctx).first;
  // Other credentials, or a runtime without a state port, get an empty envelope before any stored
  // state is read or any request is made.
  if (config.credential_ref != kClientManagedCredential || !runtime.managed_media) {
    return ManagedEnvelope{};
  }
  std::shared_ptr<const MediaClient> client = ManagedClientFromContext(ctx);
  if (!client) client = NewManagedMediaClient(ctx, config);

  auto sent = runtime.managed_media->Sent(ctx);
  if (!sent) return Fail(sent.error());
  // Tested before the protocol version and discovery: a task already submitted through the
  // envelope must be followed there even if the configuration has changed since. Going on to
  // another path could submit it twice.
  if (*sent) return ManagedEnvelope{client, true};
  // A create kept for the older endpoints is followed there, whatever the
  // service announces now.
  auto kept = runtime.managed_media->LegacyCreateKept(ctx);
  if (!kept) return Fail(kept.error());
  // Three separate reasons to stay on the older endpoints: another protocol version, a provider
  // request being resumed, or a kept create. All are settled before discovery, so none of them
  // costs a network call.
  if (config.media_protocol_version != kClientEnvelopeProtocol ||
      !ResumedProviderRequestID(ctx).empty() || *kept) {
    return ManagedEnvelope{};
  }
  auto discovery = client->Discover(ctx);
  if (!discovery) return Fail(failure::NewRequestPreparationError(discovery.error()));
  const auto& types = discovery->supported_media_types;
  const bool use = std::find(types.begin(), types.end(), kind) != types.end();
  // The client is returned even when the service does not list this kind, unlike the empty
  // envelopes above.
  return ManagedEnvelope{client, use};
}

// Runs the task and translates a failure into what the caller may do next. The order of the tests
// matters: typed errors that already settle the question come first, and the stored Sent state is
// asked only for what remains.
zolvex::Result<JsonMap> ExecuteManagedMedia(const Context& ctx, const MediaClient& client,
                                            const std::vector<LocalMediaReference>& references,
                                            const MediaRequest& request) {
  const CallRuntime runtime = RuntimeFromContext(ctx).first;
  if (!runtime.managed_media || request.task_ref.empty()) {
    return Fail(failure::NewRequestPreparationError(Error::New("媒体请求缺少持久化提交标识")));
  }
  auto result = client.Execute(ctx, references, request);
  if (result) return result;
  const Error& err = result.error();
  if (const auto* task = err.As<failure::MediaTaskError>()) {
    // These two codes leave the outcome open, so they become "submission unknown". Any other task
    // error passes through unchanged.
    if (task->code == "media_result_unknown" || task->code == "media_delivery_pending") {
      return Fail(failure::NewSubmissionUnknownError(err));
    }
    return Fail(err);
  }
  // References are uploaded before the task is submitted, so an upload failure means that the task
  // itself was not sent.
  if (err.As<UploadError>()) return Fail(ManagedNotSentError(ReferenceMediaUploadError(ctx, err)));
  if (failure::IsDefiniteMediaRejection(err)) return Fail(err);
  auto sent = runtime.managed_media->Sent(ctx);
  // Only a successful read that says "not sent" allows this answer. If the state cannot be read,
  // or says "sent", the result below is "unknown", since calling it unsent could invite a second,
  // duplicate submission.
  if (sent && !*sent) return Fail(ManagedNotSentError(err));
  return Fail(failure::NewSubmissionUnknownError(err));
}

Error ManagedNotSentError(Error cause) {
  // Two layers: the inner one marks a preparation failure, the outer one states that no request
  // went out. Both stay above the original cause.
  return failure::NewRequestNotSentError(failure::NewRequestPreparationError(std::move(cause)));
}

Error ReferenceMediaUploadError(const Context& ctx, const Error& err) {
  Context c = ctx;
  const UploadError* upload = err.As<UploadError>();
  if (upload) {
    // The upload's own metadata goes into the context first, because ReferenceUploadError is given
    // that context to build its error from.
    c = WithManagedUploadMeta(c, upload->meta.kind, upload->meta.index, upload->meta.stage,
                              upload->meta.attempt);
  }
  Error out = ReferenceUploadError(c, failure::LegacyMediaError(err));
  if (!upload) return out;
  // The error is rebuilt from a copy, over the same cause, to carry the upload's own dispatch
  // state and phase. If it has no such detail or no cause, it is returned as built.
  const auto* made = out.OwnDetail<failure::ReferenceUploadError>();
  if (made == nullptr || out.Cause() == nullptr) return out;
  failure::ReferenceUploadError copy = *made;
  copy.dispatched = upload->dispatched;
  copy.transport_phase = upload->phase;
  return failure::NewReferenceUploadError(std::move(copy), *out.Cause());
}

// Fills gaps for kind and index but overrides stage and attempt. With index 2 already in the
// context, passing 5 leaves 2, while a passed stage replaces the old one. An empty string or a
// number of 0 or less means "not given".
Context WithManagedUploadMeta(const Context& ctx, std::string_view kind, int index,
                              std::string_view stage, int attempt) {
  failure::ReferenceUploadMeta meta = ReferenceUploadMetaFromContext(ctx);
  if (meta.kind.empty() && !kind.empty()) meta.kind = std::string(kind);
  if (meta.index == 0 && index > 0) meta.index = index;
  // Stored before the stage and attempt are applied, as those two calls build on the context that
  // holds it.
  Context out = WithReferenceUploadMeta(ctx, std::move(meta));
  if (!stage.empty()) out = ReferenceUploadStage(out, std::string(stage));
  if (attempt > 0) out = ReferenceUploadAttempt(out, attempt);
  return out;
}

LocalMediaReference LocalReferenceFromMedia(std::string_view kind, const Media& media,
                                            int64_t max_bytes) {
  LocalMediaReference ref;
  ref.reference.kind = std::string(kind);
  ref.reference.role = "reference";
  ref.reference.url = media.url;
  ref.storage_key = media.storage_key;
  ref.data_url = media.data_url;
  ref.mime = media.mime_type;
  ref.bytes = media.bytes;
  // The limit is recorded, not checked here: media larger than max_bytes still yields a reference.
  ref.max_bytes = max_bytes;
  return ref;
}

std::string PromptWithSystemPrompt(const Config& config, std::string_view prompt) {
  // The system prompt is trimmed, but the user's prompt is kept exactly as given: " Calm " and
  // "Hi" give "Calm", a blank line, then "Hi". A system prompt of spaces alone adds nothing.
  std::string system = Trim(config.system_prompt);
  if (system.empty()) return std::string(prompt);
  return system + "\n\n" + std::string(prompt);
}

}  // namespace zolvex::generation
