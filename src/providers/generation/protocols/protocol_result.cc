/*
 * Both finishing entry points end in FinishResult, which turns the text or media references of one
 * result into a single JSON object or an error. FinishProtocolAdapterResult first tries the result
 * in hand; when that has no output and the adapter can build a result request, it downloads the
 * reply, wraps it as a data URL in a temporary result and passes that through FinishResult as
 * well. A video that goes into a file store skips this detour and returns straight from its
 * download. The mode word is parsed once into an enum, while the word itself travels along for
 * output keys and messages. The error builders stand apart and work from the reply body of a
 * failed task.
 */
#include "providers/generation/protocols/protocol_result.h"

#include <boost/json.hpp>

#include "base/kernel/json.h"
#include "base/kernel/mime_sniff.h"
#include "base/kernel/text.h"
#include "providers/failure/business.h"
#include "providers/failure/errors.h"
#include "providers/generation/delivery/video_artifact.h"
#include "providers/generation/delivery/video_download_retry.h"
#include "providers/generation/media.h"
#include "providers/generation/mode.h"
#include "providers/generation/protocols/protocol_video_source.h"
#include "providers/generation/replies/tool_payload.h"
#include "providers/generation/replies/video_replies.h"
#include "providers/generation/runtime.h"
#include "providers/generation/transport/http.h"
#include "system/outbound/target_policy.h"

namespace zolvex::generation {
namespace {

// The text is the prefix followed by the cause's own text; the cause is also passed on as the
// identity, so the wrapper is more than a new string.
Error ResultWrap(std::string message, const Error& cause) {
  return Error::WithIdentity(Error::New(message + cause.Text()), cause);
}

// "Audio/MPEG; rate=44100" becomes "audio/mpeg". Without a semicolon find gives npos and substr
// keeps the whole type.
std::string TypeBeforeParameters(std::string_view type) {
  return ToLowerAscii(Trim(type.substr(0, type.find(';'))));
}

json::object FetchedOutput(std::string_view mime_type, std::string_view bytes) {
  json::object out;
  out["dataUrl"] = DataURL(mime_type, bytes);
  out["mimeType"] = mime_type;
  return out;
}

// Points into `result` without copying, so the pointer lives only as long as the result does. Null
// means the mode has no media list at all, which FinishResult reports differently from a list that
// is empty.
const std::vector<protocol::MediaReference>* MediaList(GenerationMode mode,
                                                       const protocol::Result& result) {
  switch (mode) {
    case GenerationMode::kAudio:
      return &result.audios;
    case GenerationMode::kImage:
      return &result.images;
    case GenerationMode::kVideo:
      return &result.videos;
    case GenerationMode::kText:
    case GenerationMode::kUnknown:
      break;
  }
  return nullptr;
}

// Decides whether FinishProtocolAdapterResult has to look for a separate result request. Text made
// only of blanks counts as no output, and so does a null result.
bool HasOutput(GenerationMode mode, const protocol::Result* result) {
  if (result == nullptr) return false;
  if (mode == GenerationMode::kText) return !Trim(result->text).empty();
  const auto* list = MediaList(mode, *result);
  return list != nullptr && !list->empty();
}

// The signature check of one audio media type; types we cannot check
// (raw PCM) pass.
bool AudioSignatureMatches(std::string_view type, std::string_view b) {
  // Positions past the end read as 0, so input of zero or one byte fails the sync tests below
  // instead of being read out of bounds.
  auto at = [&](size_t i) { return i < b.size() ? static_cast<unsigned char>(b[i]) : 0u; };
  bool id3 = b.starts_with("ID3");
  // An MPEG frame starts with eleven set bits: a full first byte and the top three bits of the
  // second. For 0xFB, 0xFB & 0xE0 is 0xE0, a match.
  bool mpeg_sync = at(0) == 0xFF && (at(1) & 0xE0) == 0xE0;
  // The mask skips the version and protection bits but demands zero layer bits. 0xF1 and 0xF9 both
  // reduce to 0xF0 and match; the MP3 byte 0xFB reduces to 0xF2 and does not.
  bool adts = at(0) == 0xFF && (at(1) & 0xF6) == 0xF0;
  // The box type follows a four-byte size, hence offset 4. The length test must come first,
  // because substr throws when its start lies beyond the end.
  bool iso = b.size() >= 8 && b.substr(4, 4) == "ftyp";
  if (type == "audio/mpeg" || type == "audio/mp3") return id3 || mpeg_sync;
  if (type == "audio/wav" || type == "audio/x-wav" || type == "audio/wave") {
    // RIFF also wraps formats other than WAVE, so the form type at offset 8 has to match too.
    return b.starts_with("RIFF") && b.size() >= 12 && b.substr(8, 4) == "WAVE";
  }
  if (type == "audio/ogg" || type == "audio/opus") return b.starts_with("OggS");
  if (type == "audio/flac" || type == "audio/x-flac") return b.starts_with("fLaC");
  if (type == "audio/aac" || type == "audio/x-aac") return adts || id3;
  if (type == "audio/mp4" || type == "audio/m4a" || type == "audio/x-m4a") return iso;
  if (type == "audio/webm") return b.starts_with("\x1A\x45\xDF\xA3");
  return true;
}

// "opus" gives the Ogg type, so such audio must then start with the Ogg signature. An unknown
// format gives an empty string, which ValidateGeneratedAudio takes as no candidate.
std::string AudioFormatType(std::string_view format) {
  std::string f = ToLowerAscii(Trim(format));
  if (f == "mp3") return "audio/mpeg";
  if (f == "wav") return "audio/wav";
  if (f == "opus" || f == "ogg") return "audio/ogg";
  if (f == "flac") return "audio/flac";
  if (f == "aac") return "audio/aac";
  if (f == "m4a") return "audio/mp4";
  if (f == "pcm") return "audio/pcm";
  return {};
}

// Fixes the index so that the download code can renew without knowing which output it handles. An
// empty renewal must stay empty: wrapped in a lambda it would look callable and throw once
// invoked. The lambda copies the function object, but whatever that object captured by reference
// must still outlive the download.
VideoResultRefresh RenewalOf(const ProtocolVideoRenewal& renewal, size_t index) {
  if (!renewal) return nullptr;
  return [renewal, index](const Context& ctx) { return renewal(ctx, index); };
}

// One video of a result: into the file store under its slot, or inlined
// after the same check when there is no store or the video came inline.
zolvex::Result<json::object> FinishVideoOutput(const Context& ctx, std::string_view task_id,
                                               const protocol::MediaReference& media, size_t index,
                                               const ProtocolVideoRenewal& renewal,
                                               const Config& config,
                                               const VideoPollPolicy& policy) {
  // Inline data wins over the address; a data URL of only blanks counts as absent.
  const std::string& address = Trim(media.data_url).empty() ? media.url : media.data_url;
  const std::string slot = index == 0 ? "video" : "video:" + std::to_string(index);
  ZX_ASSIGN_OR_RETURN(json::object output,
                      DownloadVideoArtifactMap(ctx, task_id, RenewalOf(renewal, index), slot,
                                               config, policy, VideoURLSource(address, config)));
  auto frame = media.metadata.find("last_frame_url");
  // The last frame is an extra: a missing key or a value that is not a string leaves the output as
  // it is, and no result of the attachment is examined here.
  if (frame != media.metadata.end() && frame->value().is_string()) {
    AttachOptionalProviderLastFrame(ctx, output, frame->value().get_string(), true, config);
  }
  return output;
}

}  // namespace

// Empty bytes fail as well. The declared type is first normalized together with the bytes, so the
// type tested here can differ from the one passed in.
Status ValidateImageArtifact(std::string_view bytes, std::string_view declared) {
  std::string sniffed = TypeBeforeParameters(DetectContentType(bytes));
  std::string type = ToLowerAscii(NormalizedMediaMIMEType(declared, bytes));
  // Both views must agree: an HTML page labelled image/png passes the type test but sniffs as
  // text/html and is refused.
  if (!bytes.empty() && sniffed.find("json") == std::string::npos &&
      !sniffed.starts_with("text/") && type.starts_with("image/")) {
    return {};
  }
  return Fail("图片结果无效：" + (sniffed.empty() ? type : sniffed));
}

// Works in three steps: reject content that is recognizably something else, pick one candidate
// type, then hold the bytes against that candidate's signature. The candidate is returned without
// parameters and in lower case.
zolvex::Result<std::string> ValidateGeneratedAudio(std::string_view content_type,
                                                   std::string_view bytes,
                                                   std::string_view format) {
  if (bytes.empty()) return Fail("音频内容为空");
  std::string sniffed = TypeBeforeParameters(DetectContentType(bytes));
  // The sniffed type is consulted before the declared one, so an error document sent under an
  // audio header is reported as what it is.
  if (sniffed.find("json") != std::string::npos || sniffed.starts_with("text/") ||
      sniffed.starts_with("image/") || sniffed.starts_with("video/")) {
    return Fail("上游返回了非音频内容：" + sniffed);
  }
  std::string declared = TypeBeforeParameters(content_type);
  std::string candidate;
  // A declared audio type takes precedence over the sniffed one, even where the signature check
  // below then refuses it.
  if (declared.starts_with("audio/")) {
    candidate = declared;
  } else if (sniffed.starts_with("audio/")) {
    candidate = sniffed;
  } else if (std::string by_format = AudioFormatType(format);
             !by_format.empty() && (declared.empty() || declared == "application/octet-stream")) {
    // The requested format speaks only for a reply whose type is missing or generic. With
    // "application/zip" declared and no audio sniffed, the candidate stays empty and the reply
    // fails whatever format was asked for.
    candidate = by_format;
  }
  if (candidate.empty())
    return Fail("上游响应类型不是音频：" + (declared.empty() ? sniffed : declared));
  // There is no second try with another candidate: bytes starting with RIFF but declared
  // audio/mpeg fail, although they might match a different type.
  if (!AudioSignatureMatches(candidate, bytes)) return Fail("音频内容与格式不匹配：" + candidate);
  return candidate;
}

bool ProtocolResultHasOutput(std::string_view mode, const protocol::Result* result) {
  return HasOutput(ParseGenerationMode(mode), result);
}

// Tries three sources in turn: an error object with a code, a business failure with a code, then
// the caller's message. A missing body, one that is not a JSON object, or one without a code ends
// at the plain message.
Error ProtocolResultError(std::string_view message, std::string_view task_id,
                          std::optional<std::string_view> body) {
  if (body) {
    if (auto decoded = ParseJsonObject(*body)) {
      const json::object* object = &*decoded;
      // Must be read before `object` moves into "data", since the request id may exist only on the
      // outer level.
      std::string outer_request =
          FirstNonEmptyOf(ResultString(object, "request_id"), ResultString(object, "requestId"));
      if (const json::object* data = MemberObject(object, "data")) object = data;
      const json::object* error = MemberObject(object, "error");
      if (error != nullptr && !ResultString(error, "code").empty()) {
        // All four keys are written even when the provider left some out; {"code":"X"} yields
        // empty message, param and type.
        json::object fields;
        fields["code"] = ResultString(error, "code");
        fields["message"] = ResultString(error, "message");
        fields["param"] = ResultString(error, "param");
        fields["type"] = ResultString(error, "type");
        json::object payload;
        payload["error"] = std::move(fields);
        // The most specific id wins: the one inside the error, then the one beside it, then the
        // outer one saved above.
        payload["request_id"] =
            FirstNonEmpty({ResultString(error, "request_id"), ResultString(error, "requestId"),
                           ResultString(object, "request_id"), outer_request});
        payload["task_id"] = task_id;
        return failure::NewRawPayloadError(WriteJson(payload, {.sort_keys = true})).ToError();
      }
      failure::BusinessFailure business = failure::PayloadBusinessFailure(*object);
      // A failure without a code is not enough for a payload error; it falls through to the plain
      // message.
      if (business.failed && !business.code.empty()) {
        json::object fields;
        fields["code"] = business.code;
        // A blank provider message gives way to the caller's, so code 1001 with an empty "msg" and
        // the message "failed upstream" still reads as "failed upstream".
        fields["message"] = Trim(business.message).empty() ? Trim(message) : business.message;
        json::object payload;
        payload["error"] = std::move(fields);
        payload["request_id"] = FirstNonEmpty(
            {ResultString(object, "request_id"), ResultString(object, "requestId"), outer_request});
        // The caller's task id has priority over those in the body. Unlike the branch above, this
        // one leaves the key out when no id is found.
        std::string task =
            FirstNonEmpty({task_id, ResultString(object, "task_id"), ResultString(object, "taskId"),
                           ResultString(object, "id")});
        if (!task.empty()) payload["task_id"] = task;
        return failure::NewRawPayloadError(WriteJson(payload, {.sort_keys = true})).ToError();
      }
    }
  }
  std::string text = Trim(message);
  if (text.empty()) text = "上游返回失败状态";
  if (task_id.empty()) return Error::New(text);
  return Error::New("声明式协议任务失败（任务 " + std::string(task_id) + "）：" + text);
}

Error EndedProviderTaskError(std::string_view status, std::string_view message,
                             std::string_view task_id, std::optional<std::string_view> body) {
  Error err = ProtocolResultError(message, task_id, body);
  const std::string id = Trim(task_id);
  // An id of only blanks counts as none, so the error stays without the mark of an ended task.
  if (id.empty()) return err;
  return failure::NewProviderTaskEndedError(id, std::string(status), std::move(err));
}

namespace {

// `word` is the request's own mode word: the result carries it, and an error
// about a mode no declared protocol produces quotes it.
zolvex::Result<json::object> FinishResult(const Context& ctx, const ProtocolResultDeps& deps,
                                          GenerationMode mode, std::string_view word,
                                          std::string_view task_id, const protocol::Result* result,
                                          const ProtocolVideoRenewal& renewal, const Config& config,
                                          const VideoPollPolicy& policy_in) {
  VideoPollPolicy policy = policy_in;
  // FinishProtocolAdapterResult has already done this for its own download, so its policy passes
  // through here a second time; a direct FinishProtocolResult call depends on this one.
  if (mode == GenerationMode::kVideo)
    policy = VideoPollPolicyForConfig(ctx, config, std::move(policy));
  if (result == nullptr) return Fail("声明式协议已完成但没有返回结果");
  json::object out;
  // Blank text is not an error here, in contrast to an empty media list; it is returned exactly as
  // it came, and only blank reasoning is dropped.
  if (mode == GenerationMode::kText) {
    out["mode"] = "text";
    out["text"] = result->text;
    if (!Trim(result->reasoning).empty()) out["reasoning"] = result->reasoning;
    return out;
  }
  const auto* list = MediaList(mode, *result);
  if (list == nullptr) return Fail("声明式协议不支持生成模式 " + std::string(word));
  if (list->empty()) return Fail("声明式协议已完成但没有返回媒体地址");

  json::array outputs;
  for (size_t index = 0; index < list->size(); ++index) {
    const protocol::MediaReference& media = (*list)[index];
    if (mode == GenerationMode::kVideo) {
      // A failure returns at once, so one bad video fails the whole result, including the videos
      // finished before it.
      ZX_ASSIGN_OR_RETURN(json::object video,
                          FinishVideoOutput(ctx, task_id, media, index, renewal, config, policy));
      outputs.push_back(std::move(video));
      continue;
    }
    std::string url = Trim(media.url);
    // Only an image with an address, no inline data and no ephemeral mark is kept as a link. The
    // rest, audio included, is turned into bytes and checked.
    if (mode == GenerationMode::kImage && !media.ephemeral && Trim(media.data_url).empty() &&
        !url.empty()) {
      // Even though nothing is downloaded, the address must pass the policy before it is stored.
      // The check gets a background context, not the caller's.
      auto checked = deps.policy != nullptr
                         ? deps.policy->ValidateOutboundURLContext(Context::Background(), url)
                         : outbound::ValidateOutboundURLContext(Context::Background(), url);
      if (!checked) return Fail(checked.error());
      json::object kept;
      kept["url"] = url;
      // No bytes were seen on this path, so the type is the provider's own claim and may be empty.
      kept["mimeType"] = media.mime_type;
      outputs.push_back(std::move(kept));
      continue;
    }
    auto fetched = ProtocolMediaBytes(ctx, deps.transport, config, media);
    if (!fetched) return Fail(fetched.error());
    // Normalizing with the bytes can replace a generic type: PNG data served as
    // application/octet-stream ends up as image/png.
    std::string type = NormalizedMediaMIMEType(fetched->mime_type, fetched->bytes);
    if (mode == GenerationMode::kImage) {
      if (auto valid = ValidateImageArtifact(fetched->bytes, type); !valid)
        return Fail(valid.error());
    } else {
      auto audio = ValidateGeneratedAudio(type, fetched->bytes, config.audio_format);
      if (!audio) return Fail(audio.error());
      // Validation may settle on a better type than the reply's, and the data URL has to carry
      // that one.
      type = *audio;
    }
    outputs.push_back(FetchedOutput(type, fetched->bytes));
  }
  out["mode"] = word;
  if (mode == GenerationMode::kAudio || mode == GenerationMode::kVideo) {
    // The list was not empty and each pass of the loop either appended one output or returned, so
    // front() exists.
    out[word] = outputs.front();
    return out;
  }
  out["images"] = std::move(outputs);
  json::array layers;
  // Each image reference produced exactly one entry in "images", so the position here is also the
  // position there. Images without a filled layer object are skipped, but the others keep their
  // original index.
  for (size_t i = 0; i < result->images.size(); ++i) {
    auto layer = result->images[i].metadata.find("layer");
    if (layer == result->images[i].metadata.end() || !layer->value().is_object() ||
        layer->value().get_object().empty()) {
      continue;
    }
    json::object record = layer->value().get_object();
    // Overwrites an "imageIndex" that the provider may have put in the layer; `record` is a copy,
    // so the result itself stays unchanged.
    record["imageIndex"] = int64_t(i);
    layers.push_back(std::move(record));
  }
  if (!layers.empty()) out["imageLayers"] = std::move(layers);
  if (!result->usage.empty()) out["usage"] = result->usage;
  return out;
}

}  // namespace

zolvex::Result<json::object> FinishProtocolResult(
    const Context& ctx, const ProtocolResultDeps& deps, std::string_view mode,
    std::string_view task_id, const protocol::Result* result, const ProtocolVideoRenewal& renewal,
    const Config& config, const VideoPollPolicy& policy) {
  return FinishResult(ctx, deps, ParseGenerationMode(mode), mode, task_id, result, renewal, config,
                      policy);
}

zolvex::Result<json::object> FinishProtocolAdapterResult(
    const Context& ctx_in, const ProtocolResultDeps& deps, const protocol::Adapter& adapter,
    std::string_view task_id, const protocol::Result* result, const Input& input,
    const protocol::GenerationRequest& request, const VideoPollPolicy& policy_in) {
  const std::string& word = input.mode;
  const GenerationMode mode = ParseGenerationMode(word);
  const Config& config = input.config;
  Context ctx = ctx_in;
  VideoPollPolicy policy = policy_in;
  if (mode == GenerationMode::kVideo) {
    policy = VideoPollPolicyForConfig(ctx, config, std::move(policy));
    // Provider downloads on the channel's origin then authenticate the way
    // the protocol declares for its media, not with the built-in scheme.
    if (const auto* media_auth = adapter.Capabilities().media_auth) {
      ctx = WithVideoProtocolAuth(ctx, media_auth->MediaAuth());
    }
  }
  // Runs only inside the downloads below, while everything captured lives.
  ProtocolVideoRenewal renewal = [&](const Context& c,
                                     size_t index) -> zolvex::Result<videoResultSource> {
    std::string product_id;
    // With no result or an index beyond its videos, the product id stays empty and the query has
    // only the index to go by.
    if (result != nullptr && index < result->videos.size()) {
      product_id = Trim(result->videos[index].id);
    }
    return QueryProtocolVideoSource(c, deps, adapter, task_id, index, product_id, input, request);
  };
  if (HasOutput(mode, result)) {
    return FinishResult(ctx, deps, mode, word, task_id, result, renewal, config, policy);
  }
  const protocol::Capabilities capabilities = adapter.Capabilities();
  const auto* builder = capabilities.result;
  const auto* available = capabilities.result_capability;
  if (builder == nullptr || available == nullptr || !available->ResultAvailable()) {
    // Without output this call yields the matching error for media modes, or the blank text as it
    // is. There is no link to renew, hence the empty renewal.
    return FinishResult(ctx, deps, mode, word, task_id, result, nullptr, config, policy);
  }
  protocol::PollContext poll;
  poll.base_url = config.base_url;
  poll.model = request.model;
  poll.request = request;
  poll.task_id = task_id;
  auto spec = builder->BuildResult(ctx, poll);
  if (!spec) return Fail(spec.error());

  ProtocolReply reply;
  if (mode == GenerationMode::kVideo) {
    ZX_ASSIGN_OR_RETURN(videoResultSource source,
                        ProtocolVideoRequestSource(deps.transport, config, *spec));
    // With a store the artifact is final after the download, so it is returned here and does not
    // pass through FinishResult.
    if (HasGeneratedVideoFileStore(ctx)) {
      auto stored = DownloadVideoArtifactMap(ctx, task_id, RenewalOf(renewal, 0), "video", config,
                                             policy, std::move(source));
      if (!stored) {
        // A failure to persist the video keeps its own error; the prefix below would present it as
        // a failed download.
        if (stored.error().As<failure::VideoPersistError>() != nullptr) {
          return Fail(stored.error());
        }
        return Fail(ResultWrap("声明式协议结果下载失败：", stored.error()));
      }
      return json::object{{"mode", "video"}, {"video", std::move(*stored)}};
    }
    // A result request delivers a single video, so the renewal is bound to output 0. The body
    // stays in memory and continues as a data URL.
    auto fetched = RunVideoDownload(ctx, task_id,
                                    VideoResultDownloader(config, std::string(task_id),
                                                          std::move(source), RenewalOf(renewal, 0)),
                                    policy);
    if (!fetched) return Fail(ResultWrap("声明式协议结果下载失败：", fetched.error()));
    reply = ProtocolReply{std::move(fetched->body), std::move(fetched->content_type)};
  } else {
    CallMeta kind;
    kind.request_kind = "download";
    Context download = EnrichCallMeta(ctx, kind);
    auto fetched =
        ExecuteProtocolBinaryRequestWithConsumer(download, deps.transport, nullptr, config, *spec);
    if (!fetched) return Fail(ResultWrap("声明式协议结果下载失败：", fetched.error()));
    reply = std::move(*fetched);
  }
  if (reply.body.empty()) return Fail("声明式协议结果下载返回空内容");
  // Parameters are cut off because the type becomes part of the data URL built below.
  std::string type =
      Trim(std::string_view(reply.content_type).substr(0, reply.content_type.find(';')));
  // The generic type keeps the way open for ValidateGeneratedAudio to fall back on the requested
  // audio format.
  if (type.empty()) type = "application/octet-stream";
  protocol::MediaReference fetched;
  fetched.data_url = DataURL(type, reply.body);
  fetched.mime_type = type;
  protocol::Result downloaded;
  switch (mode) {
    case GenerationMode::kAudio:
      downloaded.audios.push_back(std::move(fetched));
      break;
    case GenerationMode::kImage:
      downloaded.images.push_back(std::move(fetched));
      break;
    case GenerationMode::kVideo:
      downloaded.videos.push_back(std::move(fetched));
      break;
    // These modes have no media list that could carry the downloaded body.
    case GenerationMode::kText:
    case GenerationMode::kUnknown:
      return Fail("声明式协议结果下载不支持生成模式 " + word);
  }
  // The media is now inline, so there is no link that could expire and no renewal is passed.
  return FinishResult(ctx, deps, mode, word, task_id, &downloaded, nullptr, config, policy);
}

}  // namespace zolvex::generation
