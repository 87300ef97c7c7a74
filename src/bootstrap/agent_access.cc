/*
 * Checks an outside client's id and token against a JSON registry, and prepares the credential
 * files of a data folder. Lookup holds its file's mutex from the read to the last-use write, so
 * what it writes back rests on the text it has just read. The presented token is hashed first and
 * only digests are compared. EnsureAgentCredentials tightens file modes before it creates
 * anything.
 */
#include "bootstrap/agent_access.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <map>
#include <mutex>

#include "handler/guards.h"
#include "kernel/files.h"
#include "kernel/json.h"
#include "kernel/random.h"
#include "kernel/text.h"
#include "kernel/time_text.h"
#include "securefile/secure_file.h"

namespace zolvex::bootstrap {
namespace {

namespace json = boost::json;

// The map mutex covers only finding or adding the slot. The returned reference stays valid because
// slots are never erased and each mutex sits behind its own pointer. Keys are normalised as text,
// so "a/./b" and "a/b" share a lock.
std::mutex& RegistryLock(const std::filesystem::path& path) {
  static std::mutex map_mu;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard lock(map_mu);
  auto& slot = locks[path.lexically_normal().string()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

std::string TokenHash(std::string_view token) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(token.data(), token.size(), digest, &len, EVP_sha256(), nullptr);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

void RestrictExisting(const std::filesystem::path& path) {
  if (!PathExists(path)) return;
  (void)::chmod(path.c_str(), 0600);
  (void)securefile::Protect(path);
}

}  // namespace

std::string NormalizeClientKind(std::string_view kind) {
  std::string k = ToLowerAscii(Trim(kind));
  for (const char* known : {"codex", "claude", "cursor", "claude-desktop"}) {
    if (k == known) return k;
  }
  return "other";
}

std::optional<ClientRegistration> ClientRegistry::Lookup(std::string_view id,
                                                         std::string_view token) const {
  if (Trim(id).empty() || Trim(token).empty()) return std::nullopt;
  std::lock_guard lock(RegistryLock(path_));
  auto text = ReadFileLimited(path_, 16 * 1024 * 1024);
  if (!text) return std::nullopt;
  auto parsed = ParseJson(*text);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  json::array& list = parsed->as_array();
  std::string hash = TokenHash(token);
  for (json::value& entry : list) {
    // An entry that is not an object ends the whole lookup without a match, while a wrong id, a
    // revocation or a wrong hash only moves on to the next entry.
    if (!entry.is_object()) return std::nullopt;
    json::object& o = entry.as_object();
    if (JsonString(o, "id").value_or("") != id) continue;
    if (!JsonString(o, "revokedAt").value_or("").empty()) continue;
    std::string stored = JsonString(o, "tokenHash").value_or("");
    // The sizes must agree first, since CRYPTO_memcmp reads hash.size() bytes from both sides. Its
    // running time does not depend on where the digests differ.
    if (stored.size() != hash.size() ||
        CRYPTO_memcmp(stored.data(), hash.data(), hash.size()) != 0) {
      continue;
    }
    TimePoint now = clock_->Now();
    auto last = ParseRfc3339(JsonString(o, "lastUsedAt").value_or(""));
    // Limits rewrites to one a minute per client: with a last use of 10:00:00, a call at 10:00:59
    // leaves the file alone and one at 10:01:00 writes. A missing or malformed time also writes.
    if (!last || now - *last >= std::chrono::seconds(60)) {
      o["lastUsedAt"] = FormatRfc3339(now);
      // The whole parsed list is written back, so members not read here are kept. A failed write
      // does not refuse the client.
      std::string out = WriteJson(*parsed, {.indent = 2});
      while (!out.empty() && out.back() == '\n') out.pop_back();
      (void)WriteFileAtomic(path_, out, {.mode = 0600});
    }
    std::string mode = JsonString(o, "mode").value_or("");
    return ClientRegistration{std::string(id),
                              NormalizeClientKind(JsonString(o, "kind").value_or("")), mode};
  }
  return std::nullopt;
}

void EnsureAgentCredentials(const std::filesystem::path& data_dir) {
  if (Trim(data_dir.string()).empty()) return;
  for (const char* name : {handler::kOwnerTokenFile, kHostTokenFile, kClientRegistryFile}) {
    RestrictExisting(data_dir / name);
  }
  if (!handler::EnsureOwnerToken(data_dir)) return;
  std::filesystem::path host = data_dir / kHostTokenFile;
  // An existing host token is kept, whatever it contains.
  if (PathExists(host)) return;
  auto token = RandomHex(24);
  if (!token) return;
  (void)WriteFileAtomic(host, *token, {.mode = 0600});
}

}  // namespace zolvex::bootstrap
