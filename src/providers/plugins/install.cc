// Package plug-in installs by source (see install.h).
#include "providers/plugins/install.h"

#include <re2/re2.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <mutex>
#include <system_error>

#include "base/kernel/files.h"
#include "base/kernel/text.h"
#include "base/kernel/time_text.h"
#include "providers/plugins/curated.h"
#include "providers/plugins/hot_update.h"
#include "providers/plugins/market_fetch.h"
#include "providers/plugins/package_rules.h"
#include "providers/plugins/plugin_files.h"
#include "providers/plugins/runtime.h"
#include "providers/plugins/service.h"
#include "providers/protocol/manifest.h"
#include "providers/protocol/plugin_package.h"
#include "system/outbound/url.h"

namespace zolvex::plugins {
namespace {

namespace fs = std::filesystem;

// Set once on the context made in InstallPackageContext, so registry look-ups, download, unpacking
// and the npm run share these 180 seconds rather than getting them each.
constexpr auto kFetchDeadline = std::chrono::seconds(180);
// Names this package keeps in plugins/ itself.
constexpr std::string_view kReservedFolderIDs[] = {"market-registry-cache.json", "partner-icons"};

bool HasAny(std::string_view text, std::string_view chars) {
  return text.find_first_of(chars) != std::string_view::npos;
}

// Used once something has been fetched but its content, manifest or id does not pass: the caller
// sees status 400 with the parser's own text.
Error Invalid(std::string_view message) {
  return PackageError(400, "plugin_package_invalid", std::string(message));
}

// Follows links, so a link to a folder counts as a folder and a dangling link as absent. A path
// that cannot be read also gives false. `folder` is written only when the result is true.
bool ExistsAt(const fs::path& p, bool* folder) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  if (ec || !fs::exists(st)) return false;
  *folder = fs::is_directory(st);
  return true;
}

// Removes the staging folder whatever the install's outcome.
struct StageGuard {
  fs::path dir;
  ~StageGuard() {
    if (!dir.empty()) RemoveReadOnlyTree(dir);
  }
};

}  // namespace

// Cases are tried from the most specific to the least, and the first that fits decides: local
// path, web address, "github:", npm name. The spec is only classified here; apart from the local
// path check, nothing is looked up.
Result<ResolvedSource> ResolvePackageSource(std::string_view source, bool allow_local) {
  std::string s = Trim(source);
  // The second Trim takes the space in "npm: left-pad@^1.3", giving "left-pad@^1.3". A bare "npm:"
  // becomes empty and ends in the blank-source error below.
  if (s.size() > 3 && s.starts_with("npm:")) s = Trim(std::string_view(s).substr(4));
  if (s.empty()) return Fail(PackageError(400, "plugin_source_required", "插件来源不能为空"));
  // An absolute path that does not exist falls through and is refused further down, since no npm
  // name begins with '/'.
  if (allow_local && s.front() == '/') {
    bool folder = false;
    if (ExistsAt(s, &folder)) {
      std::error_code ec;
      fs::path abs = fs::absolute(s, ec).lexically_normal();
      if (ec) return Fail(Error::FromErrno(ec.value(), "absolute " + s));
      // A folder is recorded by its path and can be read again later. An archive file gets a blank
      // record spec, because the file may be a temporary one, as it is for uploads.
      return ResolvedSource{abs.string(), folder ? abs.string() : "", true};
    }
  }
  if (s.starts_with("https://") || s.starts_with("http://")) {
    auto parsed = outbound::ParseURL(s);
    // The accepted text is stored whole as the record spec, so an address carrying a user name or
    // password is turned away here instead of ending up in the registry.
    if (HasAny(s, " \t\r\n") || !parsed || parsed->host.empty() || parsed->has_userinfo) {
      return Fail(PackageError(400, "plugin_source_invalid", "无效的插件地址 " + QuoteText(s)));
    }
    // A "#sha256=" fragment stays in the spec; InstallPackageContext splits it off just before the
    // download.
    return ResolvedSource{s, s, false};
  }
  auto invalid = [&] {
    return Fail(PackageError(400, "plugin_source_invalid", "无效的插件来源 " + QuoteText(s)));
  };
  // kName below would accept a leading '-', so "-rf" is stopped here. npm would read such a spec
  // as an option.
  if (s.front() == '-' || HasAny(s, " \t\r\n;|&$`<>")) return invalid();
  // Only the prefix is checked at this point. "github:owner", with no repository, passes and is
  // refused later by DownloadGitHubSourceDir.
  if (s.starts_with("github:")) return ResolvedSource{s, s, false};
  // Anything else goes to npm, which would also take git, file and
  // address specs: only an npm name with an optional version, range or tag.
  static const RE2 kName(R"((@[a-z0-9~-][a-z0-9._~-]*/)?[a-z0-9~-][a-z0-9._~-]*)");
  static const RE2 kVersion(R"([A-Za-z0-9._^~*+=-]+)");
  auto [name, version] = SplitNpmPackageSpec(s);
  // The search starts after the name, so the '@' opening a scope does not count: "@scope/pkg" has
  // no version part. "pkg@" does have an '@' and fails, because kVersion needs at least one
  // character.
  const bool has_at = s.find('@', name.size()) != std::string::npos;
  if (name.size() > 214 || !RE2::FullMatch(name, kName) ||
      (has_at && !RE2::FullMatch(version, kVersion))) {
    return invalid();
  }
  return ResolvedSource{s, s, false};
}

void PluginRuntime::SetPackageFetcher(PackageFetcher fetcher) {
  // An install copies the fetcher under the shared lock, so a replacement applies from the next
  // install on and leaves a running one alone.
  std::unique_lock lock(mu_);
  package_fetcher_ = std::move(fetcher);
}

void PluginRuntime::SetMarketNetwork(MarketNetwork market) {
  std::unique_lock lock(mu_);
  // A new immutable object replaces the old one; an install already holding the earlier pointer
  // finishes with the settings it started with.
  market_ = std::make_shared<const MarketNetwork>(std::move(market));
}

// Gives default settings when none were set, so callers need no null check.
std::shared_ptr<const MarketNetwork> PluginRuntime::market_network() const {
  std::shared_lock lock(mu_);
  if (market_) return market_;
  return std::make_shared<const MarketNetwork>();
}

// Works in two halves. The first fetches and parses the package in a staging folder without the
// mutation lock; the second takes the lock, judges the id found in the manifest against the live
// plug-ins, moves the files into place and commits the records. File changes are undone if the
// commit fails.
Result<View> PluginRuntime::InstallPackageContext(const Context& ctx, std::string_view source,
                                                  std::string_view registry, bool allow_local) {
  PackageFetcher fetcher;
  std::shared_ptr<const MarketNetwork> market;
  {
    // Both values are copied so that mu_ is free again before the slow fetch begins.
    std::shared_lock lock(mu_);
    fetcher = package_fetcher_;
    market = market_;
  }
  if (!market) market = std::make_shared<const MarketNetwork>();
  if (!fetcher) fetcher = NpmPackageFetcher({});
  ZX_ASSIGN_OR_RETURN(ResolvedSource src, ResolvePackageSource(source, allow_local));
  ZX_ASSIGN_OR_RETURN(std::string reg, NormalizeNpmRegistry(registry, market->addresses));

  const fs::path plugins = data_dir_ / "plugins";
  if (auto st = MakeDirs(plugins, 0755); !st) {
    return Fail(WrapText("创建插件目录失败：", st.error()));
  }
  // Staging inside plugins/ keeps the later move to plugins/<id> on one file system, where a
  // rename suffices. mkdtemp overwrites the X's in place, so `pattern` holds the real name
  // afterwards.
  std::string pattern = (plugins / ".stage-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return Fail(WrapText("创建插件暂存目录失败：", Error::Errno("mkdtemp")));
  }
  // Declared before `cancel`, so it is destroyed after it: the fetch context is cancelled first
  // and the folder removed second.
  StageGuard guard{fs::path(pattern)};
  const fs::path stage = guard.dir;
  const Context fetch_ctx = ctx.WithTimeout(kFetchDeadline);
  struct CancelOnReturn {
    Context c;
    ~CancelOnReturn() { c.Cancel(); }
  } cancel{fetch_ctx};

  const fs::path cache_path = MarketCachePath(data_dir_);
  CuratedSources curated;
  curated.market = *market;
  curated.places = places_;
  curated.clock = &clock_;
  const auto [name, version] = SplitNpmPackageSpec(src.fetch_spec);
  std::optional<CuratedEntry> official_entry;
  bool official = false;
  // Three signs make a name official: a live record with a shipped source, a bundled id, or a
  // built-in entry in the curated registry. The first two hold even when the registry has no
  // answer, which leads to a refusal below instead of a fetch from npm. Local paths skip this and
  // are judged by their manifest id later.
  if (!src.local && !name.empty()) {
    std::optional<Record> named = LookupLive(name);
    official_entry = LookupCuratedBuiltinEntry(fetch_ctx, name, reg, cache_path, curated);
    official = (named && IsShippedSource(named->source)) || IsBundledPluginID(name) ||
               official_entry.has_value();
  }

  Result<fs::path> fetched = fs::path();
  if (official) {
    // Any version suffix is refused, even one equal to the version on offer, since the registry
    // entry alone decides which archive is installed.
    if (src.fetch_spec != name) {
      return Fail(PackageError(409, "plugin_id_reserved",
                               "官方内置插件 " + QuoteText(name) + " 仅支持安装已校验的官方版本"));
    }
    const std::string digest = official_entry ? ToLowerAscii(Trim(official_entry->sha256)) : "";
    // An entry is usable only with at least one address and a digest of 64 characters, the length
    // of a SHA-256 in hex.
    if (!official_entry ||
        (Trim(official_entry->tarball).empty() && Trim(official_entry->mirror_tarball).empty()) ||
        !ValidRevisionDigest(digest) || digest.size() != 64) {
      return Fail(PackageError(
          409, "plugin_update_unsupported",
          "官方内置插件 " + QuoteText(name) + " 未在当前官方校验目录中提供可用安装包"));
    }
    // The fetcher is handed the downloaded file, not its address, so what it unpacks is the very
    // file that was compared with the digest.
    ZX_ASSIGN_OR_RETURN(
        fs::path archive,
        DownloadMirroredTarball(fetch_ctx, official_entry->tarball, official_entry->mirror_tarball,
                                digest, reg, stage, *market));
    fetched = fetcher(fetch_ctx, archive.string(), reg, stage);
  } else if (src.local) {
    fetched = fetcher(fetch_ctx, src.fetch_spec, reg, stage);
  } else if (src.fetch_spec.starts_with("https://") || src.fetch_spec.starts_with("http://")) {
    auto [address, digest] = SplitURLSHA256Fragment(src.fetch_spec);
    ZX_ASSIGN_OR_RETURN(fs::path archive, DownloadMirroredTarball(fetch_ctx, address, "", digest,
                                                                  reg, stage, *market));
    fetched = fetcher(fetch_ctx, archive.string(), reg, stage);
  } else if (src.fetch_spec.starts_with("github:")) {
    ZX_ASSIGN_OR_RETURN(fs::path dir,
                        DownloadGitHubSourceDir(fetch_ctx, src.fetch_spec, reg, stage, *market));
    fetched = fetcher(fetch_ctx, dir.string(), reg, stage);
  } else {
    // A curated entry with an address takes precedence over npm for the same name. Without an
    // address the plain npm path further down is used.
    auto entry = LookupCuratedPluginEntry(fetch_ctx, name, reg, cache_path, curated);
    if (entry && (!Trim(entry->mirror_tarball).empty() || !Trim(entry->tarball).empty())) {
      const std::string offered = Trim(entry->version);
      // Compared as text: with 1.2.0 on offer, no version, "latest" and "1.2.0" pass, while
      // "2.0.0" and even "^1.2.0" are refused.
      if (!version.empty() && version != "latest" && !offered.empty() && offered != version) {
        return Fail(
            PackageError(400, "plugin_source_invalid",
                         "精选插件 " + QuoteText(name) + " 仅支持安装已校验的官方版本 " + offered));
      }
      const std::string digest = ToLowerAscii(Trim(entry->sha256));
      if (!ValidRevisionDigest(digest)) {
        return Fail(PackageError(502, "plugin_download_failed",
                                 "精选插件 " + QuoteText(name) + " 缺少有效的 SHA-256 校验值"));
      }
      ZX_ASSIGN_OR_RETURN(fs::path archive,
                          DownloadMirroredTarball(fetch_ctx, entry->tarball, entry->mirror_tarball,
                                                  digest, reg, stage, *market));
      fetched = fetcher(fetch_ctx, archive.string(), reg, stage);
    } else if (IsBundledPluginID(name) ||
               LookupCuratedBuiltinEntry(fetch_ctx, name, reg, cache_path, curated)) {
      return Fail(PackageError(409, "plugin_update_unsupported",
                               "官方内置插件 " + QuoteText(name) + " 仅支持通过官方校验目录更新"));
    } else {
      fetched = fetcher(fetch_ctx, src.fetch_spec, reg, stage);
    }
  }
  if (!fetched) return Fail(fetched.error());
  if (auto st = protocol::CheckPackageManifestWriting(fetched->string()); !st) {
    return Fail(Invalid(st.error().Text()));
  }
  auto parsed = protocol::ParsePluginPackageDir(fetched->string());
  if (!parsed) return Fail(Invalid(parsed.error().Text()));

  // Taken after download and parsing so those do not hold up other changes. The live record is
  // looked up again below, as the earlier look-up may be out of date by now.
  auto lock = BeginMutation();
  const std::string id = parsed->manifest.metadata.id;
  for (std::string_view reserved : kReservedFolderIDs) {
    // The id comes from the manifest, not from the requested name, and becomes a folder name under
    // plugins/, where it would collide with these entries.
    if (Trim(id) == reserved) {
      return Fail(PackageError(409, "plugin_id_reserved",
                               "插件 ID " + QuoteText(id) + " 与插件目录保留名冲突"));
    }
  }
  if (InPolicyTable(id)) {
    return Fail(
        PackageError(409, "plugin_id_reserved", "插件 ID " + QuoteText(id) + " 由官方应用保留"));
  }
  std::optional<Record> previous = LookupLive(id);
  const bool previous_builtin = previous && IsShippedSource(previous->source);
  // Only an official install whose manifest carries the requested name may touch a built-in id. A
  // package fetched as "other-nova" that declares a built-in's id is refused here.
  if (!(official && id == name)) {
    if (previous_builtin || IsBundledPluginID(id) ||
        LookupCuratedBuiltinEntry(fetch_ctx, id, reg, cache_path, curated)) {
      return Fail(
          PackageError(409, "plugin_id_reserved",
                       "官方内置插件 " + QuoteText(id) + " 不能通过非官方安装包覆盖或抢占"));
    }
  }

  // Holds what differs between the official and the ordinary path; the rest of the record comes
  // from the parsed package.
  struct Commit {
    std::string spec, archive_digest, preset;
    bool official = false;
  };
  // Builds the complete new state from a candidate list before storing anything, so a package that
  // fails to build with the others leaves the records alone. Undoing file changes is left to the
  // caller.
  auto commit = [&](const Commit& c, const protocol::PluginPackage& pkg) -> Result<View> {
    protocol::Manifest manifest = pkg.manifest;
    // A new plug-in starts enabled and a reinstall keeps the previous choice. The exception is an
    // official install over a record with no package folder and an error, which is switched on.
    const bool enabled =
        !previous || previous->metadata.enabled ||
        (c.official && Trim(previous->package_dir).empty() && !Trim(previous->error).empty());
    manifest.metadata.enabled = enabled;
    ZX_ASSIGN_OR_RETURN(std::vector<RegistryRecord> records, CurrentRecords());
    const TimePoint now = clock_.Now();
    RegistryRecord record;
    record.id = id;
    record.raw = protocol::MarshalManifest(manifest);
    record.source = c.official ? (previous_builtin ? previous->source : "official") : "package";
    record.package_dir = pkg.root_dir;
    record.package_sha256 = pkg.sha256;
    record.archive_sha256 = c.archive_digest;
    // A blank preset falls back to the previous one, so an update without a preset does not lose
    // it.
    record.partner_preset_id =
        FirstNonEmpty({Trim(c.preset), previous ? Trim(previous->partner_preset_id) : ""});
    record.package_spec = c.spec;
    record.skill_dirs = pkg.skill_dirs;
    record.installed_at = now;
    record.updated_at = now;
    auto same = std::find_if(records.begin(), records.end(),
                             [&](const RegistryRecord& r) { return r.id == id; });
    // Replacing in place keeps the plug-in's position in the list and its first installation time;
    // only updated_at moves.
    if (same != records.end()) {
      record.installed_at = same->installed_at;
      *same = std::move(record);
    } else {
      records.push_back(std::move(record));
    }
    ZX_ASSIGN_OR_RETURN(LiveState built, Build(records));
    ZX_ASSIGN_OR_RETURN(View view, ViewFromPlugins(*built.plugins, id));
    StagedMutation staged;
    staged.previous_plugins = CapturePublished().plugins;
    staged.candidate_records = std::move(records);
    staged.candidate_plugins = std::move(built.plugins);
    staged.candidate_registry = std::move(built.registry);
    staged.view = std::move(view);
    model::PluginPlatformState platform;
    platform.plugin_id = id;
    platform.available = staged.view.status == "enabled";
    platform.created_at = platform.updated_at = now;
    if (auto st = CommitAndPublish(&staged, platform, ""); !st) {
      AbortUncommitted(&staged);
      return Fail(st.error());
    }
    return std::move(staged.view);
  };

  if (official) {
    // Requested name, manifest id and, when filled in, the entry's own id must all agree.
    if (id != name || (!Trim(official_entry->id).empty() && Trim(official_entry->id) != id)) {
      return Fail(Invalid("官方内置插件包清单 ID " + QuoteText(id) + " 与注册表条目 " +
                          QuoteText(name) + " 不一致"));
    }
    if (!ValidCuratedBuiltinID(id) && !IsBundledPluginID(id)) {
      return Fail(Invalid("无效的官方内置插件 ID " + QuoteText(id)));
    }
    if (previous_builtin) {
      const std::string old_version = previous->metadata.version;
      const std::string new_version = parsed->manifest.metadata.version;
      // Repair means the same version again, for a built-in that is not bundled, when the stored
      // folder fails verification or its hash differs. Reinstalling an intact 1.1.0 is refused,
      // and so is 1.0.0 over 1.1.0.
      const bool repair = Trim(old_version) == Trim(new_version) && !IsBundledPluginID(id) &&
                          (!VerifyHotUpdatedBuiltinDir(data_dir_.string(), id,
                                                       previous->package_dir, previous->sha256) ||
                           ToLowerAscii(parsed->sha256) != ToLowerAscii(previous->sha256));
      if (!NewerVersion(new_version, old_version) && !repair) {
        return Fail(PackageError(409, "plugin_update_unsupported",
                                 "内置插件 " + QuoteText(id) + " 当前版本为 " + old_version +
                                     "，无需覆盖为 " + new_version));
      }
    }
    if (previous) {
      RegistryRecord old_record;
      old_record.id = id;
      old_record.raw = previous->raw;
      RegistryRecord new_record;
      new_record.id = id;
      new_record.raw = parsed->manifest_raw;
      // An update that affects references still in use is put off, and the reasons are joined into
      // one message.
      if (auto deferral = DeferralFor(SnapshotReferences(), old_record, new_record)) {
        std::string reasons;
        for (const std::string& r : deferral->reasons) reasons += (reasons.empty() ? "" : "；") + r;
        return Fail(PackageError(409, "plugin_update_deferred", reasons));
      }
    }
    auto promoted = PromoteStagedPackageRoot(stage, parsed->root_dir);
    if (!promoted) return Fail(Invalid(promoted.error().Text()));
    // The new files go into the hot-update store, not to plugins/<id>, so there is no folder swap
    // to undo on this path.
    auto staged =
        StageHotUpdatedBuiltinBlob(data_dir_.string(), id, *promoted, ".", parsed->sha256);
    if (!staged) return Fail(Invalid(staged.error().Text()));
    std::string preset;
    if (IsPartnerBuiltinEntry(*official_entry)) {
      const std::string derived = DerivePartnerPresetID(*official_entry);
      if (ValidPartnerPresetID(derived)) preset = derived;
    }
    auto view =
        commit({id, ToLowerAscii(Trim(official_entry->sha256)), preset, true}, staged->package);
    if (!view) {
      if (staged->cleanup) staged->cleanup();
      return Fail(view.error());
    }
    // Waits for a successful commit, because until then the registry may still point at an older
    // blob.
    PruneOtherBuiltinBlobs(data_dir_.string(), id, staged->package.sha256, previous ? 1 : 0);
    return view;
  }

  auto promoted = PromoteStagedPackageRoot(stage, parsed->root_dir);
  if (!promoted) return Fail(Invalid(promoted.error().Text()));
  const fs::path target = plugins / id;
  fs::path backup;
  struct stat st {};
  // lstat does not follow links, so a link standing at the target, dangling or not, is itself
  // moved aside. With nothing there, `backup` stays empty.
  if (::lstat(target.c_str(), &st) == 0) {
    backup = plugins / (id + ".bak-" + std::to_string(UnixNanos(clock_.Now())));
    if (auto mv = RenamePath(target, backup, true); !mv) {
      return Fail(WrapText("备份旧插件目录失败：", mv.error()));
    }
  }
  // The target is removed first to free its name for the backup. On a first install there is no
  // backup and removal is all that happens.
  auto restore = [&] {
    RemoveTree(target);
    if (!backup.empty()) (void)RenamePath(backup, target);
  };
  if (auto mv = RenamePath(*promoted, target, true); !mv) {
    restore();
    return Fail(WrapText("启用新插件目录失败：", mv.error()));
  }
  // Parsed again at its final place because commit records root_dir, and the staging path is about
  // to disappear.
  auto final_pkg = protocol::ParsePluginPackageDir(target.string());
  if (!final_pkg) {
    restore();
    return Fail(Invalid(final_pkg.error().Text()));
  }
  auto view = commit({src.record_spec, "", "", false}, *final_pkg);
  if (!view) {
    restore();
    return Fail(view.error());
  }
  // The old folder is the only way back, so it goes only after the commit succeeded.
  if (!backup.empty()) RemoveTree(backup);
  return view;
}

}  // namespace zolvex::plugins
