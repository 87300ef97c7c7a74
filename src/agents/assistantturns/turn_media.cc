/*
 * Checks media that a turn wants to use, both newly attached files and sources from an earlier
 * turn. The JSON readers are lenient and leave judgement to the methods of TurnMedia, which bind a
 * domain to the repository for ownership lookups. A historical source is registered in the ledger
 * after a read-only overview operation accepts it; later uses find that entry and go through
 * revalidation, which hashes the content again. The entry is keyed by the source's JSON text, so
 * registering and looking up must encode it the same way.
 */
#include "agents/assistantturns/turn_media.h"

#include <openssl/evp.h>

#include <array>
#include <boost/json.hpp>
#include <cmath>
#include <memory>

#include "agents/assistantturns/ledger.h"
#include "agents/ops/error.h"
#include "agents/ops/media_ops.h"
#include "agents/ops/ports.h"
#include "agents/ops/registry.h"
#include "base/kernel/json.h"
#include "base/kernel/not_built.h"
#include "base/kernel/random.h"
#include "media/editing/renderer.h"

namespace zolvex::assistantturns {
namespace {

constexpr size_t kAttachmentLimit = 16;
// Counted in bytes, not characters: a name of three-byte Chinese characters passes with 170 of
// them (510 bytes) and fails with 171 (513).
constexpr size_t kAttachmentNameLimit = 512;
constexpr double kClipSecondsLimit = 86400;
// The cast comes first so that the product is computed in 64 bits.
constexpr int64_t kNativeMediaLimit = int64_t{256} * 1024 * 1024;

// The match is exact, so an empty purpose or one in another letter case is unknown.
bool KnownPurpose(std::string_view p) {
  static constexpr std::array<std::string_view, 9> kPurposes = {
      "analysis",    "character",  "scene",  "style", "motion",
      "first-frame", "last-frame", "rhythm", "sound"};
  for (std::string_view k : kPurposes) {
    if (p == k) return true;
  }
  return false;
}

// An absent time is valid, and so are both ends, 0 and 86400. The finite test turns away NaN and
// infinity.
bool ValidClipTime(const std::optional<double>& t) {
  return !t || (std::isfinite(*t) && *t >= 0 && *t <= kClipSecondsLimit);
}

// The text serves as the ledger key, so a change in any encoded field makes it a different source.
std::string EncodeSource(const mediaread::MediaSource& s) {
  return WriteJson(mediaread::ToJson(s));
}

// The lower-case hex SHA-256 of at most limit + 1 bytes of the stream, and
// whether more than the limit was there.
struct StreamDigest {
  std::string hex;
  bool over_limit = false;
};

// Reading one byte past the limit is what tells "exactly full" from "too long". With a limit of
// 10, a 10-byte stream ends with total 10 and is accepted; a longer one stops at 11 and sets
// over_limit, and its hash then covers only those 11 bytes.
Result<StreamDigest> DigestStream(editing::SourceStream& in, int64_t limit) {
  // The smart pointer frees the context on the early return of a failed read as well.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    return Fail(zolvex::Error::New("SHA-256 摘要无法开始"));
  }
  std::vector<char> buf(1 << 16);
  int64_t total = 0;
  while (total <= limit) {
    // Inside the loop total is at most limit, so at least one byte is requested and a result of 0
    // can only mean the end of the stream.
    const size_t want =
        static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), limit + 1 - total));
    ZX_ASSIGN_OR_RETURN(size_t got, in.Read(buf.data(), want));
    if (got == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), got);
    total += static_cast<int64_t>(got);
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), out, &len);
  StreamDigest d;
  d.over_limit = total > limit;
  d.hex = HexEncode(std::string_view(reinterpret_cast<const char*>(out), len));
  return d;
}

}  // namespace

std::vector<Attachment> AttachmentsFromJson(const boost::json::array& list) {
  std::vector<Attachment> out;
  for (const boost::json::value& entry : list) {
    // Entries that are not objects are dropped without an error, so the result may be shorter than
    // the list.
    if (!entry.is_object()) continue;
    const boost::json::object& o = entry.get_object();
    auto text = [&](std::string_view key) { return JsonString(o, key).value_or(""); };
    // Absent stays distinct from 0, because a clip may start at 0 while no start means no bound.
    // Integers are converted, so 3 becomes 3.0; the string "3" counts as absent.
    auto seconds = [&](std::string_view key) -> std::optional<double> {
      const boost::json::value* v = o.if_contains(key);
      if (v == nullptr || !v->is_number()) return std::nullopt;
      return v->to_number<double>();
    };
    Attachment a;
    a.resource_id = text("resourceId");
    a.kind = text("kind");
    a.name = text("name");
    a.mime_type = text("mimeType");
    a.bytes = JsonInt(o, "bytes").value_or(0);
    a.purpose = text("purpose");
    a.start = seconds("start");
    a.end = seconds("end");
    a.node_id = text("nodeId");
    a.asset_id = text("assetId");
    out.push_back(std::move(a));
  }
  return out;
}

// Missing fields become empty text or 0, so a partial object still yields a source; whether it is
// acceptable is decided when it is looked up.
mediaread::MediaSource MediaSourceFromJson(const boost::json::object& o) {
  auto text = [&](std::string_view key) { return JsonString(o, key).value_or(""); };
  mediaread::MediaSource s;
  s.zadavu_id = text("zadavuId");
  s.node_id = text("nodeId");
  s.asset_id = text("assetId");
  s.resource_id = text("resourceId");
  s.version = text("version");
  s.start_ms = JsonInt(o, "startMs").value_or(0);
  s.end_ms = JsonInt(o, "endMs").value_or(0);
  s.timestamp_kind = text("timestampKind");
  return s;
}

// Binds a domain on each call, so callers that need it repeatedly keep the returned pointer. An
// absent repository, an absent binder and a binder that returns null all give the same error.
Result<std::shared_ptr<ops::Domain>> TurnMedia::Domain() const {
  if (!deps_.repo.valid() || !deps_.bind_domain) return Fail(NotBuilt("素材库"));
  std::shared_ptr<ops::Domain> domain = deps_.bind_domain(deps_.repo);
  if (!domain) return Fail(NotBuilt("素材库"));
  return domain;
}

Status TurnMedia::ValidateAssistantAttachments(const std::string& user_id,
                                               const std::string& zadavu_id,
                                               const std::vector<Attachment>& attachments) const {
  if (attachments.size() > kAttachmentLimit)
    return Fail(zolvex::Error::New("一次最多添加 16 个素材"));
  std::shared_ptr<ops::Domain> domain;
  for (const Attachment& a : attachments) {
    if (a.resource_id.empty() || !KnownPurpose(a.purpose) || a.name.size() > kAttachmentNameLimit) {
      return Fail(zolvex::Error::New("素材信息不完整"));
    }
    if (a.kind != "image" && a.kind != "video" && a.kind != "audio") {
      return Fail(zolvex::Error::New("不支持的素材类型"));
    }
    if (!ValidClipTime(a.start) || !ValidClipTime(a.end)) {
      return Fail(zolvex::Error::New("素材片段时间无效"));
    }
    // Equal times are refused too, so start 5 with end 5 fails. With only one of them given there
    // is nothing to compare.
    if (a.start && a.end && *a.end <= *a.start) {
      return Fail(zolvex::Error::New("片段结束时间必须晚于开始时间"));
    }
    // Bound at the first attachment that passes the plain checks and reused for the rest; an empty
    // list succeeds without a repository.
    if (!domain) {
      ZX_ASSIGN_OR_RETURN(domain, Domain());
    }
    ZX_ASSIGN_OR_RETURN(std::string mime,
                        ops::ValidateMediaReference(domain.get(), user_id, zadavu_id, a.node_id,
                                                    a.asset_id, a.resource_id));
    // The claimed kind must match the type found for the stored resource: "image" accepts
    // "image/png" and refuses "video/mp4". The slash makes the whole major type count, not just a
    // prefix of it.
    if (!mime.starts_with(a.kind + "/"))
      return Fail(zolvex::Error::New("素材类型与实际文件不一致"));
  }
  return Ok();
}

// Goes from cheap checks to costly ones: ledger entry, turn scope, ownership, recorded size, and
// only then a read of the whole content. Each step returns its own error, so reordering them
// changes which one the caller sees.
Result<mediaread::MediaResult> TurnMedia::RevalidateAssistantNativeSource(
    const Context& ctx, const std::string& user_id, const std::string& turn_id,
    const std::string& origin_turn_id, const std::string& session_id,
    const mediaread::MediaSource& source) const {
  if (deps_.ledger == nullptr) return Fail(NotBuilt("助手回合"));
  if (!deps_.ledger->HasNativeSource(user_id, origin_turn_id, session_id, EncodeSource(source))) {
    return Fail(
        ops::MakeError("permission_denied", "native_history_untrusted", "历史素材没有读取授权"));
  }
  // Called for its checks alone; the scope it returns is not needed here.
  ZX_RETURN_IF_ERROR(
      deps_.ledger->NativeHistoryScope(user_id, turn_id, origin_turn_id, session_id));
  ZX_ASSIGN_OR_RETURN(std::shared_ptr<ops::Domain> domain, Domain());
  ZX_RETURN_IF_ERROR(domain->UserZadavuProject(user_id, source.zadavu_id));
  // The asset is optional in a source, and only a named one is checked for ownership.
  if (!source.asset_id.empty()) ZX_RETURN_IF_ERROR(domain->UserAsset(user_id, source.asset_id));
  ZX_ASSIGN_OR_RETURN(model::Resource resource,
                      domain->OwnedReadyResource(user_id, source.resource_id));
  // Judges by the recorded size, which avoids opening the stream; the digest below applies the
  // same limit to the bytes actually read.
  if (resource.size > kNativeMediaLimit) {
    return Fail(ops::MakeError(mediaread::kPreconditionFailed, "media_too_large", "历史素材过大"));
  }
  ops::MediaSourceOpener* opener = ops::PortsOf(domain.get()).media_opener;
  if (opener == nullptr) return Fail(NotBuilt("素材读取"));
  ZX_ASSIGN_OR_RETURN(std::unique_ptr<editing::SourceStream> stream,
                      opener->OpenMediaResource(ctx, user_id, source.resource_id));
  // The result is kept and examined only after Close, so a failed read closes the stream as well.
  auto digest = DigestStream(*stream, kNativeMediaLimit);
  (void)stream->Close();
  if (!digest) return Fail(digest.error());
  // The source's version is the hex SHA-256 of its content, so changed bytes are detected even
  // under the same resource id. The over-limit test is needed because such a hash covers only part
  // of the stream.
  if (digest->over_limit || digest->hex != source.version) {
    return Fail(ops::MakeError(mediaread::kConflict, "stale_media_version",
                               "历史素材内容已变化，请重新添加"));
  }
  mediaread::MediaResult out;
  // Only the source is filled in; the other fields of the result keep their defaults.
  out.source = source;
  return out;
}

Status TurnMedia::RegisterAssistantNativeSource(const Context& ctx, const std::string& user_id,
                                                const std::string& turn_id,
                                                const std::string& origin_turn_id,
                                                const std::string& session_id,
                                                const mediaread::MediaSource& source) const {
  if (deps_.ledger == nullptr) return Fail(NotBuilt("助手回合"));
  const std::string encoded = EncodeSource(source);
  // A source already registered is not added again, but it must still pass revalidation, so
  // repeating the call can fail once the content has changed.
  if (deps_.ledger->HasNativeSource(user_id, origin_turn_id, session_id, encoded)) {
    ZX_RETURN_IF_ERROR(
        RevalidateAssistantNativeSource(ctx, user_id, turn_id, origin_turn_id, session_id, source));
    return Ok();
  }
  ZX_ASSIGN_OR_RETURN(
      Scope scope, deps_.ledger->NativeHistoryScope(user_id, turn_id, origin_turn_id, session_id));
  if (!deps_.assistant_scope) return Fail(NotBuilt("助手读取范围"));
  if (deps_.operations == nullptr) return Fail(NotBuilt("素材库"));
  ScopeRequest request;
  request.permission_mode = scope.permission_mode;
  request.zadavu_id = scope.zadavu_id;
  request.asset_ids = {scope.asset_ids.begin(), scope.asset_ids.end()};
  request.zadavu_ids = {scope.zadavu_ids.begin(), scope.zadavu_ids.end()};
  // The ids are captured by copy, but the callback also keeps this, so the TurnMedia must outlive
  // whatever holds on to it.
  request.project_reference = [this, user_id, zadavu_id = scope.zadavu_id](
                                  std::string_view kind, std::string_view id) -> Status {
    // Without a checker a project reference is refused, not let through.
    if (!deps_.project_reference) return Fail(NotBuilt("项目引用检查"));
    return deps_.project_reference(user_id, zadavu_id, kind, id);
  };
  ZX_ASSIGN_OR_RETURN(std::shared_ptr<const ops::Authorizer> authorizer,
                      deps_.assistant_scope(request));
  ops::Request run;
  run.ctx = ctx;
  // The operation is run for its verdict: its output is dropped and only success matters. Passing
  // expectedVersion ties that verdict to the version about to be registered.
  run.op = "media.overview";
  run.user_id = user_id;
  run.caller.kind = std::string(ops::kCallerAssistant);
  run.caller.read_only = true;
  run.caller.scope = std::move(authorizer);
  run.caller.approval_mode = "ask";
  run.read_only = true;
  run.params = WriteJson(boost::json::object{{"zadavuId", source.zadavu_id},
                                             {"nodeId", source.node_id},
                                             {"assetId", source.asset_id},
                                             {"resourceId", source.resource_id},
                                             {"expectedVersion", source.version}});
  ZX_RETURN_IF_ERROR(deps_.operations->Execute(run));
  // Comes last, so a source that the operation refused never gets an entry that later calls would
  // find.
  return deps_.ledger->RegisterNativeSource(user_id, origin_turn_id, session_id, encoded);
}

}  // namespace zolvex::assistantturns
