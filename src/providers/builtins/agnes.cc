// The Agnes AI video protocol: "agnes-video-2.5" and its Flash variant take
// a "mode" (text, key frames or reference media) with a size and a ratio;
// "agnes-video-v2.0" takes frame counts and several images in "extra_body".
#include <array>
#include <charconv>

#include "base/kernel/text.h"
#include "base/kernel/utf8.h"
#include "providers/builtins/adapters.h"
#include "providers/builtins/builtin_adapter.h"
#include "providers/protocol/reply.h"
#include "providers/protocol/url_escape.h"

namespace zolvex::builtins {
namespace {

using protocol::FirstString;
using protocol::GenerationRequest;
using protocol::MediaReference;
using protocol::PollContext;
using protocol::RequestSpec;

// No two entries have the same proportion, so a pixel size matches one of them at most and the
// order does not affect the result.
constexpr std::array<std::string_view, 6> kAgnesRatios = {"21:9", "16:9", "4:3",
                                                          "1:1",  "3:4",  "9:16"};

std::unexpected<Error> AgnesFail(std::string text) { return Fail(Error::New(std::move(text))); }

// Blank and "auto" become 720P. Trimming and lower-casing come first, so " 1440P " is compared as
// "1440p" and gives 2K; a value outside the listed spellings is an error, not a default.
zolvex::Result<std::string> NormalizeAgnesV25Resolution(std::string_view raw) {
  std::string r = ToLowerAscii(TrimSpace(raw));
  if (r.empty() || r == "720" || r == "720p" || r == "auto") return std::string("720P");
  if (r == "960" || r == "960p") return std::string("960P");
  if (r == "2k" || r == "1440" || r == "1440p") return std::string("2K");
  return AgnesFail("Agnes Video 2.5 分辨率必须是 720P、960P 或 2K");
}

// A decimal integer from 1 to 1000000 without blanks or signs.
std::optional<int64_t> PixelCount(std::string_view text) {
  // Seven characters are enough for 1000000. The limit is on length, so "00000720" is refused
  // although its value is in range.
  if (text.empty() || text.size() > 7) return std::nullopt;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars stops quietly at the first character that is no digit and accepts a minus sign, so
  // both are tested here: "720p" parses as 720 but leaves end short of the text's end.
  if (ec != std::errc() || end != text.data() + text.size() || text.front() == '-') {
    return std::nullopt;
  }
  if (n < 1 || n > 1000000) return std::nullopt;
  return n;
}

zolvex::Result<std::string> NormalizeAgnesV25AspectRatio(std::string_view raw) {
  std::string text(raw);
  // The multiplication sign takes two bytes in UTF-8, which is why two are replaced by the single
  // "x". Each pass removes one sign, so the loop ends.
  for (size_t at; (at = text.find("×")) != std::string::npos;) text.replace(at, 2, "x");
  std::string r = ToLowerAscii(TrimSpace(text));
  if (r.empty() || r == "auto") return std::string("16:9");
  for (std::string_view ratio : kAgnesRatios) {
    if (r == ratio) return std::string(ratio);
  }
  // Exactly one "x" is required, with digits directly on both sides: "1280x720x2" and "1280 x 720"
  // both fall through to the error.
  if (size_t x = r.find('x'); x != std::string::npos && r.find('x', x + 1) == std::string::npos) {
    auto w = PixelCount(std::string_view(r).substr(0, x));
    auto h = PixelCount(std::string_view(r).substr(x + 1));
    if (w && h) {
      for (std::string_view ratio : kAgnesRatios) {
        size_t colon = ratio.find(':');
        int64_t a = 0, b = 0;
        std::from_chars(ratio.data(), ratio.data() + colon, a);
        std::from_chars(ratio.data() + colon + 1, ratio.data() + ratio.size(), b);
        // Cross-multiplying compares the proportions in whole numbers, without rounding: 1920x1080
        // gives 1920*9 = 1080*16 = 17280, so 16:9. A near miss is not accepted: 1366x768 gives
        // 12294 against 12288 and ends in the error. PixelCount's upper bound keeps the products
        // far inside int64_t.
        if (*w * b == *h * a) return std::string(ratio);
      }
    }
  }
  return AgnesFail("Agnes Video 2.5 画幅必须是 21:9、16:9、4:3、1:1、3:4 或 9:16");
}

// The frames (first, then last frames) followed by the images of any other
// role; reference images are counted apart.
std::vector<MediaReference> FrameList(const protocol::VideoImages& split) {
  std::vector<MediaReference> frames = split.frames;
  frames.insert(frames.end(), split.others.begin(), split.others.end());
  return frames;
}

// Settles mode, size and ratio before any media field is written, because the mode decides which
// media are allowed and under which keys they go. The first broken rule returns an error and no
// body.
zolvex::Result<json::object> BuildAgnesV25Body(const GenerationRequest& request) {
  protocol::VideoImages split = protocol::SplitVideoImages(request.images);
  bool references = !split.references.empty();
  bool videos = !request.videos.empty();
  bool audios = !request.audios.empty();
  // This is tested before the mode is known, so a mode set in extra cannot permit the mixture.
  if (!split.frames.empty() && (references || videos || audios)) {
    return AgnesFail("Agnes 2.5 不能同时混用首尾帧和角色、视频或音频参考素材");
  }
  // An explicit mode wins, then the operation, then the kinds of media present. Since the
  // operation is weighed before the media, "image_to_video" with a video attached still chooses
  // keyframe and is refused below.
  std::string mode = FirstString(&request.extra, {"mode"});
  if (mode.empty()) {
    std::string op = Trim(request.operation);
    if (op == "audio_to_video" || op == "reference_to_video") {
      mode = "reference";
    } else if (op == "image_to_video") {
      mode = "keyframe";
    } else if (videos || audios || references) {
      mode = "reference";
    } else if (!split.frames.empty()) {
      mode = "keyframe";
    } else {
      size_t n = request.images.size();
      // Only images that are neither frames nor references are left to count here. One or two fit
      // keyframe mode, while three exceed its limit and go as references; no image at all means
      // text.
      mode = n >= 3 ? "reference" : n >= 1 ? "keyframe" : "text";
    }
  }
  if (mode != "text" && mode != "keyframe" && mode != "reference") {
    return AgnesFail("Agnes 2.5 mode 必须是 text、keyframe 或 reference");
  }
  // The request's own field wins; "size" in extra is read only when that field is blank. If both
  // are blank, the normalizer supplies 720P. The ratio below follows the same order, with 16:9 as
  // its default.
  auto size = NormalizeAgnesV25Resolution(TrimSpace(request.resolution).empty()
                                              ? FirstString(&request.extra, {"size"})
                                              : request.resolution);
  if (!size) return Fail(size.error());
  auto ratio = NormalizeAgnesV25AspectRatio(TrimSpace(request.aspect_ratio).empty()
                                                ? FirstString(&request.extra, {"aspect_ratio"})
                                                : request.aspect_ratio);
  if (!ratio) return Fail(ratio.error());
  if (request.model == "agnes-video-2.5-flash") {
    // The normalized size is compared, so a blank resolution or "720" passes too.
    if (*size != "720P") return AgnesFail("Agnes Video 2.5 Flash 仅支持 720P");
    if (request.images.size() > 5) return AgnesFail("Agnes Video 2.5 Flash 最多支持 5 张参考图");
    if (videos) return AgnesFail("Agnes Video 2.5 Flash 不支持参考视频");
  }
  // The duration travels as a string, and a zero or negative one becomes "5".
  json::object body{
      {"model", request.model},
      {"prompt", request.prompt},
      {"mode", mode},
      {"seconds", request.duration > 0 ? std::to_string(request.duration) : std::string("5")},
      {"size", *size},
      {"aspect_ratio", *ratio},
      {"n", int64_t{1}},
  };
  if (const json::value* seed = JsonFind(request.extra, "seed")) body["seed"] = *seed;
  bool images = !request.images.empty();
  if (mode == "text") {
    // A text mode derived above implies that no media came with the request, so this catches a
    // "text" set in extra.
    if (images || videos || audios) return AgnesFail("Agnes 2.5 text 模式不接受参考媒体");
  } else if (mode == "keyframe") {
    size_t n = request.images.size();
    if (n < 1 || n > 2 || videos || audios) {
      return AgnesFail("Agnes 2.5 keyframe 模式需要 1 到 2 张图片，且不接受音视频参考");
    }
    if (references) return AgnesFail("Agnes 2.5 keyframe 模式不能混用角色或风格参考图");
    std::vector<MediaReference> frames = FrameList(split);
    // The checks above leave one or two images and no references. Position alone now decides their
    // use: FrameList puts images with a frame role ahead of the others, the first entry opens the
    // video and a second one closes it.
    body["first_frame"] = ReferenceValue(frames[0]);
    if (frames.size() == 2) body["last_frame"] = ReferenceValue(frames[1]);
  } else {
    // The mode may have come from extra or from the operation alone, so it does not prove that any
    // media are present.
    if (!images && !videos && !audios) {
      return AgnesFail("Agnes 2.5 reference 模式至少需要一种参考媒体");
    }
    // The whole image list is passed on here, not just the images with a reference role.
    if (images) body["images"] = ReferenceValues(request.images);
    if (audios) body["audios"] = ReferenceValues(request.audios);
    if (videos) {
      json::array list;
      for (const MediaReference& video : request.videos) list.push_back(UrlObject(video));
      body["videos"] = std::move(list);
    }
  }
  return protocol::CompactMap(body);
}

// The frame rate of an Extra value: its integer part from 1 to 60, else 24.
int64_t AgnesFrameRate(const json::value* v) {
  // Each JSON number kind is read through its own accessor. The range test comes before the cast,
  // so a NaN or huge double never reaches it: 29.97 gives 29, while 60.5 is out of range and gives
  // 24.
  if (v != nullptr && v->is_double() && v->get_double() >= 1 && v->get_double() <= 60) {
    return static_cast<int64_t>(v->get_double());
  }
  if (v != nullptr && v->is_int64() && v->get_int64() >= 1 && v->get_int64() <= 60) {
    return v->get_int64();
  }
  if (v != nullptr && v->is_uint64() && v->get_uint64() >= 1 && v->get_uint64() <= 60) {
    return static_cast<int64_t>(v->get_uint64());
  }
  // A rate written as a string, such as "30", ends here as well.
  return 24;
}

zolvex::Result<json::object> BuildAgnesV20Body(const GenerationRequest& request) {
  if (!request.videos.empty() || !request.audios.empty()) {
    return AgnesFail("Agnes Video V2.0 不支持参考视频或音频");
  }
  protocol::VideoImages split = protocol::SplitVideoImages(request.images);
  if (request.operation == "reference_to_video" || !split.references.empty()) {
    return AgnesFail("Agnes Video V2.0 不支持角色或风格参考图模式，请改用 Agnes Video 2.5");
  }
  json::object body{{"model", request.model}, {"prompt", request.prompt}};
  // These keys are copied with the JSON type the caller gave them. Copying them before the
  // duration is handled lets the code below derive only what is absent.
  for (const char* key : {"mode", "width", "height", "num_frames", "frame_rate",
                          "num_inference_steps", "seed", "negative_prompt"}) {
    if (const json::value* v = JsonFind(request.extra, key)) body[key] = *v;
  }
  // Without a positive duration no frame count is derived, and a frame rate is sent only if extra
  // holds one.
  if (request.duration > 0) {
    const json::value* rate = JsonFind(request.extra, "frame_rate");
    int64_t f = AgnesFrameRate(rate);
    if (rate == nullptr) body["frame_rate"] = f;
    if (!request.extra.contains("num_frames")) {
      // Yields a count of the form 8k+1: the product of rate and seconds goes to a multiple of 8,
      // down for a remainder up to 4 and up from 5, and one is added. Five seconds at 24 give 123
      // / 8 * 8 + 1 = 121. The cap has the same form, 8*55+1, and applies to 20 seconds at 24,
      // which would give 481.
      int64_t frames = (f * request.duration + 3) / 8 * 8 + 1;
      body["num_frames"] = std::min<int64_t>(frames, 441);
    }
  }
  std::vector<MediaReference> frames = FrameList(split);
  const json::value* extra_body = JsonFind(request.extra, "extra_body");
  bool extra_object = extra_body != nullptr && extra_body->is_object();
  if (frames.size() == 1) {
    body["image"] = ReferenceValue(frames.front());
  } else if (frames.empty()) {
    if (extra_object) body["extra_body"] = *extra_body;
  } else {
    // Starting from a copy of the caller's object keeps its other keys. The image list and the
    // mode are written last, so they replace any the caller put there.
    json::object e = extra_object ? extra_body->get_object() : json::object();
    e["image"] = ReferenceValues(frames);
    e["mode"] = "keyframes";
    body["extra_body"] = std::move(e);
  }
  return protocol::CompactMap(body);
}

zolvex::Result<JsonSpec> BuildAgnesCreate(const GenerationRequest& request) {
  std::string model = Trim(request.model);
  // The lambda lets each model return its own Result, so an unknown model and a builder's refusal
  // leave through the same check below.
  zolvex::Result<json::object> body = [&]() -> zolvex::Result<json::object> {
    if (model == "agnes-video-v2.0") return BuildAgnesV20Body(request);
    if (model == "agnes-video-2.5" || model == "agnes-video-2.5-flash") {
      return BuildAgnesV25Body(request);
    }
    return AgnesFail("Agnes 不支持模型 " + QuoteText(model));
  }();
  if (!body) return Fail(body.error());
  return JsonPost("/v1/videos", std::move(*body));
}

zolvex::Result<protocol::CreateResult> ParseAgnesCreate(const json::object& reply) {
  // The id chosen here is what AgnesPoll later sends as video_id, so that name is preferred over
  // the two more general ones. Without an id the task could not be polled, hence the error.
  std::string id = FirstString(&reply, {"video_id", "task_id", "id"});
  if (id.empty()) return AgnesFail("Agnes 创建响应没有 video_id");
  protocol::CreateResult out;
  out.task_id = std::move(id);
  out.status = protocol::NormalizeStatus(FirstString(&reply, {"status"}));
  // Once there is an id, a status that normalizes to nothing does not fail the creation.
  if (out.status.empty()) out.status = protocol::kStatusPending;
  return out;
}

zolvex::Result<RequestSpec> AgnesPoll(const PollContext& poll) {
  // The poll's own model comes first, then the one in the original request. If both are blank, the
  // query goes out without model_name.
  std::string model = Trim(poll.model);
  if (model.empty()) model = Trim(poll.request.model);
  RequestSpec spec;
  spec.method = "GET";
  spec.origin_path = true;
  // Both values are escaped because a "&" or "=" inside them would otherwise change the query.
  spec.path = "/agnesapi?video_id=" + protocol::QueryEscape(poll.task_id);
  if (!model.empty()) spec.path += "&model_name=" + protocol::QueryEscape(model);
  return spec;
}

zolvex::Result<protocol::PollResult> ParseAgnesPoll(const PollContext& poll,
                                                    const json::object& reply) {
  protocol::PollResult out;
  out.task_id = FirstString(&reply, {"video_id", "task_id", "id"});
  if (out.task_id.empty()) out.task_id = poll.task_id;
  out.status = protocol::NormalizeStatus(FirstString(&reply, {"status"}));
  // An empty status counts as still running, so an unclear reply neither fails nor finishes the
  // task.
  if (out.status.empty()) out.status = protocol::kStatusProcessing;
  std::string message = FirstString(&reply, {"message", "detail"});
  if (const json::value* error = JsonFind(reply, "error"); error && error->is_object()) {
    // Text inside an error object replaces the top-level message: a reply with message "failed"
    // and error code "quota" reports "quota". An error that is not an object is ignored, as is one
    // without any of these fields.
    std::string text = FirstString(&error->get_object(), {"message", "detail", "code"});
    if (!text.empty()) message = std::move(text);
  }
  if (out.status == protocol::kStatusFailed) {
    out.message = message.empty() ? "Agnes 视频生成失败" : message;
    return out;
  }
  if (out.status != protocol::kStatusSucceeded) {
    out.message = std::move(message);
    return out;
  }
  const json::value* metadata = JsonFind(reply, "metadata");
  // The address under metadata takes precedence over the top-level one. FirstString gets a null
  // object when metadata is absent or of another type.
  std::string url = FirstString(
      metadata != nullptr && metadata->is_object() ? &metadata->get_object() : nullptr, {"url"});
  if (url.empty()) url = FirstString(&reply, {"url"});
  // A finished task without an address is returned as an Error, whereas a task that failed at the
  // provider is an ordinary PollResult with a status and message.
  if (url.empty()) return AgnesFail("Agnes 完成响应没有返回视频 URL");
  MediaReference video;
  video.url = std::move(url);
  video.kind = protocol::kCapabilityVideo;
  protocol::Result result;
  result.videos.push_back(std::move(video));
  out.result = std::move(result);
  return out;
}

protocol::Parameter AgnesParam(const char* name, const char* type, bool required,
                               const char* description, const char* mapping,
                               std::vector<std::string> values = {}) {
  protocol::Parameter p;
  p.name = name;
  p.type = type;
  p.required = required;
  p.description = description;
  p.values = std::move(values);
  p.mapping = mapping;
  return p;
}

// The parameter list is kept in step with the builders by hand: the mapping texts name body fields
// they write, and the values of aspectRatio and resolution repeat kAgnesRatios and the results of
// NormalizeAgnesV25Resolution. A change to one needs the other.
protocol::Metadata AgnesMetadata() {
  protocol::Metadata m = BuiltinMetadata();
  m.id = "agnes-video";
  m.version = "1.2.0";
  m.name = "Agnes 视频";
  m.vendor = "Agnes AI";
  m.description = "Agnes AI 官方异步视频协议，支持 Agnes Video V2.0、2.5 与 2.5 Flash。";
  m.categories = {protocol::kCapabilityVideo};
  m.create = "POST /v1/videos";
  m.poll = "GET /agnesapi?video_id={id}&model_name={model}";
  m.content_type = "application/json";
  m.requires_public_media_urls = true;
  m.media_transport = {{"image", "inline"}, {"video", "url"}, {"audio", "url"}};
  m.parameters = {
      AgnesParam("model", "string", true,
                 "官方模型 ID：agnes-video-v2.0、agnes-video-2.5 或 agnes-video-2.5-flash。",
                 "model"),
      AgnesParam("prompt", "string", true, "视频生成提示词。", "prompt"),
      AgnesParam("images", "media[]", false,
                 "2.5 系列按 mode 映射为关键帧或参考图；V2.0 映射为 image 或关键帧数组。",
                 "first_frame/last_frame/images/image/extra_body.image"),
      AgnesParam("videos", "media[]", false,
                 "仅 Agnes Video 2.5 reference 模式支持，Flash 与 V2.0 不支持。", "videos"),
      AgnesParam("audios", "media[]", false, "Agnes Video 2.5 系列 reference 模式支持。", "audios"),
      AgnesParam("duration", "integer", false,
                 "2.5 系列映射为字符串 seconds；V2.0 按帧率换算 num_frames。",
                 "seconds/num_frames"),
      AgnesParam("aspectRatio", "string", false,
                 "2.5 系列画幅比例；历史像素尺寸会在插件边界转换为对应比例。", "aspect_ratio",
                 {"21:9", "16:9", "4:3", "1:1", "3:4", "9:16"}),
      AgnesParam("resolution", "string", false,
                 "通用层分辨率档位，映射为 Agnes 的 size；Flash 固定 720P。", "size",
                 {"720P", "960P", "2K"}),
  };
  return m;
}

}  // namespace

// The four steps share no variables; what links creation to polling is the task id that
// ParseAgnesCreate stores and AgnesPoll reads.
protocol::AdapterPtr AgnesVideoAdapter() {
  BuiltinSteps steps;
  steps.create = PlainCreate(BuildAgnesCreate);
  steps.parse_create = ParseAgnesCreate;
  steps.poll = AgnesPoll;
  steps.parse_poll = ParseAgnesPoll;
  return std::make_shared<const BuiltinAdapter>(AgnesMetadata(), std::move(steps));
}

}  // namespace zolvex::builtins
