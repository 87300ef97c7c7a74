/*
 * Turns stored plug-in records into a plug-in map and a provider registry, and swaps that pair in
 * for readers. Opening runs load, validation, reconciliation with the shipped plug-ins, build,
 * commit, publish and sweep, in that order, so nothing goes live that did not build or could not
 * be stored. The shipped-only path shares reconciliation, build and publish but skips the store
 * and the sweep. Package files are deleted only after both the live map and the committed registry
 * have been asked whether they still name them.
 */
#include "providers/plugins/runtime.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "base/kernel/files.h"
#include "base/kernel/text.h"
#include "providers/plugins/plugin_files.h"
#include "providers/protocol/manifest.h"
#include "providers/protocol/manifest_loader.h"
#include "providers/protocol/module_provider.h"
#include "providers/protocol/registry.h"

namespace zolvex::plugins {
namespace {

namespace fs = std::filesystem;

constexpr auto kSweepAge = std::chrono::minutes(10);

// Collects the package file names the records hold on to; a record whose package_path yields no
// blob name adds nothing.
std::set<std::string> ReferencedBlobNames(const std::vector<RegistryRecord>& records) {
  std::set<std::string> names;
  for (const RegistryRecord& r : records) {
    std::string name = BlobName(r.package_path);
    if (!name.empty()) names.insert(std::move(name));
  }
  return names;
}

// Removes a plain file of the folder; folders are never removed.
void RemoveBlobFile(const fs::path& dir, const std::string& name) {
  // The name must be a single path element. Joining "a/b" would reach into a subfolder, and an
  // absolute name would replace dir altogether.
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of("/\\") != std::string::npos) {
    return;
  }
  (void)::unlink((dir / name).c_str());
}

}  // namespace

// Members initialise in declaration order, so data_dir_ is filled before the two paths built from
// it; they read the member, not the moved-from argument. plugins_ starts as an empty map rather
// than null. The clock is kept by reference and must outlive the runtime.
PluginRuntime::PluginRuntime(fs::path data_dir, std::shared_ptr<Store> store,
                             std::shared_ptr<ReferenceSource> references, const Clock& clock,
                             ShippedPlaces places)
    : store_(std::move(store)),
      data_dir_(std::move(data_dir)),
      registry_path_(data_dir_ / "plugin_registry.json"),
      package_dir_(data_dir_ / "plugin-packages"),
      plugins_(std::make_shared<const PluginMap>()),
      references_(std::move(references)),
      clock_(clock),
      places_(std::move(places)) {}

Result<std::unique_ptr<PluginRuntime>> PluginRuntime::NewRuntimeWithReferences(
    std::string_view data_dir, std::shared_ptr<Store> store,
    std::shared_ptr<ReferenceSource> references, const Clock& clock, ShippedPlaces places) {
  ZX_ASSIGN_OR_RETURN(
      std::unique_ptr<PluginRuntime> rt,
      Unopened(data_dir, std::move(store), std::move(references), clock, std::move(places)));
  // When opening fails, rt is destroyed here and the caller gets only the error.
  ZX_RETURN_IF_ERROR(rt->Open());
  return rt;
}

Result<std::unique_ptr<PluginRuntime>> PluginRuntime::NewShippedOnlyRuntime(
    std::string_view data_dir, std::shared_ptr<Store> store,
    std::shared_ptr<ReferenceSource> references, const Clock& clock, ShippedPlaces places,
    const std::vector<RegistryRecord>& kept) {
  ZX_ASSIGN_OR_RETURN(
      std::unique_ptr<PluginRuntime> rt,
      Unopened(data_dir, std::move(store), std::move(references), clock, std::move(places)));
  // Set before the runtime is handed to anyone, because the methods that test this flag read it
  // without a lock.
  rt->shipped_only_ = true;
  // Only the shipped plug-ins' own records count; one that does not pass
  // the registry's checks is left to the recovery.
  std::vector<RegistryRecord> shipped;
  // Records are validated one at a time so that a bad one does not reject the rest. Such a check
  // cannot see two records with the same id, so this set does, and the first one wins.
  std::set<std::string> seen;
  for (const RegistryRecord& r : kept) {
    if (!IsShippedSource(r.source) || !ValidateAuthorityRecords({r})) continue;
    if (seen.insert(r.id).second) shipped.push_back(r);
  }
  ZX_ASSIGN_OR_RETURN(const std::vector<RegistryRecord> reconciled, rt->ReconcileBuiltIns(shipped));
  ZX_ASSIGN_OR_RETURN(LiveState built, rt->Build(reconciled));
  rt->PublishLive(std::move(built));
  return rt;
}

Result<std::unique_ptr<PluginRuntime>> PluginRuntime::Unopened(
    std::string_view data_dir, std::shared_ptr<Store> store,
    std::shared_ptr<ReferenceSource> references, const Clock& clock, ShippedPlaces places) {
  if (!store) return Fail("插件状态存储未初始化");
  std::string trimmed = Trim(data_dir);
  if (trimmed.empty()) return Fail("plugin data directory is empty");
  std::error_code ec;
  // A relative folder is resolved against the current directory once, so a later change of
  // directory does not move the runtime's paths.
  fs::path dir = fs::absolute(fs::path(trimmed), ec);
  if (ec) {
    return Fail(Error::Wrap("plugin data directory is invalid",
                            Error::FromErrno(ec.value(), ec.message())));
  }
  dir = dir.lexically_normal();
  if (auto st = MakeDirs(dir, 0755); !st) {
    return Fail(Error::Wrap("create plugin registry directory", st.error()));
  }
  if (auto st = MakePrivateDir(dir / "plugin-packages"); !st) {
    return Fail(Error::Wrap("create plugin package directory", st.error()));
  }
  return std::unique_ptr<PluginRuntime>(
      new PluginRuntime(dir, std::move(store), std::move(references), clock, std::move(places)));
}

// Build comes before the commit, so records that cannot be materialised fail the opening with the
// stored registry untouched. The sweep comes last because it reads what was committed.
Status PluginRuntime::Open() {
  ZX_ASSIGN_OR_RETURN(Authority authority, LoadAuthority());
  if (auto st = ValidateAuthorityRecords(authority.records); !st) {
    return Fail(WrapText(
        authority.found ? "读取插件 registry 失败：" : "读取遗留插件 registry 失败：", st.error()));
  }
  ZX_ASSIGN_OR_RETURN(const std::vector<RegistryRecord> reconciled,
                      ReconcileBuiltIns(authority.records));
  ZX_ASSIGN_OR_RETURN(LiveState built, Build(reconciled));
  // An opening that changes nothing writes nothing. Imported records are committed even when
  // reconciliation left them alone, since the store does not hold them yet.
  if (!authority.found || !RegistryContentEqual(reconciled, authority.records)) {
    ZX_RETURN_IF_ERROR(PersistRecords(reconciled, std::nullopt, ""));
  }
  PublishLive(std::move(built));
  SweepStartupLeftovers(reconciled);
  return Ok();
}

// A store that fails to read ends the opening instead of falling back to the legacy file, whose
// older records would then be committed over the stored ones. Only a missing setting leads to the
// import.
Result<PluginRuntime::Authority> PluginRuntime::LoadAuthority() const {
  auto stored = store_->LoadPluginRegistry();
  if (!stored) return Fail(WrapText("读取插件 registry：", stored.error()));
  if (*stored) return Authority{std::move(**stored), true};
  ZX_ASSIGN_OR_RETURN(auto legacy, ImportLegacyRegistry());
  return Authority{std::move(legacy), false};
}

Result<std::vector<RegistryRecord>> PluginRuntime::ImportLegacyRegistry() const {
  auto fail = [](const Error& e) { return Fail(WrapText("读取遗留插件 registry 失败：", e)); };
  auto text = ReadFileLimited(registry_path_, kRegistryMaxBytes);
  if (!text) {
    // No legacy file means a fresh workspace with no records. Other read errors must fail: treated
    // as empty, they would let Open commit a registry without the old records, and the sweep would
    // then delete the file.
    if (text.error().HasErrno(ENOENT)) return std::vector<RegistryRecord>{};
    if (text.error().Is(kErrFileTooLarge)) return fail(Error::New("插件 registry 超过大小限制"));
    return fail(text.error());
  }
  auto records = DecodeRegistryJSON(*text);
  if (!records) return fail(records.error());
  return std::move(*records);
}

Result<std::vector<RegistryRecord>> PluginRuntime::CurrentRecords() const {
  if (shipped_only_) return Fail(kErrPluginRegistryPaused);
  auto stored = store_->LoadPluginRegistry();
  if (!stored) return Fail(WrapText("读取插件 registry：", stored.error()));
  // A missing setting is an error here, unlike in PersistedRecordsForGC, so a change is never
  // built on an empty list by mistake.
  if (!*stored) return Fail("插件 registry 未初始化");
  return std::move(**stored);
}

Status PluginRuntime::PersistRecords(const std::vector<RegistryRecord>& records,
                                     const std::optional<model::PluginPlatformState>& platform,
                                     std::string_view delete_plugin_id) {
  // A registry of the shipped plug-ins alone would drop every record the
  // unreadable setting still holds.
  if (shipped_only_) return Fail(kErrPluginRegistryPaused);
  // Checked before the store is touched, so an invalid candidate leaves the committed registry as
  // it was.
  if (auto st = ValidateAuthorityRecords(records); !st) {
    return Fail(WrapText("插件 registry 候选无效：", st.error()));
  }
  RegistryCommit commit{records, platform, std::string(delete_plugin_id)};
  return store_->CommitPluginRegistry(commit);
}

Result<std::vector<RegistryRecord>> PluginRuntime::PersistedRecordsForGC() const {
  ZX_ASSIGN_OR_RETURN(auto stored, store_->LoadPluginRegistry());
  if (!stored) return std::vector<RegistryRecord>{};
  return std::move(*stored);
}

// Works in two passes: the first checks and loads every record and fails the whole build on a bad
// one; the second registers adapters and turns a plug-in's own trouble into its status and error.
// Only locals are written, so a failed build leaves the live pair alone.
Result<LiveState> PluginRuntime::Build(const std::vector<RegistryRecord>& records) const {
  auto plugins = std::make_shared<PluginMap>();
  // Each manifest is read once, and its providers are loaded while it is at
  // hand; they are registered only in the second pass, once every record has
  // passed the first (loading has no effect of its own).
  std::map<std::string, Result<std::vector<protocol::AdapterPtr>>, std::less<>> providers;
  for (const RegistryRecord& r : records) {
    // Tested before parsing; a manifest of exactly 524288 bytes still passes.
    if (r.raw.size() > kManifestMaxBytes) {
      return Fail("plugin " + r.id + " exceeds " + std::to_string(kManifestMaxBytes) + " bytes");
    }
    auto manifest = protocol::UnmarshalManifest(r.raw);
    if (!manifest) return Fail(Error::Wrap("decode plugin " + r.id, manifest.error()));
    const std::string manifest_id = Trim(manifest->metadata.id);
    if (manifest_id.empty()) return Fail("plugin " + r.id + " has no metadata id");
    if (manifest_id != Trim(r.id)) return Fail("插件 " + r.id + " 清单 ID 与记录 ID 不一致");
    if (plugins->contains(manifest->metadata.id)) {
      return Fail("duplicate installed protocol " + QuoteText(manifest->metadata.id));
    }
    Record rec;
    rec.raw = r.raw;
    rec.metadata = manifest->metadata;
    rec.source = r.source;
    rec.file_name = r.file_name;
    rec.package_path = r.package_path;
    rec.package_sha256 = r.package_sha256;
    // A record with neither digest nor path is identified by the hash of its manifest text. One
    // with a path but no digest stays without, and Package refuses it.
    if (Trim(r.package_sha256).empty() && Trim(r.package_path).empty()) {
      rec.package_sha256 = PluginHash(r.raw);
    }
    rec.package_dir = r.package_dir;
    rec.package_spec = r.package_spec;
    rec.skill_dirs = r.skill_dirs;
    rec.sha256 = rec.package_sha256;
    rec.archive_sha256 = ToLowerAscii(Trim(r.archive_sha256));
    rec.partner_preset_id = Trim(r.partner_preset_id);
    rec.installed_at = r.installed_at;
    rec.updated_at = r.updated_at;
    // The starting status; only the second pass raises it to "enabled" or "disabled", so each
    // early continue there leaves it "invalid".
    rec.status = "invalid";
    rec.error = Trim(r.load_error);
    plugins->emplace(manifest->metadata.id, std::move(rec));
    // The key is copied first because the manifest is moved in the next call, and the order in
    // which arguments are evaluated is not fixed.
    const std::string key = manifest->metadata.id;
    providers.emplace(key, protocol::LoadInstalledProvidersOf(std::move(*manifest)));
  }

  auto registry = std::make_shared<protocol::Registry>();
  for (auto& [id, rec] : *plugins) {
    Result<std::vector<protocol::AdapterPtr>>& loaded = providers.at(id);
    // A plug-in that does not load stays in the map and is registered as unavailable with the
    // reason, so one broken plug-in does not fail the build.
    if (!loaded) {
      rec.metadata.enabled = false;
      rec.metadata.unavailable_reason = loaded.error().Text();
      rec.error = loaded.error().Text();
      (void)registry->Register(std::make_shared<protocol::UnavailableAdapter>(rec.metadata));
      continue;
    }
    std::vector<protocol::AdapterPtr>& adapters =
        protocol::BindModuleProviders(*loaded, rec.package_dir, rec.package_sha256);
    // A recorded load error keeps the plug-in "invalid" and its adapters out of the registry. An
    // enabled shipped plug-in is the exception: its adapters that are not module providers are
    // still registered.
    if (!rec.error.empty()) {
      if (IsShippedSource(rec.source) && rec.metadata.enabled) {
        for (const protocol::AdapterPtr& a : adapters) {
          if (std::dynamic_pointer_cast<const protocol::ModuleProvider>(a)) continue;
          (void)registry->Register(a);
        }
      }
      continue;
    }
    if (rec.metadata.enabled) {
      bool all = true;
      // One refusal does not stop the loop. With three adapters and the second refused, the first
      // and third stay registered, the status stays "invalid" and the error is the second's.
      for (const protocol::AdapterPtr& a : adapters) {
        if (auto st = registry->Register(a); !st) {
          rec.error = st.error().Text();
          all = false;
        }
      }
      if (all) rec.status = "enabled";
      continue;
    }
    rec.status = "disabled";
    for (const protocol::AdapterPtr& a : adapters) {
      protocol::Metadata off = a->Metadata();
      off.enabled = false;
      (void)registry->Register(std::make_shared<protocol::UnavailableAdapter>(std::move(off)));
    }
  }
  // Applied on every build, so the retention found while opening carries over to maps built by
  // later changes. Ids without a record are skipped.
  for (const auto& [id, view] : retained_) {
    if (auto it = plugins->find(id); it != plugins->end()) it->second.retention = view;
  }
  return LiveState{std::move(plugins), std::move(registry)};
}

void PluginRuntime::PublishLive(LiveState state) {
  std::shared_ptr<const PluginMap> previous;
  // Taken before state.plugins is moved away below; together with previous it keeps both maps
  // alive for the hook after the lock is released.
  std::shared_ptr<const PluginMap> current = state.plugins;
  SkillSyncHook hook;
  {
    std::unique_lock lock(mu_);
    previous = std::move(plugins_);
    plugins_ = std::move(state.plugins);
    registry_ = std::move(state.registry);
    hook = skill_sync_hook_;
  }
  // Outside mu_: the canvas registry has its own lock, and the hook may
  // take its time.
  if (current) SyncPluginZadavuCapabilities(*current);
  if (hook) DispatchPluginSkillSync(hook, previous.get(), current.get());
}

// Both pointers are copied under one lock, so they come from the same publish; two separate reads
// could straddle one.
LiveState PluginRuntime::CapturePublished() const {
  std::shared_lock lock(mu_);
  return LiveState{plugins_, registry_};
}

std::vector<View> PluginRuntime::List() const {
  std::shared_ptr<const PluginMap> plugins = CapturePublished().plugins;
  std::vector<View> out;
  out.reserve(plugins->size());
  for (const auto& [id, rec] : *plugins) out.push_back(ClonePluginView(ViewFromRecord(rec)));
  return out;
}

std::shared_ptr<const protocol::Registry> PluginRuntime::Registry() const {
  std::shared_lock lock(mu_);
  return registry_;
}

// Returns a copy, which stays valid when a later publish replaces the map.
std::optional<Record> PluginRuntime::LookupLive(std::string_view plugin_id) const {
  std::shared_ptr<const PluginMap> plugins = CapturePublished().plugins;
  auto it = plugins->find(plugin_id);
  if (it == plugins->end()) return std::nullopt;
  return it->second;
}

Result<PluginPackageFile> PluginRuntime::Package(std::string_view plugin_id) {
  // Held through the read so that no change can replace the plug-in or delete its file between
  // look-up and hash check.
  std::lock_guard mutation(mutation_mu_);
  std::optional<Record> rec = LookupLive(Trim(plugin_id));
  if (!rec) return Fail("插件 " + QuoteText(plugin_id) + " 不存在");
  const std::string digest = Trim(rec->package_sha256);
  if (rec->package_path.empty() || digest.empty()) {
    return Fail("插件 " + QuoteText(plugin_id) + " 没有可下载的包文件");
  }
  auto data = ReadBeneath(package_dir_, BlobName(rec->package_path));
  if (!data) return Fail(WrapText("读取插件包失败：", data.error()));
  // The whole content is hashed again on each request, so a file altered on disk is refused
  // instead of handed out.
  if (PluginHash(*data) != digest) {
    return Fail("插件 " + QuoteText(plugin_id) + " 包内容与登记哈希不一致");
  }
  return PluginPackageFile{std::move(*data), rec->file_name};
}

bool PluginRuntime::LiveBlobReferenced(std::string_view name) const {
  const std::string wanted = BlobName(name);
  std::shared_ptr<const PluginMap> plugins = CapturePublished().plugins;
  for (const auto& [id, rec] : *plugins) {
    if (BlobName(rec.package_path) == wanted) return true;
  }
  return false;
}

// Asks the live map first, then the committed registry, since the two can differ between a commit
// and its publish. A registry that cannot be read keeps the file.
void PluginRuntime::DiscardBlobIfUnreferenced(std::string_view name) {
  const std::string blob = BlobName(name);
  // Without a readable registry nothing tells which package files are
  // still named.
  if (shipped_only_ || blob.empty() || LiveBlobReferenced(blob)) return;
  auto committed = PersistedRecordsForGC();
  if (!committed || ReferencedBlobNames(*committed).contains(blob)) return;
  RemoveBlobFile(package_dir_, blob);
}

void PluginRuntime::SweepStartupLeftovers(const std::vector<RegistryRecord>& reconciled) {
  auto committed = PersistedRecordsForGC();
  // Without the committed records nothing is removed, the legacy file included.
  if (!committed) return;
  std::set<std::string> referenced = ReferencedBlobNames(reconciled);
  referenced.merge(ReferencedBlobNames(*committed));
  const TimePoint cutoff = clock_.Now() - kSweepAge;
  std::error_code ec;
  for (fs::directory_iterator it(package_dir_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Files whose names are not content-addressed are left alone, whatever their age.
    if (!IsContentAddressedBlob(name) || referenced.contains(name)) continue;
    struct stat st {};
    // lstat does not follow links, so a symbolic link is judged as itself and skipped.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const TimePoint modified = TimePoint(std::chrono::duration_cast<TimePoint::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // Recent files may belong to an install not yet committed. With the clock at 12:00 the cutoff
    // is 11:50: a file from 11:51 stays, one from 11:50 goes.
    if (modified > cutoff) continue;
    RemoveBlobFile(package_dir_, name);
  }
  // The legacy file goes only once the store is seen to hold a registry; until then it may be the
  // sole copy of the records.
  auto stored = store_->LoadPluginRegistry();
  if (stored && *stored) (void)::unlink(registry_path_.c_str());
}

ReferenceSnapshot PluginRuntime::SnapshotReferences() const {
  // The namespace is spelled out because the member of the same name hides the free function.
  return plugins::SnapshotReferences(references_.get());
}

std::map<std::string, RetentionView> PluginRuntime::RetentionDecisions(
    const std::vector<RegistryRecord>& records, const ReferenceSnapshot& snapshot) const {
  // An absent source and one that reports no use can give the same empty snapshot, so the presence
  // of a source is passed separately.
  return plugins::RetentionDecisions(records, snapshot, references_ != nullptr);
}

// The lock lasts as long as the returned object. The mutex is not recursive, so its holder must
// not call Package, which takes it again.
std::unique_lock<std::mutex> PluginRuntime::BeginMutation() {
  return std::unique_lock<std::mutex>(mutation_mu_);
}

}  // namespace zolvex::plugins
