/*
 * Runs each protocol from the step functions its adapter was given, and supplies the helpers those
 * steps are made with. A video create request passes through WrapBuiltinCreate, which normalises
 * the options, calls the protocol's own step, applies the body rules and ends in FinishSpec, where
 * the JSON object becomes the RequestSpec body. Replies go the other way: ParseCreate and
 * ParsePoll decode the text and hand the object to a parser step. A step that is not set yields an
 * error before any decoding starts. The step closures made here hold copies of what they need, so
 * the Metadata they came from may be moved or destroyed.
 */
#include "providers/builtins/builtin_adapter.h"

#include "base/kernel/utf8.h"
#include "providers/builtins/async_reply.h"
#include "providers/protocol/reply.h"
#include "providers/protocol/seedance.h"
#include "providers/protocol/url_escape.h"
#include "providers/protocol/value.h"

namespace zolvex::builtins {

using protocol::GenerationRequest;
using protocol::MediaReference;
using protocol::PollContext;
using protocol::RequestSpec;

zolvex::Error BuiltinAdapter::Unavailable() const {
  return protocol::UnavailableError{info_.id, info_.unavailable_reason}.ToError();
}

zolvex::Result<RequestSpec> BuiltinAdapter::BuildCreate(
    const Context&, const protocol::RequestContext& request) const {
  if (!steps_.create) return Fail(Unavailable());
  return steps_.create(request.request);
}

zolvex::Result<protocol::CreateResult> BuiltinAdapter::ParseCreate(const Context&,
                                                                   std::string_view body) const {
  if (!steps_.parse_create) return Fail(Unavailable());
  auto reply = protocol::DecodeObject(body);
  if (!reply) return Fail(reply.error());
  // Decoding can succeed without yielding an object. The parser step then gets an empty object, so
  // it has to cope with absent fields but not with an absent reply.
  return steps_.parse_create(reply->has_value() ? **reply : json::object());
}

zolvex::Result<RequestSpec> BuiltinAdapter::BuildPoll(const Context&,
                                                      const PollContext& poll) const {
  if (!steps_.poll) return Fail(Unavailable());
  return steps_.poll(poll);
}

zolvex::Result<protocol::PollResult> BuiltinAdapter::ParsePoll(const Context&,
                                                               const PollContext& poll,
                                                               std::string_view body) const {
  // Checked before the body is decoded, so a protocol without a poll parser reports itself
  // unavailable even when the body is not JSON.
  if (!steps_.parse_poll) return Fail(Unavailable());
  auto reply = protocol::DecodeObject(body);
  if (!reply) return Fail(reply.error());
  return steps_.parse_poll(poll, reply->has_value() ? **reply : json::object());
}

zolvex::Result<RequestSpec> BuiltinAdapter::BuildCancel(const Context&,
                                                        const PollContext& poll) const {
  // A missing cancel step has its own message because the protocol may otherwise work.
  // VideoAdapter sets no cancel step, so adapters made there end here.
  if (!steps_.cancel) {
    return Fail(Error::New("protocol " + info_.id + " does not support cancellation"));
  }
  return steps_.cancel(poll);
}

protocol::Metadata BuiltinMetadata() {
  protocol::Metadata m;
  m.version = "1.0.0";
  m.enabled = true;
  m.installable = true;
  m.scopes = {protocol::kSurfaceAdminSystemChannel, protocol::kSurfaceUserCustomChannel,
              protocol::kSurfaceCanvas, protocol::kSurfaceCreation, protocol::kSurfaceAgent};
  return m;
}

std::vector<protocol::Parameter> VideoParams() {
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
  // Marks the eight optional entries, whose upstream field differs by protocol; model and prompt
  // are required and map to a fixed name.
  constexpr const char* kSpecific = "provider-specific";
  return {
      p("model", "string", true, "上游模型标识。", "model"),
      p("prompt", "string", true, "视频生成提示词。", "prompt"),
      p("images", "media[]", false,
        "参考图片，由协议适配器转换为上游要求的 URL、Data URL 或 multipart 文件。", kSpecific),
      p("videos", "media[]", false, "参考视频；仅在上游协议支持时发送。", kSpecific),
      p("audios", "media[]", false, "参考音频或声音；仅在上游协议支持时发送。", kSpecific),
      p("duration", "integer", false, "视频时长，单位由上游协议决定。", kSpecific),
      p("aspectRatio", "string", false, "画幅比例或上游尺寸字段。", kSpecific),
      p("resolution", "string", false, "输出分辨率档位。", kSpecific),
      p("generateAudio", "boolean", false, "是否同时生成音频。", kSpecific),
      p("watermark", "boolean", false, "是否添加水印。", kSpecific),
  };
}

protocol::Metadata VideoMetadata(const char* id, const char* name, const char* vendor,
                                 const char* create, const char* poll, const char* content_type,
                                 std::vector<std::string> aliases) {
  // Fields not set below, such as version and scopes, keep the shared defaults. The result is a
  // separate value, so a protocol can change its own description without affecting another's.
  protocol::Metadata m = BuiltinMetadata();
  m.id = id;
  m.name = name;
  m.vendor = vendor;
  m.categories = {protocol::kCapabilityVideo};
  m.parameters = VideoParams();
  m.create = create;
  m.poll = poll;
  m.content_type = content_type;
  m.legacy_aliases = std::move(aliases);
  return m;
}

zolvex::Result<RequestSpec> FinishSpec(JsonSpec built) {
  // Without a body, spec.body stays as the step left it.
  if (built.body) {
    protocol::FromJsonOptions keep_integers;
    // Keeps a duration of 8 an integer on its way into the body. Passing integers through a double
    // would also lose exactness above 2^53.
    keep_integers.numbers_as_double = false;
    auto body = protocol::ValueFromJson(json::value(std::move(*built.body)), keep_integers);
    if (!body) return Fail(body.error());
    built.spec.body = std::move(*body);
  }
  // The move is written out because a returned member is not moved implicitly; without it the
  // whole spec, body included, would be copied.
  return std::move(built.spec);
}

CreateStep PlainCreate(JsonCreateStep step) {
  // The closure owns the step and calls it without changing it, so the returned CreateStep can be
  // stored, copied and run repeatedly.
  return [step = std::move(step)](const GenerationRequest& request) -> zolvex::Result<RequestSpec> {
    auto built = step(request);
    if (!built) return Fail(built.error());
    return FinishSpec(std::move(*built));
  };
}

CreateStep WrapBuiltinCreate(std::string capability, const protocol::Metadata& metadata,
                             JsonCreateStep step) {
  // The id is copied out of the metadata because the closure outlives this call, and VideoAdapter
  // moves the metadata away afterwards.
  return [capability = std::move(capability), id = metadata.id, step = std::move(step)](
             const GenerationRequest& original) -> zolvex::Result<RequestSpec> {
    // For any other capability both the normalisation and the body rules are skipped, which leaves
    // the same path as PlainCreate.
    bool video = capability == protocol::kCapabilityVideo;
    // Normalisation works on a copy: the caller's Extra keeps "draft", and
    // two attempts built from one request never share a map.
    GenerationRequest request = video ? protocol::ApplyManifestTaskOptions(id, original) : original;
    auto built = step(request);
    if (!built) return Fail(built.error());
    // Has to run between the step and FinishSpec: the rules edit the JSON object the step has just
    // filled, and FinishSpec turns that object into another type. They read the normalised
    // request, not the original.
    if (video && built->body) protocol::ApplySeedanceBodyFields(*built->body, request);
    return FinishSpec(std::move(*built));
  };
}

JsonSpec JsonPost(std::string path, json::object body) {
  JsonSpec out;
  out.spec.method = "POST";
  out.spec.path = std::move(path);
  out.spec.content_type = "application/json";
  out.body = std::move(body);
  return out;
}

namespace {

void ReplaceFirst(std::string& text, std::string_view placeholder, std::string_view with) {
  // Replaces one occurrence at most and leaves the text alone when the placeholder is absent,
  // which lets GenericPoll try each placeholder on every template.
  size_t at = text.find(placeholder);
  if (at != std::string::npos) text.replace(at, placeholder.size(), with);
}

}  // namespace

PollStep GenericPoll(const protocol::Metadata& metadata) {
  std::string poll_template(TrimSpace(metadata.poll));
  // Trimming first matters, since a leading blank would otherwise be taken for the end of the
  // method word. "GET /tasks/{id}" has its first space at 3 and becomes "/tasks/{id}"; a template
  // without a space is used whole.
  if (size_t space = poll_template.find(' '); space != std::string::npos) {
    poll_template = std::string(TrimSpace(std::string_view(poll_template).substr(space + 1)));
  }
  return [poll_template](const PollContext& poll) -> zolvex::Result<RequestSpec> {
    // Each poll fills in its own copy, so the captured template keeps its placeholders for the
    // next task.
    std::string path = poll_template;
    // Escaping keeps an id such as "task/1" within one path segment, as "task%2F1".
    ReplaceFirst(path, "{task_id}", protocol::PathSegmentEscape(poll.task_id));
    ReplaceFirst(path, "{request_id}", protocol::PathSegmentEscape(poll.task_id));
    ReplaceFirst(path, "{id}", protocol::QueryEscape(poll.task_id));
    RequestSpec spec;
    spec.method = "GET";
    spec.path = std::move(path);
    return spec;
  };
}

protocol::AdapterPtr VideoAdapter(protocol::Metadata metadata, JsonCreateStep create, PollStep poll,
                                  PollParser parse_poll) {
  BuiltinSteps steps;
  steps.create = WrapBuiltinCreate(protocol::kCapabilityVideo, metadata, std::move(create));
  steps.parse_create = ParseAsyncCreate;
  // An empty std::function tests false and selects the generic step. GenericPoll reads the
  // metadata, so this must come before the metadata is moved into the adapter below.
  steps.poll = poll ? std::move(poll) : GenericPoll(metadata);
  steps.parse_poll = parse_poll
                         ? std::move(parse_poll)
                         : PollParser([](const PollContext& ctx, const json::object& reply) {
                             // Adapts the argument order: a PollParser gets the context first, the
                             // shared parser takes the reply first and also needs the capability.
                             return ParseAsyncMediaPoll(reply, protocol::kCapabilityVideo, ctx);
                           });
  return std::make_shared<const BuiltinAdapter>(std::move(metadata), std::move(steps));
}

std::string ReferenceValue(const MediaReference& ref) {
  return TrimSpace(ref.url).empty() ? ref.data_url : ref.url;
}

json::array ReferenceValues(const std::vector<MediaReference>& refs) {
  json::array out;
  // The values come from MediaValues rather than ReferenceValue, so a change to ReferenceValue
  // does not reach these lists.
  for (std::string& v : protocol::MediaValues(refs)) out.emplace_back(std::move(v));
  return out;
}

json::object UrlObject(const MediaReference& ref) {
  return json::object{{"url", ReferenceValue(ref)}};
}

int64_t DurationOr(const GenerationRequest& request, int64_t fallback) {
  // Zero and negative durations both count as unset: with a fallback of 6, 0 gives 6 and 1 stays
  // 1. No upper limit is applied.
  return request.duration < 1 ? fallback : request.duration;
}

std::string TextOr(const std::string& field, std::string_view fallback) {
  return TrimSpace(field).empty() ? std::string(fallback) : field;
}

json::array ReferenceContentList(const GenerationRequest& request) {
  json::array content;
  // The text item comes first even when the prompt is empty, then images, videos and audios, each
  // in request order. A prompt with two images and one audio gives four items.
  content.push_back(json::object{{"type", "text"}, {"text", request.prompt}});
  for (const MediaReference& image : request.images) {
    // The doubled braces around "url" matter: Boost.JSON reads a list of key and value pairs as an
    // object, while a single pair of braces would give a two-element array.
    content.push_back(json::object{{"type", "image_url"},
                                   {"image_url", {{"url", ReferenceValue(image)}}},
                                   {"role", protocol::MediaRole(image, "reference_image")}});
  }
  for (const MediaReference& video : request.videos) {
    content.push_back(json::object{{"type", "video_url"},
                                   {"video_url", {{"url", ReferenceValue(video)}}},
                                   {"role", "reference_video"}});
  }
  for (const MediaReference& audio : request.audios) {
    content.push_back(json::object{{"type", "audio_url"},
                                   {"audio_url", {{"url", ReferenceValue(audio)}}},
                                   {"role", "reference_audio"}});
  }
  return content;
}

}  // namespace zolvex::builtins
