// The runtime's opening decisions about shipped plug-ins: the official
// package files, the three shipped folders and the hot updates of built-ins
// are brought into the registry; every other stored record is refreshed;
// built-ins that are no longer shipped are merged away, retained while
// their protocols are in use, or dropped. Also the ways back from a
// hot-updated built-in that went wrong (rollback and quarantine), and the
// folder clean-up after an uninstall.
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <shared_mutex>
#include <system_error>

#include "base/kernel/files.h"
#include "base/kernel/json.h"
#include "base/kernel/logger.h"
#include "base/kernel/text.h"
#include "providers/plugins/hot_update.h"
#include "providers/plugins/package_rules.h"
#include "providers/plugins/plugin_files.h"
#include "providers/plugins/runtime.h"
#include "providers/plugins/startup.h"
#include "providers/protocol/manifest.h"
#include "providers/protocol/manifest_loader.h"

namespace zolvex::plugins {
namespace {

namespace fs = std::filesystem;

bool ContainsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (std::string_view n : needles) {
    if (text.find(n) != std::string_view::npos) return true;
  }
  return false;
}

// The parse cache of official package files: digest to parsed package.
struct OfficialParseCache {
  std::shared_mutex mu;
  std::map<std::string, protocol::PluginPackage, std::less<>> packages;
};
OfficialParseCache& ParseCache() {
  static auto* cache = new OfficialParseCache();
  return *cache;
}

// The manifest with its `enabled` flag taken from `from` when that decodes.
std::string WithEnabledOf(protocol::Manifest manifest, std::string_view from) {
  if (!from.empty()) {
    if (auto stored = protocol::UnmarshalManifest(from)) {
      manifest.metadata.enabled = stored->metadata.enabled;
    }
  }
  return protocol::MarshalManifest(manifest);
}

// Providers' ids of the record in manifest order, each with its owner.
std::optional<std::vector<std::string>> MergedIntoShipped(
    const std::map<std::string, std::string>& owners, const RegistryRecord& record) {
  auto manifest = protocol::UnmarshalManifest(record.raw);
  if (!manifest || manifest->contributes.providers.empty()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& provider : manifest->contributes.providers) {
    auto it = owners.find(Trim(provider.id));
    if (it == owners.end()) return std::nullopt;
    out.push_back(it->second);
  }
  return out;
}

void EnableMergeTargets(std::map<std::string, RegistryRecord>& working,
                        const std::vector<std::string>& ids) {
  for (const std::string& id : ids) {
    auto it = working.find(id);
    if (it == working.end()) continue;
    auto manifest = protocol::UnmarshalManifest(it->second.raw);
    if (!manifest || manifest->metadata.enabled) continue;
    manifest->metadata.enabled = true;
    it->second.raw = protocol::MarshalManifest(*manifest);
  }
}

}  // namespace

Result<protocol::PluginPackage> ParseOfficialPluginPackage(std::string_view bytes) {
  const std::string digest = PluginHash(bytes);
  OfficialParseCache& cache = ParseCache();
  {
    std::shared_lock lock(cache.mu);
    if (auto it = cache.packages.find(digest); it != cache.packages.end()) return it->second;
  }
  ZX_ASSIGN_OR_RETURN(protocol::PluginPackage pkg, protocol::ParsePluginPackage(bytes));
  std::unique_lock lock(cache.mu);
  cache.packages.insert_or_assign(digest, pkg);
  return pkg;
}

bool IsTransientPluginLoadError(std::string_view message, std::string_view stage) {
  const std::string s = NormalizeLoadErrorStage(stage);
  const std::string text = ToLowerAscii(Trim(message));
  if (s == "activate" || text.empty()) return false;
  if (ContainsAny(text, {"syntaxerror", "referenceerror", "unexpected token"})) return false;
  if (s == "import") return true;
  return ContainsAny(text, {"failed to fetch dynamically imported module",
                            "error loading dynamically imported module",
                            "importing a module script failed", "failed to fetch", "load failed",
                            "networkerror", "net::err_", "econnrefused", "connection refused"});
}

bool CompactJSONEqual(std::string_view a, std::string_view b) {
  if (!ParseJson(a) || !ParseJson(b)) return a == b;
  return CompactJSON(a) == CompactJSON(b);
}

std::pair<std::string, std::string> RetainedLoadError(const RegistryRecord& old_record,
                                                      const RegistryRecord& new_record) {
  const std::string message = Trim(old_record.load_error);
  if (message.empty() || IsTransientPluginLoadError(message, old_record.load_error_stage)) {
    return {};
  }
  const std::string old_digest = Trim(old_record.package_sha256);
  if (old_digest.empty() || old_digest != Trim(new_record.package_sha256)) return {};
  if (!CompactJSONEqual(old_record.raw, new_record.raw)) return {};
  return {message, NormalizeLoadErrorStage(old_record.load_error_stage)};
}

RegistryRecord ReconcileStoredRecordOnStartup(const fs::path& data_dir,
                                              const RegistryRecord& stored, TimePoint now) {
  RegistryRecord record = stored;
  if (record.source == "package" && !Trim(record.package_dir).empty()) {
    MigrationOutcome moved =
        MigrateNestedPackageDir(data_dir.string(), record.id, record.package_dir);
    if (moved.error) {
      ProcessLogger("plugins").Warn("plugins: failed to migrate legacy nested layout for " +
                                    QuoteText(record.id) + " (" + record.package_dir +
                                    "): " + moved.error->Text());
    } else if (moved.result.migrated) {
      record.package_dir = moved.result.package_dir;
      record.updated_at = now;
    }
    auto pkg = protocol::ParsePluginPackageDir(record.package_dir);
    if (pkg && pkg->manifest.metadata.id == record.id) {
      RegistryRecord next = record;
      next.raw = WithEnabledOf(pkg->manifest, record.raw);
      next.package_sha256 = pkg->sha256;
      next.skill_dirs = pkg->skill_dirs;
      std::tie(next.load_error, next.load_error_stage) = RetainedLoadError(record, next);
      if (RegistryRecordContentChanged(record, next)) next.updated_at = now;
      return next;
    }
  }
  if (!Trim(record.load_error).empty() &&
      IsTransientPluginLoadError(record.load_error, record.load_error_stage)) {
    record.load_error.clear();
    record.load_error_stage.clear();
    record.updated_at = now;
  }
  return record;
}

PluginRuntime::HotUpdateChoice PluginRuntime::PreferHotUpdatedBuiltinOnBoot(
    std::string_view plugin_id, const RegistryRecord& stored,
    const protocol::PluginPackage& shipped) const {
  HotUpdateChoice shipped_choice{shipped, false, false};
  const bool candidate = IsShippedSource(stored.source) && Trim(stored.package_spec) == plugin_id;
  if (!candidate || !Trim(stored.load_error).empty()) return shipped_choice;
  if (SameCleanDir(stored.package_dir, shipped.root_dir)) {
    shipped_choice.stored_sound = true;
    return shipped_choice;
  }
  auto verified = VerifyHotUpdatedBuiltinDir(data_dir_.string(), plugin_id, stored.package_dir,
                                             stored.package_sha256);
  if (!verified) return shipped_choice;
  shipped_choice.stored_sound = true;
  if (NewerVersion(verified->manifest.metadata.version, shipped.manifest.metadata.version)) {
    return HotUpdateChoice{std::move(*verified), true, true};
  }
  return shipped_choice;
}

std::optional<RegistryRecord> PluginRuntime::ReconcileDynamicBuiltinOnBoot(
    const RegistryRecord& stored) const {
  if (!IsShippedSource(stored.source) || !ValidCuratedBuiltinID(stored.id) ||
      IsBundledPluginID(stored.id)) {
    return std::nullopt;
  }
  auto verified = VerifyHotUpdatedBuiltinDir(data_dir_.string(), stored.id, stored.package_dir,
                                             stored.package_sha256);
  if (verified) {
    const TimePoint now = clock_.Now();
    RegistryRecord next;
    next.id = stored.id;
    next.raw = WithEnabledOf(verified->manifest, stored.raw);
    next.source = "official";
    next.package_dir = verified->root_dir;
    next.package_spec =
        FirstNonEmpty({Trim(stored.package_spec), Trim(verified->package_name), Trim(stored.id)});
    next.package_sha256 = verified->sha256;
    next.archive_sha256 = stored.archive_sha256;
    next.partner_preset_id = stored.partner_preset_id;
    next.skill_dirs = verified->skill_dirs;
    next.installed_at = now;
    next.updated_at = now;
    std::tie(next.load_error, next.load_error_stage) = RetainedLoadError(stored, next);
    if (stored.installed_at) next.installed_at = stored.installed_at;
    if (!RegistryRecordContentChanged(stored, next)) next.updated_at = stored.updated_at;
    CleanupBuiltinBlobsOnBoot(stored.id, verified->sha256, true);
    return next;
  }
  CleanupBuiltinBlobsOnBoot(stored.id, "", false);
  auto manifest = protocol::UnmarshalManifest(stored.raw);
  if (stored.raw.empty() || !manifest || manifest->metadata.id != stored.id) return std::nullopt;
  RegistryRecord kept = stored;
  kept.source = "official";
  kept.package_dir.clear();
  kept.load_error = Trim(stored.load_error);
  if (kept.load_error.empty())
    kept.load_error = "官方合作伙伴扩展本地文件缺失或校验不一致，等待自动修复";
  kept.load_error_stage = "activate";
  return kept;
}

void PluginRuntime::CleanupBuiltinBlobsOnBoot(std::string_view plugin_id, std::string_view digest,
                                              bool keep) const {
  // What the unreadable registry may still name stays for its recovery.
  if (shipped_only_) return;
  if (keep) {
    PruneOtherBuiltinBlobs(data_dir_.string(), plugin_id, digest, 0);
    return;
  }
  if (auto root = BuiltinBlobParentDir(data_dir_.string(), plugin_id)) RemoveReadOnlyTree(*root);
}

Result<std::vector<RegistryRecord>> PluginRuntime::ReconcileBuiltIns(
    const std::vector<RegistryRecord>& stored) {
  std::map<std::string, RegistryRecord> working;
  for (const RegistryRecord& r : stored) {
    if (!working.emplace(r.id, r).second) {
      return Fail("插件 registry 记录 ID " + QuoteText(r.id) + " 重复");
    }
  }
  ZX_ASSIGN_OR_RETURN(fs::path official, OfficialDir(places_));
  std::vector<fs::directory_entry> entries;
  if (!official.empty()) {  // an empty folder: the program ships none
    std::error_code ec;
    for (fs::directory_iterator it(official, ec), end; !ec && it != end; it.increment(ec)) {
      entries.push_back(*it);
    }
    if (ec) {
      return Fail(WrapText("读取官方插件目录失败：", Error::FromErrno(ec.value(), ec.message())));
    }
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
      return a.path().filename().string() < b.path().filename().string();
    });
  }
  // Taken only when a shipped version drops a protocol the stored one
  // answers to: the inventory reads the task history.
  std::optional<ReferenceSnapshot> taken;
  const auto snapshot = [&]() -> const ReferenceSnapshot& {
    if (!taken) taken = SnapshotReferences();
    return *taken;
  };
  std::set<std::string> shipped;
  std::map<std::string, std::string> owners;
  std::map<std::string, RetentionView> retained;
  const TimePoint now = clock_.Now();
  auto stored_of = [&](const std::string& id) {
    auto it = working.find(id);
    return it == working.end() ? RegistryRecord{} : it->second;
  };

  for (const fs::directory_entry& entry : entries) {
    std::error_code ec;
    const std::string name = entry.path().filename().string();
    if (entry.is_directory(ec) || !ToLowerAscii(name).ends_with(kBlobSuffix)) continue;
    auto bytes = ReadFileLimited(entry.path(), kBlobReadCap);
    if (!bytes) return Fail(WrapText("读取官方插件包 " + name + "：", bytes.error()));
    auto pkg = ParseOfficialPluginPackage(*bytes);
    if (!pkg) return Fail(WrapText("校验官方插件包 " + name + "：", pkg.error()));
    const std::string id = pkg->manifest.metadata.id;
    if (auto loaded = protocol::LoadInstalledProviders(pkg->manifest_raw); !loaded) {
      return Fail(WrapText("加载官方插件 " + QuoteText(id) + "：", loaded.error()));
    }
    for (const std::string& pid : ResolvableProviderIDs(pkg->manifest_raw)) owners[pid] = id;
    if (!shipped.insert(id).second) return Fail("官方插件 ID " + QuoteText(id) + " 重复");
    const RegistryRecord old = stored_of(id);
    RegistryRecord next;
    next.id = id;
    next.raw = WithEnabledOf(pkg->manifest, old.raw);
    next.source = "official";
    next.file_name = name;
    next.package_sha256 = PluginHash(*bytes);
    next.package_path = next.package_sha256 + std::string(kBlobSuffix);
    std::tie(next.load_error, next.load_error_stage) = RetainedLoadError(old, next);
    next.installed_at = old.installed_at ? old.installed_at : RecordTime(now);
    next.updated_at = RegistryRecordContentChanged(old, next) ? RecordTime(now) : old.updated_at;
    if (auto deferral = DeferralFor(snapshot, old, next)) {
      retained[id] = *deferral;
      continue;
    }
    if (auto st = EnsurePluginBlob(package_dir_ / next.package_path, *bytes); !st) {
      return Fail(WrapText("缓存官方插件 " + QuoteText(id) + "：", st.error()));
    }
    working[id] = std::move(next);
  }

  for (std::string_view bundled : kBundledPluginIDs) {
    auto folder = BundledSampleDir(places_, bundled);
    if (!folder) continue;
    auto pkg = protocol::ParsePluginPackageDir(folder->string());
    if (!pkg) {
      return Fail(WrapText("校验官方插件目录 " + std::string(bundled) + "：", pkg.error()));
    }
    const std::string id = pkg->manifest.metadata.id;
    if (auto loaded = protocol::LoadInstalledProviders(pkg->manifest_raw); !loaded) {
      return Fail(WrapText("加载官方插件 " + QuoteText(id) + "：", loaded.error()));
    }
    if (!shipped.insert(id).second) return Fail("官方插件 ID " + QuoteText(id) + " 重复");
    const RegistryRecord old = stored_of(id);
    HotUpdateChoice choice = PreferHotUpdatedBuiltinOnBoot(id, old, *pkg);
    const protocol::PluginPackage& chosen = choice.package;
    for (const std::string& pid : ResolvableProviderIDs(chosen.manifest_raw)) owners[pid] = id;
    const bool stored_shipped = IsShippedSource(old.source);
    RegistryRecord next;
    next.id = id;
    next.raw = WithEnabledOf(chosen.manifest, stored_shipped ? old.raw : "");
    next.source = "official";
    next.package_dir = chosen.root_dir;
    next.package_spec = chosen.package_name;
    next.package_sha256 = chosen.sha256;
    next.skill_dirs = chosen.skill_dirs;
    if (stored_shipped) {
      if (!choice.hot_update_chosen) {
        std::tie(next.load_error, next.load_error_stage) = RetainedLoadError(old, next);
      }
      next.installed_at = old.installed_at ? old.installed_at : RecordTime(now);
      next.updated_at = RegistryRecordContentChanged(old, next) ? RecordTime(now) : old.updated_at;
    } else {
      next.installed_at = next.updated_at = now;
    }
    if (choice.stored_sound) {
      if (auto deferral = DeferralFor(snapshot, old, next)) {
        retained[id] = *deferral;
        CleanupBuiltinBlobsOnBoot(id, old.package_sha256,
                                  !SameCleanDir(old.package_dir, chosen.root_dir));
        continue;
      }
    }
    CleanupBuiltinBlobsOnBoot(id, chosen.sha256, choice.hot_update_chosen);
    working[id] = std::move(next);
  }

  // Beside the registry's own records, only what the program carries runs;
  // the built-ins that came later by hot update wait for the registry.
  if (shipped_only_) {
    std::vector<RegistryRecord> result;
    for (const auto& [id, record] : working) {
      if (shipped.contains(id)) result.push_back(record);
    }
    std::sort(result.begin(), result.end(),
              [](const RegistryRecord& a, const RegistryRecord& b) { return a.id < b.id; });
    retained_ = std::move(retained);
    return result;
  }

  for (auto& [id, record] : working) {
    if (shipped.contains(id) || !IsShippedSource(record.source) || !ValidCuratedBuiltinID(id)) {
      continue;
    }
    auto rebuilt = ReconcileDynamicBuiltinOnBoot(record);
    if (!rebuilt) continue;
    shipped.insert(id);
    for (const std::string& pid : ResolvableProviderIDs(rebuilt->raw)) owners.emplace(pid, id);
    record = std::move(*rebuilt);
  }

  std::vector<RegistryRecord> candidates;
  std::set<std::string> merged;
  for (const auto& [id, record] : working) {
    if (!IsShippedSource(record.source) || shipped.contains(id)) continue;
    if (auto targets = MergedIntoShipped(owners, record)) {
      merged.insert(id);
      auto manifest = protocol::UnmarshalManifest(record.raw);
      if (manifest && manifest->metadata.enabled) EnableMergeTargets(working, *targets);
      continue;
    }
    candidates.push_back(record);
  }
  if (!candidates.empty()) {
    for (auto& [id, view] : RetentionDecisions(candidates, snapshot())) retained[id] = view;
  }

  std::vector<RegistryRecord> result;
  for (const auto& [id, record] : working) {
    if (!IsShippedSource(record.source)) {
      result.push_back(ReconcileStoredRecordOnStartup(data_dir_, record, now));
    } else if (shipped.contains(id)) {
      result.push_back(record);
    } else if (!merged.contains(id) && retained.contains(id)) {
      result.push_back(ReconcileStoredRecordOnStartup(data_dir_, record, now));
    }
  }
  std::sort(result.begin(), result.end(),
            [](const RegistryRecord& a, const RegistryRecord& b) { return a.id < b.id; });
  retained_ = std::move(retained);
  return result;
}

Result<View> PluginRuntime::CommitBuiltinRecordLocked(
    std::string_view plugin_id, const std::function<void(RegistryRecord&)>& change,
    std::optional<bool> available) {
  ZX_ASSIGN_OR_RETURN(std::vector<RegistryRecord> records, CurrentRecords());
  for (RegistryRecord& r : records) {
    if (r.id != plugin_id) continue;
    change(r);
    break;
  }
  ZX_ASSIGN_OR_RETURN(LiveState built, Build(records));
  ZX_ASSIGN_OR_RETURN(View view, ViewFromPlugins(*built.plugins, plugin_id));
  StagedMutation staged;
  staged.previous_plugins = CapturePublished().plugins;
  staged.candidate_records = std::move(records);
  staged.candidate_plugins = std::move(built.plugins);
  staged.candidate_registry = std::move(built.registry);
  staged.view = std::move(view);
  model::PluginPlatformState platform;
  platform.plugin_id = std::string(plugin_id);
  platform.available = available.value_or(staged.view.status == "enabled");
  platform.created_at = platform.updated_at = clock_.Now();
  if (auto st = CommitAndPublish(&staged, platform, ""); !st) {
    AbortUncommitted(&staged);
    return Fail(st.error());
  }
  // Only once the registry no longer points into the store.
  if (auto root = BuiltinBlobParentDir(data_dir_.string(), plugin_id)) RemoveReadOnlyTree(*root);
  return std::move(staged.view);
}

Result<View> PluginRuntime::RollbackHotUpdatedBuiltinLocked(std::string_view plugin_id,
                                                            const Record& plugin) {
  auto shipped_dir = BundledSampleDir(places_, plugin_id);
  if (!shipped_dir) {
    return QuarantineDynamicBuiltinLocked(plugin_id, "官方合作伙伴扩展校验异常，已自动停用",
                                          plugin);
  }
  ZX_ASSIGN_OR_RETURN(protocol::PluginPackage pkg,
                      protocol::ParsePluginPackageDir(shipped_dir->string()));
  protocol::Manifest manifest = pkg.manifest;
  manifest.metadata.enabled = plugin.metadata.enabled;
  const std::string raw = protocol::MarshalManifest(manifest);
  const TimePoint now = clock_.Now();
  return CommitBuiltinRecordLocked(
      plugin_id,
      [&](RegistryRecord& r) {
        RegistryRecord next;
        next.id = std::string(plugin_id);
        next.raw = raw;
        next.source = "official";
        next.package_dir = pkg.root_dir;
        next.package_spec = pkg.package_name;
        next.package_sha256 = pkg.sha256;
        next.skill_dirs = pkg.skill_dirs;
        next.installed_at = r.installed_at;
        next.updated_at = now;
        r = std::move(next);
      },
      std::nullopt);
}

Result<View> PluginRuntime::QuarantineDynamicBuiltinLocked(std::string_view plugin_id,
                                                           std::string_view reason,
                                                           const Record& plugin) {
  ZX_ASSIGN_OR_RETURN(protocol::Manifest manifest, protocol::UnmarshalManifest(plugin.raw));
  manifest.metadata.enabled = plugin.metadata.enabled;
  const std::string raw = protocol::MarshalManifest(manifest);
  std::string text = Trim(reason);
  if (text.empty()) text = "官方合作伙伴扩展本地文件校验异常，已隔离客户端脚本并等待自动修复";
  const TimePoint now = clock_.Now();
  return CommitBuiltinRecordLocked(
      plugin_id,
      [&](RegistryRecord& r) {
        r.raw = raw;
        r.package_dir.clear();
        r.load_error = text;
        r.load_error_stage = "activate";
        r.updated_at = now;
      },
      plugin.metadata.enabled);
}

Result<PluginRuntime::Rollback> PluginRuntime::RollbackHotUpdatedBuiltin(
    std::string_view plugin_id) {
  auto lock = BeginMutation();
  std::optional<Record> live = LookupLive(Trim(plugin_id));
  if (!live || !IsHotUpdatedBuiltinRecord(data_dir_.string(), places_, live->metadata.id, *live)) {
    return Rollback{};
  }
  ZX_ASSIGN_OR_RETURN(View view, RollbackHotUpdatedBuiltinLocked(live->metadata.id, *live));
  return Rollback{std::move(view), true};
}

void PluginRuntime::CleanupUninstalledPackageDir(const PluginMap& previous,
                                                 const PluginMap& current) const {
  if (Trim(data_dir_.string()).empty()) return;
  std::error_code ec;
  const fs::path plugins = fs::absolute(data_dir_ / "plugins", ec).lexically_normal();
  if (ec) return;
  for (const auto& [id, record] : previous) {
    if (current.contains(id) || record.source != "package") continue;
    if (id.find('/') != std::string::npos) continue;
    const fs::path folder = plugins / id;
    if (folder.lexically_normal().lexically_relative(plugins) != fs::path(id)) continue;
    RemoveTree(folder);
  }
}

}  // namespace zolvex::plugins
