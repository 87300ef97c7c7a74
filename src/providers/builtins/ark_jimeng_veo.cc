// The Volcengine Ark and Jimeng video task protocols (wrapped like the other
// video adapters) and Gemini Veo, a long-running-operation API with parsers
// of its own and no Seedance rules. Signing Jimeng requests and putting the
// Gemini key on a request are the sender's work.
#include "base/kernel/utf8.h"
#include "providers/builtins/adapters.h"
#include "providers/builtins/builtin_adapter.h"
#include "providers/protocol/reply.h"
#include "providers/protocol/url_escape.h"

namespace zolvex::builtins {
namespace {

using protocol::GenerationRequest;
using protocol::MediaReference;
using protocol::PollContext;
using protocol::RequestSpec;

zolvex::Result<JsonSpec> BuildArkVideos(const GenerationRequest& request) {
  // The limits apply to each kind separately, so nine images, three videos and three audio clips
  // may go together.
  if (request.images.size() > 9 || request.videos.size() > 3 || request.audios.size() > 3) {
    return Fail(Error::New("火山方舟全模态参考最多支持 9 张图片、3 个视频和 3 个音频"));
  }
  // Audio needs at least one image or video beside it; a prompt does not count.
  if (!request.audios.empty() && request.images.empty() && request.videos.empty()) {
    return Fail(
        Error::New("火山方舟全模态参考不支持纯音频或文本+音频，请同时添加参考图片或参考视频"));
  }
  json::object body{{"model", request.model},
                    {"content", ReferenceContentList(request)},
                    {"ratio", TextOr(request.aspect_ratio, "16:9")},
                    {"resolution", TextOr(request.resolution, "720p")},
                    {"duration", DurationOr(request, 5)}};
  // The two flags are written only when true, so a false one is absent from the body and the
  // service's own default applies.
  if (request.generate_audio) body["generate_audio"] = true;
  if (request.watermark) body["watermark"] = true;
  return JsonPost("/api/v3/contents/generations/tasks", std::move(body));
}

zolvex::Result<JsonSpec> BuildJimengVideos(const GenerationRequest& request) {
  json::object body{{"req_key", request.model}, {"prompt", request.prompt}};
  if (!request.images.empty()) body["image_urls"] = ReferenceValues(request.images);
  // This loop runs last, so a value in extra replaces the model, prompt or image list set above.
  // Duration, ratio and resolution reach the body from extra alone.
  for (const char* key : {"req_key", "prompt", "image_urls", "duration", "ratio", "resolution"}) {
    if (const json::value* v = JsonFind(request.extra, key)) body[key] = *v;
  }
  return JsonPost("/CVSync2AsyncSubmitTask", std::move(body));
}

// Jimeng reports results in answer to a POST with a JSON body, so the poll is built with JsonPost
// like a creation, and FinishSpec turns it into a RequestSpec.
zolvex::Result<RequestSpec> JimengPoll(const PollContext& poll) {
  return FinishSpec(JsonPost("/CVSync2AsyncGetResult",
                             json::object{{"req_key", poll.model}, {"task_id", poll.task_id}}));
}

zolvex::Result<JsonSpec> BuildGeminiVeo(const GenerationRequest& request) {
  // Each image is checked although just the first is sent, so a reference image in any position
  // refuses the request before a body is built.
  for (const MediaReference& image : request.images) {
    if (TrimSpace(image.role) == "reference_image") {
      return Fail(Error::New(
          "Gemini Veo 当前不支持角色或风格参考图生视频，请改用支持 reference_to_video 的模型"));
    }
  }
  json::object instance{{"prompt", request.prompt}};
  if (!request.images.empty()) {
    // Veo takes the first image inline only; an image known by address
    // alone is sent as empty data of an unknown type.
    const std::string& data_url = request.images.front().data_url;
    instance["image"] = json::object{
        {"inlineData",
         {{"mimeType", protocol::DataMIME(data_url)}, {"data", protocol::DataPayload(data_url)}}}};
  }
  json::object parameters = protocol::CompactMap(json::object{
      {"aspectRatio", request.aspect_ratio},
      {"durationSeconds", request.duration},
      {"resolution", request.resolution},
      {"generateAudio", request.generate_audio},
  });
  json::object body{{"instances", json::array{std::move(instance)}},
                    {"parameters", std::move(parameters)}};
  // The model is escaped as one segment, so a slash in it adds no path level. The method suffix is
  // appended after the escaping, which leaves its colon as it is.
  return JsonPost(
      "/v1beta/models/" + protocol::PathSegmentEscape(request.model) + ":predictLongRunning",
      std::move(body));
}

// The operation name comes from the provider's reply: each of its segments
// is escaped, and "." and ".." are written escaped, so a name cannot add a
// query or climb to another path of the channel.
std::string OperationPath(std::string_view name) {
  // The slashes between segments are kept and the rest is escaped piece by piece:
  // "operations/../x?y" becomes "operations/%2E%2E/x%3Fy". Escaping the whole name at once would
  // lose the slashes as separators.
  std::string path;
  size_t start = 0;
  while (true) {
    size_t slash = name.find('/', start);
    std::string_view segment = name.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (segment == ".") {
      path += "%2E";
    } else if (segment == "..") {
      path += "%2E%2E";
    } else {
      path += protocol::PathSegmentEscape(segment);
    }
    // The break comes after the last segment has been added, so a name without a slash is handled
    // in one pass, and an empty name gives an empty path.
    if (slash == std::string_view::npos) break;
    path += '/';
    start = slash + 1;
  }
  return path;
}

zolvex::Result<RequestSpec> GeminiVeoPoll(const PollContext& poll) {
  std::string_view name = poll.task_id;
  // One leading slash is dropped before the prefix test, so "/operations/abc" and "operations/abc"
  // both give "/v1beta/operations/abc". The view points into poll.task_id, and OperationPath
  // builds its own string from it.
  if (name.starts_with('/')) name.remove_prefix(1);
  RequestSpec spec;
  spec.method = "GET";
  spec.path = std::string(name.starts_with("operations/") ? "/v1beta/" : "/v1beta/operations/") +
              OperationPath(name);
  return spec;
}

zolvex::Result<protocol::CreateResult> ParseGeminiVeoCreate(const json::object& reply) {
  std::string name = protocol::FirstString(&reply, {"name"});
  if (name.empty()) return Fail(Error::New("Gemini Veo response has no operation name"));
  protocol::CreateResult out;
  // The operation name is stored whole as the task id, because GeminiVeoPoll builds its path from
  // it. The reply's other fields are not read, and the task starts as pending.
  out.task_id = std::move(name);
  out.status = protocol::kStatusPending;
  return out;
}

// Looks in the response itself and in either wrapper object, under each list name in both
// spellings. Videos are gathered from each list found, not just the first, in the order of the
// search. The containers are pointers into the reply, which must outlive the search; only the
// addresses are copied out.
std::vector<MediaReference> GeminiVeoVideos(const json::object* response) {
  std::vector<MediaReference> videos;
  if (response == nullptr) return videos;
  std::vector<const json::object*> containers = {response};
  for (const char* key : {"generateVideoResponse", "generate_video_response"}) {
    const json::value* v = JsonFind(*response, key);
    if (v != nullptr && v->is_object()) containers.push_back(&v->get_object());
  }
  for (const json::object* container : containers) {
    for (const char* key : {"generatedVideos", "generated_videos", "generatedSamples",
                            "generated_samples", "videos"}) {
      const json::value* list = JsonFind(*container, key);
      if (list == nullptr || !list->is_array()) continue;
      for (const json::value& element : list->get_array()) {
        if (!element.is_object()) continue;
        const json::object* item = &element.get_object();
        const json::value* video = JsonFind(*item, "video");
        // The address may sit on the list element or in its nested "video" object. When that
        // object exists, the search moves to it and the element's own fields are no longer read.
        if (video != nullptr && video->is_object()) item = &video->get_object();
        std::string url = protocol::FirstString(item, {"uri", "url", "videoUri", "video_url"});
        // An entry without an address is skipped, so one incomplete element does not cost the
        // others.
        if (url.empty()) continue;
        MediaReference ref;
        ref.url = std::move(url);
        ref.kind = protocol::kCapabilityVideo;
        videos.push_back(std::move(ref));
      }
    }
  }
  return videos;
}

zolvex::Result<protocol::PollResult> ParseGeminiVeoPoll(const PollContext& poll,
                                                        const json::object& reply) {
  protocol::PollResult out;
  out.task_id = protocol::FirstString(&reply, {"name"});
  if (out.task_id.empty()) out.task_id = poll.task_id;
  const json::value* error = JsonFind(reply, "error");
  // The error is tested before "done", because an operation that ended in an error is done as well
  // and would otherwise be reported as succeeded.
  if (error != nullptr && error->is_object()) {
    out.status = protocol::kStatusFailed;
    out.message = protocol::FirstString(&error->get_object(), {"message", "status"});
    if (out.message.empty()) out.message = "Gemini Veo operation failed";
    return out;
  }
  const json::value* done = JsonFind(reply, "done");
  // Only a boolean true ends the wait. A missing "done", or one sent as the string "true", keeps
  // the task processing.
  if (done == nullptr || !done->is_bool() || !done->get_bool()) {
    out.status = protocol::kStatusProcessing;
    return out;
  }
  out.status = protocol::kStatusSucceeded;
  const json::value* response = JsonFind(reply, "response");
  std::vector<MediaReference> videos = GeminiVeoVideos(
      response != nullptr && response->is_object() ? &response->get_object() : nullptr);
  // The result is set only when an address was found. A finished operation without one keeps the
  // succeeded status, so a reader of the PollResult must not take the result for granted.
  if (!videos.empty()) {
    protocol::Result result;
    result.videos = std::move(videos);
    out.result = std::move(result);
  }
  return out;
}

}  // namespace

// No poll builder is passed here, so polling is left to VideoAdapter; Jimeng below passes its own.
protocol::AdapterPtr ArkVideosAdapter() {
  return VideoAdapter(
      VideoMetadata("volcengine-ark-video", "火山方舟视频", "Volcengine Ark",
                    "POST /api/v3/contents/generations/tasks",
                    "GET /api/v3/contents/generations/tasks/{task_id}", "application/json"),
      BuildArkVideos);
}

protocol::AdapterPtr JimengVideosAdapter() {
  return VideoAdapter(VideoMetadata("volcengine-jimeng-video", "即梦官方视频", "Volcengine Jimeng",
                                    "POST CVSync2AsyncSubmitTask", "POST CVSync2AsyncGetResult",
                                    "application/json + AK/SK signature"),
                      BuildJimengVideos, JimengPoll);
}

// The steps are filled in directly instead of through VideoAdapter, so the Veo parsers read the
// replies. The name kept by ParseGeminiVeoCreate is the task id that GeminiVeoPoll turns back into
// a path.
protocol::AdapterPtr GeminiVeoAdapter() {
  BuiltinSteps steps;
  steps.create = PlainCreate(BuildGeminiVeo);
  steps.parse_create = ParseGeminiVeoCreate;
  steps.poll = GeminiVeoPoll;
  steps.parse_poll = ParseGeminiVeoPoll;
  return std::make_shared<const BuiltinAdapter>(
      VideoMetadata("gemini-veo", "Gemini Veo", "Google",
                    "POST /v1beta/models/{model}:predictLongRunning",
                    "GET /v1beta/{operation_name}", "application/json"),
      std::move(steps));
}

}  // namespace zolvex::builtins
