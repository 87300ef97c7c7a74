/*
 * Moves media embedded as base64 data URLs in a result JSON into a resource store and points the
 * JSON at the stored copies. IngestResult walks a copy of the result; each object holding such a
 * value is decoded, checked against the limit, measured, handed to the InlineStore and rewritten
 * in place. AssetInlineStore picks the service call from the quota flag and the identity.
 * PersistTaskGeneratedMediaResult wraps the walk for task results, adding the identity prefix, the
 * trace and the disk-full wording.
 */
#include "tasks/taskdelivery/inline_ingest.h"

#include <boost/json.hpp>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "base/kernel/app_error.h"
#include "base/kernel/base64.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "library/asset/file_store.h"
#include "library/asset/service.h"
#include "library/resource/remote_import.h"
#include "tasks/taskdelivery/deliverer.h"

namespace zolvex::taskdelivery {
namespace {

// The order matters: the first key holding inline media supplies the object's value. The width of
// 9 fits the longest names, eight characters and the terminator.
constexpr char kInlineMediaKeys[][9] = {"dataUrl", "content", "url", "coverUrl"};

// An error whose text is `text` and whose chain still reaches `cause`.
Error WordedError(std::string text, const Error& cause) {
  return Error::WithIdentity(Error::New(std::move(text)), cause);
}

Error InvalidDataURL(std::string_view detail) {
  return WordedError(kErrInlineDataURLInvalid.Message() + "：" + std::string(detail),
                     kErrInlineDataURLInvalid);
}

Error InlineTooLarge() { return InvalidDataURL("内联资源超过 256 MiB 上限"); }

// The limit is asked for anew with each value, and an error from the limit function is passed on
// as if the value had been refused.
Status CheckMaxBytes(size_t n, const MaxBytesFunc& max_bytes) {
  if (!max_bytes) return Ok();
  ZX_ASSIGN_OR_RETURN(int64_t limit, max_bytes());
  return CheckInlineSize(n, limit);
}

// The match is case sensitive and covers three media families, so a "DATA:" scheme or a
// "data:application/" value stays in the result untouched.
bool InlineMediaText(std::string_view text) {
  return text.starts_with("data:image/") || text.starts_with("data:video/") ||
         text.starts_with("data:audio/");
}

std::optional<std::string> InlineMediaValue(const json::object& o) {
  for (const char* key : kInlineMediaKeys) {
    auto text = JsonString(o, key);
    if (text && InlineMediaText(*text)) return text;
  }
  return std::nullopt;
}

// Escapes one JSON pointer segment and appends it. Key "a/b~c" under the root gives "/a~1b~0c";
// without the escape it would share a path, and so an identity, with a key "b~c" nested in "a".
std::string JoinIngestPath(std::string_view path, std::string_view segment) {
  std::string escaped;
  for (char c : segment) {
    if (c == '~') {
      escaped += "~0";
    } else if (c == '/') {
      escaped += "~1";
    } else {
      escaped += c;
    }
  }
  return std::string(path) + "/" + escaped;
}

// A number member as an integer (a fraction truncated toward zero), else 0.
int64_t NumberMember(const json::object& o, std::string_view key) {
  const json::value* v = JsonFind(o, key);
  if (v == nullptr) return 0;
  if (v->is_int64()) return v->get_int64();
  // Unsigned values above the int64 maximum are clamped, as a plain cast would turn them negative.
  if (v->is_uint64()) {
    return static_cast<int64_t>(
        std::min<uint64_t>(v->get_uint64(), std::numeric_limits<int64_t>::max()));
  }
  if (v->is_double()) {
    // 3.9 becomes 3. The bound of 9.2e18 lies just under 2^63, so the cast below stays within
    // int64; NaN and infinities give 0.
    const double d = std::trunc(v->get_double());
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return 0;
    return static_cast<int64_t>(d);
  }
  return 0;
}

// Sizes that are negative or do not fit an int become 0, which the caller treats as unknown and
// measures from the bytes.
int PixelCount(int64_t n) {
  return n > std::numeric_limits<int>::max() || n < 0 ? 0 : static_cast<int>(n);
}

void RewriteInlineResource(json::object& o, std::string_view data_url, std::string_view kind,
                           const model::Resource& resource) {
  const std::string route = "/api/resources/" + resource.id + "/file";
  // The data URL must be a string of its own, not a view into the object, because replacing the
  // first matching member destroys that member's text. A "blob:" URL is replaced too, since it has
  // meaning only in the browser page that created it.
  for (const char* key : kInlineMediaKeys) {
    auto text = JsonString(o, key);
    if (text && (*text == data_url || std::string_view(*text).starts_with("blob:"))) {
      o[key] = route;
    }
  }
  // An existing dataUrl is overwritten whatever it held, and url is set even if the object had
  // none, so readers can rely on url.
  if (o.contains("dataUrl")) o["dataUrl"] = route;
  o["url"] = route;
  o["storageKey"] = "resource:" + resource.id;
  o["resourceId"] = resource.id;
  o["bytes"] = resource.size;
  o["mimeType"] = resource.mime_type;
  o["width"] = resource.width;
  o["height"] = resource.height;
  if (kind == "video" || resource.duration_ms > 0) o["durationMs"] = resource.duration_ms;
}

Result<std::string> ReadInlineBytes(asset::Body* body, int64_t size) {
  const AppError refused = NewAppError(400, "请选择要上传的文件");
  if (body == nullptr || size < 0) return Fail(refused);
  std::string out;
  // Reading may go one byte past the declared size so that a longer body shows: with size 10 the
  // cap is 11, and an eleventh byte makes the lengths differ. A short body fails the same
  // comparison.
  const size_t cap = static_cast<size_t>(size) + 1;
  char buf[65536];
  while (out.size() < cap) {
    const size_t want = std::min(sizeof(buf), cap - out.size());
    ZX_ASSIGN_OR_RETURN(size_t n, body->Read(std::span<char>(buf, want)));
    if (n == 0) break;
    out.append(buf, n);
  }
  if (size > 0 && static_cast<int64_t>(out.size()) != size) return Fail(refused);
  return out;
}

}  // namespace

// Checks run from cheap to costly: the header first, then the encoded length, and only then the
// decoding, so an oversized text is refused before a buffer is filled from it.
Result<DecodedDataURL> DecodeInlineDataURL(std::string_view text) {
  const size_t comma = text.find(',');
  if (comma == std::string_view::npos) return Fail(InvalidDataURL("格式无效"));
  std::string_view head = text.substr(0, comma);
  if (!head.starts_with("data:") || !ToLowerAscii(head).ends_with(";base64")) {
    return Fail(InvalidDataURL("格式无效"));
  }
  std::string_view payload = text.substr(comma + 1);
  if (payload.size() > kMaxInlineEncodedChars) return Fail(InlineTooLarge());
  std::string_view media = head.substr(5);
  // The header check above ignores case but this cut does not, so "image/png;BASE64" keeps its
  // suffix in the media type.
  if (media.ends_with(";base64")) media.remove_suffix(7);
  auto bytes = Base64DecodePadded(payload);
  if (!bytes) return Fail(InvalidDataURL("base64 解码失败：" + bytes.error().Text()));
  // The encoded cap alone is not exact: 357913944 characters can decode to 268435458 bytes, two
  // over the limit, depending on the padding.
  if (static_cast<int64_t>(bytes->size()) > kMaxInlineBytes) return Fail(InlineTooLarge());
  return DecodedDataURL{std::string(media), std::move(*bytes)};
}

Status CheckInlineSize(size_t n, int64_t limit) {
  // The message divides in whole MiB, so a limit of 1572864 bytes is worded as 1MB.
  if (limit > 0 && static_cast<int64_t>(n) > limit) {
    return Fail("单个生成资源超过 " + std::to_string(limit / 1048576) + "MB");
  }
  return Ok();
}

Result<DecodedDataURL> DecodeDataURLWithLimit(std::string_view text,
                                              const MaxBytesFunc& max_bytes) {
  // Here a missing limit function is an error, whereas the Ingestor takes it to mean no limit.
  if (!max_bytes) return Fail("generated media size limit is required");
  ZX_ASSIGN_OR_RETURN(DecodedDataURL decoded, DecodeInlineDataURL(text));
  ZX_RETURN_IF_ERROR(CheckMaxBytes(decoded.bytes.size(), max_bytes));
  return decoded;
}

Ingestor::Ingestor(std::shared_ptr<const InlineStore> store, MaxBytesFunc max_bytes,
                   VideoProbeFunc probe_video)
    : store_(std::move(store)),
      max_bytes_(std::move(max_bytes)),
      probe_video_(std::move(probe_video)) {}

Result<json::object> Ingestor::IngestResult(std::string_view user_id, const json::object* result,
                                            bool tolerant, bool quota,
                                            std::string_view identity_prefix) const {
  if (result == nullptr) return json::object{};
  json::value root = *result;

  auto ingest_inline = [&](json::object& o, const std::string& data_url,
                           const std::string& path) -> Status {
    auto decoded = DecodeInlineDataURL(data_url);
    Status fits =
        decoded ? CheckMaxBytes(decoded->bytes.size(), max_bytes_) : Status(Fail(decoded.error()));
    // Tolerant mode skips the value on a decoding error, an excess size or a failing limit
    // function. Storage errors further down are returned in both modes.
    if (!fits) return tolerant ? Ok() : fits;

    InlineArtifact a;
    a.mime_type = decoded->media_type;
    a.kind = asset::NormalizeKind("", a.mime_type);
    a.width = PixelCount(NumberMember(o, "width"));
    a.height = PixelCount(NumberMember(o, "height"));
    a.duration_ms = NumberMember(o, "durationMs");
    // If either side is missing, both are taken from the image bytes, so a stated width is not
    // mixed with a measured height.
    if (a.kind == "image" && (a.width <= 0 || a.height <= 0)) {
      std::tie(a.width, a.height) = resource::ImageDimensions(decoded->bytes);
    }
    if (a.kind == "video") {
      // For videos each missing fact is filled on its own, and facts the result states win over
      // the probe.
      const ProbedVideo probed = probe_video_ ? probe_video_(decoded->bytes) : ProbedVideo{};
      if (a.width <= 0) a.width = probed.width;
      if (a.height <= 0) a.height = probed.height;
      if (a.duration_ms <= 0) a.duration_ms = probed.duration_ms;
    }
    if (!store_) return Fail(kErrGeneratedMediaStoreMissing);
    a.file_name = "generated." + asset::ExtensionFromMimeType(a.mime_type);
    a.size = static_cast<int64_t>(decoded->bytes.size());
    // Task "T1" with an image at "/images/0" gets "T1:inline:/images/0"; media in the root object
    // ends in ":root". The path must stay stable between runs, because a repeated save finds its
    // resource by it.
    if (quota && !Trim(identity_prefix).empty()) {
      a.identity = std::string(identity_prefix) + (path.empty() ? ":root" : ":" + path);
    }
    a.enforce_quota = quota;
    // The kind is copied out because the artifact is moved into the store before the rewrite needs
    // it; the size above is likewise read before the bytes move.
    const std::string kind = a.kind;
    a.body = std::make_unique<asset::BytesBody>(std::move(decoded->bytes));
    auto stored = store_->PersistInline(user_id, std::move(a));
    if (!stored) {
      return Fail(
          WordedError("生成内容写入资源存储失败：" + stored.error().Text(), stored.error()));
    }
    // A blank id counts as a failed store, since the route and storage key are built from it.
    if (Trim(stored->id).empty()) {
      return Fail(WordedError("生成内容写入资源存储失败：" + kErrGenerationResourceMissing.Text(),
                              kErrGenerationResourceMissing));
    }
    RewriteInlineResource(o, data_url, kind, *stored);
    return Ok();
  };

  // Walked with a stack of its own: results can nest deeply.
  std::vector<std::pair<json::value*, std::string>> pending{{&root, std::string()}};
  while (!pending.empty()) {
    // The last entry is taken first, so of two faulty array items the later one reports its error.
    auto [v, path] = std::move(pending.back());
    pending.pop_back();
    if (v->is_object()) {
      json::object& o = v->get_object();
      if (auto data_url = InlineMediaValue(o)) {
        ZX_RETURN_IF_ERROR(ingest_inline(o, *data_url, path));
      }
      // Child pointers are taken only after the rewrite, because adding members can move the
      // object's storage. Later rewrites of a child change that child's own storage, which leaves
      // the pending siblings valid.
      for (auto& member : o) {
        pending.emplace_back(&member.value(), JoinIngestPath(path, member.key()));
      }
    } else if (v->is_array()) {
      json::array& a = v->get_array();
      for (size_t i = 0; i < a.size(); ++i) {
        pending.emplace_back(&a[i], JoinIngestPath(path, std::to_string(i)));
      }
    }
  }
  if (!root.is_object()) return json::object{};
  return std::move(root.get_object());
}

Ingestor NewServiceIngestor(asset::Service* service, MaxBytesFunc max_bytes,
                            VideoProbeFunc probe_video) {
  return Ingestor(std::make_shared<AssetInlineStore>(service), std::move(max_bytes),
                  std::move(probe_video));
}

Result<model::Resource> AssetInlineStore::PersistInline(std::string_view user_id,
                                                        InlineArtifact artifact) const {
  if (service_ == nullptr) return Fail(NewAppError(400, "资源不存在"));
  // The body is read whole first, so a size mismatch is refused before the service is called.
  ZX_ASSIGN_OR_RETURN(std::string bytes, ReadInlineBytes(artifact.body.get(), artifact.size));
  asset::MediaFacts facts;
  facts.kind = artifact.kind;
  facts.file_name = artifact.file_name;
  facts.media_type = artifact.mime_type;
  facts.size = artifact.size;
  facts.width = artifact.width;
  facts.height = artifact.height;
  facts.duration_ms = artifact.duration_ms;
  if (artifact.enforce_quota && !Trim(artifact.identity).empty()) {
    return service_->RecoverOwned(user_id, artifact.identity,
                                  [&]() -> Result<asset::RecoveredArtifact> {
                                    asset::RecoveredArtifact r;
                                    r.kind = facts.kind;
                                    r.file_name = facts.file_name;
                                    r.mime_type = facts.media_type;
                                    r.size = facts.size;
                                    r.width = facts.width;
                                    r.height = facts.height;
                                    r.duration_ms = facts.duration_ms;
                                    // Copying the bytes, not moving them, gives each call of this
                                    // function a complete body.
                                    r.body = std::make_unique<asset::BytesBody>(bytes);
                                    return r;
                                  });
  }
  asset::BytesBody body(std::move(bytes));
  if (artifact.enforce_quota) return service_->StoreGenerated(user_id, facts, &body);
  // The outcome carries error and resource separately, so both are checked before the resource is
  // moved out.
  asset::StoreOutcome outcome = service_->Store(user_id, facts, &body, std::nullopt);
  if (outcome.error) return Fail(*outcome.error);
  if (!outcome.resource) return Fail(kErrGenerationResourceMissing);
  return std::move(*outcome.resource);
}

Result<json::object> PersistTaskGeneratedMediaResult(const Ingestor* ingestor,
                                                     const json::object* result,
                                                     const TraceStarter& trace,
                                                     const FailureReasonFunc& failure_reason,
                                                     const model::Task& task) {
  // The trace starts before the identity check, so a refusal for a missing id is traced as well.
  std::function<void(std::string_view)> finish = trace ? trace(task) : nullptr;
  // Wrapping the work in a lambda sends every return through the single finish call below.
  Result<json::object> out = [&]() -> Result<json::object> {
    if (Trim(task.id).empty() || Trim(task.user_id).empty()) {
      return Fail("生成结果缺少任务身份");
    }
    if (ingestor == nullptr) return Fail(kErrGeneratedMediaStoreMissing);
    auto ingested = ingestor->IngestResult(task.user_id, result, false, true, task.id + ":inline");
    if (!ingested) {
      // The conversion happens before finish runs, so the trace records the disk-full reason and
      // not the wrapped storage error.
      if (auto full = DiskFullError(ingested.error())) return Fail(*full);
      return Fail(ingested.error());
    }
    return ingested;
  }();
  if (finish) finish(out || !failure_reason ? std::string() : failure_reason(out.error()));
  return out;
}

}  // namespace zolvex::taskdelivery
