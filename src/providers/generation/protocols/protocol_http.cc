#include "providers/generation/protocols/protocol_http.h"

#include <boost/url.hpp>

#include "base/kernel/text.h"
#include "base/platform/multipart_writer.h"
#include "providers/failure/errors.h"
#include "providers/generation/delivery/video_download.h"
#include "providers/generation/media.h"
#include "providers/generation/transport/form_query.h"
#include "providers/generation/transport/protocol_auth.h"
#include "providers/generation/transport/url.h"
#include "providers/generation/transport/video_delivery.h"
#include "providers/protocol/value.h"
#include "system/channelurl/join.h"
#include "system/outbound/header_rules.h"
#include "system/outbound/http.h"
#include "system/outbound/transport.h"

namespace zolvex::generation {
namespace {

// The message carries the cause's text after the full-width colon; the
// cause stays on the chain for callers that test for it.
Error WrapWithText(std::string message, const Error& cause) {
  return Error::WithIdentity(Error::New(message + cause.Text()), cause);
}

std::string BaseContentType(std::string_view declared) {
  size_t semi = declared.find(';');
  return ToLowerAscii(Trim(declared.substr(0, semi)));
}

bool IsArkVideoProtocol(std::string_view interface_type) {
  return interface_type == "volcengine-ark-video" ||
         interface_type == "volcengine-ark-agent-plan-video";
}

// A Go-style %q: the text in double quotes with quote, backslash and
// non-printable characters escaped.
std::string QuotedFormName(std::string_view text) { return QuoteText(text); }

void AppendFormValues(const protocol::Value& value, std::vector<std::string>& out) {
  using Kind = protocol::Value::Kind;
  switch (value.kind()) {
    case Kind::kNothing:
      return;
    case Kind::kList:
      for (const protocol::Value& element : value.AsList()) AppendFormValues(element, out);
      return;
    case Kind::kBool:
      out.emplace_back(value.AsBool() ? "true" : "false");
      return;
    case Kind::kInt:
      out.push_back(std::to_string(value.AsInt()));
      return;
    case Kind::kDouble:
      out.push_back(protocol::PlainDouble(value.AsDouble()));
      return;
    case Kind::kText:
      out.push_back(value.AsText());
      return;
    case Kind::kObject:
      out.push_back(protocol::ValueJsonText(value));
      return;
  }
}

zolvex::Result<ProtocolBody> MultipartBody(const Context& ctx, const ProtocolTransport& transport,
                                           const Config& config,
                                           const protocol::RequestSpec& spec) {
  ProtocolBody body;
  body.present = true;
  auto writer = platform::MultipartWriter::New([&body](std::string_view bytes) -> Status {
    body.bytes.append(bytes);
    return {};
  });
  if (!writer) return Fail(writer.error());
  if (spec.body.IsObject()) {
    // Members of a Value object are kept in byte order of their keys.
    for (const auto& member : spec.body.AsObject()) {
      for (const std::string& text : ProtocolFormValues(member.value)) {
        if (auto w = writer->WriteField(member.key, text); !w) return Fail(w.error());
      }
    }
  }
  for (const protocol::RequestFilePart& part : spec.files) {
    std::string bytes;
    std::string found_type;
    if (!part.data.empty()) {
      bytes = part.data;
      found_type = NormalizedMediaMIMEType(part.mime_type, bytes);
    } else {
      auto media = ProtocolMediaBytes(ctx, transport, config, part.reference);
      if (!media) {
        return Fail(WrapWithText("读取 multipart 文件 " + part.name + " 失败：", media.error()));
      }
      bytes = std::move(media->bytes);
      found_type = std::move(media->mime_type);
    }
    std::string type = FirstNonEmptyOf(part.mime_type, found_type);
    if (type.empty()) type = "application/octet-stream";
    platform::MultipartWriter::Headers headers = {
        {"Content-Disposition", "form-data; name=" + QuotedFormName(part.name) + "; filename=" +
                                    QuotedFormName(SafeProtocolFilename(part.filename))},
        {"Content-Type", type}};
    if (auto w = writer->CreatePart(headers); !w) return Fail(w.error());
    if (auto w = writer->Write(bytes); !w) return Fail(w.error());
  }
  if (auto w = writer->Close(); !w) return Fail(w.error());
  body.content_type = writer->FormDataContentType();
  return body;
}

}  // namespace

std::vector<std::string> ProtocolFormValues(const protocol::Value& value) {
  std::vector<std::string> out;
  AppendFormValues(value, out);
  return out;
}

std::string SafeProtocolFilename(std::string_view name) {
  std::string trimmed = Trim(name);
  std::string_view base = trimmed;
  if (size_t slash = base.find_last_of("/\\"); slash != std::string_view::npos) {
    base.remove_prefix(slash + 1);
  }
  std::string out;
  for (char c : base) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == '"') continue;
    out.push_back(c);
  }
  return out.empty() ? std::string("upload.bin") : out;
}

zolvex::Result<ProtocolBody> ProtocolRequestBody(const Context& ctx,
                                                 const ProtocolTransport& transport,
                                                 const Config& config,
                                                 const protocol::RequestSpec& spec) {
  if (spec.body.IsNothing() && spec.files.empty()) return ProtocolBody{};
  std::string base = BaseContentType(spec.content_type);
  if (base == "multipart/form-data") return MultipartBody(ctx, transport, config, spec);
  ProtocolBody body;
  body.present = true;
  if (base == "application/x-www-form-urlencoded") {
    QueryPairs pairs;
    if (spec.body.IsObject()) {
      for (const auto& member : spec.body.AsObject()) {
        for (std::string& text : ProtocolFormValues(member.value)) {
          pairs.emplace_back(member.key, std::move(text));
        }
      }
    }
    body.bytes = FormEncode(std::move(pairs));
    body.content_type = base;
    return body;
  }
  if (base == "application/octet-stream") {
    if (!spec.body.IsText()) return Fail("二进制协议请求体必须是字节或字符串");
    const std::string& text = spec.body.AsText();
    if (text.starts_with("data:")) {
      auto inline_media = DecodeProviderDataURL(text);
      if (!inline_media) return Fail(inline_media.error());
      body.bytes = std::move(inline_media->bytes);
      body.content_type = Trim(inline_media->media_type).empty() ? base : inline_media->media_type;
      return body;
    }
    body.bytes = text;
    body.content_type = base;
    return body;
  }
  if (base.empty() || base == "application/json") {
    body.bytes = protocol::ValueJsonText(spec.body);
    body.content_type = "application/json";
    if (IsArkVideoProtocol(config.interface_type) && body.bytes.size() > kArkVideoBodyLimit) {
      return Fail(
          "video request body exceeds the 64 MiB request limit; use public media URLs instead of "
          "inline base64");
    }
    return body;
  }
  return Fail("声明式协议暂不支持 " + spec.content_type + " 请求体");
}

zolvex::Result<ProviderRequest> BuildProtocolHTTPRequest(const Context& ctx,
                                                         const ProtocolTransport& transport,
                                                         const Config& config,
                                                         const protocol::RequestSpec& spec) {
  auto unsent = [](const Error& e) { return Fail(failure::NewRequestPreparationError(e)); };
  if (auto valid = spec.Validate(); !valid) return unsent(valid.error());
  auto body = ProtocolRequestBody(ctx, transport, config, spec);
  if (!body) return unsent(body.error());
  auto url = ProtocolRequestURL(config.base_url, spec);
  if (!url) return unsent(url.error());

  ProviderRequest request;
  request.ctx = ctx;
  request.http.method = ToUpperAscii(Trim(spec.method));
  request.http.url = *url;
  request.http.body = std::move(body->bytes);
  if (!body->content_type.empty()) request.http.headers.Set("Content-Type", body->content_type);

  bool foreign_delivery =
      VideoDeliveryIdle(ctx).count() != 0 && !SameProviderOrigin(config.base_url, request.http.url);
  if (!foreign_delivery) {
    bool multipart = BaseContentType(body->content_type) == "multipart/form-data";
    for (const auto& [name, value] : spec.headers) {
      std::string key = outbound::CanonicalHeaderKey(name);
      // A declared multipart type without a boundary would make the body
      // unreadable; the boundary of the body written stays.
      if (multipart && key == "Content-Type" && BaseContentType(value) == "multipart/form-data" &&
          ToLowerAscii(value).find("boundary=") == std::string::npos) {
        continue;
      }
      request.http.headers.Set(key, value);
    }
    outbound::ApplyOutboundHeaders(&request.http, config.headers);
    if (auto auth = ApplyProtocolAuth(request, config, spec.auth, *transport.clock); !auth) {
      return unsent(auth.error());
    }
  }
  return request;
}

zolvex::Result<ProtocolReply> ExecuteProtocolBinaryRequestWithConsumer(
    const Context& ctx, const ProtocolTransport& transport, const StreamChunkConsumer* consumer,
    const Config& config, const protocol::RequestSpec& spec) {
  auto request = BuildProtocolHTTPRequest(ctx, transport, config, spec);
  if (!request) return Fail(request.error());
  if (consumer != nullptr) request->http.headers.Set("Accept", "text/event-stream");
  if (!transport.sender) {
    return Fail(failure::NewRequestNotSentError(Error::New("provider transport is not available")));
  }
  return transport.sender->Send(std::move(*request), consumer);
}

zolvex::Result<VideoFile> ExecuteProtocolVideoFileRequest(const Context& ctx,
                                                          const ProtocolTransport& transport,
                                                          const Config& config,
                                                          const protocol::RequestSpec& spec) {
  ZX_ASSIGN_OR_RETURN(ProviderRequest request,
                      BuildProtocolHTTPRequest(ctx, transport, config, spec));
  return ExecuteVideoRequestToFile(std::move(request));
}

zolvex::Result<std::string> ExecuteProtocolRequest(const Context& ctx,
                                                   const ProtocolTransport& transport,
                                                   const Config& config,
                                                   const protocol::RequestSpec& spec) {
  auto reply = ExecuteProtocolBinaryRequestWithConsumer(ctx, transport, nullptr, config, spec);
  if (!reply) return Fail(reply.error());
  return std::move(reply->body);
}

zolvex::Result<ProtocolMedia> ProtocolMediaBytesOnce(const Context& ctx,
                                                     const ProtocolTransport& transport,
                                                     const Config& config,
                                                     const protocol::MediaReference& ref) {
  if (!Trim(ref.data_url).empty()) {
    auto media = DecodeProviderDataURL(Trim(ref.data_url));
    if (!media) return Fail(media.error());
    return ProtocolMedia{std::move(media->bytes), std::move(media->media_type)};
  }
  std::string url = Trim(ref.url);
  if (url.empty()) return Fail("声明式协议媒体结果地址为空");
  if (!transport.sender) return Fail("provider media download is not available");
  auto reply = transport.sender->GetBinary(ctx, config, url);
  if (!reply) return Fail(reply.error());
  std::string type = NormalizedMediaMIMEType(reply->content_type, reply->body);
  return ProtocolMedia{std::move(reply->body), std::move(type)};
}

zolvex::Result<ProtocolMedia> ProtocolMediaBytes(const Context& ctx,
                                                 const ProtocolTransport& transport,
                                                 const Config& config,
                                                 const protocol::MediaReference& ref) {
  constexpr std::string_view kFailed = "声明式协议媒体结果下载失败：";
  for (int attempt = 1;; ++attempt) {
    auto media = ProtocolMediaBytesOnce(ctx, transport, config, ref);
    if (media) return media;
    if (attempt == 3 || !RetryableProtocolMediaDownload(media.error())) {
      return Fail(WrapWithText(std::string(kFailed), media.error()));
    }
    if (!transport.clock->SleepFor(ctx, std::chrono::seconds(attempt))) {
      Status why = ctx.Err();
      Error cause = why ? kErrCanceled : why.error();
      return Fail(WrapWithText(std::string(kFailed), cause));
    }
  }
}

bool RetryableProtocolMediaDownload(const Error& error) {
  if (error.Is(kErrCanceled) || error.Is(kErrDeadlineExceeded)) return false;
  if (error.As<outbound::HTTPStatusError>() != nullptr) return false;
  if (outbound::IsConnectionInterrupted(error) || error.Is(outbound::kErrUnexpectedEOF)) {
    return true;
  }
  std::string text = ToLowerAscii(error.Text());
  for (std::string_view needle : {"tls handshake timeout", "connection reset", "unexpected eof",
                                  "broken pipe", "timed out", "timeout", "temporar"}) {
    if (text.find(needle) != std::string::npos) return true;
  }
  return false;
}

}  // namespace zolvex::generation
