/*
 * Runs a Seedance job through the "/videos" endpoint and holds the Seedance rules that the Ark
 * plan code shares. RunSeedanceVideosTask first passes managed configurations to another runner;
 * for the rest it builds and posts a SeedanceVideosRequest unless an id is being resumed, then
 * lets the poll loop call PollSeedanceVideosTask. The helpers for audio, drafts, last frame and
 * task options derive their answers from the input alone, so both routes decide alike. No state
 * outlives a call.
 */
#include "providers/generation/video/seedance_video.h"

#include <boost/json.hpp>
#include <utility>

#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "providers/failure/errors.h"
#include "providers/generation/delivery/video_result.h"
#include "providers/generation/helpers.h"
#include "providers/generation/managed.h"
#include "providers/generation/managed/managed_legacy_video.h"
#include "providers/generation/media.h"
#include "providers/generation/media_input_url.h"
#include "providers/generation/options.h"
#include "providers/generation/protocols/protocol_request.h"
#include "providers/generation/replies/video_replies.h"
#include "providers/generation/runtime.h"
#include "providers/generation/transport/http.h"
#include "providers/modelcatalog/seedance.h"
#include "providers/protocol/seedance.h"
#include "providers/providerpreset/managed_service.h"

namespace zolvex::generation {
namespace {

namespace json = boost::json;

constexpr char kSeedanceReferenceToVideo[] = "reference_to_video";

json::array SeedanceTextList(const std::vector<std::string>& values) {
  json::array out;
  for (const std::string& v : values) out.emplace_back(v);
  return out;
}

// The listed operations are trimmed and lower-cased but the argument is not, so callers must pass
// it in lower case: a listed " Audio_To_Video " matches "audio_to_video". Without capability data
// the answer is false.
bool SeedanceCapabilityHasOperation(const Input& in, std::string_view operation) {
  if (!in.video_capability) return false;
  for (const std::string& op : in.video_capability->operations) {
    if (ToLowerAscii(Trim(op)) == operation) return true;
  }
  return false;
}

// The first non-blank "id" or "task_id" of the reply's "data" object, or of
// the reply itself when it has none. An id that names no path segment
// ("." or "..") counts as missing.
zolvex::Result<std::string> SeedanceSubmittedTaskID(const json::value& reply) {
  const json::object* level = reply.if_object();
  if (level != nullptr) {
    if (const json::value* data = level->if_contains("data"); data && data->is_object()) {
      level = &data->get_object();
    }
  }
  // Keeps the first wrong-kind error while the search goes on, and it is used only when no key
  // gives an id. {"id": 7, "task_id": "t1"} returns "t1"; {"id": 7} alone reports the kind of
  // "id".
  std::optional<Error> invalid;
  if (level != nullptr) {
    for (std::string_view key : {"id", "task_id"}) {
      const json::value* v = level->if_contains(key);
      if (v == nullptr || v->is_null()) continue;
      if (!v->is_string()) {
        if (!invalid) {
          invalid = Error::New("视频接口任务 ID 无效：字段 " + std::string(key) +
                               " 应为字符串，实际为 " + std::string(JsonKindName(*v)));
        }
        continue;
      }
      std::string id = Trim(v->get_string());
      // A blank or dot-only "id" does not end the search; "task_id" is still tried.
      if (!id.empty() && id != "." && id != "..") return id;
    }
  }
  if (invalid) return Fail(*invalid);
  return Fail("视频接口没有返回任务 ID");
}

// The provider's own message wins. If it is blank, the text is a serialised JSON error object
// carrying the task id, so the result is not empty.
std::string SeedanceTaskFailureText(const json::object& task, const std::string& id) {
  std::string message = SeedanceErrorMessage(task);
  if (!Trim(message).empty()) return message;
  return json::serialize(json::object{
      {"error",
       json::object{{"code", "task_failed"}, {"message", "视频生成失败"}, {"task_id", id}}}});
}

// One status query of a Seedance "/videos" task.
zolvex::Result<VideoPollAnswer> PollSeedanceVideosTask(const Context& ctx, const Config& config,
                                                       const std::string& id,
                                                       const std::string& segment,
                                                       const VideoPollPolicy& policy) {
  const std::string path = "/videos/" + segment;
  ZX_ASSIGN_OR_RETURN(json::value reply, GetJSON(ctx, path, config, JSONTarget::kAny));
  ZX_ASSIGN_OR_RETURN(json::object task, ValidateVideoTaskState(id, reply));
  auto [status, url] = SeedancePollStatusAndURL(task);
  status = Trim(status);
  // Trimming has to precede the success branch, because a url of spaces must count as empty there
  // and lead to the fallback address.
  url = Trim(url);
  if (VideoTaskSucceeded(status)) {
    const std::string last_frame = SeedanceLastFrameURL(task);
    // Success without a url is not an error on this route: the content address built from the
    // configuration and the task segment is downloaded instead. The flag is kept to choose the
    // error text later.
    const bool fallback = url.empty();
    const std::string address = fallback ? VideoContentURL(config, segment) : url;
    const std::vector<VideoURLResolver> resolvers = {
        VideoTaskURLResolver(path, id, config, NewAPIVideoURLResolver(id, config))};
    auto artifact = DownloadVideoURLArtifactMap(ctx, address, id, resolvers, config, policy);
    if (!artifact) {
      const Error& err = artifact.error();
      // The order of these tests matters. A persist error passes unchanged even on the fallback
      // route; then a fallback failure, download errors included, is wrapped to say that the url
      // was missing; only a failure of the provider's own address reaches the tests below.
      if (err.As<failure::VideoPersistError>()) return Fail(err);
      if (fallback) {
        return Fail(VideoDownloadFailure("视频任务成功但未返回视频 URL，备用内容下载失败", err));
      }
      // A download error already says "视频结果下载失败" with the task id.
      if (err.As<failure::VideoDownloadError>()) return Fail(err);
      return Fail(VideoDownloadFailure("视频结果下载失败", err));
    }
    // Attached before the artifact is moved into the answer, and no outcome is checked, so the
    // video does not depend on the last frame.
    AttachOptionalProviderLastFrame(ctx, *artifact, last_frame, true, config);
    return VideoPollAnswer{
        .done = true,
        .result = JsonMap(json::object{{"mode", "video"}, {"video", std::move(*artifact)}})};
  }
  if (VideoTaskEndedInFailure(status)) {
    return Fail(failure::NewProviderTaskEndedError(id, status,
                                                   Error::New(SeedanceTaskFailureText(task, id))));
  }
  return VideoPollAnswer{};
}

}  // namespace

// Unset fields leave no key, so a draft's final version, which fills three fields, is sent as just
// "model", "resolution" and "draft_task_id".
json::object SeedanceVideosRequest::ToJson() const {
  json::object o;
  if (!omni_reference_task_type.empty()) o["omni_reference_task_type"] = omni_reference_task_type;
  o["model"] = model;
  if (!prompt.empty()) o["prompt"] = prompt;
  if (!aspect_ratio.empty()) o["aspect_ratio"] = aspect_ratio;
  if (!resolution.empty()) o["resolution"] = resolution;
  if (duration != 0) o["duration"] = duration;
  if (generate_audio) o["generate_audio"] = *generate_audio;
  if (draft) o["draft"] = true;
  if (!draft_task_id.empty()) o["draft_task_id"] = draft_task_id;
  if (return_last_frame) o["return_last_frame"] = true;
  if (!image_url.empty()) o["image_url"] = image_url;
  if (!reference_image_urls.empty())
    o["reference_image_urls"] = SeedanceTextList(reference_image_urls);
  if (!image_urls.empty()) o["image_urls"] = SeedanceTextList(image_urls);
  if (!reference_videos.empty()) o["reference_videos"] = SeedanceTextList(reference_videos);
  if (!reference_audios.empty()) o["reference_audios"] = SeedanceTextList(reference_audios);
  return o;
}

// There are three outcomes. An explicit setting wins, even a false one, since the test is for
// presence; otherwise audio is on when the capability is unknown or supports it; otherwise the
// value is unset and the key is left out of the request.
std::optional<bool> SeedanceGenerateAudio(const Input& in) {
  if (std::optional<bool> set = ExplicitVideoGenerateAudio(in)) return set;
  if (!in.video_capability || in.video_capability->generate_audio.supported) return true;
  return std::nullopt;
}

bool SeedanceDraftRequested(const Input& in) {
  if (!in.config.video_draft.Or(false)) return false;
  // Capability data outranks the model name: a model other than 2.5 can draft if its capability
  // says so, and a 2.5 model cannot if it says no. The name decides only when there is no
  // capability data.
  if (in.video_capability) return in.video_capability->draft.supported;
  return modelcatalog::IsSeedance25Model(in.config.model);
}

bool SeedanceReturnLastFrame(const Input& in) {
  return VideoRequestsReturnLastFrame(in) && VideoCapabilitySupportsReturnLastFrame(in);
}

// Collects what the protocol's normaliser needs to settle ratio, duration and operation together.
// Images contribute their roles and videos only their number, so no address has to be resolved and
// the call cannot fail on an unusable reference.
protocol::GenerationRequest SeedanceTaskOptions(const Input& in) {
  protocol::GenerationRequest r;
  r.model = in.config.model;
  r.aspect_ratio = NormalizeSeedanceRatio(in.config.size);
  r.duration = NormalizeSeedanceDuration(in.config.video_seconds);
  r.operation = MetadataString(in.metadata, "videoEditOperation");
  for (const Media& image : in.reference_images) {
    protocol::MediaReference ref;
    ref.role = SeedanceTaskImageRole(in, image);
    r.images.push_back(std::move(ref));
  }
  // Two reference videos become two default entries; their count is the information passed on.
  r.videos.resize(in.reference_videos.size());
  return protocol::NormalizeSeedanceTaskOptions(std::move(r));
}

// Puts the configured start frame first, the end frame next and the other images after them in
// their old order. With values [a, b, c] for images n1, n2, n3, start n3 and end n1 give [c, a,
// b]. An empty list means that no frames apply, and SeedanceVideosRequestBody then uses another
// field.
zolvex::Result<std::vector<std::string>> VideoFrameImageURLs(const std::vector<std::string>& values,
                                                             const Input& in) {
  const std::string start = MetadataString(in.metadata, "videoStartFrameNodeId");
  const std::string end = MetadataString(in.metadata, "videoEndFrameNodeId");
  if (MetadataString(in.metadata, "videoEditOperation") == kSeedanceReferenceToVideo ||
      (start.empty() && end.empty())) {
    return std::vector<std::string>();
  }
  // The values are paired with the reference images by index, so the search stops at the shorter
  // list. Values beyond it can still be appended as the rest.
  const size_t n = std::min(values.size(), in.reference_images.size());
  std::vector<bool> used(values.size(), false);
  std::vector<std::string> out;
  // Takes the first image with the node's id and fails if there is none, so a configured frame is
  // not dropped silently. The used flag is set but not tested here: one node named as both start
  // and end appears twice.
  auto place = [&](const std::string& node, std::string_view which) -> Status {
    for (size_t i = 0; i < n; ++i) {
      if (in.reference_images[i].id != node) continue;
      out.push_back(values[i]);
      used[i] = true;
      return Ok();
    }
    return Fail("已配置的" + std::string(which) + "参考图未包含在视频请求中");
  };
  if (!start.empty()) ZX_RETURN_IF_ERROR(place(start, "首帧"));
  if (!end.empty()) ZX_RETURN_IF_ERROR(place(end, "尾帧"));
  for (size_t i = 0; i < values.size(); ++i) {
    if (!used[i]) out.push_back(values[i]);
  }
  return out;
}

zolvex::Result<std::string> SeedanceVideosMediaURL(const Media& media) {
  // The data URL is preferred here, but only with a "data:" prefix; otherwise the url field is
  // tried. MediaReferenceURL prefers the url field.
  std::string data = Trim(media.data_url);
  if (data.starts_with("data:")) return data;
  std::string url = Trim(media.url);
  if (url.starts_with("data:") || url.starts_with("asset://") || IsPublicMediaURL(url)) return url;
  return Fail("Seedance /videos 参考素材需要公网 URL、asset:// 素材 ID 或 data URL");
}

zolvex::Result<SeedanceVideosRequest> SeedanceVideosRequestBody(const Input& in) {
  const Config& c = in.config;
  SeedanceVideosRequest req;
  req.model = c.model;
  // Returns before the audio check and before any reference is resolved, so neither can fail a
  // draft's final version.
  if (std::string draft_task = MetadataString(in.metadata, "videoDraftTaskId");
      !draft_task.empty()) {
    req.resolution = NormalizeSeedanceResolution(c.vquality);
    req.draft_task_id = std::move(draft_task);
    return req;
  }
  // The prompt does not count as a companion: text plus audio is refused too, unless the
  // capability lists "audio_to_video". Without capability data it is refused as well.
  if (in.reference_images.empty() && in.reference_videos.empty() && !in.reference_audios.empty() &&
      !SeedanceCapabilityHasOperation(in, "audio_to_video")) {
    return Fail("当前视频模型不支持只用音频生成视频，请同时添加参考图片或参考视频");
  }
  req.prompt = Trim(in.prompt);
  req.aspect_ratio = NormalizeSeedanceRatio(c.size);
  req.duration = NormalizeSeedanceDuration(c.video_seconds);
  // These options take the operation and image roles into account, so they overwrite the
  // separately normalised ratio and duration above.
  if (modelcatalog::IsSeedance25Model(c.model)) {
    protocol::GenerationRequest options = SeedanceTaskOptions(in);
    req.aspect_ratio = options.aspect_ratio;
    req.duration = options.duration;
    req.omni_reference_task_type = protocol::SeedanceOmniTaskType(options);
  }
  req.generate_audio = SeedanceGenerateAudio(in);
  req.draft = SeedanceDraftRequested(in);
  req.return_last_frame = SeedanceReturnLastFrame(in);

  std::vector<std::string> images;
  for (const Media& image : in.reference_images) {
    ZX_ASSIGN_OR_RETURN(std::string value, OpenAIImageInputURL(image));
    images.push_back(std::move(value));
  }
  // This must run before the images are moved below. The result holds copies, so the move does not
  // affect it.
  ZX_ASSIGN_OR_RETURN(std::vector<std::string> framed, VideoFrameImageURLs(images, in));
  // The images go out in one of three shapes. In reference mode all of them are references; with
  // frames the ordered list goes to "image_urls"; otherwise the first is the main image and the
  // rest are references, so [a, b, c] gives "image_url" a and "reference_image_urls" [b, c]. With
  // a single image the second list is empty and its key is omitted.
  if (MetadataString(in.metadata, "videoEditOperation") == kSeedanceReferenceToVideo) {
    req.reference_image_urls = std::move(images);
  } else if (!framed.empty()) {
    req.image_urls = std::move(framed);
  } else if (!images.empty()) {
    req.image_url = images.front();
    req.reference_image_urls.assign(images.begin() + 1, images.end());
  }
  for (const Media& video : in.reference_videos) {
    ZX_ASSIGN_OR_RETURN(std::string value, SeedanceVideosMediaURL(video));
    req.reference_videos.push_back(std::move(value));
  }
  for (const Media& audio : in.reference_audios) {
    ZX_ASSIGN_OR_RETURN(std::string value, SeedanceVideosMediaURL(audio));
    req.reference_audios.push_back(std::move(value));
  }
  return req;
}

zolvex::Result<JsonMap> RunSeedanceVideosTask(const Context& ctx, Input& in,
                                              VideoPollPolicy policy) {
  const Config& c = in.config;
  // Checked first, so the managed runner gets the policy as the caller passed it, and the id
  // lookup and submission below are left to the other configurations.
  if (c.credential_ref == providerpreset::kManagedChannelID || IsZolvexVideoConfig(ctx, c)) {
    return RunManagedLegacyVideoWithDelivery(ctx, in, policy);
  }
  // The parameter is taken by value because it is replaced here by the configuration's policy.
  // Both the queries and the loop below must use this adapted one.
  policy = VideoPollPolicyForConfig(ctx, c, std::move(policy));
  std::string id = ResumedProviderRequestID(ctx);
  // A resumed id skips validation, building and posting, so the same job is polled again and not
  // submitted twice.
  if (id.empty()) {
    ZX_ASSIGN_OR_RETURN(SeedanceVideosRequest body, SeedanceVideosRequestBody(in));
    ZX_ASSIGN_OR_RETURN(id, AcceptedVideoTaskID(ctx, PostJSON(ctx, "/videos", body.ToJson(), c),
                                                SeedanceSubmittedTaskID));
  }
  auto segment = VideoTaskPathSegment(id);
  // The job exists by now, so an unusable id becomes an unknown submission and not an ordinary
  // failure.
  if (!segment) return Fail(failure::NewSubmissionUnknownError(segment.error()));
  return RunVideoPollLoop(
      ctx, id,
      [&c, &id, &segment, &policy](const Context& poll_ctx) {
        return PollSeedanceVideosTask(poll_ctx, c, id, *segment, policy);
      },
      policy);
}

}  // namespace zolvex::generation
