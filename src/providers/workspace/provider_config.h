// The user's provider configuration store: one sealed file
// "local-model-config.json" in the workspace data folder, with a backup of
// the previous good version, quarantine copies of damaged ones and a
// revision that rises with every change.
//
// On disk the file is {"encryptedConfig":"enc:v1:...","schemaVersion":2}:
// the inner document (schema version, revision, preset versions, the
// configuration and the assistant-default authorization) sealed with the
// workspace key (localcrypto). Plain documents of older versions are still
// read and sealed by the first load. Every write goes through a temporary
// file and a rename, so the primary is always a whole old or new document;
// a primary that cannot be read is served from the backup until the next
// write moves its bytes aside unchanged. When neither can be read, reads
// refuse, and a save the user asks for (SaveLocalModelConfig, and
// SaveLocalModelConfigRevision at revision 0) writes a new configuration,
// the damaged primary and backup kept as quarantine copies. Without the workspace key, or with
// a file that a newer program wrote, nothing is read and nothing is written.
//
// A store holds only the canonical data folder and the lock that every
// store of that folder in this process shares; every operation reads the
// file anew. Operations are safe from any thread; those of one folder are
// serialised by the lock. An operation called from inside UpdateCatalog's
// function fails with ErrProviderConfigReentrant instead of waiting for
// itself.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/kernel/error.h"
#include "base/kernel/logger.h"
#include "providers/workspace/config_files.h"
#include "providers/workspace/effective_config.h"

namespace zolvex::workspace {

inline const Error ErrProviderConfigNotObject = Error::New("本地模型配置必须是 JSON 对象");
inline const Error ErrProviderConfigCorrupt = Error::New("本地模型配置损坏");
// A document of a higher version than this program writes: a newer program
// wrote it, so it is neither read nor replaced (no backup served in its
// place, no quarantine), just as a newer database is left as it is.
inline const Error ErrProviderConfigNewer = Error::New("本地模型配置来自更新版本的程序");
inline const Error ErrProviderConfigKeyUnavailable =
    Error::New("本地工作区密钥缺失或无法解密模型配置，请检查工作区目录");
inline const Error ErrProviderConfigConflict = Error::New("本地模型配置已被其他写入更新");
inline const Error ErrProviderConfigSize = Error::New("本地模型配置大小无效");
inline const Error ErrProviderConfigReentrant =
    Error::New("本地模型配置正在更新，更新过程中不能再次读写配置");

inline constexpr size_t kMaxIncomingConfigBytes = 2 * 1024 * 1024;

// How the stored document was found.
using ConfigHealth = std::string;
inline constexpr char kHealthDefault[] = "default";
inline constexpr char kHealthReady[] = "ready";
inline constexpr char kHealthRecovered[] = "recovered";
inline constexpr char kHealthMigrated[] = "migrated";

struct EffectiveModelConfig {
  int64_t schema_version = 1;
  int64_t revision = 0;
  PresetVersions preset_versions;
  boost::json::object config;
};

struct LoadedModelConfig {
  EffectiveModelConfig effective;
  ConfigHealth health;
  // With health "recovered": why the primary could not be read.
  std::optional<Error> primary_error;
};

// The outcome of a save: the revision after it, or the stored revision
// (0 when the stored document could not be read) and the error.
struct SaveOutcome {
  int64_t revision = 0;
  std::optional<Error> error;
  bool ok() const { return !error.has_value(); }
};

// Protocol id -> number of references in the saved configuration.
using ProtocolReferences = std::map<std::string, int64_t>;

// Changes the effective configuration in place and names the assistant
// model to offer ("" for none). Runs under the store's lock.
using CatalogUpdate = std::function<zolvex::Result<std::string>(boost::json::object&)>;

struct ProviderConfigOptions {
  FileOps ops = FileOps::Real();
  // Where a served-from-backup primary is reported (English, one line).
  Logger log;
};

// Decoding of documents, shared with tests and benchmarks.
struct DecodedDocument {
  ProviderStateDocument document;
  bool older_form = false;
};
zolvex::Result<DecodedDocument> DecodeProviderDocument(std::string_view text);
zolvex::Result<DecodedDocument> DecodeStoredDocument(const std::filesystem::path& data_dir,
                                                     std::string_view bytes);
zolvex::Result<boost::json::object> DecodeIncomingConfig(std::string_view text);
std::string EncodeInnerDocument(const ProviderStateDocument& doc);
zolvex::Result<std::string> EncodeStoredDocument(const std::filesystem::path& data_dir,
                                                 const ProviderStateDocument& doc);
zolvex::Result<std::string> CanonicalWorkspacePath(std::string_view path);

class ProviderConfig {
 public:
  // A store with no folder: UpdateCatalog does nothing, the rest fail.
  ProviderConfig() = default;
  static zolvex::Result<ProviderConfig> New(std::string_view data_dir,
                                            ProviderConfigOptions options = {});

  const std::string& data_dir() const { return dir_; }

  zolvex::Result<LoadedModelConfig> LoadEffectiveModelConfig() const;
  // The effective configuration as compact JSON, secrets in the clear: for
  // callers in this process only.
  zolvex::Result<std::string> ReadLocalModelConfig() const;
  // The same with every secret shown as the redaction marker.
  zolvex::Result<std::string> ReadRedactedModelConfig() const;
  Status SaveLocalModelConfig(std::string_view config) const;
  SaveOutcome SaveLocalModelConfigRevision(std::string_view config, int64_t expected) const;
  Status SaveCatalogWithAssistantDefault(std::string_view config, std::string_view authorization,
                                         std::string_view default_model) const;
  SaveOutcome UpdateCatalog(std::string_view authorization, const CatalogUpdate& update) const;
  zolvex::Result<ProtocolReferences> SavedProtocolReferences() const;

  // The lock shared by every store of one folder (opaque).
  struct Lock;

 private:
  class Hold;
  struct ReadOutcome {
    ProviderStateDocument document;
    ConfigHealth health;
    bool older_form = false;
    std::optional<Error> primary_error;
    // The primary file's bytes, when the document was read from them.
    std::optional<std::string> primary_bytes;
  };
  // What the last effective configuration was made from, and it.
  struct Kept;
  // The effective configuration the folder's files give now: the kept one
  // while the primary file (or its absence, with no backup either) and the
  // workspace key are as they were when it was made.
  zolvex::Result<std::shared_ptr<const Kept>> EffectiveConfig() const;
  // The document read merged with the built-in presets.
  zolvex::Result<LoadedModelConfig> Effective(const ReadOutcome& read) const;

  std::filesystem::path Path(const char* name) const { return std::filesystem::path(dir_) / name; }
  zolvex::Result<ReadOutcome> ReadDocumentWithBackup() const;
  zolvex::Result<ReadOutcome> LoadDocument() const;
  // The stored document for a save the user asked for: one damaged past
  // its backup reads as a new, empty one at revision 0 (unless `expected`
  // names another), so that the save writes a new configuration; the
  // damaged bytes are kept aside.
  zolvex::Result<ReadOutcome> ReadForUserSave(std::optional<int64_t> expected) const;
  Status WriteDocument(const ProviderStateDocument& doc) const;
  Status RotateBackup() const;
  SaveOutcome SaveLocked(std::string_view text, const ProviderStateDocument& stored,
                         std::optional<std::string> authorization) const;
  SaveOutcome SaveWithAssistantDefault(boost::json::object next,
                                       const ProviderStateDocument& stored,
                                       std::string_view authorization,
                                       std::string_view default_model) const;
  void LogRecovered(const Error& primary_error) const;

  std::string dir_;
  std::shared_ptr<Lock> lock_;
  std::shared_ptr<const ProviderConfigOptions> options_;
};

}  // namespace zolvex::workspace
