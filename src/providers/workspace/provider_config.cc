/*
 * Stores a workspace's model configuration as a sealed JSON file with a backup, and serves it
 * merged with the built-in presets. A read decrypts and decodes the primary file and turns to the
 * backup when the primary is missing or damaged; the merged result is reused while the file and
 * key bytes stay the same. A save restores secrets from the stored document, settles the revision,
 * and writes through a temporary file after the old primary has been rotated into the backup.
 * Stores of one folder share one Lock, held shared for reading and alone for writing.
 */
#include "providers/workspace/provider_config.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/kernel/files.h"
#include "base/kernel/json.h"
#include "base/kernel/json_writer.h"
#include "base/kernel/owned_shared_mutex.h"
#include "base/kernel/owner_only.h"
#include "base/kernel/text.h"
#include "base/localcrypto/local_crypto.h"
#include "providers/providerpreset/protocol_defaults.h"
#include "providers/workspace/secrets.h"

namespace zolvex::workspace {

namespace fs = std::filesystem;

// Configuration documents nest a few levels; the bound keeps the recursive
// walks over them (merge, redaction, restoration) far from the stack's end.
constexpr size_t kProviderConfigMaxDepth = 1000;
// A sealed 2 MiB configuration with its merged presets stays far below this;
// the bound only keeps a runaway file from being read whole into memory.
constexpr size_t kMaxStoredFileBytes = 64 * 1024 * 1024;
// The versions this program writes: of the file and of the sealed document.
constexpr int64_t kStoredSchemaVersion = 2;
constexpr int64_t kInnerSchemaVersion = 1;

// One per canonical folder, handed out by LockFor and shared by the stores of that folder in this
// process. The two small mutexes exist because readers holding `files` side by side still write
// last_logged and kept.
struct ProviderConfig::Lock {
  // Reads of the folder's files hold it side by side; a write, and the
  // rewrite of an older file, alone. A second hold by the thread that has
  // it (an update function calling back into the store) is refused.
  OwnedSharedMutex files;
  // Guards last_logged.
  std::mutex log_mu;
  std::string last_logged;
  // The last configuration read from an intact primary file, or from no
  // file at all: every operation call, task and catalogue read asks for it,
  // and making it decrypts, decodes and merges the built-in presets again.
  std::mutex kept_mu;
  // Guarded by kept_mu. The object is const once published, so a reader that copied the pointer
  // may go on using it after another thread has replaced it.
  std::shared_ptr<const Kept> kept;
};

// A configuration together with the inputs it was made from. It counts as current when both inputs
// equal the bytes now on disk, so no file times are trusted for this.
struct ProviderConfig::Kept {
  // The primary file's bytes; nullopt: neither it nor its backup existed.
  std::optional<std::string> primary;
  // The workspace key's bytes; nullopt: there was no key file.
  std::optional<std::string> key;
  // Its health is ready or default, since EffectiveConfig keeps no result recovered from a backup.
  LoadedModelConfig loaded;
  std::string text;  // loaded.effective.config as compact JSON
};

// Holds the folder's lock, shared or alone; held() is false for a thread
// that already holds it.
class ProviderConfig::Hold {
 public:
  Hold(Lock& lock, OwnedSharedMutex::Mode mode) : hold_(lock.files, mode) {}
  explicit Hold(Lock& lock) : Hold(lock, OwnedSharedMutex::Mode::kExclusive) {}
  // The constructor reports a refusal through this alone, so callers test it before touching the
  // files and answer ErrProviderConfigReentrant.
  bool held() const { return hold_.held(); }

 private:
  OwnedSharedMutex::Hold hold_;
};

namespace {

// Expects a canonical path: two spellings of one folder would otherwise get two locks and their
// writes could overlap. Entries stay in the map, and the map itself is not destroyed at exit, so
// late callers still find it.
std::shared_ptr<ProviderConfig::Lock> LockFor(const std::string& canonical) {
  static std::mutex mu;
  static auto* locks = new std::unordered_map<std::string, std::shared_ptr<ProviderConfig::Lock>>();
  std::lock_guard guard(mu);
  // The reference into the map is used under the guard; the caller gets a shared_ptr copy.
  auto& slot = (*locks)[canonical];
  if (!slot) slot = std::make_shared<ProviderConfig::Lock>();
  return slot;
}

// A syntax error with a known position becomes a message for the user naming line and column. One
// without a position, or from nesting too deep, is classed as a corrupt document.
Error ParseFailure(const Error& parse) {
  const JsonParsePosition* pos = parse.As<JsonParsePosition>();
  if (pos == nullptr || pos->too_deep) return KindWrap(ErrProviderConfigCorrupt, parse);
  std::string text = "本地模型配置必须是有效 JSON（第 " + std::to_string(pos->line) + " 行第 " +
                     std::to_string(pos->column) + " 列）";
  return Error::WithIdentity(Error::New(std::move(text)), parse);
}

zolvex::Result<json::value> ParseConfigJson(std::string_view text) {
  auto v = ParseJson(text, {.max_depth = kProviderConfigMaxDepth});
  if (!v) return Fail(ParseFailure(v.error()));
  return v;
}

// A JSON integer written without fraction or exponent that fits int64.
std::optional<int64_t> TypedInt(const json::value& v) {
  if (v.is_int64()) return v.get_int64();
  // The parser may hold an integer as unsigned. 9223372036854775807 still passes here,
  // 9223372036854775808 gives nullopt.
  if (v.is_uint64() && v.get_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
    return static_cast<int64_t>(v.get_uint64());
  }
  return std::nullopt;
}

// A whole, non-negative number that fits int64 (1.0 passes, 1.5 and -1 not).
bool NonNegativeWhole(const json::value& v) {
  if (auto i = TypedInt(v)) return *i >= 0;
  if (v.is_double()) {
    double d = v.get_double();
    // The upper bound is 2^63 and is tested before the cast, because converting a double outside
    // int64 is undefined. NaN fails the first comparison.
    return d >= 0 && d < 9.2233720368547758e18 && d == static_cast<double>(static_cast<int64_t>(d));
  }
  return false;
}

Error Corrupt(std::string detail) {
  return KindWrap(ErrProviderConfigCorrupt, Error::New(std::move(detail)));
}

// The identity is what Unreadable looks for, so that a newer program's file is not treated as
// damage.
Error Newer(std::string_view what, int64_t found, int64_t supported) {
  std::string text = std::string(what) + " " + std::to_string(found) + " 高于当前程序支持的 " +
                     std::to_string(supported) + "，请使用更新版本的程序打开此工作区";
  return Error::WithIdentity(Error::New(std::move(text)), ErrProviderConfigNewer);
}

// Decodes the inner document that EncodeInnerDocument writes. Missing or mistyped required fields
// make it corrupt as a whole, with no partial result.
zolvex::Result<ProviderStateDocument> DecodeVersioned(const json::object& o) {
  const json::value* schema = o.if_contains("schemaVersion");
  if (schema != nullptr) {
    // Tested before the general check, so that version 2 is reported as a newer document and not
    // as a corrupt one.
    if (auto v = TypedInt(*schema); v && *v > kInnerSchemaVersion) {
      return Fail(Newer("本地模型配置内容版本", *v, kInnerSchemaVersion));
    }
  }
  // The last test compares an optional: 1.0 is whole, but TypedInt gives nullopt for it, which is
  // not equal to 1, so it is refused.
  if (schema == nullptr || !NonNegativeWhole(*schema) || TypedInt(*schema) != 1) {
    return Fail(Corrupt("schemaVersion must be 1"));
  }
  const json::value* revision = o.if_contains("revision");
  // A revision of 3.0 is refused as well. Past this line TypedInt has a value, which the
  // dereference below relies on.
  if (revision == nullptr || !NonNegativeWhole(*revision) || !TypedInt(*revision)) {
    return Fail(Corrupt("revision must be a non-negative integer"));
  }
  const json::value* config = o.if_contains("config");
  if (config == nullptr || !config->is_object()) return Fail(Corrupt("config must be an object"));
  ProviderStateDocument doc;
  doc.schema_version = 1;
  doc.revision = *TypedInt(*revision);
  doc.config = config->get_object();
  // Missing and null both mean that no versions are recorded; a value of another type is corrupt.
  if (const json::value* versions = o.if_contains("presetVersions");
      versions && !versions->is_null()) {
    if (!versions->is_object()) return Fail(Corrupt("presetVersions must be an object"));
    for (const auto& [id, version] : versions->get_object()) {
      auto v = TypedInt(version);
      if (!v) return Fail(Corrupt("presetVersions must hold integers"));
      doc.preset_versions[std::string(id)] = *v;
    }
  }
  if (const json::value* auth = o.if_contains("assistantDefaultAuthorization");
      auth && !auth->is_null()) {
    if (!auth->is_string()) return Fail(Corrupt("assistantDefaultAuthorization must be a string"));
    doc.assistant_default_authorization = std::string(auth->get_string());
  }
  return doc;
}

// A failed opening carries the key-unavailable kind too, but is left out here.
// ReadDocumentWithBackup then tries the backup for it, as it does for damage, while a key that
// cannot be had ends the read.
bool KeyUnavailableNotAuthentication(const Error& e) {
  return e.Is(ErrProviderConfigKeyUnavailable) && !e.Is(localcrypto::kErrOpenFailed);
}

// Failures that no other copy may stand in for: the file is fine, this
// program just cannot read it, and writing over it would lose it.
bool Unreadable(const Error& e) {
  return KeyUnavailableNotAuthentication(e) || e.Is(ErrProviderConfigNewer);
}

// Adds the operation's text, and the corrupt kind only where the cause has neither that nor the
// key-unavailable kind. A key problem thus stays recognisable to ReadForUserSave, which must not
// replace the file for it.
Error wrapCorruptConfigError(std::string_view op, const Error& cause) {
  if (cause.Is(ErrProviderConfigCorrupt) || cause.Is(ErrProviderConfigKeyUnavailable)) {
    return Error::Wrap(std::string(op), cause);
  }
  return Error::Wrap(std::string(op), KindWrap(ErrProviderConfigCorrupt, cause));
}

// exists separates a missing file from an empty one, which fails to decode and counts as corrupt.
struct FileRead {
  bool exists = false;
  std::string bytes;
};

zolvex::Result<FileRead> ReadIfExists(const fs::path& path) {
  auto bytes = ReadFileLimited(path, kMaxStoredFileBytes);
  if (bytes) return FileRead{true, std::move(*bytes)};
  // Absence is an answer, not a failure. Other read errors are passed on, so a file that is there
  // but cannot be read is not mistaken for a missing one.
  if (bytes.error().FindErrno() == ENOENT) return FileRead{};
  return Fail(bytes.error());
}

// Counts one protocol reference: a non-blank string under its trimmed text.
void CountProtocol(ProtocolReferences& out, const json::value* v) {
  if (v == nullptr || !v->is_string()) return;
  std::string p = Trim(std::string_view(v->get_string()));
  if (!p.empty()) ++out[p];
}

// A missing key and a value that is not a string both give the empty string.
std::string TrimmedString(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? Trim(std::string_view(v->get_string())) : std::string();
}

// Counts the names a channel gives itself, then one resolved protocol for each profile, then one
// for each listed model that has no profile. Entries of the wrong shape are skipped, so one bad
// channel does not spoil the count.
ProtocolReferences savedProtocolCounts(const json::object& config) {
  ProtocolReferences out;
  const json::value* channels = config.if_contains("channels");
  if (channels == nullptr || !channels->is_array()) return out;
  for (const json::value& entry : channels->get_array()) {
    if (!entry.is_object()) continue;
    const json::object& ch = entry.get_object();
    CountProtocol(out, ch.if_contains("interfaceType"));
    CountProtocol(out, ch.if_contains("protocol"));
    const std::string scope = TrimmedString(ch, "scope");
    const std::string api_format = TrimmedString(ch, "apiFormat");
    const std::string interface_type = TrimmedString(ch, "interfaceType");
    std::vector<std::string> profiled;
    // Counts the protocol SavedModelProtocol settles on for a model in this channel, rather than
    // the raw field. A blank result adds nothing.
    auto count = [&](std::string_view model, std::string_view capability, std::string_view protocol,
                     bool pending) {
      json::value p(providerpreset::SavedModelProtocol(scope, api_format, interface_type, model,
                                                       capability, protocol, pending));
      CountProtocol(out, &p);
    };
    if (const json::value* profiles = ch.if_contains("modelProfiles");
        profiles && profiles->is_array()) {
      for (const json::value& pv : profiles->get_array()) {
        if (!pv.is_object()) continue;
        const json::object& profile = pv.get_object();
        std::string model = TrimmedString(profile, "model");
        // Remembered so the models list does not count it again: with a profile for "m1" and
        // models ["m1", "m2"], "m1" is counted through its profile and "m2" through the loop
        // below.
        profiled.push_back(model);
        const json::value* pending = profile.if_contains("protocolPending");
        count(model, TrimmedString(profile, "capability"), TrimmedString(profile, "protocol"),
              pending && pending->is_bool() && pending->get_bool());
      }
    }
    if (const json::value* models = ch.if_contains("models"); models && models->is_array()) {
      for (const json::value& m : models->get_array()) {
        if (!m.is_string()) continue;
        std::string_view id(m.get_string());
        if (Trim(id).empty()) continue;
        if (std::find(profiled.begin(), profiled.end(), id) != profiled.end()) continue;
        // Without a profile there is no capability or protocol of its own to pass, so the
        // channel's settings decide.
        count(id, "", "", false);
      }
    }
  }
  return out;
}

// The assistant default rule: a new authorization offers the default model
// once, and only where the user has not chosen one; otherwise the stored
// choice (or its absence) is kept. Returns the authorization to store.
std::string ApplyAssistantDefault(json::object& next, const ProviderStateDocument& stored,
                                  std::string_view authorization, std::string_view default_model) {
  // Points into the stored document, not into next, so changing next below does not disturb it.
  const json::value* chosen = stored.config.if_contains("assistantModel");
  // With "a1" stored and "a2" given, the default is offered and "a2" is returned to be stored. A
  // later call with "a2" takes the lower path and leaves the user's choice alone. With neither a
  // choice nor a default, next keeps what it came with.
  if (!authorization.empty() && authorization != stored.assistant_default_authorization) {
    std::string trimmed =
        chosen && chosen->is_string() ? Trim(std::string_view(chosen->get_string())) : "";
    if (!trimmed.empty()) {
      next["assistantModel"] = trimmed;
    } else if (!default_model.empty()) {
      next["assistantModel"] = default_model;
    }
    return std::string(authorization);
  }
  // No new authorization: whatever next carries under assistantModel gives way to the stored
  // value, or is removed when nothing was stored.
  if (chosen != nullptr) {
    next["assistantModel"] = *chosen;
  } else {
    next.erase("assistantModel");
  }
  return stored.assistant_default_authorization;
}

}  // namespace

// Accepts two shapes: a versioned document, and a bare configuration object from before versions,
// which is marked older_form. Blank text is corrupt, not an empty configuration.
zolvex::Result<DecodedDocument> DecodeProviderDocument(std::string_view text) {
  if (Trim(text).empty()) return Fail(Corrupt("empty document"));
  ZX_ASSIGN_OR_RETURN(json::value v, ParseConfigJson(text));
  if (!v.is_object()) return Fail(ErrProviderConfigNotObject);
  json::object& o = v.get_object();
  // The key's presence decides, whatever its value: a null schemaVersion goes to DecodeVersioned
  // and is refused there, instead of being taken for a bare configuration.
  if (o.contains("schemaVersion")) {
    ZX_ASSIGN_OR_RETURN(ProviderStateDocument doc, DecodeVersioned(o));
    return DecodedDocument{std::move(doc), false};
  }
  DecodedDocument out;
  out.document.preset_versions = BuiltinPresetVersions();
  // The whole object becomes the configuration; o is a reference into v, which is not used again.
  out.document.config = std::move(o);
  out.older_form = true;
  return out;
}

// Reads the outer file: an envelope around sealed text, or plain JSON from before sealing. The
// sealed text is opened with the key in data_dir and decoded by DecodeProviderDocument.
zolvex::Result<DecodedDocument> DecodeStoredDocument(const fs::path& data_dir,
                                                     std::string_view bytes) {
  auto parsed = ParseConfigJson(bytes);
  // Here even a syntax error with a position gets the corrupt kind, because the text is the stored
  // file and not something the user typed. ReadForUserSave depends on that kind.
  if (!parsed) return Fail(KindWrap(ErrProviderConfigCorrupt, parsed.error()));
  if (!parsed->is_object())
    return Fail(KindWrap(ErrProviderConfigCorrupt, ErrProviderConfigNotObject));
  const json::object& o = parsed->get_object();
  std::optional<int64_t> schema;
  if (const json::value* s = o.if_contains("schemaVersion"); s && !s->is_null()) {
    schema = TypedInt(*s);
    if (!schema) return Fail(Corrupt("schemaVersion must be an integer"));
  }
  // A newer file format may seal differently or carry more than the sealed
  // text; reading it as ours and saving it back would downgrade it.
  if (schema && *schema > kStoredSchemaVersion) {
    return Fail(Newer("本地模型配置版本", *schema, kStoredSchemaVersion));
  }
  std::string sealed;
  // A missing, null or empty encryptedConfig leaves sealed empty, which is handled below as a file
  // without ciphertext.
  if (const json::value* e = o.if_contains("encryptedConfig"); e && !e->is_null()) {
    if (!e->is_string()) return Fail(Corrupt("encryptedConfig must be a string"));
    sealed = std::string(e->get_string());
  }
  if (!sealed.empty()) {
    auto opened = localcrypto::Decrypt(data_dir, sealed);
    if (!opened) {
      const Error& cause = opened.error();
      // A wrong format or length is a fault of the sealed text itself, so the file is damaged.
      // Other failures are classed with the key.
      if (cause.Is(localcrypto::kErrSealedFormat) || cause.Is(localcrypto::kErrSealedLength)) {
        return Fail(KindWrap(ErrProviderConfigCorrupt, cause));
      }
      return Fail(KindWrap(ErrProviderConfigKeyUnavailable, cause));
    }
    // The opened text may itself be a bare configuration; its older_form mark is passed on and
    // leads to a rewrite.
    return DecodeProviderDocument(*opened);
  }
  // Version 2 promises ciphertext. Falling through would hand the envelope to
  // DecodeProviderDocument, where 2 exceeds the inner version 1 and would be reported as a newer
  // program's document instead of damage.
  if (schema == 2) {
    return Fail(Error::Wrap(
        ErrProviderConfigCorrupt.Message(),
        Error::WithIdentity(Error::New("本地模型配置密文缺失"), ErrProviderConfigCorrupt)));
  }
  ZX_ASSIGN_OR_RETURN(DecodedDocument doc, DecodeProviderDocument(bytes));
  // Set even when the inner decoder found a versioned document: the file is unsealed, and this
  // mark is what gets it rewritten sealed.
  doc.older_form = true;
  return doc;
}

// A caller may send a bare configuration or a versioned document. The configuration alone is
// taken; a revision, preset versions or authorization in the text are dropped, as SaveLocked sets
// these itself.
zolvex::Result<json::object> DecodeIncomingConfig(std::string_view text) {
  ZX_ASSIGN_OR_RETURN(DecodedDocument doc, DecodeProviderDocument(text));
  return std::move(doc.document.config);
}

// The counterpart of DecodeVersioned: the keys and types written here must stay what that function
// accepts. An empty authorization is left out.
std::string EncodeInnerDocument(const ProviderStateDocument& doc) {
  json::object versions;
  for (const auto& [id, v] : doc.preset_versions) versions[id] = v;
  json::object inner;
  inner["schemaVersion"] = doc.schema_version;
  inner["revision"] = doc.revision;
  inner["presetVersions"] = std::move(versions);
  inner["config"] = doc.config;
  if (!doc.assistant_default_authorization.empty()) {
    inner["assistantDefaultAuthorization"] = doc.assistant_default_authorization;
  }
  return WriteJson(inner);
}

// The version stands outside the sealed text, so that DecodeStoredDocument can refuse a newer
// format before it tries to decrypt.
zolvex::Result<std::string> EncodeStoredDocument(const fs::path& data_dir,
                                                 const ProviderStateDocument& doc) {
  ZX_ASSIGN_OR_RETURN(std::string sealed, localcrypto::Encrypt(data_dir, EncodeInnerDocument(doc)));
  return JsonWriter()
      .BeginObject()
      .Text("encryptedConfig", sealed)
      .Int("schemaVersion", 2)
      .EndObject()
      .Done();
}

// Resolves links even when the folder does not exist yet, so that the lock key is the same before
// and after it is created. If /data/link points to /srv, then /data/link/new/ws without "new"
// stops at /data/link and gives /srv/new/ws.
zolvex::Result<std::string> CanonicalWorkspacePath(std::string_view path) {
  auto fail = [](Error cause) { return Fail(Error::Wrap("解析本地工作区数据目录失败", cause)); };
  std::error_code ec;
  fs::path absolute = fs::absolute(fs::path(std::string(path)), ec);
  if (ec) return fail(Error::FromErrno(ec.value(), "absolute path"));
  fs::path clean = absolute.lexically_normal();
  // A trailing slash leaves an empty last element, which would make a second spelling of the
  // folder: "/data/ws/" becomes "/data/ws".
  if (!clean.has_filename() && clean.has_parent_path() && clean != clean.root_path()) {
    clean = clean.parent_path();
  }
  // The longest prefix that exists (a final link not followed), then the
  // missing elements in order from the root outwards.
  std::vector<fs::path> missing;
  fs::path prefix = clean;
  while (true) {
    struct stat st;
    // A link whose target is gone still exists for lstat, so the loop stops at it and realpath
    // reports the failure, instead of the link being taken for a folder yet to be made.
    if (::lstat(prefix.c_str(), &st) == 0) break;
    if (errno != ENOENT) return fail(Error::Errno("lstat " + prefix.string()));
    fs::path parent = prefix.parent_path();
    if (parent == prefix) return fail(Error::FromErrno(ENOENT, "lstat " + prefix.string()));
    missing.push_back(prefix.filename());
    prefix = parent;
  }
  char resolved[PATH_MAX];
  if (::realpath(prefix.c_str(), resolved) == nullptr) {
    return fail(Error::Errno("realpath " + prefix.string()));
  }
  fs::path out(resolved);
  // The missing names were collected from the leaf upwards, hence the reverse order.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) out /= *it;
  return out.string();
}

// The folder need not exist; WriteDocument creates it. Copies of the returned store share its lock
// and options. A store not made here has no lock, which the public operations test first.
zolvex::Result<ProviderConfig> ProviderConfig::New(std::string_view data_dir,
                                                   ProviderConfigOptions options) {
  std::string trimmed = Trim(data_dir);
  if (trimmed.empty()) return Fail("本地工作区数据目录不能为空");
  ZX_ASSIGN_OR_RETURN(std::string canonical, CanonicalWorkspacePath(trimmed));
  ProviderConfig store;
  store.dir_ = canonical;
  store.lock_ = LockFor(canonical);
  store.options_ = std::make_shared<const ProviderConfigOptions>(std::move(options));
  return store;
}

void ProviderConfig::LogRecovered(const Error& primary_error) const {
  std::string line = "provider config " + dir_ +
                     ": primary document unreadable, serving the backup: " + primary_error.Text();
  {
    // Loads run on most requests; one line per distinct failure is enough.
    std::lock_guard guard(lock_->log_mu);
    // Compares with the last line alone, so a failure that returns after a different one is logged
    // again. The log call itself runs after the mutex is released.
    if (lock_->last_logged == line) return;
    lock_->last_logged = line;
  }
  options_->log.WithComponent("provider-config").Warn(line);
}

// Chooses the document to serve: an intact primary is ready, a backup standing in is recovered,
// and neither file gives the default. It writes nothing and takes no lock, so the caller must hold
// the folder.
zolvex::Result<ProviderConfig::ReadOutcome> ProviderConfig::ReadDocumentWithBackup() const {
  const fs::path dir(dir_);
  auto read_backup = [&]() { return ReadIfExists(Path(kBackupFileName)); };
  auto primary = ReadIfExists(Path(kConfigFileName));
  // A read error other than absence says nothing about the content, so the backup is not served in
  // its place.
  if (!primary) return Fail(WrapConfigIOError("读取本地模型配置失败", primary.error()));
  if (!primary->exists) {
    auto backup = read_backup();
    if (!backup) return Fail(WrapConfigIOError("读取模型配置备份失败", backup.error()));
    if (!backup->exists) {
      ReadOutcome out;
      out.document.preset_versions = BuiltinPresetVersions();
      out.health = kHealthDefault;
      return out;
    }
    auto decoded = DecodeStoredDocument(dir, backup->bytes);
    if (!decoded) {
      // These kinds are returned unwrapped, because the backup is not damaged and must not be
      // reported as such.
      if (decoded.error().Is(ErrProviderConfigKeyUnavailable) ||
          decoded.error().Is(ErrProviderConfigNewer)) {
        return Fail(decoded.error());
      }
      return Fail(wrapCorruptConfigError("模型配置缺失且备份损坏", decoded.error()));
    }
    ReadOutcome out;
    out.document = std::move(decoded->document);
    // older_form is not taken over from the backup, so LoadDocument does not rewrite files during
    // a recovery. No primary_error is set either, as a missing file is not a decoding failure to
    // log.
    out.health = kHealthRecovered;
    return out;
  }
  auto decoded = DecodeStoredDocument(dir, primary->bytes);
  if (decoded) {
    ReadOutcome out;
    out.document = std::move(decoded->document);
    out.health = kHealthReady;
    out.older_form = decoded->older_form;
    // Lets EffectiveConfig check that this read saw the same bytes as its own.
    out.primary_bytes = std::move(primary->bytes);
    return out;
  }
  const Error primary_error = decoded.error();
  // The backup is sealed with the same key; without the key it cannot help.
  // A newer primary is not damage: serving the older backup would let the
  // next write replace it.
  if (Unreadable(primary_error)) return Fail(primary_error);
  auto backup = read_backup();
  if (!backup) {
    // A backup that is busy or denied may well be good, so this is an I/O error. Calling it
    // corrupt could lead a user's save to replace the configuration.
    if (ConfigFileInUse(backup.error()) || ConfigPermissionDenied(backup.error())) {
      return Fail(WrapConfigIOError("读取模型配置备份失败", backup.error()));
    }
    return Fail(wrapCorruptConfigError("本地模型配置损坏且无可用备份", primary_error));
  }
  if (!backup->exists) {
    return Fail(wrapCorruptConfigError("本地模型配置损坏且无可用备份", primary_error));
  }
  auto from_backup = DecodeStoredDocument(dir, backup->bytes);
  if (!from_backup) {
    if (from_backup.error().Is(ErrProviderConfigKeyUnavailable)) return Fail(from_backup.error());
    // A newer backup is no use to this program, so the primary's damage is reported.
    // ReadForUserSave looks at the backup again and finds out that it is newer.
    if (from_backup.error().Is(ErrProviderConfigNewer)) {
      return Fail(wrapCorruptConfigError("本地模型配置损坏且无可用备份", primary_error));
    }
    return Fail(wrapCorruptConfigError("本地模型配置及备份均损坏", primary_error));
  }
  ReadOutcome out;
  out.document = std::move(from_backup->document);
  out.health = kHealthRecovered;
  // Makes Effective log that the backup is being served.
  out.primary_error = primary_error;
  return out;
}

// Makes the backup from the current primary, which must happen before that file is replaced. The
// document is decoded and sealed anew rather than copied, so an older plain file does not end up
// as a plain backup, and a damaged one does not displace the last good version.
Status ProviderConfig::RotateBackup() const {
  const fs::path dir(dir_);
  auto primary = ReadIfExists(Path(kConfigFileName));
  if (!primary) return Fail(WrapConfigIOError("读取旧模型配置失败", primary.error()));
  if (!primary->exists) return Ok();
  auto decoded = DecodeStoredDocument(dir, primary->bytes);
  if (!decoded) {
    // WriteDocument returns this failure, so the primary is not overwritten either.
    if (Unreadable(decoded.error())) return Fail(decoded.error());
    // The damaged bytes are kept as they are; the backup keeps the last
    // good version.
    return QuarantineCorruptPrimary(options_->ops, dir, primary->bytes);
  }
  ZX_ASSIGN_OR_RETURN(std::string encoded, EncodeStoredDocument(dir, decoded->document));
  ZX_ASSIGN_OR_RETURN(fs::path tmp, WriteTempConfigFile(dir, kBackupTempPattern, encoded));
  Status st = ReplaceConfigFile(options_->ops, tmp, Path(kBackupFileName));
  // Runs on both outcomes, so a failed replacement leaves no temporary file.
  RemoveQuietly(tmp);
  if (!st) return Fail(WrapConfigIOError("替换模型配置备份失败", st.error()));
  return Ok();
}

// Replaces the primary, with the caller holding the folder alone. What can fail early comes first:
// the document is sealed and the temporary file written before the backup or the primary is
// touched.
Status ProviderConfig::WriteDocument(const ProviderStateDocument& doc) const {
  const fs::path dir(dir_);
  auto encoded = EncodeStoredDocument(dir, doc);
  if (!encoded) return Fail(Error::Wrap("编码本地模型配置失败", encoded.error()));
  if (Status st = MakeDirs(dir, 0700); !st) {
    return Fail(WrapConfigIOError("创建本地配置目录失败", st.error()));
  }
  // Applied on each write, so a folder that already existed with wider access is narrowed to its
  // owner too.
  if (::chmod(dir.c_str(), 0700) != 0) {
    return Fail(WrapConfigIOError("设置本地配置目录权限失败", Error::Errno()));
  }
  ZX_ASSIGN_OR_RETURN(fs::path tmp, WriteTempConfigFile(dir, kPrimaryTempPattern, *encoded));
  // Removes the temporary file on each return below. It refers to tmp and is declared after it, so
  // it is destroyed first.
  struct RemoveTmp {
    const fs::path& path;
    ~RemoveTmp() { RemoveQuietly(path); }
  } remove_tmp{tmp};
  // Before the replacement, because it reads the primary that the replacement overwrites. A
  // failure stops the write with that primary still in place or set aside.
  ZX_RETURN_IF_ERROR(RotateBackup());
  const fs::path primary = Path(kConfigFileName);
  if (Status st = ReplaceConfigFile(options_->ops, tmp, primary); !st) {
    return Fail(WrapConfigIOError("替换本地模型配置失败", st.error()));
  }
  // Checked on a descriptor opened without following a link, so the file
  // checked is the file just put in place.
  int fd = ::open(primary.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  // The new document is already in place here, so an error from this point on does not mean that
  // the old one remains.
  if (fd < 0) return Fail(WrapConfigIOError("设置本地配置权限失败", Error::Errno()));
  Status owner = RestrictToOwner(fd);
  ::close(fd);
  if (!owner) return Fail(WrapConfigIOError("设置本地配置权限失败", owner.error()));
  (void)SyncDir(dir);
  return Ok();
}

// Needs the folder held alone, since it may write. The older document is sealed with its revision
// unchanged, so a client's expected revision still matches after the rewrite.
zolvex::Result<ProviderConfig::ReadOutcome> ProviderConfig::LoadDocument() const {
  ZX_ASSIGN_OR_RETURN(ReadOutcome read, ReadDocumentWithBackup());
  if (read.older_form) {
    if (Status st = WriteDocument(read.document); !st) {
      return Fail(Error::Wrap("加密旧模型配置失败", st.error()));
    }
    read.health = kHealthMigrated;
  }
  return read;
}

namespace {

// An older file form, which only a read holding the folder alone rewrites.
const Error ErrProviderConfigOlderForm = Error::New("provider config in an older form");

// A file's whole bytes; nullopt when it does not exist.
zolvex::Result<std::optional<std::string>> BytesIfAny(const fs::path& path) {
  ZX_ASSIGN_OR_RETURN(FileRead read, ReadIfExists(path));
  if (!read.exists) return std::optional<std::string>();
  return std::optional<std::string>(std::move(read.bytes));
}

}  // namespace

// Merges the presets in memory; the stored document stays as it is. A recovery from a damaged
// primary is logged here, so it is reported for reads that serve the result and not for saves.
zolvex::Result<LoadedModelConfig> ProviderConfig::Effective(const ReadOutcome& read) const {
  auto merged = EffectiveProviderState(read.document);
  if (!merged) return Fail(Error::Wrap("合并内置模型配置失败", merged.error()));
  LoadedModelConfig out;
  out.effective.schema_version = 1;
  out.effective.revision = merged->revision;
  out.effective.preset_versions = std::move(merged->preset_versions);
  out.effective.config = std::move(merged->config);
  out.health = read.health;
  out.primary_error = read.primary_error;
  if (read.primary_error) LogRecovered(*read.primary_error);
  return out;
}

// Serves the kept configuration when the key and primary bytes still match, otherwise reads and
// merges anew. The hold is shared, so an older file is answered with ErrProviderConfigOlderForm
// and left to LoadEffectiveModelConfig to rewrite.
zolvex::Result<std::shared_ptr<const ProviderConfig::Kept>> ProviderConfig::EffectiveConfig()
    const {
  if (!lock_) return Fail("本地工作区数据目录不能为空");
  // Reads run side by side: an outside agent's fan-out of catalogue reads
  // does not queue on the folder.
  Hold hold(*lock_, OwnedSharedMutex::Mode::kShared);
  if (!hold.held()) return Fail(ErrProviderConfigReentrant);
  // The key is read as the decryption reads it, so a key that went away or
  // changed is never hidden by the kept copy.
  const fs::path key_path = fs::path(dir_) / localcrypto::kKeyFileName;
  // A failure here or on the next line is not returned; it rules out the kept copy, and the full
  // read below decides the result.
  auto key = BytesIfAny(key_path);
  auto primary = BytesIfAny(Path(kConfigFileName));
  std::shared_ptr<const Kept> kept;
  {
    // Held for the pointer copy alone, so that readers can compare the file bytes side by side.
    std::lock_guard guard(lock_->kept_mu);
    kept = lock_->kept;
  }
  // Absence is compared too: no key file then and none now count as equal.
  if (kept && key && primary && kept->key == *key && kept->primary == *primary) {
    if (primary->has_value()) return kept;
    // No primary: the backup decides, and the kept copy had none.
    auto backup = BytesIfAny(Path(kBackupFileName));
    // If a backup has appeared since, the default kept from "no file at all" is out of date and
    // the full read below serves the backup.
    if (backup && !backup->has_value()) return kept;
  }
  ZX_ASSIGN_OR_RETURN(ReadOutcome read, ReadDocumentWithBackup());
  if (read.older_form) return Fail(ErrProviderConfigOlderForm);
  auto made = std::make_shared<Kept>();
  ZX_ASSIGN_OR_RETURN(made->loaded, Effective(read));
  made->text = WriteJson(made->loaded.effective.config);
  // Kept only when made from what was looked at above, with the key as it
  // was then: an intact primary file, or no file at all.
  const bool from_primary = read.health == kHealthReady && read.primary_bytes && primary &&
                            primary->has_value() && **primary == *read.primary_bytes;
  // A recovered result meets neither condition and is made again at each call, so a repaired
  // primary is picked up.
  const bool from_nothing = read.health == kHealthDefault && primary && !primary->has_value();
  auto key_after = BytesIfAny(key_path);
  // Equal key bytes before and after the read tie the result to that key. If a file changed in
  // between, the result is still returned, just not kept.
  if ((from_primary || from_nothing) && key && key_after && *key == *key_after) {
    made->primary = from_primary ? std::move(read.primary_bytes) : std::nullopt;
    made->key = *key;
    // Two readers may both get here under the shared hold; the later one replaces the earlier
    // one's copy.
    std::lock_guard guard(lock_->kept_mu);
    lock_->kept = made;
  }
  return std::shared_ptr<const Kept>(std::move(made));
}

// Tries the shared path first. EffectiveConfig has released its hold by the time it returns, so
// taking the folder alone below is not refused as a second hold.
zolvex::Result<LoadedModelConfig> ProviderConfig::LoadEffectiveModelConfig() const {
  if (!lock_) return Fail("本地工作区数据目录不能为空");
  auto effective = EffectiveConfig();
  if (effective) return (*effective)->loaded;
  if (!effective.error().Is(ErrProviderConfigOlderForm)) return Fail(effective.error());
  // Declared outside the block so the folder is released before the presets are merged. A reader
  // that finds the file already rewritten gets ready instead of migrated.
  ReadOutcome read;
  {
    // Sealing the older file anew writes it: alone, on a fresh read, so
    // two readers that both met the older file rewrite it once.
    Hold hold(*lock_);
    if (!hold.held()) return Fail(ErrProviderConfigReentrant);
    ZX_ASSIGN_OR_RETURN(read, LoadDocument());
  }
  return Effective(read);
}

// The usual answer is the text made along with the kept copy, without encoding again. For an older
// file the rewrite runs first and the text is made from its result.
zolvex::Result<std::string> ProviderConfig::ReadLocalModelConfig() const {
  auto effective = EffectiveConfig();
  if (effective) return (*effective)->text;
  if (!effective.error().Is(ErrProviderConfigOlderForm)) return Fail(effective.error());
  ZX_ASSIGN_OR_RETURN(LoadedModelConfig loaded, LoadEffectiveModelConfig());
  return WriteJson(loaded.effective.config);
}

// Redacts a freshly parsed value, because the kept configuration is shared with other readers and
// must keep its secrets.
zolvex::Result<std::string> ProviderConfig::ReadRedactedModelConfig() const {
  ZX_ASSIGN_OR_RETURN(std::string text, ReadLocalModelConfig());
  if (text.empty()) return text;
  auto v = ParseJson(text, {.max_depth = kProviderConfigMaxDepth});
  if (!v) return Fail(Error::Wrap("本地模型配置损坏", v.error()));
  RedactSecrets(*v);
  return WriteJson(*v);
}

// The common end of the saves; the caller holds the folder alone and passes the document read
// under that hold. Until the write succeeds the outcome carries the stored revision, so a failure
// reports the one that still stands.
SaveOutcome ProviderConfig::SaveLocked(std::string_view text, const ProviderStateDocument& stored,
                                       std::optional<std::string> authorization) const {
  SaveOutcome out{stored.revision, std::nullopt};
  // Tested before parsing, so oversized text costs no decoding.
  if (text.empty() || text.size() > kMaxIncomingConfigBytes) {
    out.error = ErrProviderConfigSize;
    return out;
  }
  auto incoming = DecodeIncomingConfig(text);
  if (!incoming) {
    out.error = incoming.error();
    return out;
  }
  json::value next(std::move(*incoming));
  json::value old(stored.config);
  // Must come before the comparison: a configuration sent back with its secrets redacted would
  // otherwise look changed.
  if (Status st = PreserveSecrets(next, &old); !st) {
    out.error = st.error();
    return out;
  }
  const bool changed = next.get_object() != stored.config;
  ProviderStateDocument doc;
  doc.schema_version = 1;
  // With revision 7 stored, saving an equal configuration stays at 7 and a different one gives 8.
  // The file is written either way, as preset versions and authorization may differ.
  doc.revision = changed ? stored.revision + 1 : stored.revision;
  doc.preset_versions = BuiltinPresetVersions();
  doc.config = std::move(next.get_object());
  // nullopt keeps the stored authorization; a given empty string replaces it with none.
  doc.assistant_default_authorization =
      authorization ? *authorization : stored.assistant_default_authorization;
  if (Status st = WriteDocument(doc); !st) {
    out.error = st.error();
    return out;
  }
  out.revision = doc.revision;
  return out;
}

// Reads for a save made by the user, who may replace a configuration damaged beyond its backup.
// That needs the corrupt kind without a key problem, and an expected revision of 0 or none. A
// caller expecting 5 gets the error, since no document with that revision can be shown.
zolvex::Result<ProviderConfig::ReadOutcome> ProviderConfig::ReadForUserSave(
    std::optional<int64_t> expected) const {
  auto read = ReadDocumentWithBackup();
  if (read || !read.error().Is(ErrProviderConfigCorrupt) ||
      read.error().Is(ErrProviderConfigKeyUnavailable) || (expected && *expected != 0)) {
    return read;
  }
  // Damaged past the backup. A backup that is only unreadable here (a newer
  // program's, or sealed with another key) is no damage: nothing is replaced.
  const fs::path dir(dir_);
  auto backup = ReadIfExists(Path(kBackupFileName));
  if (!backup) return Fail(WrapConfigIOError("读取模型配置备份失败", backup.error()));
  if (backup->exists) {
    auto decoded = DecodeStoredDocument(dir, backup->bytes);
    // Returns the primary's error, and the save stops with both files as they are.
    if (!decoded && Unreadable(decoded.error())) return Fail(read.error());
    // A damaged backup is kept aside as it is, like the primary, which the
    // write's rotation moves aside.
    if (!decoded) {
      // If the damaged backup cannot be set aside, the save ends here, before anything is
      // replaced.
      ZX_RETURN_IF_ERROR(QuarantineCorruptPrimary(options_->ops, dir, backup->bytes));
    }
  }
  options_->log.WithComponent("provider-config")
      .Warn("provider config " + dir_ +
            ": replacing a damaged document on the user's save: " + read.error().Text());
  ReadOutcome fresh;
  fresh.document.preset_versions = BuiltinPresetVersions();
  fresh.health = kHealthDefault;
  return fresh;
}

// Takes no expected revision, so of two such saves the later one wins.
Status ProviderConfig::SaveLocalModelConfig(std::string_view config) const {
  if (!lock_) return Fail("本地工作区数据目录不能为空");
  Hold hold(*lock_);
  if (!hold.held()) return Fail(ErrProviderConfigReentrant);
  ZX_ASSIGN_OR_RETURN(ReadOutcome read, ReadForUserSave(std::nullopt));
  SaveOutcome out = SaveLocked(config, read.document, std::nullopt);
  if (out.error) return Fail(*out.error);
  return Ok();
}

// Saves if the stored revision is still the expected one. The folder stays held alone from the
// read to the write, so no other save through this lock can come between the check and the
// replacement.
SaveOutcome ProviderConfig::SaveLocalModelConfigRevision(std::string_view config,
                                                         int64_t expected) const {
  if (!lock_) return {0, Error::New("本地工作区数据目录不能为空")};
  Hold hold(*lock_);
  if (!hold.held()) return {0, ErrProviderConfigReentrant};
  auto read = ReadForUserSave(expected);
  if (!read) return {0, read.error()};
  if (read->document.revision != expected) {
    // Gives the caller the revision to catch up with: 8 stored and 7 expected answers 8 with the
    // conflict. The failures above report 0, having no document to take it from.
    return {read->document.revision, ErrProviderConfigConflict};
  }
  return SaveLocked(config, read->document, std::nullopt);
}

// The default is settled on the object, which is then encoded and goes through SaveLocked as text,
// so the size limit and the decoding checks apply here as well.
SaveOutcome ProviderConfig::SaveWithAssistantDefault(json::object next,
                                                     const ProviderStateDocument& stored,
                                                     std::string_view authorization,
                                                     std::string_view default_model) const {
  std::string auth = ApplyAssistantDefault(next, stored, authorization, default_model);
  return SaveLocked(WriteJson(next), stored, std::move(auth));
}

Status ProviderConfig::SaveCatalogWithAssistantDefault(std::string_view config,
                                                       std::string_view authorization,
                                                       std::string_view default_model) const {
  if (!lock_) return Fail("本地工作区数据目录不能为空");
  Hold hold(*lock_);
  if (!hold.held()) return Fail(ErrProviderConfigReentrant);
  // Not ReadForUserSave: a save that may come with a new authorization does not replace a damaged
  // configuration but returns the error.
  ZX_ASSIGN_OR_RETURN(ReadOutcome read, ReadDocumentWithBackup());
  ZX_ASSIGN_OR_RETURN(json::object next, DecodeIncomingConfig(config));
  SaveOutcome out =
      SaveWithAssistantDefault(std::move(next), read.document, authorization, default_model);
  if (out.error) return Fail(*out.error);
  return Ok();
}

// Lets update edit the merged configuration in place and return the default model to offer. The
// unmerged stored document goes along for the secrets, the revision and the assistant choice.
SaveOutcome ProviderConfig::UpdateCatalog(std::string_view authorization,
                                          const CatalogUpdate& update) const {
  // A store without a folder answers an empty outcome with no error.
  if (dir_.empty() || !lock_) return {};
  Hold hold(*lock_);
  if (!hold.held()) return {0, ErrProviderConfigReentrant};
  auto read = ReadDocumentWithBackup();
  if (!read) return {0, read.error()};
  const int64_t stored_revision = read->document.revision;
  auto merged = EffectiveProviderState(read->document);
  if (!merged) return {stored_revision, Error::Wrap("合并内置模型配置失败", merged.error())};
  // Runs with the folder held alone, so update must not call back into this store: it would be
  // refused as reentrant. If it fails, nothing has been written.
  auto offered = update(merged->config);
  if (!offered) return {stored_revision, offered.error()};
  // The merged configuration is what gets stored, built-in entries included. Entries that were not
  // stored before count as a change and raise the revision.
  return SaveWithAssistantDefault(std::move(merged->config), read->document, authorization,
                                  *offered);
}

// Counts from the stored document without merging the presets, so the counts reflect what was
// saved. A damaged primary is an error even if the backup is good: the caller is told to keep all
// protocols instead of acting on an older count.
zolvex::Result<ProtocolReferences> ProviderConfig::SavedProtocolReferences() const {
  if (!lock_) return Fail("本地工作区数据目录不能为空");
  Hold hold(*lock_, OwnedSharedMutex::Mode::kShared);
  if (!hold.held()) return Fail(ErrProviderConfigReentrant);
  auto primary = ReadIfExists(Path(kConfigFileName));
  if (!primary) return Fail(Error::Wrap("读取本地模型配置失败", primary.error()));
  std::string bytes = std::move(primary->bytes);
  if (!primary->exists) {
    auto backup = ReadIfExists(Path(kBackupFileName));
    if (!backup) return Fail(Error::Wrap("读取本地模型配置备份失败", backup.error()));
    // No file at all is a true zero, unlike a file that cannot be decoded.
    if (!backup->exists) return ProtocolReferences{};
    bytes = std::move(backup->bytes);
  }
  auto decoded = DecodeStoredDocument(fs::path(dir_), bytes);
  if (!decoded) {
    return Fail(Error::Wrap("本地模型配置无法解析，保留全部官方协议", decoded.error()));
  }
  return savedProtocolCounts(decoded->document.config);
}

}  // namespace zolvex::workspace
