/*
 * Takes one image or video through an upscale job, from input check to finished result.
 * RunUpscaleTask either hands the input to the managed media path or works with a legacy job: it
 * resumes a known task id, or uploads the source and creates a job, then polls. The poll that
 * finds the job completed also downloads the result, so one query can take much longer than the
 * rest. Images come back inline as a data URL; videos pass through a temporary file and an audio
 * step into storage. Error types carry meaning throughout, so failures are wrapped or passed on by
 * kind.
 */
#include "tasks/managed/media_upscale.h"

#include <boost/json.hpp>
#include <filesystem>
#include <memory>
#include <vector>

#include "base/kernel/text.h"
#include "providers/failure/errors.h"
#include "providers/generation/delivery/video_artifact.h"
#include "providers/generation/delivery/video_download_retry.h"
#include "providers/generation/delivery/video_poll.h"
#include "providers/generation/managed.h"
#include "providers/generation/managed/managed_client.h"
#include "providers/generation/managed/managed_upload.h"
#include "providers/generation/managed/tool_video_audio.h"
#include "providers/generation/managed/upscale_input_check.h"
#include "providers/generation/media.h"
#include "providers/generation/protocols/protocol_result.h"
#include "providers/generation/runtime.h"
#include "providers/generation/transport/http.h"
#include "providers/generation/transport/transport.h"
#include "tasks/managed/media_internal.h"

namespace zolvex::managed {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using generation::Input;
using generation::JsonMap;

const char kUpscaleUnfinished[] = "超分任务未完成，请查看任务详情";
const char kUpscaleWrongKind[] = "超分结果与原素材类型不一致";
constexpr std::string_view kUpscaleLabel = "超分";

// The cast gives null both when no client was made and when it is of another type; either way the
// caller gets the not-connected error, never a null client.
zolvex::Result<std::shared_ptr<MediaClient>> UpscaleClient(const Context& ctx,
                                                           const generation::Config& config) {
  auto client =
      std::dynamic_pointer_cast<MediaClient>(generation::NewManagedMediaClient(ctx, config));
  if (!client) return Fail(generation::kErrManagedMediaClientNotConnected);
  return client;
}

bool IsManagedUpscale(const Context& ctx, const generation::Config& config) {
  return config.credential_ref == "zolvex" || generation::IsZolvexVideoConfig(ctx, config);
}

Error NoManagedAccount() {
  return failure::NewPreparationUserError(
      {"auth", "AI 超分需要连接官方算力账号", "请先在设置中连接官方算力账号后重试"});
}

// Takes front() without a check, so the list for the mode must hold an entry; on an empty one the
// behaviour is undefined. Any mode other than video is read as image. The reference points into
// input and must not outlive it.
generation::Media& SourceOf(Input& input) {
  return input.mode == "video" ? input.reference_videos.front() : input.reference_images.front();
}

generation::VideoPollPolicy DownloadPolicy() {
  generation::VideoPollPolicy p = generation::DefaultVideoPollPolicy();
  p.sleep = generation::SleepContext;
  p.notify = generation::NotifyPollEvent;
  return p;
}

// The folder of the task's partial download, else empty.
std::string TargetFolder(const Context& ctx) {
  const generation::CallRuntime rt = generation::RuntimeFromContext(ctx).first;
  if (!rt.download_cache) return {};
  const std::string partial = Trim(rt.download_cache->PartialPath());
  if (partial.empty()) return {};
  // Only the folder is kept: a partial path of /a/b/x.part gives /a/b.
  return fs::path(partial).parent_path().string();
}

// Uses the overload that reports through an error code, as this runs in a destructor, where an
// escaping exception would end the program. The outcome is ignored, and a file already gone is no
// error.
void RemoveFile(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// Holds the image in memory and returns it as a data URL. The download runs under the retry
// helper, and failures that are not yet a VideoDownloadError are wrapped as one with the task id,
// so the caller can tell a failed download from a failed job.
zolvex::Result<JsonMap> DownloadUpscaledImage(const Context& ctx, const MediaClient& client,
                                              std::string_view task_id) {
  auto reply = generation::RunVideoDownload(
      ctx, task_id,
      [&](const Context& c) -> zolvex::Result<generation::BinaryReply> {
        ZX_ASSIGN_OR_RETURN(int64_t limit, generation::GeneratedFileLimit(c));
        LegacyBinaryAnswer answer = client.LegacyUpscaleContent(c, task_id, limit);
        if (answer.error) return Fail(*answer.error);
        return generation::BinaryReply{std::move(answer.bytes), std::move(answer.content_type)};
      },
      DownloadPolicy());
  if (!reply) {
    if (reply.error().As<failure::VideoDownloadError>()) return Fail(reply.error());
    return Fail(failure::NewVideoDownloadError(std::string(task_id), reply.error()));
  }
  // Judged from the declared content type together with the bytes, since the checks below and the
  // data URL all depend on it.
  const std::string type = generation::NormalizedMediaMIMEType(reply->content_type, reply->body);
  // A video where an image was upscaled is the finished job's own answer,
  // which no later download changes.
  if (type.starts_with("video/")) {
    return Fail(UnusableMediaResult(task_id, kUpscaleWrongKind));
  }
  if (Status valid = generation::ValidateImageArtifact(reply->body, type); !valid) {
    return Fail(failure::NewVideoDownloadError(std::string(task_id), valid.error()));
  }
  json::object image{{"dataUrl", generation::DataURL(type, reply->body)}, {"mimeType", type}};
  return JsonMap(json::object{{"mode", "image"}, {"images", json::array{image}}});
}

// Downloads to a file, checks its kind, runs the audio step and persists the result. Two guards
// delete the temporary files on every return path, so persisting must finish before this function
// returns.
zolvex::Result<JsonMap> DownloadAndStoreToolVideo(const Context& ctx, std::string_view task_id,
                                                  std::string_view label,
                                                  const ToolVideoDownload& download,
                                                  const ToolVideoAudioStep& audio,
                                                  const Input& input) {
  const std::string folder = TargetFolder(ctx);
  auto file = generation::RunVideoDownloadFile(
      ctx, task_id,
      [&](const Context& c) -> zolvex::Result<generation::VideoFile> {
        ZX_ASSIGN_OR_RETURN(int64_t limit, generation::GeneratedFileLimit(c));
        ZX_ASSIGN_OR_RETURN(DownloadedFile got, download(c, folder, limit));
        return generation::VideoFile{got.path, got.mime_type};
      },
      DownloadPolicy());
  if (!file) return Fail(file.error());
  // Set up as soon as the file exists, so each later failure deletes it too. It is declared before
  // the audio guard and therefore runs after it.
  struct Remove {
    std::string path;
    ~Remove() { RemoveFile(path); }
  } remove{file->path};
  // The first 4096 bytes are enough to tell the type, so a large video is not read into memory.
  ZX_ASSIGN_OR_RETURN(std::string head, generation::ReadFileHeaderBytes(file->path, 4096));
  const std::string type = generation::NormalizedMediaMIMEType(file->content_type, head);
  // The label is also a switch here: only for upscaling does an image in place of a video count as
  // an unusable result. Under other labels it falls to the plain error below.
  if (label == kUpscaleLabel && type.starts_with("image/")) {
    return Fail(UnusableMediaResult(task_id, kUpscaleWrongKind));
  }
  if (!type.starts_with("video/")) return Fail(std::string(label) + "结果不是有效视频");
  ZX_ASSIGN_OR_RETURN(generation::ToolVideoFile restored, audio(ctx, file->path, input));
  // The audio step may hand back the input path itself or a new file with its own cleanup; run may
  // be empty, and calling an empty std::function would throw.
  struct Cleanup {
    std::function<void()> run;
    ~Cleanup() {
      if (run) run();
    }
  } cleanup{restored.cleanup};
  std::string stored_type = type;
  // A new file may be in another container than the download, so its type is read again from its
  // bytes alone. If they cannot be read or do not look like video, the downloaded type stands.
  if (restored.path != file->path) {
    if (auto again = generation::ReadFileHeaderBytes(restored.path, 4096)) {
      const std::string sniffed = generation::NormalizedMediaMIMEType("", *again);
      if (sniffed.starts_with("video/")) stored_type = sniffed;
    }
  }
  ZX_ASSIGN_OR_RETURN(json::object video, generation::PersistDownloadedVideoFile(
                                              ctx, restored.path, stored_type, "video"));
  return JsonMap(json::object{{"mode", "video"}, {"video", std::move(video)}});
}

}  // namespace

// Gives every failure a kind the caller can act on. Persist errors, download errors and terminal
// task errors pass unchanged; anything else, such as the plain text error for a result that is not
// a video, becomes a VideoDownloadError with the task id.
zolvex::Result<JsonMap> DownloadAndFinalizeLegacyToolVideo(
    const Context& ctx, std::string_view task_id, std::string_view label,
    const ToolVideoDownload& download, const ToolVideoAudioStep& audio, const Input& input) {
  auto video = DownloadAndStoreToolVideo(ctx, task_id, label, download, audio, input);
  if (!video && !video.error().As<failure::VideoPersistError>() &&
      !video.error().As<failure::VideoDownloadError>() &&
      !failure::IsTerminalMediaTaskError(video.error())) {
    return Fail(failure::NewVideoDownloadError(std::string(task_id), video.error()));
  }
  return video;
}

// Marks a create as rejected only where the answer shows that no job was made. A 400 with
// error.code set is rejected; the same answer with a task_id is returned unchanged, since a job
// may exist, and so is a 500 with a code. Errors without an HTTP answer or a JSON object body also
// stay as they are.
Error UpscaleSubmissionError(Error err) {
  if (err.As<failure::SubmissionUnknownError>()) return err;
  const auto* http = err.As<failure::HTTPError>();
  if (!http) return err;
  boost::system::error_code ec;
  json::value body = json::parse(http->body, ec);
  if (ec || !body.is_object()) return err;
  const json::object& o = body.as_object();
  // Absent and non-string values count as empty, so the tests below need no type checks of their
  // own.
  auto text = [](const json::value* v) {
    return v && v->is_string() ? Trim(std::string_view(v->as_string())) : std::string();
  };
  if (!text(o.if_contains("task_id")).empty() || !text(o.if_contains("id")).empty()) return err;
  std::string code;
  if (const json::value* e = o.if_contains("error"); e && e->is_object()) {
    code = text(e->as_object().if_contains("code"));
  }
  // The code inside the error object wins; the top-level one is read only when that is blank.
  if (code.empty()) code = text(o.if_contains("code"));
  const int status = http->status_code;
  if (((status == 400 || status == 422) && !code.empty()) ||
      (status == 503 && (code == "fal_billing_unavailable" || code == "upscale_unavailable"))) {
    return failure::NewSubmissionRejectedError(err);
  }
  return err;
}

// Reads the source's metadata before any client is made, so an unreadable source fails as a
// preparation error. input is a copy, which leaves the caller's unchanged if preparation alters
// it.
zolvex::Result<UpscaleEstimateAnswer> EstimateUpscale(const Context& ctx, Input input) {
  auto metadata = generation::PrepareUpscaleMetadata(ctx, input);
  if (!metadata) return Fail(failure::NewRequestPreparationError(metadata.error()));
  const Context c = generation::WithRequestKind(ctx, "estimate");
  ZX_ASSIGN_OR_RETURN(auto client, UpscaleClient(c, input.config));
  LegacyUpscaleInput req;
  req.model = input.config.model;
  req.media_type = input.mode;
  req.source_url = SourceOf(input).url;
  req.output_format = input.upscale->output_format;
  req.factor = input.upscale->factor;
  req.width = metadata->width;
  req.height = metadata->height;
  if (input.mode == "video") {
    // Zero means not known, and the field is then left unset. Dividing by 1000.0 keeps fractions:
    // 2500 ms becomes 2.5 s.
    if (metadata->duration_ms > 0) req.duration_seconds = metadata->duration_ms / 1000.0;
    if (metadata->frame_rate > 0) req.frame_rate = metadata->frame_rate;
  }
  req.estimate_only = true;
  ZX_ASSIGN_OR_RETURN(UpscaleEstimate estimate, client->EstimateLegacyUpscale(c, req));
  return UpscaleEstimateAnswer{std::move(estimate), std::move(*metadata)};
}

// One poll step. An empty result with no error means the job is still running, which
// RunUpscaleTask reads as not done; a result is set only once the job is completed and its file
// has been fetched.
zolvex::Result<UpscaleQueryAnswer> QueryUpscaleResult(const Context& ctx, std::string_view task_id,
                                                      const Input& input) {
  const Context c = generation::WithRequestKind(ctx, "poll");
  ZX_ASSIGN_OR_RETURN(auto client, UpscaleClient(c, input.config));
  auto task = client->QueryLegacyUpscale(c, task_id, input.config.model, input.mode);
  // One busy or failing answer while polling is worth another try, as for
  // the erase queries; refusals still end the task.
  if (!task) return Fail(failure::LegacyMediaError(task.error()));
  UpscaleQueryAnswer out;
  out.status = task->status;
  const std::string& s = task->status;
  if (s == "queued" || s == "in_progress" || s == "unknown" || s == "cancelling") return out;
  if (s == "failed" || s == "cancelled") return Fail(std::string(kUpscaleUnfinished));
  // A status this code does not know proves neither success nor failure, so it is reported as
  // pending with the status text and not as a failed job.
  if (s != "completed") {
    return Fail(failure::NewStatePendingError(std::string(task_id),
                                              Error::New("unknown upscale status"), s));
  }
  // Built from ctx and not from c, so the download runs under its own request kind.
  const Context d = generation::WithRequestKind(ctx, "download");
  if (input.mode == "image") {
    ZX_ASSIGN_OR_RETURN(out.result, DownloadUpscaledImage(d, *client, task_id));
    return out;
  }
  auto video = DownloadAndFinalizeLegacyToolVideo(
      d, task_id, kUpscaleLabel,
      [&](const Context& c, std::string_view folder, int64_t limit) {
        return client->LegacyUpscaleContentToFile(c, task_id, folder, limit);
      },
      [](const Context& c, const std::string& path, const Input& in) {
        return generation::RestoreUpscaleSourceAudioFile(c, path, in);
      },
      input);
  if (!video) return Fail(video.error());
  out.result = std::move(*video);
  return out;
}

// Asks for the status alone and downloads nothing, even for a completed job. The media type is
// passed empty, as the caller gives only a config.
zolvex::Result<std::string> QueryUpscaleStatus(const Context& ctx, std::string_view task_id,
                                               const generation::Config& config) {
  const Context c = generation::WithRequestKind(ctx, "poll");
  ZX_ASSIGN_OR_RETURN(auto client, UpscaleClient(c, config));
  auto task = client->QueryLegacyUpscale(c, task_id, config.model, "");
  if (!task) return Fail(failure::LegacyMediaError(task.error()));
  return task->status;
}

Status CancelUpscale(const Context& ctx, std::string_view task_id,
                     const generation::Config& config) {
  ZX_ASSIGN_OR_RETURN(auto client, UpscaleClient(ctx, config));
  return client->CancelLegacyUpscale(ctx, task_id);
}

namespace {

// Runs the upscale through the managed media path, which needs the runtime's managed_media record
// to know whether this task was already sent; without it the call fails before any work.
zolvex::Result<JsonMap> RunManagedUpscaleTask(const Context& ctx,
                                              const generation::MediaClient& client, Input& input) {
  const generation::CallRuntime rt = generation::RuntimeFromContext(ctx).first;
  if (!rt.managed_media) {
    return Fail(failure::NewRequestPreparationError(Error::New("超分请求缺少持久化提交标识")));
  }
  ZX_ASSIGN_OR_RETURN(bool sent, rt.managed_media->Sent(ctx));
  // Once the request has been sent, preparing the source again is skipped, and input is used as it
  // stands.
  if (!sent) {
    if (Status prepared = generation::PrepareOwnedUpscaleSource(ctx, input); !prepared) {
      return Fail(failure::NewRequestPreparationError(prepared.error()));
    }
  }
  // Taken after the preparation, which gets input by reference and may change the source; values
  // read earlier could be stale.
  const generation::Media& source = SourceOf(input);
  const bool video = input.mode == "video";
  generation::LocalMediaReference ref;
  ref.reference = {input.mode, "source", source.url};
  ref.storage_key = source.storage_key;
  ref.data_url = source.data_url;
  ref.mime = source.mime_type;
  ref.bytes = source.bytes;
  ref.purpose = video ? "media_tool" : "";
  ref.max_bytes = video ? generation::EffectiveUpscaleVideoLimit(*input.upscale)
                        : generation::ZolvexSeedanceKindMaxBytes("image");
  generation::MediaRequest request;
  request.task_ref = generation::SubmissionKeyFromContext(ctx);
  request.media_type = "upscale";
  request.model = input.config.model;
  request.operation = "upscale";
  json::object options{{"upscale_factor", input.upscale->factor}};
  if (video) {
    options["H264_output"] = true;
  } else {
    // A blank format becomes png; any other value is passed on as given.
    const std::string format = Trim(input.upscale->output_format).empty()
                                   ? std::string("png")
                                   : input.upscale->output_format;
    options["output_format"] = format;
    options["face_enhancement"] = false;
  }
  request.options = JsonMap(std::move(options));
  // The client is this call's own; its expected output kind is set before
  // its first use.
  const_cast<generation::MediaClient&>(client).MutableSettings().expected_output_kind = input.mode;
  return generation::ExecuteManagedMedia(ctx, client, {ref}, request);
}

}  // namespace

zolvex::Result<JsonMap> UpscaleTaskRunner::RunUpscale(const Context& ctx, Input& input) const {
  return RunUpscaleTask(ctx, input);
}

// Validation comes first because later steps take the source with front() and read the upscale
// settings without checks. Errors up to the account check are preparation errors, so they show
// that nothing was submitted.
zolvex::Result<JsonMap> RunUpscaleTask(const Context& ctx, Input& input) {
  if (Status valid = generation::ValidateUpscaleInput(input); !valid) {
    return Fail(failure::NewRequestPreparationError(valid.error()));
  }
  if (!IsManagedUpscale(ctx, input.config)) {
    return Fail(failure::NewRequestPreparationError(NoManagedAccount()));
  }
  ZX_ASSIGN_OR_RETURN(generation::ManagedEnvelope envelope,
                      generation::UseManagedMediaEnvelope(ctx, "upscale", input.config));
  if (envelope.use && envelope.client) return RunManagedUpscaleTask(ctx, *envelope.client, input);

  std::string task_id = generation::ResumedProviderRequestID(ctx);
  // A known task id skips upload and create and goes straight to polling, so a resumed run does
  // not start a second job.
  if (task_id.empty()) {
    // Preparation works on a copy. Polling below uses the original input, which the audio step
    // also receives as its source.
    Input prepared = input;
    // A create kept by an earlier run of this attempt left and never came
    // back with its job: no run sends it again (only the user's resend
    // does), and nothing is uploaded anew.
    ZX_ASSIGN_OR_RETURN(const bool kept, generation::LegacyCreateKept(ctx));
    if (kept) return Fail(failure::NewUnansweredCreateError("超分"));
    // The source goes up here, before the create: a failure (a cut
    // connection among them) leaves nothing at the service.
    if (Status st = generation::PrepareUpscale(ctx, prepared); !st) {
      return Fail(generation::ManagedNotSentError(st.error()));
    }
    const std::string key = generation::SubmissionKeyFromContext(ctx);
    // The create is sent with this key, so without one the run stops here.
    if (key.empty()) {
      return Fail(failure::NewRequestPreparationError(Error::New("超分任务缺少持久操作 ID")));
    }
    const Context c = generation::WithRequestKind(ctx, "create");
    ZX_ASSIGN_OR_RETURN(auto client, UpscaleClient(c, prepared.config));
    LegacyUpscaleInput req;
    req.model = prepared.config.model;
    req.media_type = prepared.mode;
    req.source_url = SourceOf(prepared).url;
    req.output_format = prepared.upscale->output_format;
    req.factor = prepared.upscale->factor;
    auto created = client->CreateLegacyUpscale(c, key, req);
    if (!created) {
      // A failed create may still have started a job. UpscaleSubmissionError first marks the
      // refusals that rule this out; what remains is treated as uncertain.
      return Fail(failure::UncertainVideoSubmission(
          c, UpscaleSubmissionError(failure::LegacyMediaError(created.error()))));
    }
    task_id = *created;
  }
  const generation::CallRuntime rt = generation::RuntimeFromContext(ctx).first;
  if (rt.reference_progress) rt.reference_progress->ClearReference();
  generation::VideoPollPolicy policy = generation::DefaultVideoPollPolicy();
  policy.stage = "正在确认超分结果";
  // No delay before the first query, so a resumed job that has already finished is picked up at
  // once; later queries are 5 seconds apart.
  policy.initial_delay = Duration{0};
  policy.interval = std::chrono::seconds(5);
  policy.sleep = generation::SleepContext;
  policy.notify = generation::NotifyPollEvent;
  return generation::RunVideoPollLoop(
      ctx, task_id,
      [&](const Context& c) -> zolvex::Result<generation::VideoPollAnswer> {
        ZX_ASSIGN_OR_RETURN(UpscaleQueryAnswer answer, QueryUpscaleResult(c, task_id, input));
        generation::VideoPollAnswer out;
        // Done depends on the result alone. Read it before the move on the next line, which
        // empties or changes answer.result.
        out.done = static_cast<bool>(answer.result);
        out.result = std::move(answer.result);
        return out;
      },
      policy);
}

}  // namespace zolvex::managed
