/*
 * Turns a task's reference media into public addresses the provider can fetch, before the task
 * itself is submitted. PrepareProtocolMediaUploads copies the input, walks images, videos, audios
 * and then the mask through UploadOneProtocolMedia, and moves the copy back only at the end. For
 * one medium the bytes are read and checked first, then the target is resolved, then the multipart
 * body is streamed with progress, and the returned address is validated before the medium is
 * changed. A medium that already holds an http or https address is validated and kept without any
 * request.
 */
#include "providers/generation/protocols/protocol_media_upload.h"

#include <arpa/inet.h>
#include <libpsl.h>

#include <memory>
#include <span>

#include "base/kernel/text.h"
#include "providers/failure/errors.h"
#include "providers/generation/helpers.h"
#include "providers/generation/media.h"
#include "providers/generation/protocols/protocol_result.h"
#include "providers/generation/references/reference_upload.h"
#include "providers/generation/registry.h"
#include "providers/generation/runtime.h"
#include "providers/protocol/adapter.h"
#include "providers/protocol/manifest_validate.h"
#include "system/outbound/target_policy.h"
#include "system/outbound/url.h"

namespace zolvex::generation {
namespace {

constexpr std::string_view kUploadTooLarge = "参考素材超过服务商大小限制";
constexpr std::string_view kUploadEmpty = "参考素材为空，请重新导入";
constexpr std::string_view kUploadNeedsReachable =
    "当前模型需要可访问的参考素材链接或本地素材，请重新导入。本次尚未开始生成";
constexpr std::string_view kResourceReadFailed = "读取任务参考资源失败：";

// Puts the message in front of the cause's text, and hands the cause over as the new error's
// identity instead of reducing it to a string.
Error UploadWrapText(std::string message, const Error& cause) {
  return Error::WithIdentity(Error::New(message + cause.Text()), cause);
}

bool HasHTTPScheme(std::string_view url) {
  std::string lower = ToLowerAscii(url.substr(0, 8));
  return lower.starts_with("http://") || lower.starts_with("https://");
}

bool IsIPLiteral(const outbound::ParsedURL& url) {
  if (url.host_is_ipv6) return true;
  // Sixteen bytes hold an IPv6 address, the larger of the two forms. inet_pton returns 1 only when
  // the whole text is an address, so a name such as "10.example.com" is not a literal.
  unsigned char buf[16];
  return inet_pton(AF_INET, url.host.c_str(), buf) == 1 ||
         inet_pton(AF_INET6, url.host.c_str(), buf) == 1;
}

const psl_ctx_t* PublicSuffixList() {
  // The system's list when installed, the library's built-in one otherwise;
  // loaded once and never freed.
  static const psl_ctx_t* list = [] {
    // A function-local static is initialised once even when several threads arrive first together,
    // so they share one load.
    const psl_ctx_t* latest = psl_latest(nullptr);
    return latest != nullptr ? latest : psl_builtin();
  }();
  return list;
}

// The host's registrable domain, or empty when the host is a public suffix
// itself (or the list is missing).
std::string RegistrableDomain(const std::string& host) {
  const psl_ctx_t* list = PublicSuffixList();
  if (list == nullptr || psl_is_public_suffix(list, host.c_str())) return {};
  // libpsl returns a pointer into the host string it was given, so the result is copied out.
  // "upload.example.com" gives "example.com".
  const char* domain = psl_registrable_domain(list, host.c_str());
  return domain != nullptr ? std::string(domain) : std::string();
}

// "resource:abc" gives "abc". An empty result means "not stored", so a bare "resource:" without an
// id is treated like a medium that has no stored file.
std::string UploadStorageResourceID(const Media& media) {
  std::string_view key = media.storage_key;
  if (!key.starts_with("resource:")) return {};
  return std::string(key.substr(std::string_view("resource:").size()));
}

// data_url wins, and url is the fallback because a data URL may also sit there. The result can
// therefore be a plain web address, which is why UploadOne tests for the "data:" prefix.
std::string InlineSource(const Media& media) {
  std::string data = Trim(media.data_url);
  return data.empty() ? Trim(media.url) : data;
}

zolvex::Result<std::string> ReadLimited(platform::PayloadReader& reader, int64_t limit) {
  std::string out;
  std::string chunk(64 * 1024, '\0');
  // One byte beyond the limit is enough to tell a file of exactly the limit from a larger one.
  // With a limit of 10, a 1000-byte file stops after 11 bytes, and the caller rejects it because
  // 11 is over 10.
  const size_t cap = static_cast<size_t>(limit) + 1;
  while (out.size() < cap) {
    // The last request shrinks to what is left under the cap, so the output never grows past limit
    // + 1. A read of zero bytes marks the end of the data.
    size_t want = std::min(chunk.size(), cap - out.size());
    auto n = reader.Read(chunk.data(), want);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    out.append(chunk.data(), *n);
  }
  return out;
}

// The built body of an upload, handed to the client as a stream so the
// task sees its bytes leave (the counting reader reports them to the
// reporter of the context).
class CountedUploadBody final : public outbound::BodyReader {
 public:
  CountedUploadBody(const Context& ctx, std::string body)
      : body_(std::move(body)), source_(body_), counted_(ReferenceUploadReader(ctx, source_)) {}
  Result<size_t> Read(std::span<char> buffer) override {
    return counted_->Read(buffer.data(), buffer.size());
  }

 private:
  // Members are initialised in this order: source_ is built from body_, and counted_ from source_.
  // Destruction runs in reverse, so the counting reader goes before the source it was given. Keep
  // the order.
  std::string body_;
  platform::StringPayloadReader source_;
  std::unique_ptr<platform::PayloadReader> counted_;
};

zolvex::Result<std::string> SendCountedUpload(const Context& ctx,
                                              const ProtocolTransport& transport,
                                              const Config& config,
                                              const protocol::RequestSpec& spec) {
  // The request is built in the ordinary way with its body in memory; the steps below then turn
  // that body into a stream, so the multipart framing is already part of the counted bytes.
  ZX_ASSIGN_OR_RETURN(ProviderRequest request,
                      BuildProtocolHTTPRequest(ctx, transport, config, spec));
  if (!transport.sender) {
    return Fail(failure::NewRequestNotSentError(Error::New("provider transport is not available")));
  }
  // The length has to be taken before the next line moves the body away.
  request.http.body_length = static_cast<int64_t>(request.http.body.size());
  request.http.body_reader = std::make_shared<CountedUploadBody>(ctx, std::move(request.http.body));
  // A moved-from string has unspecified content. Clearing it makes sure the body travels only
  // through the reader.
  request.http.body.clear();
  ZX_ASSIGN_OR_RETURN(ProtocolReply reply, transport.sender->Send(std::move(request), nullptr));
  return std::move(reply.body);
}

// Handles one medium in one of two ways: an address is validated and kept, while a stored file or
// data URL is uploaded. The medium is written only after the last check has passed, so a failed
// call leaves it as it was.
zolvex::Status UploadOne(const Context& ctx, const ProtocolTransport& transport,
                         std::string_view user_id, std::string_view kind, int index, Media& media,
                         const Config& config, const protocol::Metadata& metadata,
                         const protocol::ManifestMediaUpload& upload,
                         const protocol::ManifestAuth& auth) {
  const bool stored = !UploadStorageResourceID(media).empty();
  const bool inline_data = InlineSource(media).starts_with("data:");
  // Neither a stored file nor inline data leaves only an address to work with, and the provider
  // can use it only over http or https.
  if (!stored && !inline_data) {
    std::string url = Trim(media.url);
    if (!HasHTTPScheme(url)) return Fail(std::string(kUploadNeedsReachable));
    auto allowed = outbound::ValidateOutboundURLContext(Context::Background(), url);
    if (!allowed) return Fail(allowed.error());
    // Keeps the trimmed address as the sole source. A later pass then takes this same branch and
    // sends nothing.
    media.url = url;
    media.data_url.clear();
    media.storage_key.clear();
    return Ok();
  }
  // Reading comes before anything is sent, so an oversized, empty or invalid reference fails
  // without a request.
  auto read = ReadProtocolMediaUploadBytes(ctx, user_id, kind, upload.max_bytes, media);
  if (!read) return Fail(read.error());
  auto target = ProtocolMediaUploadTarget(config, metadata, upload);
  if (!target) return Fail(target.error());

  std::string filename = Trim(media.name);
  if (filename.empty()) filename = MediaFilename(read->mime_type, media);
  protocol::RequestSpec spec;
  spec.method = "POST";
  spec.path = target->path;
  // The path counts from the origin, not from the path of base_url: with a base ending in "/api"
  // and the path "/v2/files", the request goes to "/v2/files".
  spec.origin_path = true;
  spec.content_type = "multipart/form-data";
  spec.auth = auth;
  protocol::RequestFilePart part;
  part.name = Trim(upload.field);
  if (part.name.empty()) part.name = "file";
  part.filename = filename;
  part.mime_type = read->mime_type;
  // Copied rather than moved, because the size of read->bytes is still needed for the progress
  // total and for the final medium.
  part.data = read->bytes;
  spec.files.push_back(std::move(part));

  failure::ReferenceUploadMeta meta;
  meta.kind = std::string(kind);
  // Errors count from 1, so the second image (index 1) is reported as 2. ReferenceMediaLabel below
  // takes the 0-based index.
  meta.index = index + 1;
  const Context put = ReferenceUploadStage(WithReferenceUploadMeta(ctx, std::move(meta)), "put");
  const int64_t size = static_cast<int64_t>(read->bytes.size());
  // The context returned here, not put, goes to the send, since the counting reader finds its
  // reporter through the context. The total is the file's size without the multipart framing.
  auto [progress_ctx, reporter] =
      BeginReferenceProgress(put, failure::ReferenceMediaLabel(kind, index), size,
                             transport.clock ? *transport.clock : RealClock());
  reporter->report("transferring", 0);
  auto body = SendCountedUpload(progress_ctx, transport, target->config, spec);
  // From here on failures carry the kind, index and "put" stage held by the context. Errors from
  // reading or from choosing the target returned earlier without them.
  if (!body) return Fail(ReferenceUploadError(put, body.error()));
  // A reply that arrived can still be a refusal, so the declaration's rules decide whether the
  // body holds an address or an error.
  auto address = protocol::ParseMediaUploadResponse(upload, *body);
  if (!address) return Fail(ReferenceUploadError(put, address.error()));
  std::string url = Trim(*address);
  // The endpoint's answer passes the same scheme and outbound checks as an address that came with
  // the input.
  if (!HasHTTPScheme(url)) {
    return Fail(ReferenceUploadError(put, Error::New("素材上传未返回有效公网地址")));
  }
  auto allowed = outbound::ValidateOutboundURLContext(Context::Background(), url);
  if (!allowed) return Fail(ReferenceUploadError(put, allowed.error()));
  media.url = url;
  media.data_url.clear();
  media.storage_key.clear();
  // Type and size now describe the bytes that were sent, replacing whatever the medium declared
  // before.
  media.mime_type = read->mime_type;
  media.bytes = static_cast<int64_t>(read->bytes.size());
  return Ok();
}

}  // namespace

bool UseManifestUploadURL(std::string_view channel_base_url, std::string_view manifest_base_url,
                          std::string_view upload_url) {
  std::string base_text = Trim(channel_base_url);
  // The channel's own base decides which site counts as home; the manifest's base stands in only
  // when the channel has none.
  if (base_text.empty()) base_text = Trim(manifest_base_url);
  auto base = outbound::ParseURL(base_text);
  auto upload = outbound::ParseURL(Trim(upload_url));
  if (!base || !upload || base->host.empty() || upload->host.empty()) return false;
  if (upload->scheme != "https") return false;
  std::string base_host = ToLowerAscii(base->host);
  std::string upload_host = ToLowerAscii(upload->host);
  if (upload_host == "localhost" || upload_host.ends_with(".localhost") ||
      upload_host.ends_with(".local") || IsIPLiteral(*upload) ||
      upload_host.find('.') == std::string::npos) {
    return false;
  }
  // The hosts must be equal or one must lie under the other. Siblings do not count:
  // "upload.example.com" is refused for "api.example.com". The added dot keeps "badexample.com"
  // from passing as a child of "example.com".
  const bool related = upload_host == base_host || base_host.ends_with("." + upload_host) ||
                       upload_host.ends_with("." + base_host);
  if (!related) return false;
  // A public suffix is no site of its own: "co.uk" is not the site of a
  // channel on "api.example.co.uk", so both must share a registrable domain.
  std::string upload_domain = RegistrableDomain(upload_host);
  // The emptiness test matters because two public suffixes would both give an empty domain and
  // compare equal.
  return !upload_domain.empty() && upload_domain == RegistrableDomain(base_host);
}

// Gives either the manifest URL's own origin and path or the channel's unchanged config with a
// path alone. In both cases the query of the manifest URL is dropped.
zolvex::Result<ProtocolUploadTarget> ProtocolMediaUploadTarget(
    const Config& config, const protocol::Metadata& metadata,
    const protocol::ManifestMediaUpload& upload) {
  std::string url = Trim(upload.url);
  if (!url.empty() && UseManifestUploadURL(config.base_url, metadata.base_url, url)) {
    auto parsed = outbound::ParseURL(url);
    if (!parsed || parsed->scheme.empty() || parsed->host.empty()) {
      return Fail("参考素材上传地址无效");
    }
    ProtocolUploadTarget target{parsed->path.empty() ? "/" : parsed->path, config};
    // Only base_url is replaced in the copied config, so the channel's other settings, such as its
    // key, go along to the upload host. That is why UseManifestUploadURL must have agreed first.
    target.config.base_url = parsed->scheme + "://" + parsed->HostPort();
    return target;
  }
  std::string path = Trim(upload.path);
  if (path.empty() && !url.empty()) {
    if (auto parsed = outbound::ParseURL(url)) path = parsed->path;
  }
  // Catches a relative path such as "upload" as well as the case where neither the path nor the
  // URL supplied one.
  if (!path.starts_with("/")) return Fail("参考素材上传路径无效");
  return ProtocolUploadTarget{path, config};
}

zolvex::Result<ProtocolUploadBytes> ReadProtocolMediaUploadBytes(const Context& ctx,
                                                                 std::string_view user_id,
                                                                 std::string_view kind,
                                                                 int64_t limit,
                                                                 const Media& media) {
  (void)ctx;
  // Zero or a negative value selects the default, which also keeps the limit positive for
  // ReadLimited.
  if (limit <= 0) limit = kProtocolUploadDefaultMaxBytes;
  // A declared size over the limit is refused before the resource is opened or the data URL
  // decoded. A smaller declaration proves nothing, so the real size is checked again below.
  if (media.bytes > limit) return Fail(std::string(kUploadTooLarge));
  ProtocolUploadBytes out;
  std::string resource_id = UploadStorageResourceID(media);
  if (!resource_id.empty()) {
    auto [runtime, ok] = RuntimeFromContext(ctx);
    if (!ok || runtime.resources == nullptr) return Fail("读取任务参考资源失败：资源端口未接入");
    auto opened = runtime.resources->Open(user_id, resource_id);
    if (!opened) return Fail(UploadWrapText(std::string(kResourceReadFailed), opened.error()));
    // The reader is owned here and released on every path when it leaves
    // scope.
    std::unique_ptr<platform::PayloadReader> reader = std::move(opened->body);
    if (reader == nullptr) return Fail("读取任务参考资源失败：资源没有内容");
    auto bytes = ReadLimited(*reader, limit);
    if (!bytes) return Fail(UploadWrapText(std::string(kResourceReadFailed), bytes.error()));
    out.bytes = std::move(*bytes);
    // The medium's own type comes first, then the one recorded with the resource. Either is only a
    // hint that is normalised together with the bytes.
    std::string declared = Trim(media.mime_type);
    if (declared.empty()) declared = opened->info.mime_type;
    out.mime_type = NormalizedMediaMIMEType(declared, out.bytes);
  } else {
    auto decoded = DecodeProviderDataURL(InlineSource(media));
    if (!decoded) return Fail(decoded.error());
    out.bytes = std::move(decoded->bytes);
    std::string declared = Trim(media.mime_type);
    if (declared.empty()) declared = decoded->media_type;
    out.mime_type = NormalizedMediaMIMEType(declared, out.bytes);
  }
  // Applies to both sources: a stored file stopped at limit + 1 bytes, while a data URL was
  // decoded in full.
  if (static_cast<int64_t>(out.bytes.size()) > limit) return Fail(std::string(kUploadTooLarge));
  if (out.bytes.empty()) return Fail(std::string(kUploadEmpty));
  // Only images are checked against their type. The mask is covered too, since it is passed in
  // with the kind "image".
  if (kind == "image") {
    if (auto valid = ValidateImageArtifact(out.bytes, out.mime_type); !valid) {
      return Fail(valid.error());
    }
  }
  return out;
}

zolvex::Status UploadOneProtocolMedia(const Context& ctx, const ProtocolTransport& transport,
                                      std::string_view user_id, std::string_view kind, int index,
                                      Media* media, const Config& config,
                                      const protocol::Metadata& metadata,
                                      const protocol::ManifestMediaUpload& upload,
                                      const protocol::ManifestAuth& auth) {
  if (media == nullptr) return Ok();
  auto done =
      UploadOne(ctx, transport, user_id, kind, index, *media, config, metadata, upload, auth);
  // Marks each failure as one of preparation, around the original error, so callers can still find
  // the more specific error inside.
  if (!done) return Fail(failure::NewRequestPreparationError(done.error()));
  return Ok();
}

zolvex::Status PrepareProtocolMediaUploads(const Context& ctx, const ProtocolTransport& transport,
                                           std::string_view user_id, Input& input) {
  if (input.reference_images.empty() && input.reference_videos.empty() &&
      input.reference_audios.empty() && !input.mask) {
    return Ok();
  }
  Context scoped = EnsureOfficialProtocolAdapter(ctx, input.config.interface_type);
  auto [adapter, found] = ProtocolAdapterForContext(scoped, input.config.interface_type);
  if (!found || adapter == nullptr) return Ok();
  // A local copy that has to live until the last upload, because upload refers into it.
  protocol::Metadata metadata = adapter->Metadata();
  if (!metadata.media_upload) return Ok();
  const protocol::ManifestMediaUpload& upload = *metadata.media_upload;

  // The default is a bearer token taken from "apiKey". An adapter's own media auth replaces it
  // only when its type is not blank.
  protocol::ManifestAuth auth;
  auth.type = "bearer";
  auth.field = "apiKey";
  if (const auto* media_auth = adapter->Capabilities().media_auth) {
    protocol::ManifestAuth offered = media_auth->MediaAuth();
    if (!Trim(offered.type).empty()) auth = std::move(offered);
  }

  // Uploads write into this copy, so if the third of four references fails, the two addresses
  // already obtained are dropped with it and the caller's input stays whole.
  Input work = input;  // the lists and the mask are copied with it
  const std::pair<std::string_view, std::vector<Media>*> kinds[] = {
      {"image", &work.reference_images},
      {"video", &work.reference_videos},
      {"audio", &work.reference_audios},
  };
  for (const auto& [kind, list] : kinds) {
    for (size_t i = 0; i < list->size(); ++i) {
      auto done = UploadOneProtocolMedia(scoped, transport, user_id, kind, static_cast<int>(i),
                                         &(*list)[i], input.config, metadata, upload, auth);
      if (!done) return done;
    }
  }
  if (work.mask) {
    // The mask is numbered as if it followed the last image: with two images it gets index 2 and
    // is reported as the third.
    auto done = UploadOneProtocolMedia(scoped, transport, user_id, "image",
                                       static_cast<int>(work.reference_images.size()), &*work.mask,
                                       input.config, metadata, upload, auth);
    if (!done) return done;
  }
  input = std::move(work);
  return Ok();
}

}  // namespace zolvex::generation
