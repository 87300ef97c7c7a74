/*
 * Turns the reference images, videos and audios of a full-video request into links the provider
 * can fetch. PrepareFullVideoReferences lets other requests through untouched, and
 * PrepareFullVideo works on copies of the three lists, so a failure on one item leaves the input
 * as it was. For each item UploadFullVideoReference either accepts an existing https link or reads
 * the bytes, opens an upload with their size and digest, sends the chunks the provider lacks and
 * asks for completion. The final receipt must match the local bytes before its link replaces the
 * item's own source.
 */
#include "providers/generation/managed/fullvideo_upload.h"

#include <boost/json.hpp>
#include <cmath>
#include <set>
#include <utility>
#include <vector>

#include "base/kernel/text.h"
#include "providers/failure/errors.h"
#include "providers/generation/mode.h"
#include "providers/generation/protocols/protocol_http.h"
#include "providers/generation/protocols/protocol_transport_binding.h"
#include "providers/generation/references/reference_upload.h"
#include "providers/generation/runtime.h"
#include "providers/generation/transport/transport.h"
#include "providers/protocol/value.h"
#include "system/outbound/client.h"
#include "system/outbound/request_signing.h"
#include "system/outbound/url.h"

namespace zolvex::generation {
namespace {

namespace json = boost::json;

constexpr std::string_view kFullVideoModels[] = {"sd-native-full-2.0", "sd-native-full-2.5",
                                                 "原生不卡人脸-全参2.0", "原生不卡人脸-全参2.5"};

// One JSON reply of the upload endpoint.
struct fullvideoUpload {
  // Becomes part of the upload paths, so it has to pass FullVideoSessionID first.
  std::string id;
  std::string status;
  std::string kind;
  std::string mime;
  std::string sha256;
  int64_t bytes = 0;
  int64_t chunk_size = 0;
  // Zero-based indexes of the chunks the provider already holds.
  std::vector<int64_t> received;
  std::string source;
  // In seconds; stays 0 when the reply gives no number, which the upload refuses for audio and
  // video.
  double duration = 0;
};

std::string FullVideoText(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// A missing or null field reads as 0, which the later checks refuse where the value matters: a
// chunk size must be at least 1, and the byte count must equal a size that is never 0. Fractions,
// texts and values above INT64_MAX are errors.
zolvex::Result<int64_t> FullVideoInt(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (!v || v->is_null()) return 0;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64() && v->as_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
    return static_cast<int64_t>(v->as_uint64());
  }
  return Fail("素材上传回执字段 " + std::string(key) + " 不是整数");
}

zolvex::Result<fullvideoUpload> DecodeFullVideoUpload(std::string_view body) {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec || !v.is_object()) {
    return Fail(failure::NewResponseDecodeError(Error::New("素材上传回执不是有效的 JSON 对象")));
  }
  const json::object& o = v.as_object();
  fullvideoUpload u;
  u.id = FullVideoText(o, "id");
  u.status = FullVideoText(o, "status");
  u.kind = FullVideoText(o, "type");
  u.mime = FullVideoText(o, "mime_type");
  u.sha256 = FullVideoText(o, "sha256");
  u.source = FullVideoText(o, "source");
  ZX_ASSIGN_OR_RETURN(u.bytes, FullVideoInt(o, "bytes"));
  ZX_ASSIGN_OR_RETURN(u.chunk_size, FullVideoInt(o, "chunk_size"));
  if (const json::value* r = o.if_contains("received"); r && r->is_array()) {
    for (const json::value& item : r->as_array()) {
      // The parser stores an integer as int64 whenever it fits, so what fails here is a fraction
      // such as 2.0, another kind of value, or an integer too large to be an index.
      if (item.is_int64()) {
        u.received.push_back(item.as_int64());
      } else {
        return Fail(failure::NewResponseDecodeError(Error::New("素材上传分片回执无效")));
      }
    }
  }
  if (const json::value* d = o.if_contains("duration"); d && d->is_number()) {
    u.duration = d->to_number<double>();
  }
  return u;
}

// Allows only ASCII letters, digits, "-" and "_", so the id stays a single path segment: "a1_b"
// passes, while "a/b" or "a?b" would change the request path and is refused.
bool FullVideoSessionID(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The outbound policy's verdict on a link the provider will fetch.
Status FullVideoLinkAllowed(const Context& ctx, std::string_view url) {
  auto checked =
      ProviderNetwork(ctx).policy().ValidateOutboundURLContext(Context::Background(), url);
  if (!checked) return Fail(checked.error());
  return Ok();
}

struct FullVideoSender {
  Context ctx;
  // Held by reference, so the sender must not outlive the input whose configuration it uses.
  const Config& config;
  ProtocolTransport transport;

  // The context comes with each call because uploads run under the item's progress context, not
  // under the sender's own ctx.
  zolvex::Result<std::string> Send(const Context& c, std::string method, std::string path,
                                   std::string content_type, protocol::Value body) const {
    protocol::RequestSpec spec;
    spec.method = std::move(method);
    spec.path = std::move(path);
    spec.content_type = std::move(content_type);
    spec.body = std::move(body);
    return ExecuteProtocolRequest(WithRequestKind(c, "media_upload"), transport, config, spec);
  }
  zolvex::Result<fullvideoUpload> Post(const Context& c, std::string path,
                                       protocol::Value::Object body) const {
    ZX_ASSIGN_OR_RETURN(std::string reply, Send(c, "POST", std::move(path), "application/json",
                                                protocol::Value::MakeObject(std::move(body))));
    return DecodeFullVideoUpload(reply);
  }
};

// One reference: read, digest, upload, verify; the copy is updated.
Status UploadFullVideoReference(const FullVideoSender& sender, const ReferenceMediaReader* reader,
                                std::string_view kind, int position, Media& item) {
  const Context& ctx = sender.ctx;
  // A link that needs no upload still has to pass the outbound policy. An item that also has a
  // storage key goes through the reader even when its url is https.
  if (Trim(item.url).starts_with("https://") && item.storage_key.empty()) {
    ZX_RETURN_IF_ERROR(FullVideoLinkAllowed(ctx, Trim(item.url)));
    // Nothing here measures a linked file, so audio and video must already carry their duration.
    if (kind == "image" || item.duration_ms > 0) return Ok();
    return Fail("参考音视频缺少真实时长");
  }
  if (!reader) return Fail("无法读取参考素材，请重新导入");
  ZX_ASSIGN_OR_RETURN(ReadMedia read, reader->Read(kind, item));
  if (read.skip || read.bytes.empty()) return Fail("无法读取参考素材，请重新导入");
  const int64_t size = static_cast<int64_t>(read.bytes.size());
  // The limit is applied to the bytes actually read, whatever size the item declared.
  if (size > FullvideoMediaLimit(kind)) return Fail("参考素材超过服务商大小限制");
  const std::string digest = outbound::Sha256Hex(read.bytes);

  auto [item_ctx, reporter] = BeginReferenceProgress(
      ctx, failure::ReferenceMediaLabel(kind, position), size, ProviderClock(ctx));
  ZX_ASSIGN_OR_RETURN(fullvideoUpload receipt,
                      sender.Post(item_ctx, "/v1/media/uploads",
                                  {{"size", protocol::Value::Int(size)},
                                   {"sha256", protocol::Value::Text(digest)},
                                   {"mime_type", protocol::Value::Text(read.mime_type)}}));
  // The provider may answer "complete" at once, and then no chunk is sent; that first receipt goes
  // through the same checks below as one from the completion call.
  if (receipt.status != "complete") {
    // A chunk size of at least 1 is needed before the division and the loop below, which would
    // otherwise divide by zero or never advance.
    if (!FullVideoSessionID(receipt.id) || receipt.chunk_size < 1 ||
        receipt.chunk_size > kFullVideoMaxChunkBytes) {
      return Fail("素材上传回执无效");
    }
    // Rounds up: 10 bytes in chunks of 4 give (10 + 4 - 1) / 4 = 3 chunks, with indexes 0 to 2.
    const int64_t chunks = (size + receipt.chunk_size - 1) / receipt.chunk_size;
    std::set<int64_t> held;
    for (int64_t index : receipt.received) {
      // An index out of range or listed twice means the receipt does not fit this file, so the
      // upload stops instead of skipping chunks on its word.
      if (index < 0 || index >= chunks || !held.insert(index).second) {
        return Fail("素材上传分片回执无效");
      }
    }
    const std::string base = "/v1/media/uploads/" + receipt.id;
    int64_t index = 0;
    // For 10 bytes in chunks of 4 the ranges are 0-4, 4-8 and 8-10. If the provider holds index 1,
    // only the first and last are sent, and progress still moves to 8 in between.
    for (int64_t start = 0; start < size; start += receipt.chunk_size, ++index) {
      const int64_t end = std::min(start + receipt.chunk_size, size);
      if (held.contains(index)) {
        reporter->ResumeAt(end);
        continue;
      }
      ZX_RETURN_IF_ERROR(sender.Send(
          item_ctx, "PUT", base + "/chunks/" + std::to_string(index), "application/octet-stream",
          protocol::Value::Text(
              read.bytes.substr(static_cast<size_t>(start), static_cast<size_t>(end - start)))));
      // Reached only after the chunk was accepted, since a failed send returns above.
      reporter->report("transferring", end);
    }
    reporter->report("processing", size);
    // The completion reply replaces the opening receipt, so the checks below read the final state.
    ZX_ASSIGN_OR_RETURN(receipt, sender.Post(item_ctx, base + "/complete", {}));
  }
  // Size, digest and kind are compared with the local values, so a field missing from the reply
  // fails here too.
  if (receipt.status != "complete" || receipt.bytes != size || receipt.sha256 != digest ||
      receipt.kind != kind ||
      !TrustedFullVideoAssetSource(ctx, sender.config.base_url, receipt.source,
                                   sender.config.reference_asset_origin)) {
    return Fail("素材上传未通过完整性校验");
  }
  ZX_RETURN_IF_ERROR(FullVideoLinkAllowed(ctx, receipt.source));
  if (kind != "image" && !(receipt.duration > 0)) return Fail("服务商未确认参考音视频时长");

  // The item changes only after every check has passed. Clearing the inline data and the storage
  // key leaves the provider's link as its one source.
  item.url = receipt.source;
  item.data_url.clear();
  item.storage_key.clear();
  item.bytes = receipt.bytes;
  item.mime_type = receipt.mime;
  // Seconds become whole milliseconds with the rest cut off: 5.0419 gives 5041.
  if (kind != "image") item.duration_ms = static_cast<int64_t>(std::trunc(receipt.duration * 1000));
  return Ok();
}

Status PrepareFullVideo(const Context& ctx, Input* input, const ReferenceMediaReader* reader) {
  const Config& config = input->config;
  bool known = false;
  for (std::string_view model : kFullVideoModels) known = known || config.model == model;
  if (!known) return Fail("此协议仅支持全参 2.0 / 2.5");
  // The limit covers the three lists together: on a 2.0 model 8 images, 3 videos and 1 audio make
  // 12 and pass, and one more is refused before anything is uploaded.
  const size_t limit = config.model.ends_with("2.5") ? 50 : 12;
  const size_t count = input->reference_images.size() + input->reference_videos.size() +
                       input->reference_audios.size();
  if (count > limit) return Fail("当前模型最多支持 " + std::to_string(limit) + " 个参考素材");

  // Uploads rewrite these copies, which are moved back only when all items have succeeded.
  std::vector<Media> images = input->reference_images;
  std::vector<Media> videos = input->reference_videos;
  std::vector<Media> audios = input->reference_audios;
  FullVideoSender sender{ctx, config, ProviderProtocolTransport(ProviderClock(ctx))};
  const std::pair<std::string_view, std::vector<Media>*> lists[] = {
      {"image", &images}, {"video", &videos}, {"audio", &audios}};
  for (const auto& [kind, list] : lists) {
    for (size_t j = 0; j < list->size(); ++j) {
      ZX_RETURN_IF_ERROR(
          UploadFullVideoReference(sender, reader, kind, static_cast<int>(j), (*list)[j]));
    }
  }
  input->reference_images = std::move(images);
  input->reference_videos = std::move(videos);
  input->reference_audios = std::move(audios);
  return Ok();
}

}  // namespace

int64_t FullvideoMediaLimit(std::string_view kind) {
  return kind == "image" ? kFullVideoImageMaxBytes : kFullVideoMediaMaxBytes;
}

Status PrepareFullVideoReferences(const Context& ctx, Input* input,
                                  const ReferenceMediaReader* reader) {
  // A null input, another mode or another interface type is a success with nothing done, so the
  // call can be made for any request.
  if (!input || ParseGenerationMode(input->mode) != GenerationMode::kVideo ||
      input->config.interface_type != "full-video") {
    return Ok();
  }
  Status s = PrepareFullVideo(ctx, input, reader);
  // An error that is already a preparation error keeps its form; others are wrapped once.
  if (!s && !s.error().As<failure::RequestPreparationError>()) {
    return Fail(failure::NewRequestPreparationError(s.error()));
  }
  return s;
}

zolvex::Result<ReadMedia> OwnedFullVideoMediaReader::Read(std::string_view kind,
                                                          const Media& media) const {
  const int64_t limit = FullvideoMediaLimit(kind);
  // Refuses on the declared size before reading. A size left at 0 passes here, and the limit
  // handed to ReadOwnedResource then covers it.
  if (media.bytes > limit) return Fail("参考素材超过服务商大小限制");
  if (!media.storage_key.starts_with("resource:")) {
    return ReadZolvexSeedanceInlineMedia(kind, media);
  }
  ZX_ASSIGN_OR_RETURN(
      OwnedResourceBytes owned,
      ReadOwnedResource(ctx_, user_id_, std::string_view(media.storage_key).substr(9), limit));
  if (owned.over_limit) return Fail("参考素材超过服务商大小限制");
  ReadMedia out;
  out.bytes = std::move(owned.bytes);
  // The type declared on the item wins over the stored one.
  out.mime_type = media.mime_type.empty() ? owned.mime_type : media.mime_type;
  return out;
}

bool TrustedFullVideoAssetSource(const Context& ctx, std::string_view base_url,
                                 std::string_view source, std::string_view origin) {
  auto base = outbound::ParseURL(base_url);
  auto src = outbound::ParseURL(source);
  if (!base || !src || src->has_userinfo || src->has_fragment) return false;
  // Only links below the asset path count, whichever host serves them.
  if (!src->path.starts_with("/v1/media/assets/")) return false;
  if (src->HostPort() == base->HostPort()) {
    if (src->scheme == "https") return true;
    // On the base's own host and port, plain http is accepted only when the base is http as well,
    // so an https base never leads to an http asset.
    return src->scheme == "http" && base->scheme == "http";
  }
  auto o = outbound::ParseURL(Trim(origin));
  // The configured origin must be bare, with no path beyond "/", and must share the source's
  // scheme and host. An empty or unreadable origin therefore accepts no other host.
  if (!o || o->scheme.empty() || o->host.empty() || o->has_userinfo || o->has_query ||
      o->has_fragment || !(o->path.empty() || o->path == "/") || o->scheme != src->scheme ||
      o->host != src->host) {
    return false;
  }
  // An https origin on the default port needs no further check. Plain http, or https on a port
  // such as 8443, depends on whether the outbound policy allows local HTTP for that host.
  if (o->scheme == "https" && (o->port.empty() || o->port == "443")) return true;
  if (o->scheme != "http" && o->scheme != "https") return false;
  return ProviderNetwork(ctx).policy().HostAllowsLocalHTTP(Context::Background(), o->host);
}

}  // namespace zolvex::generation
