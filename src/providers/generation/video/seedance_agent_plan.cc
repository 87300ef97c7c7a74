/*
 * Builds one JSON submission for a Seedance job, posts it to the Ark tasks path and polls the
 * returned task id until there is a video or an error. RunSeedanceAgentPlanVideoTask drives this:
 * ArkPlanRequestBody fills the request from SeedanceContent and the shared Seedance helpers,
 * ToJson writes it, and PollArkPlanTask answers one query at a time for the poll loop. When the
 * context already carries a provider request id, building and posting are skipped and polling
 * starts at once. Nothing is kept between calls; the id and the path derived from it link the
 * steps.
 */
#include "providers/generation/video/seedance_agent_plan.h"

#include <boost/json.hpp>
#include <utility>

#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "providers/failure/errors.h"
#include "providers/generation/delivery/video_result.h"
#include "providers/generation/helpers.h"
#include "providers/generation/media.h"
#include "providers/generation/options.h"
#include "providers/generation/protocols/protocol_request.h"
#include "providers/generation/replies/video_replies.h"
#include "providers/generation/runtime.h"
#include "providers/generation/transport/http.h"
#include "providers/generation/video/seedance_video.h"
#include "providers/modelcatalog/seedance.h"
#include "providers/protocol/seedance.h"

namespace zolvex::generation {
namespace {

namespace json = boost::json;

constexpr char kArkPlanTasksPath[] = "/contents/generations/tasks";

// A missing key, a null, a number and a blank string all come back as the empty string, so callers
// need to test only for empty.
std::string ArkPlanText(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return {};
  return Trim(v->get_string());
}

// The task's "content" object; empty when there is none.
json::object ArkPlanTaskContent(const json::object& task) {
  const json::value* c = task.if_contains("content");
  if (c == nullptr || !c->is_object()) return {};
  return c->get_object();
}

bool ArkVideoInterface(const Config& config) {
  return modelcatalog::IsVolcengineArkVideoProtocol(Trim(config.interface_type));
}

JsonMap ArkPlanMediaItem(std::string_view type, std::string value, std::string_view role) {
  json::object item{{"type", type}, {type, json::object{{"url", std::move(value)}}}};
  item["role"] = role;
  return JsonMap(std::move(item));
}

// The id under "id" of the reply's "data" object, or of the reply itself
// when it has none. "." and ".." name no path segment and count as missing.
zolvex::Result<std::string> ArkPlanSubmittedTaskID(const json::value& reply,
                                                   const std::string& label) {
  const json::object* level = reply.if_object();
  if (level != nullptr) {
    // A "data" object replaces the outer level completely: {"id": "a", "data": {}} yields no id. A
    // "data" of another kind is ignored, so {"id": "a", "data": null} yields "a".
    if (const json::value* data = level->if_contains("data"); data && data->is_object()) {
      level = &data->get_object();
    }
  }
  const json::value* v = level != nullptr ? level->if_contains("id") : nullptr;
  // A number or object under "id" gets its own message naming the actual kind, and is not
  // converted. A null falls through and is reported as a missing id.
  if (v != nullptr && !v->is_null() && !v->is_string()) {
    return Fail(label + "接口任务 ID 无效：字段 id 应为字符串，实际为 " +
                std::string(JsonKindName(*v)));
  }
  std::string id = v != nullptr && v->is_string() ? Trim(v->get_string()) : "";
  if (id.empty() || id == "." || id == "..") return Fail(label + "接口没有返回任务 ID");
  return id;
}

// Lower-casing lets PollArkPlanTask compare with "succeeded" whatever the provider's case. The
// function is also handed to the URL resolver, so both read the address from
// "content"."video_url".
std::pair<std::string, std::string> ArkPlanStatusAndURL(const json::object& task) {
  return {ToLowerAscii(ArkPlanText(task, "status")),
          ArkPlanText(ArkPlanTaskContent(task), "video_url")};
}

// One status query of an Ark plan task.
zolvex::Result<VideoPollAnswer> PollArkPlanTask(const Context& ctx, const Config& config,
                                                const std::string& id, const std::string& path,
                                                const std::string& label,
                                                const VideoPollPolicy& policy) {
  ZX_ASSIGN_OR_RETURN(json::value reply, GetJSON(ctx, path, config, JSONTarget::kAny));
  ZX_ASSIGN_OR_RETURN(json::object task, ValidateVideoTaskState(id, reply));
  auto [status, url] = ArkPlanStatusAndURL(task);
  if (status == "succeeded") {
    // A finished task without an address is an error here. Treated as still running, it would be
    // queried again although its state is final.
    if (url.empty()) return Fail(label + "任务成功但没有返回视频 URL");
    const std::vector<VideoURLResolver> resolvers = {
        VideoTaskURLResolver(path, id, config, ArkPlanStatusAndURL)};
    auto artifact = DownloadVideoURLArtifactMap(ctx, url, id, resolvers, config, policy);
    if (!artifact) {
      const Error& err = artifact.error();
      // A download error already says "视频结果下载失败" with the task id.
      if (err.As<failure::VideoPersistError>() || err.As<failure::VideoDownloadError>()) {
        return Fail(err);
      }
      return Fail(VideoDownloadFailure("视频结果下载失败", err));
    }
    // This has to come before the artifact is moved into the answer below. No outcome is checked,
    // so the video is returned whether or not a last frame was attached; without "last_frame_url"
    // an empty address is passed.
    AttachOptionalProviderLastFrame(
        ctx, *artifact, ArkPlanText(ArkPlanTaskContent(task), "last_frame_url"), true, config);
    return VideoPollAnswer{
        .done = true,
        .result = JsonMap(json::object{{"mode", "video"}, {"video", std::move(*artifact)}})};
  }
  if (VideoTaskEndedInFailure(status)) {
    return Fail(failure::NewProviderTaskEndedError(id, status, Error::New(label + "视频生成失败")));
  }
  // A status that matched neither test above gives the default answer without a result, and the
  // poll loop decides what follows.
  return VideoPollAnswer{};
}

// Fields are set in layers, and later layers win: general values first, then the 2.5 options, then
// the draft rules. Moving the draft block up would let the earlier steps fill in again what it
// clears.
zolvex::Result<SeedanceAgentPlanRequest> ArkPlanRequestBody(const Input& in) {
  const Config& c = in.config;
  const bool seedance25 = modelcatalog::IsSeedance25Model(c.model);
  SeedanceAgentPlanRequest req;
  req.model = c.model;
  ZX_ASSIGN_OR_RETURN(req.content, SeedanceContent(in));
  if (ArkVideoInterface(c) && !seedance25) {
    // These interfaces take frames as references on models before 2.5.
    for (JsonMap& item : req.content) {
      // This replaces the role SeedanceContent chose, so a frame role is lost on purpose. Text,
      // video and draft items have another "type" and keep their content.
      json::object& o = item.Mutable();
      if (ArkPlanText(o, "type") == "image_url") o["role"] = "reference_image";
    }
  }
  req.ratio = NormalizeSeedanceRatio(c.size);
  req.resolution = NormalizeSeedanceResolution(c.vquality);
  req.duration = NormalizeSeedanceDuration(c.video_seconds);
  // For 2.5 the ratio and duration are worked out together with the operation and the image roles,
  // so the values set just above are overwritten and the task type comes from the same options.
  if (seedance25) {
    protocol::GenerationRequest options = SeedanceTaskOptions(in);
    req.ratio = options.aspect_ratio;
    req.duration = options.duration;
    req.omni_reference_task_type = protocol::SeedanceOmniTaskType(options);
  }
  req.generate_audio = SeedanceGenerateAudio(in);
  // Without capability data the flag is still sent, as an explicit false when the setting is
  // absent. If the capability rules watermarks out, the optional stays unset and ToJson leaves the
  // key out.
  if (!in.video_capability || in.video_capability->watermark.supported) {
    req.watermark = c.video_watermark.Or(false);
  }
  req.return_last_frame = SeedanceReturnLastFrame(in);
  // A final version made from a draft sends none of these five settings. The cleared values are
  // the ones ToJson omits; a duration of -1 would still be written. Resolution, watermark and the
  // last-frame switch stay as set above.
  if (!MetadataString(in.metadata, "videoDraftTaskId").empty()) {
    req.ratio.clear();
    req.duration = 0;
    req.generate_audio.reset();
    req.draft = false;
    req.omni_reference_task_type.clear();
  } else if (SeedanceDraftRequested(in)) {
    req.draft = true;
    req.resolution = "480p";
  }
  return req;
}

}  // namespace

json::object SeedanceAgentPlanRequest::ToJson() const {
  json::object o;
  if (!omni_reference_task_type.empty()) o["omni_reference_task_type"] = omni_reference_task_type;
  o["model"] = model;
  json::array items;
  for (const JsonMap& item : content) {
    // Absent maps are skipped instead of being written as null, so the array can be shorter than
    // the content vector.
    if (item.present()) items.emplace_back(*item.get());
  }
  o["content"] = std::move(items);
  if (!ratio.empty()) o["ratio"] = ratio;
  o["resolution"] = resolution;
  if (duration != 0) o["duration"] = duration;
  // The two optionals are tested for presence, not for value: a watermark of false is written as
  // false, while a draft of false writes no key.
  if (generate_audio) o["generate_audio"] = *generate_audio;
  if (watermark) o["watermark"] = *watermark;
  if (draft) o["draft"] = true;
  if (return_last_frame) o["return_last_frame"] = true;
  return o;
}

zolvex::Result<std::string> MediaReferenceURL(const Media& media) {
  std::string url = Trim(media.url);
  // A url in none of these forms is passed over without an error as long as data_url has text.
  // SeedanceVideosMediaURL looks at the two fields in the opposite order.
  if (IsPublicMediaURL(url) || url.starts_with("asset://") || url.starts_with("data:")) return url;
  std::string data = Trim(media.data_url);
  if (!data.empty()) return data;
  return Fail("参考素材需要公网 URL、asset:// 素材 ID 或 data URL");
}

zolvex::Result<std::vector<JsonMap>> SeedanceContent(const Input& in) {
  std::vector<JsonMap> items;
  // The early return means that the prompt and the references are not read for a draft's final
  // version, so an unusable reference cannot fail it.
  if (std::string draft = MetadataString(in.metadata, "videoDraftTaskId"); !draft.empty()) {
    items.emplace_back(json::object{{"type", "draft_task"},
                                    {"draft_task", json::object{{"id", std::move(draft)}}}});
    return items;
  }
  if (std::string prompt = Trim(in.prompt); !prompt.empty()) {
    items.emplace_back(json::object{{"type", "text"}, {"text", std::move(prompt)}});
  }
  const bool seedance25 = modelcatalog::IsSeedance25Model(in.config.model);
  for (const Media& image : in.reference_images) {
    ZX_ASSIGN_OR_RETURN(std::string value, MediaReferenceURL(image));
    // For 2.5 this is the same role function that SeedanceTaskOptions calls, which keeps the roles
    // in the content in step with the roles the task type is derived from.
    std::string role = seedance25 ? SeedanceTaskImageRole(in, image)
                                  : VideoImageRoleOrDefault("reference_image", in, image);
    items.push_back(ArkPlanMediaItem("image_url", std::move(value), role));
  }
  for (const Media& video : in.reference_videos) {
    ZX_ASSIGN_OR_RETURN(std::string value, MediaReferenceURL(video));
    items.push_back(ArkPlanMediaItem("video_url", std::move(value), "reference_video"));
  }
  for (const Media& audio : in.reference_audios) {
    ZX_ASSIGN_OR_RETURN(std::string value, MediaReferenceURL(audio));
    items.push_back(ArkPlanMediaItem("audio_url", std::move(value), "reference_audio"));
  }
  if (items.empty()) return Fail("请输入视频提示词或连接参考素材");
  return items;
}

zolvex::Result<JsonMap> RunSeedanceAgentPlanVideoTask(const Context& ctx, Input& in,
                                                      const VideoPollPolicy& policy) {
  const Config& c = in.config;
  const std::string label = ArkVideoInterface(c) ? "火山方舟" : "Seedance";
  std::string id = ResumedProviderRequestID(ctx);
  // With a resumed id the input is not turned into a body again, and no second job is posted.
  if (id.empty()) {
    ZX_ASSIGN_OR_RETURN(SeedanceAgentPlanRequest body, ArkPlanRequestBody(in));
    ZX_ASSIGN_OR_RETURN(id,
                        AcceptedVideoTaskID(ctx, PostJSON(ctx, kArkPlanTasksPath, body.ToJson(), c),
                                            [&label](const json::value& reply) {
                                              return ArkPlanSubmittedTaskID(reply, label);
                                            }));
  }
  auto segment = VideoTaskPathSegment(id);
  // At this point a job has been accepted or resumed, so an id that cannot form a path segment is
  // reported as an unknown submission, not as a plain failure that suggests no job exists.
  if (!segment) return Fail(failure::NewSubmissionUnknownError(segment.error()));
  const std::string path = std::string(kArkPlanTasksPath) + "/" + *segment;
  return RunVideoPollLoop(
      ctx, id,
      [&c, &id, &path, &label, &policy](const Context& poll_ctx) {
        return PollArkPlanTask(poll_ctx, c, id, path, label, policy);
      },
      policy);
}

}  // namespace zolvex::generation
