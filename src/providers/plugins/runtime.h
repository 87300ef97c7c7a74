// PluginRuntime is the installed-plug-in runtime of one workspace. It opens the
// plug-in registry (the "plugin_registry" setting, with a one-time import of
// the legacy plugin_registry.json), materialises the records into the live
// plug-in map and the live provider registry through which generation
// resolves plug-in protocols, hands out listings, the registry and stored
// package blobs, and changes the installed set only by staged mutations:
// stage a candidate (nothing live or stored changes), commit it in one store
// transaction, and only then publish it.
//
// Threading contract. Two locks, always taken in this order:
//   mutation_mu_ (a plain mutex) serialises every mutation and Package, from
//     its first look-up to its last clean-up;
//   mu_ (a shared mutex) guards the published pair and the hooks.
// mu_ is never held while waiting for mutation_mu_. The published map and
// registry are immutable shared_ptrs replaced whole on publish, so readers
// (List, Registry, CapturePublished) hold mu_ only to copy a pointer and may
// use what they got without a lock. Every public method may be called from
// any thread. Methods whose name ends in "Locked" require mutation_mu_ held
// by the caller (BeginMutation).
//
// Where the application service has no runtime (opening failed), its plug-in
// operations answer as for an absent runtime: an empty list, no registry and
// kErrPluginRuntimeMissing.
#pragma once

#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/kernel/clock.h"
#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "providers/capability/descriptor.h"
#include "providers/plugins/package_fetcher.h"
#include "providers/plugins/registry_record.h"
#include "providers/plugins/retention.h"
#include "providers/plugins/shipped.h"
#include "providers/plugins/store.h"
#include "providers/plugins/view.h"
#include "providers/protocol/plugin_package.h"
#include "store/model/catalogue_records.h"

namespace zolvex::protocol {
class Registry;
}

namespace zolvex::plugins {

struct MarketNetwork;

inline const Error kErrPluginRuntimeMissing = Error::New("插件运行时未初始化");
// A change asked of a runtime of the shipped plug-ins alone.
inline const Error kErrPluginRegistryPaused =
    Error::New("插件设置无法读取，恢复插件并重启 Zolvex 前不能更改插件");

inline constexpr size_t kManifestMaxBytes = 524288;
inline constexpr size_t kUploadMaxBytes = 50331648;

struct PluginPackageFile {
  std::string data;
  std::string file_name;
};

// A package file the page asks for, resolved as ResolvePackageFile does and
// opened beneath the package folder. Move-only; owns the descriptor.
class OpenedPackageFile {
 public:
  OpenedPackageFile() = default;
  ~OpenedPackageFile();
  OpenedPackageFile(OpenedPackageFile&& o) noexcept;
  OpenedPackageFile& operator=(OpenedPackageFile&& o) noexcept;
  OpenedPackageFile(const OpenedPackageFile&) = delete;
  OpenedPackageFile& operator=(const OpenedPackageFile&) = delete;

  std::string path;          // absolute, as ResolvePackageFile answers it
  std::string content_type;  // as ResolvePackageFile answers it
  // Read-only, or -1 when the resolved file does not open as a regular
  // file without following a link in its last element (a page is then told
  // that the file is not there).
  int fd = -1;
  int64_t size = 0;
  struct timespec modified {};
  // The descriptor, no longer owned.
  int Release() { return std::exchange(fd, -1); }
};

// One enabled package plug-in as the front end loads it.
struct EnabledPackageView {
  std::string id;
  std::string name;
  std::string version;
  std::string package_dir;
  std::vector<std::string> skill_dirs;
  std::string client;
};
std::string EnabledPackagesToJson(const std::vector<EnabledPackageView>& packages);

// Told after a publish which plug-ins' skills may have changed: id, name,
// version, skill folders, enabled.
using SkillSyncHook = std::function<void(const std::string& plugin_id, const std::string& name,
                                         const std::string& version,
                                         const std::vector<std::string>& skill_dirs, bool enabled)>;

// The live pair: always published together.
struct LiveState {
  std::shared_ptr<const PluginMap> plugins;
  std::shared_ptr<const protocol::Registry> registry;
};

// One prepared change of the installed set, owned by the operation that
// staged it.
struct StagedMutation {
  std::shared_ptr<const PluginMap> previous_plugins;
  std::vector<RegistryRecord> candidate_records;
  std::shared_ptr<const PluginMap> candidate_plugins;
  std::shared_ptr<const protocol::Registry> candidate_registry;
  View view;  // empty for an uninstall
  std::string replaced_blob;
  std::string new_blob;
  bool blob_created = false;
  bool committed = false;
};

class PluginRuntime {
 public:
  // Creates the data folder (0755) and its "plugin-packages" (0700), then
  // opens the registry, reconciles it with the plug-ins shipped in
  // `places`, commits it when it came from the legacy file or changed,
  // publishes it and sweeps leftovers. An opening error leaves no runtime.
  static Result<std::unique_ptr<PluginRuntime>> NewRuntimeWithReferences(
      std::string_view data_dir, std::shared_ptr<Store> store,
      std::shared_ptr<ReferenceSource> references, const Clock& clock = RealClock(),
      ShippedPlaces places = {});
  // The plug-ins that ship with the program alone, while the stored
  // registry cannot be read: `kept` (what still reads of it) gives the
  // shipped ones their switches and times. It never reads or commits the
  // registry, sweeps nothing, keeps every hot-update folder and package
  // file, and refuses every commit with kErrPluginRegistryPaused.
  static Result<std::unique_ptr<PluginRuntime>> NewShippedOnlyRuntime(
      std::string_view data_dir, std::shared_ptr<Store> store,
      std::shared_ptr<ReferenceSource> references, const Clock& clock, ShippedPlaces places,
      const std::vector<RegistryRecord>& kept);
  // Whether this runtime holds the shipped plug-ins alone.
  bool shipped_only() const { return shipped_only_; }

  PluginRuntime(const PluginRuntime&) = delete;
  PluginRuntime& operator=(const PluginRuntime&) = delete;

  // Every live plug-in as a deep-copied view, by manifest id.
  std::vector<View> List() const;
  std::shared_ptr<const protocol::Registry> Registry() const;
  // The stored package of the plug-in, checked against its digest.
  Result<PluginPackageFile> Package(std::string_view plugin_id);

  Result<View> Install(std::string_view package, std::string_view file_name);
  Result<View> SetEnabled(std::string_view plugin_id, bool enabled);
  Result<View> SetLoadError(std::string_view plugin_id, std::string_view message,
                            std::string_view stage = {});
  Result<View> SetLoadErrorAtRevision(std::string_view plugin_id, std::string_view message,
                                      std::string_view stage, std::string_view revision);
  Status Uninstall(std::string_view plugin_id);

  // The mutation lock, for callers composing their own staged changes.
  std::unique_lock<std::mutex> BeginMutation();

  Result<StagedMutation> StageInstallLocked(std::string_view package, std::string_view file_name);
  Result<StagedMutation> StageSetEnabledLocked(std::string_view plugin_id, bool enabled);
  Result<View> SetEnabledLocked(std::string_view plugin_id, bool enabled);
  Result<StagedMutation> StageUninstallLocked(std::string_view plugin_id);
  Status CommitAndPublish(StagedMutation* staged,
                          const std::optional<model::PluginPlatformState>& platform,
                          std::string_view delete_plugin_id);
  void AbortUncommitted(StagedMutation* staged);
  void CommitUninstall(const StagedMutation& staged);

  // The ways back from a hot-updated built-in that went wrong: the shipped
  // copy again, or, for a curated built-in without one, a record cut off
  // from its files (quarantine). `rolled` is false when the plug-in was not
  // running a hot update and nothing changed.
  struct Rollback {
    View view;
    bool rolled = false;
  };
  Result<Rollback> RollbackHotUpdatedBuiltin(std::string_view plugin_id);
  Result<View> RollbackHotUpdatedBuiltinLocked(std::string_view plugin_id, const Record& plugin);
  Result<View> QuarantineDynamicBuiltinLocked(std::string_view plugin_id, std::string_view reason,
                                              const Record& plugin);
  // Removes the folders of package plug-ins that left the map.
  void CleanupUninstalledPackageDir(const PluginMap& previous, const PluginMap& current) const;

  // Decisions of the opening about built-ins (exposed for their tests).
  struct HotUpdateChoice {
    protocol::PluginPackage package;
    bool hot_update_chosen = false;
    bool stored_sound = false;
  };
  HotUpdateChoice PreferHotUpdatedBuiltinOnBoot(std::string_view plugin_id,
                                                const RegistryRecord& stored,
                                                const protocol::PluginPackage& shipped) const;
  std::optional<RegistryRecord> ReconcileDynamicBuiltinOnBoot(const RegistryRecord& stored) const;
  void CleanupBuiltinBlobsOnBoot(std::string_view plugin_id, std::string_view digest,
                                 bool keep) const;

  const ShippedPlaces& shipped_places() const { return places_; }

  // Package plug-ins. The fetcher defaults to npm on the search path; the
  // market network to the program's outbound network and market hosts.
  void SetPackageFetcher(PackageFetcher fetcher);
  void SetMarketNetwork(MarketNetwork market);
  // The market network set last, or the program's default.
  std::shared_ptr<const MarketNetwork> market_network() const;
  // Installs or reinstalls a package plug-in from a source (see
  // install.h). Local paths are taken only with `allow_local`.
  Result<View> InstallPackageContext(const Context& ctx, std::string_view source,
                                     std::string_view registry, bool allow_local = false);
  // The file of a package plug-in the page asks for, beneath its package
  // folder: (absolute path, content type).
  Result<std::pair<std::string, std::string>> ResolvePackageFile(std::string_view plugin_id,
                                                                 std::string_view path);
  // The same file with the same refusals, opened for serving: the open that
  // proves it lies beneath the folder is the one that reads it.
  Result<OpenedPackageFile> OpenPackageFile(std::string_view plugin_id, std::string_view path);

  // The live pair as published last.
  LiveState CapturePublished() const;
  // A candidate materialised from the records; nothing is published.
  Result<LiveState> Build(const std::vector<RegistryRecord>& records) const;
  void PublishLive(LiveState state);

  // Deep copies of the committed registry.
  Result<std::vector<RegistryRecord>> CurrentRecords() const;
  Status PersistRecords(const std::vector<RegistryRecord>& records,
                        const std::optional<model::PluginPlatformState>& platform,
                        std::string_view delete_plugin_id);
  // The stored records (empty when the setting is missing).
  Result<std::vector<RegistryRecord>> PersistedRecordsForGC() const;

  // One snapshot of the reference source (empty, not failed, without one).
  ReferenceSnapshot SnapshotReferences() const;
  // Retention of records about to be dropped; empty without a reference
  // source.
  std::map<std::string, RetentionView> RetentionDecisions(
      const std::vector<RegistryRecord>& records, const ReferenceSnapshot& snapshot) const;

  bool LiveBlobReferenced(std::string_view name) const;
  // Removes the blob unless the live map or the committed registry refers to
  // it, or the committed registry cannot be read.
  void DiscardBlobIfUnreferenced(std::string_view name);

  // Enabled plug-ins with a package folder, by id.
  std::vector<EnabledPackageView> EnabledPackages() const;
  // Stores the hook (an empty one clears it) and, when set, tells it of
  // every plug-in now live.
  void SetSkillSyncHook(SkillSyncHook hook);

  Store& store() const { return *store_; }
  const Clock& clock() const { return clock_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  const std::filesystem::path& package_dir() const { return package_dir_; }
  const std::filesystem::path& registry_path() const { return registry_path_; }

 private:
  PluginRuntime(std::filesystem::path data_dir, std::shared_ptr<Store> store,
                std::shared_ptr<ReferenceSource> references, const Clock& clock,
                ShippedPlaces places);

  struct Authority {
    std::vector<RegistryRecord> records;
    bool found = false;
  };
  // The runtime over its folders, before either opening.
  static Result<std::unique_ptr<PluginRuntime>> Unopened(
      std::string_view data_dir, std::shared_ptr<Store> store,
      std::shared_ptr<ReferenceSource> references, const Clock& clock, ShippedPlaces places);
  Status Open();
  // The stored records brought in line with the shipped plug-ins, sorted by
  // id; sets retained_.
  Result<std::vector<RegistryRecord>> ReconcileBuiltIns(const std::vector<RegistryRecord>& stored);
  // Commits the registry with the record replaced and publishes it.
  // Availability: the given flag, or whether the plug-in builds as enabled.
  // The plug-in's hot-update store is removed once committed.
  Result<View> CommitBuiltinRecordLocked(std::string_view plugin_id,
                                         const std::function<void(RegistryRecord&)>& change,
                                         std::optional<bool> available);
  Result<Authority> LoadAuthority() const;
  Result<std::vector<RegistryRecord>> ImportLegacyRegistry() const;
  void SweepStartupLeftovers(const std::vector<RegistryRecord>& reconciled);
  Result<View> ViewFromPlugins(const PluginMap& plugins, std::string_view plugin_id) const;
  // The live record of the trimmed id, under the read lock.
  std::optional<Record> LookupLive(std::string_view plugin_id) const;
  // Where a package file the page asks for lies, with every refusal that
  // needs no look at the file itself.
  // The file's absolute path, which begins with the package folder
  // (absolute and normal) and ends with the cleaned path beneath it.
  struct PackageFilePlace {
    std::string file;
    size_t root_size = 0;
    size_t clean_at = 0;
    std::string content_type;
    std::string Root() const { return file.substr(0, root_size); }
    const char* Clean() const { return file.c_str() + clean_at; }
  };
  Result<PackageFilePlace> PlacePackageFile(std::string_view plugin_id, std::string_view path);

  mutable std::shared_mutex mu_;
  std::mutex mutation_mu_;
  std::shared_ptr<Store> store_;
  std::filesystem::path data_dir_;
  std::filesystem::path registry_path_;
  std::filesystem::path package_dir_;
  std::shared_ptr<const PluginMap> plugins_;
  std::shared_ptr<const protocol::Registry> registry_;
  std::shared_ptr<ReferenceSource> references_;
  SkillSyncHook skill_sync_hook_;  // under mu_
  // Set while opening only, by the reconciliation of shipped plug-ins.
  std::map<std::string, RetentionView> retained_;
  const Clock& clock_;
  ShippedPlaces places_;
  // Set before opening, never after.
  bool shipped_only_ = false;
  PackageFetcher package_fetcher_;               // under mu_
  std::shared_ptr<const MarketNetwork> market_;  // under mu_
};

// Calls the hook for each plug-in whose skills may have changed between the
// two maps (either may be null).
void DispatchPluginSkillSync(const SkillSyncHook& hook, const PluginMap* previous,
                             const PluginMap* current);
// The canvas node descriptors the map's enabled plug-ins declare, by
// plug-in id in ascending order.
std::vector<std::pair<std::string, std::vector<capability::Descriptor>>> PluginNodeDescriptors(
    const PluginMap& plugins);
// Replaces every plug-in node type of the program-wide canvas registry by
// those of the map's enabled plug-ins.
void SyncPluginZadavuCapabilities(const PluginMap& plugins);

// "import", "activate" or empty.
std::string NormalizeLoadErrorStage(std::string_view stage);

}  // namespace zolvex::plugins
