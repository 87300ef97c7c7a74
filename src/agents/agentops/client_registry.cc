/*
 * Keeps the outside clients as a JSON list in one file that is read afresh on each call.
 * Registering and revoking load the whole list, change it and write it back, while Lookup walks
 * the raw JSON and rewrites the file only when the recorded last use is old enough. The load and
 * save helpers do not take the file's lock, and it is not recursive, so a public method takes it
 * once and holds it until its save is done.
 */
#include "agents/agentops/client_registry.h"

#include <openssl/evp.h>

#include <boost/json.hpp>
#include <map>
#include <memory>
#include <mutex>

#include "agents/agentops/credentials.h"
#include "agents/ops/error.h"
#include "base/kernel/files.h"
#include "base/kernel/json.h"
#include "base/kernel/random.h"
#include "base/kernel/text.h"
#include "base/kernel/time_text.h"

namespace zolvex::agentops {
namespace {

namespace bj = boost::json;

// 64 MiB, or 67,108,864 bytes: the limit passed when the registry is read.
constexpr size_t kRegistryReadLimit = 64 * 1024 * 1024;

// Gives one mutex per normalised absolute path, so "data/x.json" and "data/./x.json" share one.
// Entries are never erased, and each mutex has its own allocation, so the reference stays valid
// after map_mu is released and while the map grows.
std::mutex& FileLock(const std::filesystem::path& path) {
  static std::mutex map_mu;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::error_code ec;
  std::filesystem::path key = std::filesystem::absolute(path, ec);
  if (ec) key = path;
  std::lock_guard lock(map_mu);
  auto& slot = locks[key.lexically_normal().string()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

// A missing key or a value of another type reads as "", so text fields cannot make decoding fail;
// times can.
std::string Text(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Missing, null and "" all mean no time, but any other unreadable value is an error. For revokedAt
// this matters: a damaged mark must not read as "not revoked".
Result<std::optional<TimePoint>> OptionalTime(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return std::optional<TimePoint>();
  if (!v->is_string()) return Fail(Error::New(std::string(key) + " is not a time"));
  if (v->get_string().empty()) return std::optional<TimePoint>();
  ZX_ASSIGN_OR_RETURN(TimePoint t, ParseRfc3339(std::string_view(v->get_string())));
  return std::optional<TimePoint>(t);
}

Result<ClientRegistration> Decode(const bj::value& v) {
  if (!v.is_object()) return Fail(Error::New("registration is not an object"));
  const bj::object& o = v.as_object();
  ClientRegistration r;
  r.id = Text(o, "id");
  r.label = Text(o, "label");
  r.kind = NormalizeClientKind(Text(o, "kind"));
  r.origin = Text(o, "origin");
  r.mode = Text(o, "mode");
  // An unknown approval mode in the file falls back to "caller", while the same value given at
  // registration is refused.
  r.approval_mode = NormalizeClientApprovalMode(Text(o, "approvalMode")).value_or("caller");
  r.token_hash = Text(o, "tokenHash");
  ZX_ASSIGN_OR_RETURN(auto created, OptionalTime(o, "createdAt"));
  r.created_at = created.value_or(TimePoint{});
  ZX_ASSIGN_OR_RETURN(r.last_used_at, OptionalTime(o, "lastUsedAt"));
  ZX_ASSIGN_OR_RETURN(r.revoked_at, OptionalTime(o, "revokedAt"));
  return r;
}

// The file as JSON: an empty list when it is missing. Called with the
// file's lock held.
Result<bj::value> ReadList(const std::filesystem::path& path) {
  if (!PathExists(path)) return bj::value(bj::array());
  ZX_ASSIGN_OR_RETURN(std::string text, ReadFileLimited(path, kRegistryReadLimit));
  ZX_ASSIGN_OR_RETURN(bj::value parsed, ParseJson(text));
  if (!parsed.is_array()) return Fail(Error::New("agent_clients.json: not a list"));
  return parsed;
}

// One bad entry fails the whole list. Skipping it would make the next save drop that registration
// from the file.
Result<std::vector<ClientRegistration>> DecodeList(const bj::value& parsed) {
  std::vector<ClientRegistration> out;
  out.reserve(parsed.as_array().size());
  for (const bj::value& entry : parsed.as_array()) {
    auto r = Decode(entry);
    if (!r) return Fail(Error::Wrap("agent_clients.json", r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

// Called with the file's lock held.
Result<std::vector<ClientRegistration>> Load(const std::filesystem::path& path) {
  ZX_ASSIGN_OR_RETURN(bj::value parsed, ReadList(path));
  return DecodeList(parsed);
}

// Writes the list anew from the decoded fields, so a key that Decode does not read is gone after
// the next save, and normalised kinds and approval modes replace the stored text.
Status Save(const std::filesystem::path& path, const std::vector<ClientRegistration>& list) {
  bj::array arr;
  arr.reserve(list.size());
  for (const auto& r : list) arr.push_back(r.ToJson());
  std::string out = WriteJson(arr, {.indent = 2});
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return WriteCredentialFile(path, out);
}

Error Internal(const Error& e) { return ops::AsError(e); }

}  // namespace

// The match is exact after trimming and lower-casing: " Claude " gives "claude", while "vim" and
// "" give "other".
std::string NormalizeClientKind(std::string_view kind) {
  std::string k = ToLowerAscii(Trim(kind));
  for (const char* known : {"codex", "claude", "cursor", "claude-desktop"}) {
    if (k == known) return k;
  }
  return "other";
}

Result<std::string> NormalizeClientApprovalMode(std::string_view mode) {
  std::string m = ToLowerAscii(Trim(mode));
  if (m.empty()) return std::string("caller");
  if (m == "ask" || m == "caller" || m == "auto") return m;
  return Fail(ops::InvalidArg("invalid_approval_mode", "approvalMode 必须是 ask、caller 或 auto"));
}

std::string HashClientToken(std::string_view token) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(token.data(), token.size(), digest, &len, EVP_sha256(), nullptr);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

// Keys left out here read back as defaults: a missing kind becomes "other", a missing approvalMode
// "caller", and a missing lastUsedAt or revokedAt no time.
bj::object ClientRegistration::ToJson() const {
  bj::object o;
  o["id"] = id;
  o["label"] = label;
  if (!kind.empty()) o["kind"] = kind;
  if (!origin.empty()) o["origin"] = origin;
  o["mode"] = mode;
  if (!approval_mode.empty()) o["approvalMode"] = approval_mode;
  o["tokenHash"] = token_hash;
  o["createdAt"] = FormatRfc3339(created_at);
  if (last_used_at) o["lastUsedAt"] = FormatRfc3339(*last_used_at);
  if (revoked_at) o["revokedAt"] = FormatRfc3339(*revoked_at);
  return o;
}

Result<NewClient> ClientRegistry::RegisterClientOrigin(std::string_view kind,
                                                       std::string_view label,
                                                       std::string_view origin,
                                                       std::string_view mode_in,
                                                       std::string_view approval_mode) const {
  std::string mode = mode_in.empty() ? std::string(kModeReadWrite) : std::string(mode_in);
  // Unlike the approval mode, the mode is neither trimmed nor lower-cased, so "Read-Only" is
  // refused; only an empty one gets the default.
  if (mode != kModeReadOnly && mode != kModeReadWrite) {
    return Fail(ops::InvalidArg("invalid_mode", "mode 必须是 read-only 或 read-write"));
  }
  ZX_ASSIGN_OR_RETURN(std::string approval, NormalizeClientApprovalMode(approval_mode));
  NewClient out;
  ClientRegistration& r = out.registration;
  r.kind = NormalizeClientKind(kind);
  // A label that is not blank keeps its outer spaces; a blank one is replaced by the normalised
  // kind.
  r.label = Trim(label).empty() ? r.kind : std::string(label);
  // 16 random bytes become 32 hexadecimal characters; the 8 bytes of the id become 16.
  auto token = RandomHex(16);
  if (!token) return Fail(Internal(token.error()));
  auto id = RandomHex(8);
  if (!id) return Fail(Internal(id.error()));
  out.token = std::move(*token);
  r.id = "client-" + *id;
  r.origin = Trim(origin);
  r.mode = mode;
  r.approval_mode = approval;
  r.token_hash = HashClientToken(out.token);
  r.created_at = clock_->Now();

  // Taken once the arguments have passed, so a refused call never touches the file. Holding it
  // from load to save keeps two registrations from both starting with the same list and losing
  // one.
  std::lock_guard lock(FileLock(path_));
  auto list = Load(path_);
  if (!list) return Fail(Internal(list.error()));
  list->push_back(r);
  if (auto st = Save(path_, *list); !st) return Fail(Internal(st.error()));
  return out;
}

std::optional<ClientRegistration> ClientRegistry::Lookup(std::string_view id,
                                                         std::string_view token) const {
  if (Trim(id).empty() || Trim(token).empty()) return std::nullopt;
  std::string hash = HashClientToken(token);
  std::lock_guard lock(FileLock(path_));
  auto parsed = ReadList(path_);
  if (!parsed) return std::nullopt;
  const bj::array& entries = parsed->as_array();
  // Only the matching entry is decoded in full: every request of a
  // client pays for this walk.
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!entries[i].is_object()) return std::nullopt;
    const bj::object& o = entries[i].as_object();
    if (Text(o, "id") != id || !Text(o, "revokedAt").empty()) continue;
    // The comparison time must not tell how much of the hash matched.
    if (!ConstantTimeEqual(Text(o, "tokenHash"), hash)) continue;
    auto found = Decode(entries[i]);
    // A revokedAt that is not text looks empty to the quick check above; the full decoding then
    // fails and the client is turned away.
    if (!found || found->Revoked()) return std::nullopt;
    TimePoint now = clock_->Now();
    // The first use is written at once, later ones when at least 60 seconds have passed: 59 leaves
    // the file alone, 60 rewrites it.
    if (!found->last_used_at || now - *found->last_used_at >= std::chrono::seconds(60)) {
      found->last_used_at = now;
      // DecodeList keeps order and count, so index i still names the same client. If another entry
      // does not decode or the save fails, the use goes unrecorded but the client is still
      // admitted.
      if (auto list = DecodeList(*parsed)) {
        (*list)[i].last_used_at = now;
        (void)Save(path_, *list);
      }
    }
    return std::move(*found);
  }
  return std::nullopt;
}

Result<std::vector<ClientRegistration>> ClientRegistry::ListLive() const {
  std::lock_guard lock(FileLock(path_));
  ZX_ASSIGN_OR_RETURN(auto list, Load(path_));
  std::vector<ClientRegistration> live;
  for (auto& r : list) {
    if (!r.Revoked()) live.push_back(std::move(r));
  }
  return live;
}

std::vector<ClientRegistration> ClientRegistry::List() const {
  return ListLive().value_or(std::vector<ClientRegistration>{});
}

Status ClientRegistry::Revoke(std::string_view id_in) const {
  std::string id = Trim(id_in);
  if (id.empty()) return Fail(ops::InvalidArg("missing_client_id", "缺少客户端 ID"));
  std::lock_guard lock(FileLock(path_));
  auto list = Load(path_);
  if (!list) return Fail(Internal(list.error()));
  for (ClientRegistration& r : *list) {
    // Skipping revoked entries keeps the first revocation time; a second call falls through to
    // client_not_found.
    if (r.id != id || r.Revoked()) continue;
    r.revoked_at = clock_->Now();
    if (auto st = Save(path_, *list); !st) return Fail(Internal(st.error()));
    return Ok();
  }
  return Fail(ops::MakeError(ops::kNotFound, "client_not_found", "没有这个客户端登记"));
}

}  // namespace zolvex::agentops
