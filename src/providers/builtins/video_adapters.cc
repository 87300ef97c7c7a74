// The OpenAI-style, NewAPI, xAI, Novita and MiniMax video task protocols.
// Each create step turns the normalised request into one JSON body; the
// replies go through the shared async parsers.
#include "base/kernel/text.h"
#include "base/kernel/utf8.h"
#include "providers/builtins/adapters.h"
#include "providers/builtins/builtin_adapter.h"
#include "providers/protocol/reply.h"

namespace zolvex::builtins {
namespace {

using protocol::GenerationRequest;
using protocol::MediaReference;

// These descriptions must agree with BuildOpenAIVideos. Parameters mapped to "unsupported" are
// listed so that a caller learns they are not sent; when the builder starts to send one, its
// mapping has to change too.
std::vector<protocol::Parameter> OpenAIVideoParams() {
  auto p = [](const char* name, const char* type, bool required, const char* description,
              const char* mapping) {
    protocol::Parameter param;
    param.name = name;
    param.type = type;
    param.required = required;
    param.description = description;
    param.mapping = mapping;
    return param;
  };
  return {
      p("model", "string", true, "Sora 等视频模型标识。", "model"),
      p("prompt", "string", true, "视频生成提示词。", "prompt"),
      p("images", "media[]", false, "可选参考图，作为 multipart 文件上传到 input_reference。",
        "input_reference"),
      p("duration", "integer", false, "视频时长，单位为秒。", "seconds"),
      p("aspectRatio", "string", false,
        "视频尺寸，例如 1280x720；该协议使用 size 而不是独立的 aspect_ratio。", "size"),
      p("videos", "media[]", false, "OpenAI Videos 当前适配器不发送参考视频。", "unsupported"),
      p("audios", "media[]", false, "OpenAI Videos 当前适配器不发送参考音频。", "unsupported"),
      p("resolution", "string", false, "分辨率通过 size 表达。", "unsupported"),
      p("generateAudio", "boolean", false, "当前适配器不额外发送该字段。", "unsupported"),
      p("watermark", "boolean", false, "当前适配器不额外发送该字段。", "unsupported"),
  };
}

// Leaves out what the caller did not set, where the other builders here fill in a default duration
// and aspect ratio.
zolvex::Result<JsonSpec> BuildOpenAIVideos(const GenerationRequest& request) {
  json::object body{{"model", request.model}, {"prompt", request.prompt}};
  // The length is sent as text, so 8 becomes "8". Zero means not set, and the member is omitted.
  if (request.duration > 0) body["seconds"] = std::to_string(request.duration);
  // The aspect ratio field carries a pixel size such as 1280x720 here and is sent as it stands.
  if (!request.aspect_ratio.empty()) body["size"] = request.aspect_ratio;
  if (!request.images.empty()) body["input_reference"] = ReferenceValues(request.images);
  JsonSpec spec = JsonPost("/v1/videos", std::move(body));
  // The members are gathered as a JSON object, but the spec is marked as multipart to match the
  // content type in the adapter's metadata. This has to follow JsonPost, which creates the spec.
  spec.spec.content_type = "multipart/form-data";
  return spec;
}

// Sends flat members. The length is text and falls back to "6"; the aspect ratio falls back to
// 16:9.
zolvex::Result<JsonSpec> BuildNewAPIVideos(const GenerationRequest& request) {
  json::object body{{"model", request.model},
                    {"prompt", request.prompt},
                    {"seconds", std::to_string(DurationOr(request, 6))},
                    {"aspect_ratio", TextOr(request.aspect_ratio, "16:9")}};
  // A resolution of nothing but blanks counts as not set and is left out.
  if (!TrimSpace(request.resolution).empty()) body["resolution"] = request.resolution;
  // Sent only when true, so the vendor's own default applies otherwise.
  if (request.generate_audio) body["generate_audio"] = true;
  if (!request.images.empty()) {
    json::array urls = ReferenceValues(request.images);
    // Images may be given and still yield no values. The check keeps front() below off an empty
    // array.
    if (!urls.empty()) {
      std::string first;
      for (const MediaReference& image : request.images) {
        std::string value = ReferenceValue(image);
        // The first image with the role first_frame and a usable value becomes the main image,
        // wherever it stands. With a plain image followed by a first_frame image, the second one
        // is chosen.
        if (TrimSpace(image.role) == "first_frame" && !value.empty()) {
          first = std::move(value);
          break;
        }
      }
      // Without a usable first frame, the first address in the list takes its place.
      if (first.empty()) first = std::string(urls.front().get_string());
      // The same value goes out under both names, image and image_url.
      body["image"] = first;
      body["image_url"] = first;
    }
    // The whole list, main image included, is sent as well. It is moved last because the fallback
    // above still reads its front element.
    body["image_urls"] = std::move(urls);
  }
  if (!request.videos.empty()) body["video_urls"] = ReferenceValues(request.videos);
  if (!request.audios.empty()) body["audio_urls"] = ReferenceValues(request.audios);
  return JsonPost("/v1/video/generations", std::move(body));
}

// Nests the request in two objects: input holds the prompt and media, parameters holds the output
// settings.
zolvex::Result<JsonSpec> BuildNewAPIChannel1(const GenerationRequest& request) {
  json::array media;
  // Appends to one shared list, so the order of the three loops is the order in the body: images,
  // then videos, then audio.
  auto add = [&](const MediaReference& ref, std::string type) {
    media.push_back(json::object{{"type", std::move(type)}, {"url", ReferenceValue(ref)}});
  };
  for (const MediaReference& image : request.images) {
    // An image's own role sets its type, with reference_image as the fallback. Videos and audio
    // get a fixed type whatever role they carry.
    add(image, protocol::MediaRole(image, "reference_image"));
  }
  for (const MediaReference& video : request.videos) add(video, "reference_video");
  for (const MediaReference& audio : request.audios) add(audio, "reference_voice");
  json::object input{{"prompt", request.prompt}};
  // The media member is omitted for a prompt without references, so no empty list is sent.
  if (!media.empty()) input["media"] = std::move(media);
  // The duration goes out as a number here, not as text. The fallback resolution is "720P" with a
  // capital letter, while the xAI builder uses "720p".
  json::object parameters{{"resolution", TextOr(request.resolution, "720P")},
                          {"ratio", TextOr(request.aspect_ratio, "16:9")},
                          {"duration", DurationOr(request, 5)}};
  if (request.watermark) parameters["watermark"] = true;
  json::object body{
      {"model", request.model}, {"input", std::move(input)}, {"parameters", std::move(parameters)}};
  return JsonPost("/v1/videos", std::move(body));
}

json::array UrlObjects(const std::vector<MediaReference>& refs) {
  json::array out;
  for (const MediaReference& ref : refs) out.push_back(UrlObject(ref));
  return out;
}

zolvex::Result<JsonSpec> BuildXAIVideos(const GenerationRequest& request) {
  json::object body{{"model", request.model},
                    {"prompt", request.prompt},
                    {"duration", DurationOr(request, 6)},
                    {"aspect_ratio", TextOr(request.aspect_ratio, "16:9")},
                    {"resolution", TextOr(request.resolution, "720p")}};
  // Sorts the images by role into frames, references and others. The branches below take them in
  // that order of priority and fill either image or reference_images, not both.
  protocol::VideoImages images = protocol::SplitVideoImages(request.images);
  if (!images.frames.empty()) {
    // Checked before the frame count, so two frames plus a reference report the mixing and not the
    // number of frames.
    if (!images.references.empty()) {
      return Fail(Error::New("xAI 视频协议不能同时混用首尾帧和角色参考图"));
    }
    // One frame can serve as the start image. A second would have to be an end frame, which is
    // refused here instead of being dropped unnoticed.
    if (images.frames.size() > 1) {
      return Fail(Error::New("xAI 视频协议最多支持 1 张起始图，不支持尾帧输入"));
    }
    body["image"] = UrlObject(images.frames.front());
  } else if (!images.references.empty()) {
    body["reference_images"] = UrlObjects(images.references);
  } else if (images.others.size() == 1) {
    // A single image without a frame or reference role is taken as the start image.
    body["image"] = UrlObject(images.others.front());
  } else if (images.others.size() > 1) {
    // Two or more such images cannot all be the start, so they go as references.
    body["reference_images"] = UrlObjects(images.others);
  }
  return JsonPost("/v1/videos/generations", std::move(body));
}

zolvex::Result<JsonSpec> BuildNovitaVideos(const GenerationRequest& request) {
  // Any image marked as a reference fails the request before a body is built. Otherwise it could
  // be sent as image_url and taken for the start picture.
  for (const MediaReference& image : request.images) {
    if (TrimSpace(image.role) == "reference_image") {
      return Fail(Error::New(
          "Novita 视频当前不支持角色或风格参考图生视频，请改用支持 reference_to_video 的模型"));
    }
  }
  json::object body{{"model_name", request.model},
                    {"prompt", request.prompt},
                    {"duration", DurationOr(request, 5)},
                    {"aspect_ratio", TextOr(request.aspect_ratio, "16:9")}};
  // The body has room for one image, so the first is sent. The model goes under model_name, unlike
  // in the other builders.
  if (!request.images.empty()) body["image_url"] = ReferenceValue(request.images.front());
  return JsonPost("/v3/video/create", std::move(body));
}

zolvex::Result<JsonSpec> BuildMiniMaxVideos(const GenerationRequest& request) {
  json::object body{{"model", request.model},
                    {"prompt", request.prompt},
                    {"duration", DurationOr(request, 6)},
                    {"content", ReferenceContentList(request)}};
  // Extra may replace any listed member whole, so it must run after the defaults. Resolution and
  // aspect ratio have no default here and reach the body by this route alone.
  for (const char* key : {"model", "prompt", "duration", "content", "resolution", "aspect_ratio"}) {
    if (const json::value* v = JsonFind(request.extra, key)) body[key] = *v;
  }
  return JsonPost("/v2/video_generation", std::move(body));
}

}  // namespace

// Registered under the id "newapi", with the OpenAI names as aliases. The NewAPI protocols have
// ids of their own, so the ids are easy to mix up.
protocol::AdapterPtr OpenAIVideosAdapter() {
  protocol::Metadata m = VideoMetadata("newapi", "OpenAI Videos", "OpenAI compatible",
                                       "POST /v1/videos", "GET /v1/videos/{task_id}",
                                       "multipart/form-data", {"openai-video", "openai-videos"});
  // Replaces the parameter list in the metadata, since this protocol maps duration to seconds and
  // aspectRatio to size.
  m.parameters = OpenAIVideoParams();
  return VideoAdapter(std::move(m), BuildOpenAIVideos);
}

protocol::AdapterPtr NewAPIVideosAdapter() {
  return VideoAdapter(
      VideoMetadata("newapi-channel-2", "NewAPI Video Generations", "NewAPI",
                    "POST /v1/video/generations", "GET /v1/video/generations/{task_id}",
                    "application/json", {"newapi-video-generations"}),
      BuildNewAPIVideos);
}

// Uses the same routes as OpenAIVideosAdapter but sends JSON with nested input and parameters, so
// the two builders cannot be swapped.
protocol::AdapterPtr NewAPIChannel1Adapter() {
  return VideoAdapter(
      VideoMetadata("newapi-channel-1", "NewAPI 媒体任务", "NewAPI", "POST /v1/videos",
                    "GET /v1/videos/{task_id}", "application/json"),
      BuildNewAPIChannel1);
}

protocol::AdapterPtr XAIVideosAdapter() {
  return VideoAdapter(
      VideoMetadata("xai-video", "xAI 官方视频", "xAI", "POST /v1/videos/generations",
                    "GET /v1/videos/{request_id}", "application/json"),
      BuildXAIVideos);
}

namespace {

// Novita's task words: "TASK_STATUS_FAILED" and "TASK_STATUS_PROCESSING"
// are not among the shared status words, which know only "..._FAIL" and
// "..._RUNNING", so a failed Novita job would read as running until the
// poll deadline. They are read here as the shipped Novita plug-in reads
// them, and a failed job's "reason" is its message.
zolvex::Result<protocol::PollResult> ParseNovitaPoll(const protocol::PollContext& poll,
                                                     const json::object& reply) {
  // The reply is const, so any change goes into a copy. Without a task object or a known word, the
  // copy reaches the shared parser unchanged.
  json::object read = reply;
  const json::value* task = reply.if_contains("task");
  const json::object* task_object = task != nullptr ? task->if_object() : nullptr;
  if (task_object != nullptr) {
    // Trimmed and put in lower case first, so "TASK_STATUS_FAILED" compares equal to
    // "task_status_failed".
    const std::string word =
        ToLowerAscii(TrimSpace(protocol::FirstString(task_object, {"status"})));
    // Just two words are translated. Others, such as TASK_STATUS_SUCCEED or TASK_STATUS_QUEUED,
    // stay as sent for the shared parser to read.
    const char* known = word == "task_status_failed"       ? protocol::kStatusFailed
                        : word == "task_status_processing" ? protocol::kStatusProcessing
                                                           : nullptr;
    if (known != nullptr) {
      // Only the status changes in the copied task, so its task_id and the other members still
      // reach the shared parser.
      json::object rewritten = *task_object;
      rewritten["status"] = known;
      read["task"] = std::move(rewritten);
    }
  }
  // An error from the shared parser is returned from here at once, before the message is looked
  // at.
  ZX_ASSIGN_OR_RETURN(protocol::PollResult out,
                      ParseAsyncMediaPoll(read, protocol::kCapabilityVideo, poll));
  // The reason fills in when the shared parser found no message and does not replace one it did
  // find. With no reason either, the message stays empty. The pointer still refers to the original
  // reply, which outlives the copy's changes.
  if (out.status == protocol::kStatusFailed && TrimSpace(out.message).empty()) {
    out.message = protocol::FirstString(task_object, {"reason"});
  }
  return out;
}

}  // namespace

// The poll parser is set here because of Novita's own status words. The task id travels in the
// query string, not in the path.
protocol::AdapterPtr NovitaVideosAdapter() {
  return VideoAdapter(
      VideoMetadata("novita-video", "Novita 视频", "Novita", "POST /v3/video/create",
                    "GET /v3/async/task-result?task_id={id}", "application/json"),
      BuildNovitaVideos, nullptr, ParseNovitaPoll);
}

protocol::AdapterPtr MiniMaxVideosAdapter() {
  return VideoAdapter(
      VideoMetadata("minimax-video", "MiniMax 视频", "MiniMax", "POST /v2/video_generation",
                    "GET /v2/query/video_generation/{task_id}", "application/json"),
      BuildMiniMaxVideos);
}

}  // namespace zolvex::builtins
