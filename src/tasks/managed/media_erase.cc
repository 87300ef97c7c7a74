/*
 * Runs video erase jobs from source checks to the finished file, including estimates, status
 * queries and cancellation. RunSubtitleEraseTask validates the input and lets ChooseEraseRoad pick
 * either the managed envelope or the older job endpoints. The envelope goes to
 * ExecuteManagedMedia; the older road creates a job, or resumes one, and polls until a result has
 * been downloaded. Both roads share the source preparation and finish by attaching subtitle texts.
 * The context carries the submission key, any resumed job id and the record of earlier sends,
 * which are consulted before a create so that a rerun does not submit the same work twice.
 */
#include "tasks/managed/media_erase.h"

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <memory>
#include <vector>

#include "base/kernel/text.h"
#include "providers/failure/errors.h"
#include "providers/generation/delivery/video_poll.h"
#include "providers/generation/managed.h"
#include "providers/generation/managed/library_video_preflight.h"
#include "providers/generation/managed/managed_client.h"
#include "providers/generation/managed/managed_upload.h"
#include "providers/generation/managed/smart_erase.h"
#include "providers/generation/managed/tool_video_audio.h"
#include "providers/generation/references/hydration.h"
#include "providers/generation/runtime.h"
#include "providers/generation/transport/http.h"
#include "providers/generation/transport/transport.h"
#include "tasks/managed/media_upscale.h"

namespace zolvex::managed {
namespace {

namespace json = boost::json;
using generation::Input;
using generation::JsonMap;

// Bounds the extra subtitle request, which runs when the video is already finished and should not
// hold it back for long.
constexpr auto kSubtitleFetchTimeout = std::chrono::seconds(10);

// The factory found in the context decides which client type comes back. The calls below need
// methods of the concrete MediaClient, so another type, or none, is reported as not connected.
zolvex::Result<std::shared_ptr<MediaClient>> EraseClient(const Context& ctx,
                                                         const generation::Config& config) {
  auto client =
      std::dynamic_pointer_cast<MediaClient>(generation::NewManagedMediaClient(ctx, config));
  if (!client) return Fail(generation::kErrManagedMediaClientNotConnected);
  return client;
}

// Missing options resolve like default ones, so a spec always exists. It supplies the label used
// in messages, the envelope operation and the progress stage.
generation::SmartEraseSpec EraseSpecOf(const Input& input) {
  return generation::ResolveSmartEraseSpec(
      input.subtitle_erase.value_or(generation::SubtitleEraseOptions{}), input.config.model);
}

// Either test is enough here. ChooseEraseRoad is stricter and wants the credential reference
// itself, so an account accepted only by the second test uses the older endpoints.
bool IsManagedErase(const Context& ctx, const generation::Config& config) {
  return config.credential_ref == "zolvex" || generation::IsZolvexVideoConfig(ctx, config);
}

Error NoManagedEraseAccount(const generation::SmartEraseSpec& spec) {
  return failure::NewPreparationUserError(
      {"auth", spec.prompt + "需要连接官方算力账号", "请先在设置中连接官方算力账号后重试"});
}

// Absent, null and non-string members all read as an empty string, so callers cannot tell them
// apart.
std::string EraseText(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// A subtitles object of the four texts; none when both texts are blank.
std::optional<json::object> SubtitlesOf(const std::string& format, const std::string& origin,
                                        const std::string& translated, const std::string& lang) {
  // Blankness is judged on trimmed text, but the texts are stored untrimmed. An origin of two
  // spaces beside a translation "hi" is therefore kept as two spaces.
  if (Trim(origin).empty() && Trim(translated).empty()) return std::nullopt;
  json::object out{{"format", Trim(format).empty() ? std::string("srt") : format}};
  if (!origin.empty()) out["origin_text"] = origin;
  if (!translated.empty()) out["translated_text"] = translated;
  if (!lang.empty()) out["target_lang"] = lang;
  return out;
}

// The route's result read as the four subtitle texts; none when a member
// has another type.
std::optional<std::array<std::string, 4>> DecodeSubtitleFields(const json::object& o) {
  std::array<std::string, 4> out;
  // The order of these keys is the parameter order of SubtitlesOf, which receives the array by
  // index; change both together.
  const char* keys[] = {"format", "origin_text", "translated_text", "target_lang"};
  for (size_t i = 0; i < 4; ++i) {
    const json::value* v = o.if_contains(keys[i]);
    // Missing and null members leave their slot empty, while a number or object rejects the whole
    // set.
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_string()) return std::nullopt;
    out[i] = std::string(v->get_string());
  }
  return out;
}

}  // namespace

// The one size limit for the source: the preflight, the owned reader and the envelope reference
// all take it from here. Without options it passes 0 and leaves the choice to
// EffectiveSmartEraseVideoLimit.
int64_t SubtitleEraseVideoLimit(const Input& input) {
  return generation::EffectiveSmartEraseVideoLimit(
      input.subtitle_erase ? input.subtitle_erase->max_video_bytes : 0);
}

// Checks and hydrates a copy of the input without preparing the provider-facing video reference.
// The account test comes before hydration, so no media is loaded for a config that cannot submit.
zolvex::Result<Input> PrepareOwnedSubtitleEraseSource(const Context& ctx, const Input& input) {
  Input prepared = input;
  prepared.reference_videos = std::vector<generation::Media>(input.reference_videos);
  ZX_RETURN_IF_ERROR(generation::ValidateSubtitleEraseInput(prepared));
  const generation::SmartEraseSpec spec = EraseSpecOf(prepared);
  if (!IsManagedErase(ctx, prepared.config)) return Fail(NoManagedEraseAccount(spec));
  const generation::CallRuntime runtime = generation::RuntimeFromContext(ctx).first;
  const std::string user_id = runtime.call.user_id;
  generation::MediaHydrationPolicy policy;
  // The storage key has to survive hydration: the check below depends on it, and the managed road
  // passes it on as the reference's key.
  policy.keep_storage_key = true;
  ZX_RETURN_IF_ERROR(
      generation::HydrateMedia(ctx, generation::ProviderClock(ctx), user_id, &prepared, policy));
  // front() needs a non-empty list, a condition this function leaves to validation and hydration.
  generation::Media& video = prepared.reference_videos.front();
  if (video.storage_key.empty()) {
    return Fail(failure::NewPreparationUserError(
        {"input_inaccessible", "请先将视频导入素材库，再开始处理", ""}));
  }
  // Two limits go into the preflight, one for the source and one for generated files under this
  // context, so a breach stops the job before anything is submitted.
  ZX_ASSIGN_OR_RETURN(int64_t local_limit, generation::GeneratedFileLimit(ctx));
  ZX_RETURN_IF_ERROR(generation::PreflightOwnedVideoDelivery(
      ctx, user_id, video, SubtitleEraseVideoLimit(prepared), local_limit));
  return prepared;
}

// Adds to the owned-source checks the step that readies the video reference for the older
// endpoints. The managed road skips this and hands its local reference to ExecuteManagedMedia.
zolvex::Result<Input> PrepareSubtitleErase(const Context& ctx, const Input& input) {
  ZX_ASSIGN_OR_RETURN(Input prepared, PrepareOwnedSubtitleEraseSource(ctx, input));
  const generation::CallRuntime runtime = generation::RuntimeFromContext(ctx).first;
  // A separate copy, because the call below receives prepared for writing and the config for
  // reading.
  const generation::Config config = prepared.config;
  const generation::OwnedReferenceReader reader(ctx, runtime.call.user_id,
                                                SubtitleEraseVideoLimit(prepared));
  ZX_RETURN_IF_ERROR(generation::PrepareZolvexVideoReferences(ctx, &prepared, &reader, config));
  return prepared;
}

// Shared by the estimate, the older create and the envelope, so the three describe a job alike. An
// input without a video or without options leaves the matching fields at their defaults.
SubtitleEraseInput SubtitleEraseInputFromPrepared(const Input& prepared) {
  SubtitleEraseInput out;
  out.model = prepared.config.model;
  if (!prepared.reference_videos.empty()) {
    const generation::Media& video = prepared.reference_videos.front();
    out.source_url = video.url;
    out.width = video.width;
    out.height = video.height;
    // The cast keeps the fraction: 2500 ms becomes 2.5, where integer division would give 2. A
    // zero or negative duration counts as unknown and is left unset.
    if (video.duration_ms > 0) out.duration_seconds = static_cast<double>(video.duration_ms) / 1000;
  }
  if (!prepared.subtitle_erase) return out;
  // Stored options that no longer normalise are sent as they are.
  auto normalized = generation::NormalizeSmartEraseOptions(*prepared.subtitle_erase);
  // Binds to whichever object applies without copying; both live until the function returns.
  const generation::SubtitleEraseOptions& o = normalized ? *normalized : *prepared.subtitle_erase;
  out.erase_type = o.erase_type;
  out.erase_method = o.erase_method;
  out.subtitle_model = o.subtitle_model;
  out.watermark_model = o.watermark_model;
  out.privacy_model = o.privacy_model;
  out.privacy_targets = o.privacy_targets;
  // When clamping yields no region the field stays unset, so the unclamped values are not sent.
  if (auto region = generation::ClampNormalizedSmartEraseRegion(o.region)) {
    out.region = SubtitleEraseRegion{region->x, region->y, region->width, region->height};
  }
  out.ocr_extract = o.ocr_extract;
  out.subtitle_lang = o.subtitle_lang;
  out.subtitle_format = o.subtitle_format;
  out.translate = o.translate;
  out.translate_dst_lang = o.translate_dst_lang;
  out.subtitle_embed_id = o.subtitle_embed_id;
  out.use_original_pos = o.use_original_pos;
  out.use_original_size = o.use_original_size;
  return out;
}

zolvex::Result<generation::SubtitleEraseCapabilityAnswer> FetchSubtitleEraseCapabilities(
    const Context& ctx, const generation::Config& config) {
  ZX_ASSIGN_OR_RETURN(auto client, EraseClient(ctx, config));
  generation::SubtitleEraseCapabilityAnswer out;
  ZX_RETURN_IF_ERROR(client->GetSubtitleEraseCapabilities(ctx, out.answer));
  // The matrix is derived from the raw answer, so it has to follow the fetch; callers receive
  // both.
  out.matrix = ResolvedEraseMatrix(out.answer);
  return out;
}

// With upload the full preparation runs; without it the estimate stops at the owned-source checks.
// Preparation failures and service failures are wrapped differently, which lets a caller tell
// whether the service was asked.
zolvex::Result<json::object> EstimateSubtitleEraseJob(const Context& ctx, const Input& input,
                                                      bool upload) {
  auto prepared =
      upload ? PrepareSubtitleErase(ctx, input) : PrepareOwnedSubtitleEraseSource(ctx, input);
  if (!prepared) return Fail(failure::NewRequestPreparationError(prepared.error()));
  // The kind is set after preparation, so only the client's creation and the estimate call carry
  // "estimate".
  const Context c = generation::WithRequestKind(ctx, "estimate");
  ZX_ASSIGN_OR_RETURN(auto client, EraseClient(c, input.config));
  json::object estimate;
  Status asked =
      client->EstimateSubtitleErase(c, SubtitleEraseInputFromPrepared(*prepared), estimate);
  if (!asked) return Fail(failure::LegacyMediaError(asked.error()));
  return estimate;
}

// Reads metadata.subtitles in two ways. An object holding only strings is returned whole, unknown
// members included. With mixed types just the four known texts are taken:
// {"origin_text":"hi","cues":3} loses cues, while {"origin_text":5} gives nothing.
std::optional<json::object> ExtractNormalizedSubtitlesFromResult(const json::object& result) {
  const json::value* metadata = result.if_contains("metadata");
  if (metadata == nullptr || !metadata->is_object()) return std::nullopt;
  const json::value* subtitles = metadata->get_object().if_contains("subtitles");
  if (subtitles == nullptr || subtitles->is_null()) return std::nullopt;
  if (subtitles->is_object()) {
    const json::object& o = subtitles->get_object();
    // An empty object also passes this test and is then dropped because both texts are blank.
    const bool all_texts =
        std::all_of(o.begin(), o.end(), [](const auto& kv) { return kv.value().is_string(); });
    if (all_texts) {
      if (Trim(EraseText(o, "origin_text")).empty() &&
          Trim(EraseText(o, "translated_text")).empty()) {
        return std::nullopt;
      }
      json::object out = o;
      if (Trim(EraseText(o, "format")).empty()) out["format"] = "srt";
      return out;
    }
    auto fields = DecodeSubtitleFields(o);
    if (!fields) return std::nullopt;
    return SubtitlesOf((*fields)[0], (*fields)[1], (*fields)[2], (*fields)[3]);
  }
  return std::nullopt;
}

// Best effort: it returns nothing and leaves the result as it was when subtitles were not
// requested, cannot be fetched or are blank. A finished video is therefore not lost over missing
// texts. Texts already inside the result are preferred to a second request.
void AttachSmartEraseSubtitles(const Context& ctx, const MediaClient* client,
                               std::string_view job_id, JsonMap& result, const Input& input) {
  if (!result || !input.subtitle_erase ||
      !(input.subtitle_erase->ocr_extract || input.subtitle_erase->translate)) {
    return;
  }
  std::optional<json::object> subtitles = ExtractNormalizedSubtitlesFromResult(*result.get());
  if (!subtitles) {
    const std::string id = Trim(job_id);
    // Without a client or a job id there is nobody to ask, so only embedded subtitles could have
    // been used.
    if (client == nullptr || id.empty()) return;
    Context call = generation::WithRequestKind(ctx, "poll").WithTimeout(kSubtitleFetchTimeout);
    json::object answer;
    Status got = client->GetSubtitleEraseSubtitles(call, id, answer);
    call.Cancel();
    if (!got) return;
    subtitles = SubtitlesOf(EraseText(answer, "format"), EraseText(answer, "origin_text"),
                            EraseText(answer, "translated_text"), EraseText(answer, "target_lang"));
    if (!subtitles) return;
  }
  // Write access is taken only now, after every early return, once there is something to store.
  json::object& out = result.Mutable();
  json::value& metadata = out["metadata"];
  // Indexing inserts a null when metadata is absent, and this turns null or any other non-object
  // into an object. Existing metadata members are kept, apart from a replaced subtitles entry.
  if (!metadata.is_object()) metadata = json::object{};
  metadata.get_object()["subtitles"] = std::move(*subtitles);
}

// One round of following a job. Work in progress returns a status with an empty result, a failed
// or cancelled job returns an error, and a completed one is downloaded before the call returns, so
// that round can take much longer.
zolvex::Result<SubtitleEraseQueryAnswer> QuerySubtitleEraseResult(const Context& ctx,
                                                                  std::string_view job_id,
                                                                  const Input& input) {
  const Context c = generation::WithRequestKind(ctx, "poll");
  ZX_ASSIGN_OR_RETURN(auto client, EraseClient(c, input.config));
  json::object task;
  Status asked = client->QuerySubtitleErase(c, job_id, input.config.model, task);
  if (!asked) return Fail(failure::LegacyMediaError(asked.error()));
  const std::string label = EraseSpecOf(input).prompt;
  SubtitleEraseQueryAnswer out;
  out.status = EraseText(task, "status");
  const std::string& s = out.status;
  // The literal "unknown" is a status the service may report and means keep polling; unrecognised
  // words are handled further down.
  if (s == "queued" || s == "in_progress" || s == "unknown" || s == "cancelling") return out;
  if (s == "failed" || s == "cancelled") {
    std::string message;
    if (const json::value* e = task.if_contains("error"); e != nullptr && e->is_object()) {
      // The first non-blank text wins: user_message, then message, then a sentence built from the
      // tool's label. A user_message of spaces with message "quota" shows "quota".
      message = Trim(EraseText(e->get_object(), "user_message"));
      if (message.empty()) message = Trim(EraseText(e->get_object(), "message"));
    }
    if (message.empty()) message = label + "未完成，请查看任务详情";
    return Fail(Error::New(message));
  }
  if (s != "completed") {
    // A status this code does not recognise is not proof of failure, so the error keeps the job id
    // and the status and reports the state as pending.
    return Fail(failure::NewStatePendingError(
        std::string(job_id), Error::New("unknown subtitle erase status"), out.status));
  }
  const Context d = generation::WithRequestKind(ctx, "download");
  // The callbacks capture locals by reference, so they have to run before this function returns.
  // The first builds its client from the context it is given, and the second puts the source's
  // audio back into the downloaded file.
  auto video = DownloadAndFinalizeLegacyToolVideo(
      d, job_id, label,
      [&](const Context& dc, std::string_view folder, int64_t limit) {
        auto download = EraseClient(dc, input.config);
        if (!download) return zolvex::Result<DownloadedFile>(Fail(download.error()));
        return (*download)->SubtitleEraseContentToFile(dc, job_id, folder, limit);
      },
      [](const Context& ac, const std::string& path, const Input& in) {
        return generation::RestoreSubtitleEraseSourceAudioFile(ac, path, in);
      },
      input);
  if (!video) return Fail(video.error());
  out.result = std::move(*video);
  // Must follow the assignment above, since an empty result makes the attachment return at once.
  // It uses the poll context, not the download one.
  AttachSmartEraseSubtitles(c, client.get(), job_id, out.result, input);
  return out;
}

// Reports the bare status without downloading. Here "failed" is a successful return value, and a
// missing status reads as an empty string.
zolvex::Result<std::string> QuerySubtitleEraseStatus(const Context& ctx, std::string_view job_id,
                                                     const generation::Config& config) {
  const Context c = generation::WithRequestKind(ctx, "poll");
  ZX_ASSIGN_OR_RETURN(auto client, EraseClient(c, config));
  json::object task;
  Status asked = client->QuerySubtitleErase(c, job_id, config.model, task);
  if (!asked) return Fail(failure::LegacyMediaError(asked.error()));
  return EraseText(task, "status");
}

Status CancelSubtitleErase(const Context& ctx, std::string_view job_id,
                           const generation::Config& config) {
  ZX_ASSIGN_OR_RETURN(auto client, EraseClient(ctx, config));
  return client->CancelSubtitleErase(ctx, job_id);
}

namespace {

// The default value stands for the older endpoints with no client. The caller takes the envelope
// only when managed is set and a client is present.
struct EraseRoad {
  std::shared_ptr<const generation::MediaClient> client;
  bool managed = false;
};

// The envelope when the service announces the model with the operation
// for video, or when this task's envelope request was already sent.
zolvex::Result<EraseRoad> ChooseEraseRoad(const Context& ctx, std::string_view operation,
                                          const generation::Config& config) {
  if (config.credential_ref != "zolvex") return EraseRoad{};
  const generation::CallRuntime rt = generation::RuntimeFromContext(ctx).first;
  if (!rt.managed_media) return EraseRoad{};
  std::shared_ptr<const generation::MediaClient> client = generation::ManagedClientFromContext(ctx);
  if (!client) client = generation::NewManagedMediaClient(ctx, config);
  // An error from the send record ends the run. Guessing a road instead could submit the work
  // again on the other one.
  auto sent = rt.managed_media->Sent(ctx);
  if (!sent) return Fail(sent.error());
  if (*sent) return EraseRoad{client, true};
  // A create kept for the older endpoints is followed there, whatever the
  // service announces now.
  auto kept = rt.managed_media->LegacyCreateKept(ctx);
  if (!kept) return Fail(kept.error());
  // A resumed request id names a job on the older endpoints, so it rules out the envelope just as
  // a kept create does.
  if (config.media_protocol_version != "managed-media-v1" ||
      !generation::ResumedProviderRequestID(ctx).empty() || *kept) {
    return EraseRoad{};
  }
  auto discovery = client->Discover(ctx);
  // A service that cannot say is used on its older endpoints.
  if (!discovery) return EraseRoad{client, false};
  // The announcement is searched from media type to model to video capability to operation, and
  // the first gap selects the older road. A model announced only for another medium stops at the
  // capability step.
  const auto& types = discovery->supported_media_types;
  if (std::find(types.begin(), types.end(), "video") == types.end()) return EraseRoad{client};
  auto model = discovery->models.find(config.model);
  if (model == discovery->models.end()) return EraseRoad{client};
  auto video = model->second.capabilities.find("video");
  if (video == model->second.capabilities.end()) return EraseRoad{client};
  const auto& ops = video->second.operations;
  const bool offered = std::find(ops.begin(), ops.end(), operation) != ops.end();
  return EraseRoad{client, offered};
}

zolvex::Result<JsonMap> RunManagedSubtitleEraseTask(const Context& ctx,
                                                    const generation::MediaClient& client,
                                                    const std::string& operation,
                                                    const Input& input) {
  const std::string label = EraseSpecOf(input).prompt;
  const generation::CallRuntime rt = generation::RuntimeFromContext(ctx).first;
  if (!rt.managed_media) {
    return Fail(failure::NewRequestPreparationError(Error::New(label + "请求缺少持久化提交标识")));
  }
  // If the envelope was already sent, the source is not hydrated or checked again, so a video that
  // has since become unavailable does not block following the task.
  ZX_ASSIGN_OR_RETURN(bool sent, rt.managed_media->Sent(ctx));
  Input prepared = input;
  if (!sent) {
    auto owned = PrepareOwnedSubtitleEraseSource(ctx, input);
    if (!owned) return Fail(failure::NewRequestPreparationError(owned.error()));
    prepared = std::move(*owned);
  }
  generation::LocalMediaReference ref;
  if (!prepared.reference_videos.empty()) {
    const generation::Media& source = prepared.reference_videos.front();
    ref.reference = {"video", "source", source.url};
    ref.storage_key = source.storage_key;
    ref.data_url = source.data_url;
    ref.mime = source.mime_type;
    ref.bytes = source.bytes;
  }
  ref.purpose = "media_tool";
  ref.max_bytes = SubtitleEraseVideoLimit(prepared);
  generation::MediaRequest request;
  // The submission key doubles as the task reference, which ties a rerun under the same key to the
  // same task.
  request.task_ref = generation::SubmissionKeyFromContext(ctx);
  request.media_type = "video";
  request.model = prepared.config.model;
  request.operation = operation;
  SubtitleEraseInput body_input = SubtitleEraseInputFromPrepared(prepared);
  body_input.estimate_only = false;
  // Reuses the older endpoints' body as the options. The model and the video address are then
  // removed because the envelope carries them in its own model field and in the reference.
  json::object options = SubtitleEraseBody(body_input);
  options.erase("model");
  options.erase("video_url");
  request.options = JsonMap(std::move(options));
  // The client is this call's own; its expected output kind is set before
  // its first use.
  const_cast<generation::MediaClient&>(client).MutableSettings().expected_output_kind = "video";
  ZX_ASSIGN_OR_RETURN(JsonMap result, generation::ExecuteManagedMedia(ctx, client, {ref}, request));
  // The task id is read after execution, when the client has one to report. If the client is of
  // another type the cast gives null, and only subtitles already in the result are used.
  AttachSmartEraseSubtitles(ctx, dynamic_cast<const MediaClient*>(&client), client.LastTaskID(),
                            result, input);
  return result;
}

}  // namespace

zolvex::Result<JsonMap> SubtitleEraseTaskRunner::RunSubtitleErase(const Context& ctx,
                                                                  Input& input) const {
  return RunSubtitleEraseTask(ctx, input);
}

// Every check ahead of a submission fails with an error marking the request as not sent, while a
// failed create is reported as uncertain.
zolvex::Result<JsonMap> RunSubtitleEraseTask(const Context& ctx, Input& input) {
  if (Status valid = generation::ValidateSubtitleEraseInput(input); !valid) {
    return Fail(failure::NewRequestPreparationError(valid.error()));
  }
  const generation::SmartEraseSpec spec = EraseSpecOf(input);
  if (!IsManagedErase(ctx, input.config)) {
    return Fail(failure::NewRequestPreparationError(NoManagedEraseAccount(spec)));
  }
  ZX_ASSIGN_OR_RETURN(EraseRoad road, ChooseEraseRoad(ctx, spec.managed_operation, input.config));
  if (road.managed && road.client) {
    return RunManagedSubtitleEraseTask(ctx, *road.client, spec.managed_operation, input);
  }

  // A resumed job id skips preparation and creation altogether and goes straight to polling.
  std::string job_id = Trim(generation::ResumedProviderRequestID(ctx));
  if (job_id.empty()) {
    // A create kept by an earlier run of this attempt left and never came
    // back with its job: no run sends it again (only the user's resend
    // does), and nothing is uploaded anew.
    ZX_ASSIGN_OR_RETURN(const bool kept, generation::LegacyCreateKept(ctx));
    if (kept) return Fail(failure::NewUnansweredCreateError("视频"));
    auto prepared = PrepareSubtitleErase(ctx, input);
    if (!prepared) return Fail(generation::ManagedNotSentError(prepared.error()));
    const std::string key = Trim(generation::SubmissionKeyFromContext(ctx));
    // The key is the create's identity, so a create without one is refused.
    if (key.empty()) {
      return Fail(
          failure::NewRequestPreparationError(Error::New(spec.prompt + "任务缺少持久操作 ID")));
    }
    const Context c = generation::WithRequestKind(ctx, "create");
    ZX_ASSIGN_OR_RETURN(auto client, EraseClient(c, prepared->config));
    auto created = client->CreateSubtitleErase(c, key, SubtitleEraseInputFromPrepared(*prepared));
    if (!created) {
      // A create that failed on this side may still have reached the service, so the error must
      // not suggest that sending again is harmless.
      return Fail(failure::UncertainVideoSubmission(
          c, UpscaleSubmissionError(failure::LegacyMediaError(created.error()))));
    }
    job_id = *created;
  }
  const generation::CallRuntime rt = generation::RuntimeFromContext(ctx).first;
  // Source preparation is over by now, so its progress entry is cleared before the polling stage
  // reports.
  if (rt.reference_progress) rt.reference_progress->ClearReference();
  generation::VideoPollPolicy policy = generation::DefaultVideoPollPolicy();
  policy.stage = spec.active_stage;
  // The first query goes out at once and later ones follow at five-second intervals, so a resumed
  // job that has already finished returns without waiting.
  policy.initial_delay = Duration{0};
  policy.interval = std::chrono::seconds(5);
  policy.sleep = generation::SleepContext;
  policy.notify = generation::NotifyPollEvent;
  return generation::RunVideoPollLoop(
      ctx, job_id,
      [&](const Context& c) -> zolvex::Result<generation::VideoPollAnswer> {
        ZX_ASSIGN_OR_RETURN(SubtitleEraseQueryAnswer answer,
                            QuerySubtitleEraseResult(c, job_id, input));
        generation::VideoPollAnswer out;
        // An empty result means still running. Failed and cancelled jobs do not get this far,
        // because the query returns them as errors and the macro above passes those to the loop.
        out.done = static_cast<bool>(answer.result);
        out.result = std::move(answer.result);
        return out;
      },
      policy);
}

}  // namespace zolvex::managed
