#include "providers/generation/video/video_runner.h"

#include <algorithm>
#include <boost/json.hpp>
#include <cstring>
#include <span>
#include <utility>

#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "base/platform/multipart_writer.h"
#include "providers/failure/errors.h"
#include "providers/failure/provider_text.h"
#include "providers/generation/delivery/video_result.h"
#include "providers/generation/helpers.h"
#include "providers/generation/managed.h"
#include "providers/generation/managed/managed_legacy_video.h"
#include "providers/generation/media_input_url.h"
#include "providers/generation/options.h"
#include "providers/generation/protocols/protocol_task_run.h"
#include "providers/generation/registry.h"
#include "providers/generation/replies/video_replies.h"
#include "providers/generation/runtime.h"
#include "providers/generation/transport/http.h"
#include "providers/generation/video/seedance_agent_plan.h"
#include "providers/generation/video/seedance_video.h"
#include "providers/modelcatalog/video_capability_config.h"

namespace zolvex::generation {
namespace {

namespace json = boost::json;

constexpr char kManagedCredential[] = "zolvex";
constexpr char kTextToVideo[] = "text_to_video";

Error VideoStepMissing(std::string_view step) {
  return failure::NewRequestPreparationError(
      Error::New("生成执行步骤未接入：" + std::string(step)));
}

bool SendsReferenceImages(const Input& in) {
  return MetadataString(in.metadata, "videoEditOperation") != kTextToVideo;
}

zolvex::Result<json::value> PostVideoForm(const Context& ctx, const Input& in) {
  const Config& c = in.config;
  std::string body;
  ZX_ASSIGN_OR_RETURN(platform::MultipartWriter writer,
                      platform::MultipartWriter::New([&body](std::string_view bytes) {
                        body.append(bytes);
                        return Ok();
                      }));
  ZX_RETURN_IF_ERROR(writer.WriteField("model", c.model));
  ZX_RETURN_IF_ERROR(writer.WriteField("prompt", Trim(in.prompt)));
  ZX_RETURN_IF_ERROR(
      writer.WriteField("seconds", c.video_seconds.IsBlank() ? "6" : c.video_seconds.text));
  const std::string size = NormalizeVideoSize(c.size);
  if (!size.empty()) ZX_RETURN_IF_ERROR(writer.WriteField("size", size));
  const std::string resolution = modelcatalog::VideoResolutionNameRequest(
      in.video_capability ? &*in.video_capability : nullptr, c.vquality);
  if (!resolution.empty()) ZX_RETURN_IF_ERROR(writer.WriteField("resolution_name", resolution));
  ZX_RETURN_IF_ERROR(writer.WriteField("preset", "normal"));
  if (SendsReferenceImages(in)) {
    for (const Media& image : in.reference_images) {
      ZX_RETURN_IF_ERROR(WriteMediaPart(writer, "input_reference[]", image));
    }
  }
  ZX_RETURN_IF_ERROR(writer.Close());
  const int64_t length = static_cast<int64_t>(body.size());
  return PostForm(ctx, "/videos", writer.FormDataContentType(), MemoryBodyReader(std::move(body)),
                  length, c);
}

// The first non-blank id of one level; "" when there is none.
zolvex::Result<std::string> SubmittedIDAt(const json::object& level) {
  for (std::string_view key : {"id", "request_id", "task_id"}) {
    const json::value* v = level.if_contains(key);
    if (v == nullptr) continue;
    if (!v->is_string()) {
      return Fail(Error::New("视频接口任务 ID 无效：字段 " + std::string(key) +
                             " 应为字符串，实际为 " + std::string(JsonKindName(*v))));
    }
    std::string id = Trim(v->get_string());
    if (!id.empty()) return id;
  }
  return std::string();
}

zolvex::Result<std::string> SubmittedTaskID(const json::value& reply) {
  const json::object* top = reply.if_object();
  if (top == nullptr) return Fail("视频接口没有返回任务 ID");
  ZX_ASSIGN_OR_RETURN(std::string id, SubmittedIDAt(*top));
  if (id.empty()) {
    const json::value* data = top->if_contains("data");
    if (data != nullptr && data->is_object()) {
      ZX_ASSIGN_OR_RETURN(id, SubmittedIDAt(data->get_object()));
    }
  }
  if (id.empty()) return Fail("视频接口没有返回任务 ID");
  return id;
}

// What a task and its readers are told of a job the provider ended: the
// fixed words, then the provider's own (its message, else its code) when
// the status answer gives any, so the reason is not left to the
// diagnostics alone.
std::string EndedVideoJobText(const json::object& task) {
  constexpr std::string_view kFailed = "视频生成失败";
  const failure::ProviderFields fields = failure::ExtractProviderFields(json::serialize(task));
  std::string words = failure::SanitizeProviderText(fields.message);
  if (words.empty()) words = failure::SanitizeProviderText(fields.code);
  if (words.empty()) return std::string(kFailed);
  return std::string(kFailed) + "：" + words;
}

// One status query of a "/videos" task.
zolvex::Result<VideoPollAnswer> PollVideosTask(const Context& ctx, const Config& config,
                                               const std::string& id, const std::string& segment,
                                               const VideoPollPolicy& policy) {
  const std::string path = "/videos/" + segment;
  ZX_ASSIGN_OR_RETURN(json::value reply, GetJSON(ctx, path, config, JSONTarget::kAny));
  ZX_ASSIGN_OR_RETURN(json::object body, ValidateVideoTaskState(id, reply));
  std::string status;
  if (const json::value* s = body.if_contains("status"); s != nullptr && s->is_string()) {
    status = ToLowerAscii(s->get_string());
  }
  if (VideoTaskSucceeded(status)) {
    const std::string last_frame = SeedanceLastFrameURL(body);
    const std::string url = NewAPIVideoResultURL(body);
    const std::vector<VideoURLResolver> resolvers = {
        VideoTaskURLResolver(path, id, config, NewAPIVideoURLResolver(id, config))};
    zolvex::Result<json::object> artifact = Fail("");
    if (url.empty()) {
      artifact = DownloadVideoURLArtifactMap(ctx, VideoContentURL(config, segment), id, resolvers,
                                             config, policy);
      if (!artifact) return Fail(artifact.error());
    } else {
      artifact = DownloadVideoURLArtifactMap(ctx, url, id, resolvers, config, policy);
      if (!artifact) {
        // The download error already names the task in the same words.
        if (artifact.error().As<failure::VideoPersistError>() ||
            artifact.error().As<failure::VideoDownloadError>()) {
          return Fail(artifact.error());
        }
        return Fail(VideoDownloadFailure("视频结果下载失败（任务 " + id + "）", artifact.error()));
      }
    }
    AttachOptionalProviderLastFrame(ctx, *artifact, last_frame, true, config);
    return VideoPollAnswer{
        .done = true,
        .result = JsonMap(json::object{{"mode", "video"}, {"video", std::move(*artifact)}})};
  }
  if (VideoTaskEndedInFailure(status)) {
    return Fail(
        failure::NewProviderTaskEndedError(id, status, Error::New(EndedVideoJobText(body))));
  }
  return VideoPollAnswer{};
}

zolvex::Result<JsonMap> RunOpenAIStyleVideo(const Context& ctx, Input& in,
                                            const VideoPollPolicy& policy) {
  const Config& c = in.config;
  if (!in.reference_videos.empty() || !in.reference_audios.empty()) {
    return Fail("OpenAI 风格视频接口不支持参考视频或参考音频，请切换到 Seedance / Agent Plan 渠道");
  }
  std::string id = ResumedProviderRequestID(ctx);
  if (id.empty()) {
    zolvex::Result<json::value> reply = Fail("");
    if (IsGrokVideoConfig(c)) {
      ZX_ASSIGN_OR_RETURN(json::object body, GrokVideoBody(in));
      reply = PostJSON(ctx, "/videos", body, c);
    } else {
      reply = PostVideoForm(ctx, in);
    }
    ZX_ASSIGN_OR_RETURN(id, AcceptedVideoTaskID(ctx, std::move(reply), SubmittedTaskID));
  }
  auto segment = VideoTaskPathSegment(id);
  if (!segment) return Fail(failure::NewSubmissionUnknownError(segment.error()));
  return RunVideoPollLoop(
      ctx, id,
      [&c, &id, &segment, &policy](const Context& poll_ctx) {
        return PollVideosTask(poll_ctx, c, id, *segment, policy);
      },
      policy);
}

}  // namespace

zolvex::Result<JsonMap> ManagedLegacyVideo::RunVideoFamily(const Context& ctx, Input& input,
                                                           const VideoPollPolicy& policy) const {
  return RunManagedLegacyVideoWithDelivery(ctx, input, policy);
}

zolvex::Result<JsonMap> SeedancePlanVideo::RunVideoFamily(const Context& ctx, Input& input,
                                                          const VideoPollPolicy& policy) const {
  return RunSeedanceAgentPlanVideoTask(ctx, input, policy);
}

zolvex::Result<JsonMap> SeedanceVideos::RunVideoFamily(const Context& ctx, Input& input,
                                                       const VideoPollPolicy& policy) const {
  return RunSeedanceVideosTask(ctx, input, policy);
}

zolvex::Result<JsonMap> DeclaredVideoAdapter::RunAdapterVideo(const Context& ctx,
                                                              const protocol::Adapter& adapter,
                                                              Input& in,
                                                              const VideoPollPolicy& policy) const {
  ZX_ASSIGN_OR_RETURN(json::object result,
                      RunProtocolAdapterTaskWithPolicy(ctx, deps_, adapter, in, policy));
  return JsonMap(std::move(result));
}

zolvex::Result<JsonMap> ProviderVideoRunner::RunVideo(const Context& ctx, Input& input) const {
  return RunVideoTask(ctx, input, steps_);
}

zolvex::Result<json::object> GrokVideoBody(const Input& in) {
  const Config& c = in.config;
  int64_t seconds = 6;
  if (std::optional<int64_t> n = c.video_seconds.Strict(); n && *n > 0) seconds = *n;
  json::object body{{"model", c.model},
                    {"prompt", Trim(in.prompt)},
                    {"duration", seconds},
                    {"seconds", std::to_string(seconds)}};
  const std::string size = NormalizeVideoSize(c.size);
  if (!size.empty()) body["size"] = size;
  if (!in.reference_images.empty() && SendsReferenceImages(in)) {
    json::array images;
    for (const Media& image : in.reference_images) {
      ZX_ASSIGN_OR_RETURN(std::string address, OpenAIImageInputURL(image));
      images.emplace_back(std::move(address));
    }
    body["image"] = images.front();
    body["images"] = std::move(images);
  }
  return body;
}

zolvex::Result<JsonMap> RunVideoTask(const Context& ctx, Input& input,
                                     const VideoRunnerSteps& steps) {
  VideoPollPolicy policy = DefaultVideoPollPolicy();
  policy.sleep = SleepContext;
  policy.notify = NotifyPollEvent;
  return RunVideoTaskWithPolicy(ctx, input, std::move(policy), steps);
}

zolvex::Result<JsonMap> RunVideoTaskWithPolicy(const Context& ctx, Input& in,
                                               VideoPollPolicy policy,
                                               const VideoRunnerSteps& steps) {
  Config& c = in.config;
  policy = VideoPollPolicyForConfig(ctx, c, std::move(policy));
  if (c.credential_ref == kManagedCredential || IsZolvexVideoConfig(ctx, c)) {
    if (!steps.managed_media_envelope) return Fail(VideoStepMissing("managed_media_envelope"));
    ZX_ASSIGN_OR_RETURN(ManagedEnvelope envelope,
                        steps.managed_media_envelope->ChooseEnvelope(ctx, "video", c));
    if (envelope.use) {
      if (!steps.managed_video) return Fail(VideoStepMissing("managed_video"));
      return steps.managed_video->RunManagedVideo(ctx, envelope.client, in);
    }
    if (!steps.managed_legacy_video) return Fail(VideoStepMissing("managed_legacy_video"));
    return steps.managed_legacy_video->RunVideoFamily(ctx, in, policy);
  }
  if (Trim(in.mode).empty()) in.mode = "video";

  const std::string interface_type = Trim(c.interface_type);
  if (!interface_type.empty()) {
    Context with_official = EnsureOfficialProtocolAdapter(ctx, interface_type);
    auto [adapter, found] = DeclarativeProtocolAdapterForContext(with_official, interface_type);
    if (found && adapter) {
      if (!steps.protocol_adapter_task) return Fail(VideoStepMissing("protocol_adapter_task"));
      return steps.protocol_adapter_task->RunAdapterVideo(with_official, *adapter, in, policy);
    }
    auto [display, official] = OfficialDeclarativeVideoInterface(interface_type);
    if (official) return Fail(display + " 视频插件未安装");
  }
  if (IsArkPlanVideoConfig(c)) {
    if (!steps.seedance_agent_plan) return Fail(VideoStepMissing("seedance_agent_plan"));
    return steps.seedance_agent_plan->RunVideoFamily(ctx, in, policy);
  }
  if (IsSeedanceVideoConfig(c)) {
    if (!steps.seedance_videos) return Fail(VideoStepMissing("seedance_videos"));
    return steps.seedance_videos->RunVideoFamily(ctx, in, policy);
  }
  return RunOpenAIStyleVideo(ctx, in, policy);
}

}  // namespace zolvex::generation
