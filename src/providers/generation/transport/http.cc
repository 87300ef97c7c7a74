/*
 * Builds provider requests, sends them and turns the replies into bytes or JSON. A builder joins
 * address and path, sets credentials and then the channel's headers, and passes the request by
 * value down DoJSON, DoBinary and DoBinaryWithConsumer to the transport; streaming calls enter at
 * DoBinaryWithConsumer. Per-call extras (submission key, download authentication, a replacement
 * GET reader) travel in the Context, so the functions share no mutable state. Order matters in the
 * builders, since a header set later can replace an earlier one, and in DoBinary, where image
 * handling comes before sending. DecodeProviderJSON then decides whether a delivered reply is
 * really a failure.
 */
#include "providers/generation/transport/http.h"

#include <algorithm>
#include <boost/json.hpp>
#include <cstring>
#include <span>
#include <utility>

#include "base/kernel/text.h"
#include "providers/failure/business.h"
#include "providers/failure/classify.h"
#include "providers/failure/errors.h"
#include "providers/generation/managed.h"
#include "providers/generation/runtime.h"
#include "providers/generation/transport/auth.h"
#include "providers/generation/transport/image_replay.h"
#include "providers/generation/transport/protocol_auth.h"
#include "providers/generation/transport/provider_request_log.h"
#include "providers/generation/transport/url.h"
#include "providers/protocol/types.h"
#include "system/channelurl/join.h"
#include "system/outbound/header_rules.h"
#include "system/outbound/url.h"

namespace zolvex::generation {
namespace {

namespace json = boost::json;

// The context finds a value by its type, so each extra has a struct of its own; storing a bare
// string could collide with another string.
struct SubmissionKeyValue {
  std::string key;
};
struct VideoProtocolAuthValue {
  protocol::ManifestAuth auth;
};
// Wraps the function pointer to give it a distinct type as well; a null pointer inside counts as
// no reader.
struct PlainGetReaderValue {
  PlainGetReader read = nullptr;
};

ProviderRequest NewRequest(const Context& ctx, std::string method, std::string url) {
  ProviderRequest request;
  request.ctx = ctx;
  request.http.method = std::move(method);
  request.http.url = std::move(url);
  return request;
}

void SetBearer(outbound::HttpRequest& http, const Config& config) {
  http.headers.Set("Authorization", "Bearer " + config.api_key);
}

Error PayloadFailure(std::string raw) {
  // The message must be made first, because the next line moves raw away.
  std::string message = failure::ClassifyText(raw).UserMessage();
  return failure::PayloadError(std::move(raw), std::move(message)).ToError();
}

bool NonEmptyString(const json::value* v) {
  return v != nullptr && v->is_string() && !v->get_string().empty();
}

}  // namespace

Context WithSubmissionKey(const Context& ctx, std::string_view key) {
  std::string trimmed = Trim(key);
  // A blank key does not clear one set further out: the returned context still carries the earlier
  // key. " k1 " is stored as "k1".
  if (trimmed.empty()) return ctx;
  return ctx.WithValue(SubmissionKeyValue{std::move(trimmed)});
}

std::string SubmissionKeyFromContext(const Context& ctx) {
  const auto* value = ctx.Value<SubmissionKeyValue>();
  return value ? Trim(value->key) : std::string();
}

Context WithVideoProtocolAuth(const Context& ctx, const protocol::ManifestAuth& auth) {
  return ctx.WithValue(VideoProtocolAuthValue{auth});
}

const protocol::ManifestAuth* VideoProtocolAuthFromContext(const Context& ctx) {
  const auto* value = ctx.Value<VideoProtocolAuthValue>();
  // Points into the value held by the context, so it must not be kept longer than that context.
  return value ? &value->auth : nullptr;
}

Context WithPlainGetReader(const Context& ctx, PlainGetReader reader) {
  return ctx.WithValue(PlainGetReaderValue{reader});
}

void ApplyZolvexVideoDeliveryHeader(const Context& ctx, outbound::HttpRequest& request,
                                    const Config& config) {
  // The header is set only when every check passes; any mismatch, including an address that does
  // not parse, leaves the request untouched and reports nothing.
  if (request.method != "GET" || !IsZolvexVideoConfig(ctx, config)) return;
  if (!SameProviderOrigin(config.base_url, request.url)) return;
  auto collection = outbound::ParseURL(channelurl::Join(config.base_url, "/videos", "/v1"));
  auto target = outbound::ParseURL(request.url);
  if (!collection || !target) return;
  // The closing slash stops a sibling path with the same beginning from matching. With a
  // collection path of "/v1/videos", "/v1/videos/vid_1" passes and "/v1/videos-old/vid_1" does
  // not.
  std::string prefix = collection->path + "/";
  if (!target->path.starts_with(prefix)) return;
  std::string_view rest = std::string_view(target->path).substr(prefix.size());
  // Exactly one segment must remain: "vid_1" qualifies, while an empty rest or "vid_1/content"
  // does not.
  if (rest.empty() || rest.find('/') != std::string_view::npos) return;
  request.headers.Set("X-Zolvex-Video-Delivery", "direct");
}

namespace {

// The channel's headers are applied last so that they may replace the
// JSON content type, as they can for every other provider call.
ProviderRequest NewJSONTextRequest(const Context& ctx, std::string method, std::string url,
                                   const std::string* body, const Config& config) {
  ProviderRequest request =
      NewRequest(WithCallSecrets(ctx, config), std::move(method), std::move(url));
  // The request takes its own copy, since body may point at a caller's local, as it does in
  // NewJSONRequest.
  if (body != nullptr) request.http.body = *body;
  ApplyAuth(&request.http, config);
  if (body != nullptr) request.http.headers.Set("Content-Type", "application/json");
  outbound::ApplyOutboundHeaders(&request.http, config.headers);
  return request;
}

}  // namespace

zolvex::Result<ProviderRequest> NewJSONRequest(const Context& ctx, std::string method,
                                               std::string url, const json::value* body,
                                               const Config& config) {
  // A null pointer and a JSON null differ: the pointer means no body at all, while a JSON null is
  // sent as the text "null" with a JSON content type.
  if (body == nullptr)
    return NewJSONTextRequest(ctx, std::move(method), std::move(url), nullptr, config);
  std::string text = json::serialize(*body);
  return NewJSONTextRequest(ctx, std::move(method), std::move(url), &text, config);
}

zolvex::Result<ProviderRequest> NewProviderExternalRequest(const Context& ctx,
                                                           std::string_view address,
                                                           const Config& config) {
  std::string target = ProviderDownloadURL(config.base_url, address);
  ProviderRequest request =
      NewRequest(WithCallSecrets(WithProviderDownload(ctx), config), "GET", target);
  // Every credential and channel header is added below this line, so a target on another origin
  // leaves here with neither. Keep new headers of that kind below it.
  if (!SameProviderOrigin(config.base_url, target)) return request;
  // Authentication stored by WithVideoProtocolAuth replaces the built-in one rather than adding to
  // it. If it cannot be applied, the error is returned and no request is built.
  if (const auto* auth = request.ctx.Value<VideoProtocolAuthValue>()) {
    ZX_RETURN_IF_ERROR(ApplyProtocolAuth(request, config, auth->auth, ProviderClock(request.ctx)));
  } else {
    ApplyAuth(&request.http, config);
  }
  outbound::ApplyOutboundHeaders(&request.http, config.headers);
  return request;
}

zolvex::Result<json::value> PostJSON(const Context& ctx, std::string_view path,
                                     const json::value& body, const Config& config,
                                     JSONTarget target) {
  ZX_ASSIGN_OR_RETURN(
      ProviderRequest request,
      NewJSONRequest(ctx, "POST", channelurl::Join(config.base_url, path, "/v1"), &body, config));
  return DoJSON(std::move(request), target);
}

zolvex::Result<json::value> GetJSON(const Context& ctx, std::string_view path, const Config& config,
                                    JSONTarget target) {
  ProviderRequest request = NewRequest(WithCallSecrets(ctx, config), "GET",
                                       channelurl::Join(config.base_url, path, "/v1"));
  SetBearer(request.http, config);
  outbound::ApplyOutboundHeaders(&request.http, config.headers);
  // Comes after the channel's headers, and the function itself checks whether this address is a
  // managed video task, so other GETs pass through unchanged.
  ApplyZolvexVideoDeliveryHeader(request.ctx, request.http, config);
  return DoJSON(std::move(request), target);
}

namespace {

// Hands out the body in pieces and does not rewind. A 10-byte body read with a 4-byte buffer gives
// 4, 4, 2 and then 0, and 0 is the end.
class InMemoryBodyReader final : public outbound::BodyReader {
 public:
  explicit InMemoryBodyReader(std::string body) : body_(std::move(body)) {}
  zolvex::Result<size_t> Read(std::span<char> buffer) override {
    // offset_ never passes the body's size, because n is capped by what remains; the unsigned
    // subtraction therefore cannot wrap.
    const size_t n = std::min(buffer.size(), body_.size() - offset_);
    std::memcpy(buffer.data(), body_.data() + offset_, n);
    offset_ += n;
    return n;
  }

 private:
  std::string body_;
  size_t offset_ = 0;
};

}  // namespace

std::shared_ptr<outbound::BodyReader> MemoryBodyReader(std::string body) {
  return std::make_shared<InMemoryBodyReader>(std::move(body));
}

zolvex::Result<json::value> PostForm(const Context& ctx, std::string_view path,
                                     std::string_view content_type,
                                     std::shared_ptr<outbound::BodyReader> body,
                                     int64_t body_length, const Config& config, JSONTarget target) {
  ProviderRequest request = NewRequest(WithCallSecrets(ctx, config), "POST",
                                       channelurl::Join(config.base_url, path, "/v1"));
  SetBearer(request.http, config);
  // The caller supplies the whole content type, since a multipart boundary has to match the body
  // it already wrote. The channel's headers follow and may still replace it.
  request.http.headers.Set("Content-Type", std::string(content_type));
  outbound::ApplyOutboundHeaders(&request.http, config.headers);
  // The reader is handed over with its stated length and not read here, so a large form need not
  // be held in memory by this function.
  request.http.body_reader = std::move(body);
  request.http.body_length = body_length;
  return DoJSON(std::move(request), target);
}

zolvex::Result<BinaryReply> PostStreamingBinary(const Context& ctx, std::string_view path,
                                                const json::value& body, const Config& config,
                                                const ChunkConsumer& consumer) {
  return PostStreamingJSONText(ctx, path, json::serialize(body), "text/event-stream", config,
                               consumer);
}

zolvex::Result<BinaryReply> PostStreamingJSONText(const Context& ctx, std::string_view path,
                                                  std::string body, std::string_view accept,
                                                  const Config& config,
                                                  const ChunkConsumer& consumer) {
  ProviderRequest request = NewJSONTextRequest(
      ctx, "POST", channelurl::Join(config.base_url, path, "/v1"), &body, config);
  // Set after the channel's headers, unlike Content-Type, so the reply format this call needs has
  // the last word.
  request.http.headers.Set("Accept", std::string(accept));
  // Goes past DoBinary, so neither image replay nor the image interceptor sees a streaming call.
  return DoBinaryWithConsumer(std::move(request), consumer);
}

zolvex::Result<json::value> PostGeminiJSON(const Context& ctx, std::string_view path,
                                           const json::value& body, const Config& config,
                                           JSONTarget target) {
  ZX_ASSIGN_OR_RETURN(
      ProviderRequest request,
      NewJSONRequest(ctx, "POST", channelurl::Join(config.base_url, path, "/v1beta"), &body,
                     config));
  // NewJSONRequest has already applied the usual authentication; this header is added on top of
  // it.
  request.http.headers.Set("x-goog-api-key", config.api_key);
  // The key sits in a header of its own, so its name is listed among the request's secret headers.
  request.http.secret_headers.push_back("x-goog-api-key");
  // The channel's headers were applied once inside NewJSONRequest. They are applied again so that
  // they also come after the key set above.
  outbound::ApplyOutboundHeaders(&request.http, config.headers);
  return DoJSON(std::move(request), target);
}

zolvex::Result<json::value> GetGeminiJSON(const Context& ctx, std::string_view path,
                                          const Config& config, JSONTarget target) {
  ProviderRequest request = NewRequest(WithCallSecrets(ctx, config), "GET",
                                       channelurl::Join(config.base_url, path, "/v1beta"));
  // Unlike the POST, which starts from NewJSONRequest, this request carries the key in this header
  // alone and gets no built-in authentication.
  request.http.headers.Set("x-goog-api-key", config.api_key);
  request.http.secret_headers.push_back("x-goog-api-key");
  outbound::ApplyOutboundHeaders(&request.http, config.headers);
  return DoJSON(std::move(request), target);
}

zolvex::Result<BinaryReply> GetExternalBinary(const Context& ctx, std::string_view address) {
  // Takes no Config, so there is no channel key or header that could reach the address.
  return DoBinary(NewRequest(ctx, "GET", std::string(address)));
}

zolvex::Result<BinaryReply> GetProviderExternalBinary(const Context& ctx, std::string_view address,
                                                      const Config& config) {
  ZX_ASSIGN_OR_RETURN(ProviderRequest request, NewProviderExternalRequest(ctx, address, config));
  return DoBinary(std::move(request));
}

// Every non-streaming call in this group passes here. The request is first negotiated for image
// replay, then offered to the runtime's interceptor, then checked for the durable path, and only
// after that sent; an error at any step ends the call before sending.
zolvex::Result<BinaryReply> DoBinary(ProviderRequest request) {
  ZX_ASSIGN_OR_RETURN(request, NegotiateImageReplay(std::move(request)));
  auto [runtime, has_runtime] = RuntimeFromContext(request.ctx);
  // Both checks are needed: the context may carry no runtime, and a runtime may come without an
  // image handler.
  if (has_runtime && runtime.images) {
    ZX_ASSIGN_OR_RETURN(InterceptedImageRequest intercepted,
                        runtime.images->Intercept(request.ctx, request.http));
    // A handled request is answered from the interceptor's body and content type and does not
    // reach the transport. An unhandled one carries on with the same request.
    if (intercepted.handled) {
      return BinaryReply{std::move(intercepted.body), std::move(intercepted.content_type)};
    }
  }
  // A replayable submission goes out only through the durable path, which
  // keeps its idempotency key and record.
  if (RecoverableImageEndpoint(request.ctx, request.http)) {
    return Fail(kErrImageReplayOwnerMissing);
  }
  return DoBinaryWithConsumer(std::move(request), nullptr);
}

zolvex::Result<BinaryReply> DoBinaryWithConsumer(ProviderRequest request,
                                                 const ChunkConsumer& consumer) {
  // The stored reader returns a whole reply and has no way to feed chunks, so a GET with a
  // consumer goes to the transport even when a reader is present.
  if (request.http.method == "GET" && !consumer) {
    const auto* reader = request.ctx.Value<PlainGetReaderValue>();
    if (reader != nullptr && reader->read != nullptr) return reader->read(std::move(request));
  }
  // Only the http part is moved out, so request.ctx is still valid as the other argument.
  return DoBinaryWithAdmission(request.ctx, std::move(request.http), consumer, nullptr);
}

zolvex::Result<BinaryReply> DoBinaryWithDispatchAdmission(ProviderRequest request,
                                                          const DispatchHook& hook) {
  // Calls the transport directly, so a stored plain GET reader and the image steps of DoBinary
  // play no part and the hook stays tied to a real send.
  return DoBinaryWithAdmission(WithBinaryNoRedirect(request.ctx), std::move(request.http), nullptr,
                               hook);
}

zolvex::Result<json::value> DoJSON(ProviderRequest request, JSONTarget target) {
  ZX_ASSIGN_OR_RETURN(BinaryReply reply, DoBinary(std::move(request)));
  return DecodeProviderJSON(reply, target);
}

// Works in stages: parse, check the shape, then look for a failure reported inside the payload.
// The target sets how far it goes. Text that does not parse or has the wrong shape gives a decode
// error; a well-formed failure report gives a payload error.
zolvex::Result<json::value> DecodeProviderJSON(const BinaryReply& reply, JSONTarget target) {
  boost::system::error_code ec;
  json::value value = json::parse(reply.body, ec);
  if (ec) {
    // The content type is consulted only after parsing fails, to choose the message. Valid JSON
    // labelled "text/plain" is accepted, while an HTML page is reported by its type and a cut-off
    // JSON reply by the parser's message.
    if (reply.content_type.find("json") == std::string::npos) {
      return Fail(failure::NewResponseDecodeError(
          Error::New("接口返回非 JSON 内容：" + reply.content_type)));
    }
    return Fail(failure::NewResponseDecodeError(Error::New("解析上游响应失败：" + ec.message())));
  }
  // Returns before the object check, so arrays, plain values and even error objects reach the
  // caller, who has to judge them.
  if (target == JSONTarget::kAny) return value;
  const json::object* object = value.if_object();
  if (object == nullptr) {
    // A literal null passes for image replies, so image callers must be ready for a value that is
    // not an object; for kMap it is a decode error.
    if (target == JSONTarget::kImage && value.is_null()) return value;
    return Fail(failure::NewResponseDecodeError(Error::New("上游响应不是 JSON 对象")));
  }
  if (target == JSONTarget::kImage) {
    const json::value* err = object->if_contains("error");
    if (err != nullptr && err->is_object()) {
      const json::object& e = err->get_object();
      // An error object counts when it has a message or a usable code. An empty {"error":{}} is
      // not a failure by itself, and the check of "code" below still follows.
      if (NonEmptyString(e.if_contains("message")) ||
          !failure::NormalizedUpstreamErrorCode(e.if_contains("code")).empty()) {
        // Only the inner error object is classified here; the code check below passes the whole
        // payload, because there the details sit at the top level.
        return Fail(PayloadFailure(json::serialize(e)));
      }
    }
    const json::value* code = object->if_contains("code");
    // A missing or null code says nothing either way and must not be read as a failure.
    if (code != nullptr && !code->is_null() && failure::BusinessCodeFailed(code)) {
      return Fail(PayloadFailure(json::serialize(*object)));
    }
    return value;
  }
  // Objects other than image replies get the broader business check first; its verdict ends the
  // call before the error object is looked at.
  failure::BusinessFailure business = failure::PayloadBusinessFailure(*object);
  if (business.failed) {
    std::string raw = json::serialize(*object);
    if (Trim(raw).empty() || raw == "null") raw = business.message;
    return Fail(PayloadFailure(std::move(raw)));
  }
  const json::value* err = object->if_contains("error");
  // Catches a reply that the business check let through but that still carries an error with a
  // message. An error that is null, or an object whose message is empty, does not fail the reply
  // here.
  if (err != nullptr && err->is_object() &&
      NonEmptyString(err->get_object().if_contains("message"))) {
    return Fail(PayloadFailure(json::serialize(*object)));
  }
  return value;
}

}  // namespace zolvex::generation
