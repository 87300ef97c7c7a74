/*
 * Merges the curated registry with the installed plug-ins to list partners, install or repair live
 * built-ins, time the next sync and find a partner's keys page. The catalog snapshot and the
 * install pass both read and decode the registry, index the installed views by plug-in id and
 * judge each copy by the same health check. They meet in the process-wide error state: the install
 * pass records or clears an error per data folder and id, and a later snapshot shows it on the row
 * of a copy that is not installed soundly. The snapshot itself installs nothing.
 */
#include "providers/plugins/partners.h"

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "base/kernel/json_writer.h"
#include "base/kernel/logger.h"
#include "base/kernel/text.h"
#include "providers/plugins/hot_update.h"
#include "providers/plugins/package_rules.h"
#include "providers/plugins/service.h"
#include "providers/plugins/shipped.h"

namespace zolvex::plugins {
namespace {

namespace fs = std::filesystem;

// Floor for a delay that a window bound shortens: a bound 1 second away gives 2 seconds, which is
// raised to 5, so close bounds cannot make the sync spin.
constexpr auto kMinPartnerSyncDelay = std::chrono::seconds(5);

struct PartnerRecordedError {
  std::string message, kind;
};

// The recorded install errors and the installs in flight, under one lock.
struct PartnerErrorState {
  std::mutex mu;
  std::map<std::string, PartnerRecordedError> errors;
  std::set<std::string> in_flight;
};
// Allocated once and never deleted, so a thread still running while the process exits never meets
// a destroyed mutex or map.
PartnerErrorState& PartnerErrors() {
  static auto* state = new PartnerErrorState();
  return *state;
}

bool PartnerOfficialSource(std::string_view source) {
  const std::string s = Trim(source);
  return s == "system" || s == "bundled" || s == "official";
}

// Accepts lowercase digits only, so callers lower the text first; "AB…" passed directly would be
// refused.
bool PartnerHexDigest64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string PartnerConflictMessage(std::string_view id) {
  return "本地已安装同名非官方插件 " + std::string(id) +
         "，请先在插件中心卸载后再同步官方合作伙伴预设";
}

// This text is also the first half of the error and in-flight keys, so every reader and writer
// must build it here to meet on the same key.
std::string PartnerDataDirOf(const PluginRuntime* rt) { return rt ? rt->data_dir().string() : ""; }

// A message that is empty after trimming erases the record, which is how a success clears an
// earlier failure. Otherwise the new text replaces the old one, and an empty kind becomes
// "transient".
void SetPartnerInstallError(const std::string& data_dir, std::string_view id,
                            std::string_view message, std::string_view kind) {
  const std::string key = data_dir + "|" + std::string(id);
  PartnerErrorState& state = PartnerErrors();
  std::lock_guard lock(state.mu);
  const std::string text = Trim(message);
  if (text.empty()) {
    state.errors.erase(key);
    return;
  }
  state.errors[key] = {text, kind.empty() ? "transient" : std::string(kind)};
}

// Returns a copy, so the caller can move its strings out after the lock is gone. With no record,
// both strings are empty.
PartnerRecordedError GetPartnerInstallError(const std::string& data_dir, std::string_view id) {
  PartnerErrorState& state = PartnerErrors();
  std::lock_guard lock(state.mu);
  auto it = state.errors.find(data_dir + "|" + std::string(id));
  return it == state.errors.end() ? PartnerRecordedError{} : it->second;
}

// The release step when the key was free.
std::function<void()> TryAcquirePartnerInstall(const std::string& key) {
  PartnerErrorState& state = PartnerErrors();
  std::lock_guard lock(state.mu);
  // An insert that finds the key already there means another install holds it; the null function
  // returned tests false at the caller.
  if (!state.in_flight.insert(key).second) return nullptr;
  // Captures the key by value because the closure outlives the argument, which the caller builds
  // as a temporary.
  return [key] {
    PartnerErrorState& s = PartnerErrors();
    std::lock_guard l(s.mu);
    s.in_flight.erase(key);
  };
}

CuratedSources PartnerSourcesOf(const PluginRuntime& rt) {
  CuratedSources sources;
  sources.market = *rt.market_network();
  sources.places = rt.shipped_places();
  sources.clock = &rt.clock();
  return sources;
}

// Copies each view, so the map stays valid after the list passed in is gone. For a repeated id,
// emplace keeps the first view.
std::map<std::string, View> PartnerViewsByID(const std::vector<View>& views) {
  std::map<std::string, View> by_id;
  for (const View& v : views) by_id.emplace(v.manifest.id, v);
  return by_id;
}

}  // namespace

std::string PartnerDescriptorToJson(const PartnerDescriptor& row) {
  JsonWriter w;
  w.BeginObject()
      .Text("id", row.id)
      .Text("presetId", row.preset_id)
      .Text("name", row.name)
      .Bool("live", row.live);
  // The retired, repairNeeded and iconPending flags are written only when true, so a reader must
  // take their absence as false; live, installed and enabled are present in each row.
  if (row.retired) w.Bool("retired", true);
  w.Bool("installed", row.installed);
  if (row.repair_needed) w.Bool("repairNeeded", true);
  w.Bool("enabled", row.enabled);
  if (row.icon_pending) w.Bool("iconPending", true);
  w.TextUnlessEmpty("installError", row.install_error)
      .TextUnlessEmpty("installErrorKind", row.install_error_kind)
      .TextUnlessEmpty("from", row.from)
      .TextUnlessEmpty("until", row.until)
      .TextUnlessEmpty("keysUrl", row.keys_url)
      .TextUnlessEmpty("websiteUrl", row.website_url)
      .TextUnlessEmpty("iconUrl", row.icon_url)
      .TextUnlessEmpty("promoText", row.promo_text)
      .EndObject();
  return w.Done();
}

std::string PartnerCatalogToJson(const PartnerCatalogResult& result) {
  JsonWriter w;
  w.BeginObject().BeginArray("partners");
  for (const PartnerDescriptor& row : result.partners) w.Raw(PartnerDescriptorToJson(row));
  w.EndArray().Bool("complete", result.complete).EndObject();
  return w.Done();
}

// Runs the cheap field checks first and verifies the folder last. A bundled id passes on its
// source alone, before the package folder and digest are required.
bool IsHealthyOfficialPartnerInstalled(std::string_view data_dir, std::string_view id,
                                       std::string_view expected_version,
                                       std::string_view expected_sha256, const View& view) {
  if (!PartnerOfficialSource(view.source)) return false;
  if (IsBundledPluginID(id)) return true;
  const std::string package_dir = Trim(view.package_dir);
  const std::string digest = Trim(view.sha256);
  if (package_dir.empty() || digest.empty()) return false;
  const std::string expected = ToLowerAscii(Trim(expected_sha256));
  const std::string archive = ToLowerAscii(Trim(view.archive_sha256));
  // Digests are compared only for equal versions. With 1.0.0 installed and 1.1.0 offered,
  // differing digests are expected and the copy stays healthy; with 1.0.0 on both sides, a
  // differing archive digest makes it unhealthy. An empty recorded archive digest skips the
  // comparison.
  if (PartnerHexDigest64(expected) && !archive.empty() &&
      Trim(expected_version) == Trim(view.manifest.version) && archive != expected) {
    return false;
  }
  return VerifyHotUpdatedBuiltinDir(data_dir, id, view.package_dir, view.sha256).has_value();
}

PartnerCatalogResult Service::PartnerCatalogSnapshot(const Context& ctx,
                                                     std::string_view registry) const {
  return PartnerCatalogSnapshotAt(ctx, registry, clock_->Now());
}

// Builds rows in two passes: the registry's partners in registry order, then installed official
// copies the registry no longer lists. A null runtime or an undecodable registry gives no rows and
// leaves complete false.
PartnerCatalogResult Service::PartnerCatalogSnapshotAt(const Context& ctx,
                                                       std::string_view registry,
                                                       TimePoint now) const {
  PartnerCatalogResult result;
  if (!runtime_) return result;
  const CuratedSources sources = PartnerSourcesOf(*runtime_);
  const std::string reg = MarketRegistry(registry, sources.market.addresses);
  const CuratedRead read =
      ReadCuratedRegistryWithMeta(&ctx, reg, MarketCachePath(runtime_->data_dir()), sources);
  auto doc = DecodeCuratedRegistry(read.bytes);
  if (!doc) return result;
  const std::string data_dir = PartnerDataDirOf(runtime_);
  const auto views = PartnerViewsByID(List());
  // Both passes share the preset set, so a preset id appears at most once in the result; the
  // listed ids keep the second pass from repeating a plug-in.
  std::set<std::string> presets, listed;

  for (const CuratedEntry& e : doc->builtins) {
    if (!IsPartnerBuiltinEntry(e)) continue;
    const std::string id = Trim(e.id);
    const std::string preset = DerivePartnerPresetID(e);
    if (!ValidPartnerPresetID(preset) || presets.contains(preset)) continue;
    presets.insert(preset);
    listed.insert(id);

    PartnerDescriptor row;
    row.id = id;
    row.preset_id = preset;
    row.name = Trim(e.name);
    row.live = CuratedEntryLiveAt(e.from, e.until, now);
    auto view = views.find(id);
    const bool present = view != views.end();
    row.installed = present && IsHealthyOfficialPartnerInstalled(data_dir, id, e.version, e.sha256,
                                                                 view->second);
    // Set only for an official copy that fails the health check. A copy from another source gets
    // the conflict error below instead.
    row.repair_needed = present && PartnerOfficialSource(view->second.source) && !row.installed;
    row.website_url = SanitizeHTTPSURL(e.website_url);
    if (row.website_url.empty()) row.website_url = SanitizeHTTPSURL(e.homepage);
    row.keys_url = SanitizeHTTPSURL(e.keys_url);
    const std::string logo = SanitizeHTTPSURL(e.icon_url);
    // The install pass hands the same id, logo and stamp to RefreshPartnerIcon, so keep the two
    // calls in step.
    const auto [icon, pending] =
        CachedPartnerIconState(id, logo, PartnerRegistryStamp(doc->updated_at, e), now);
    // The conflict is worked out from the installed view, so it shows even if no install pass has
    // run, and it takes precedence over a recorded error.
    if (present && !PartnerOfficialSource(view->second.source)) {
      row.install_error = PartnerConflictMessage(id);
      row.install_error_kind = "conflict";
    } else if (!row.installed) {
      PartnerRecordedError recorded = GetPartnerInstallError(data_dir, id);
      row.install_error = std::move(recorded.message);
      row.install_error_kind = std::move(recorded.kind);
    }
    // Installed implies the view was found, so the iterator is dereferenced only when valid.
    row.enabled = row.installed && view->second.status == "enabled";
    // The install pass refreshes logos of live entries only, so a row outside its window does not
    // report one as pending.
    row.icon_pending = row.live && !logo.empty() && pending;
    row.from = Trim(e.from);
    row.until = Trim(e.until);
    row.icon_url = icon;
    row.promo_text = Trim(e.promo_text);
    result.partners.push_back(std::move(row));
  }

  // Retirement is judged only from a fresh registry: an older copy may lack a recently added
  // partner, which would then look retired.
  if (read.fresh) {
    std::vector<std::string> retired;
    for (const auto& [id, view] : views) {
      if (listed.contains(id) || IsBundledPluginID(id) || !ValidCuratedBuiltinID(id) ||
          !PartnerOfficialSource(view.source)) {
        continue;
      }
      retired.push_back(id);
    }
    std::sort(retired.begin(), retired.end());
    for (const std::string& id : retired) {
      const View& view = views.at(id);
      std::string preset = Trim(view.partner_preset_id);
      if (preset.empty()) {
        CuratedEntry bare;
        bare.id = id;
        preset = DerivePartnerPresetID(bare);
      }
      // A preset already shown by a listed partner wins, so an old plug-in whose preset moved to a
      // new id adds no second row.
      if (!ValidPartnerPresetID(preset) || presets.contains(preset)) continue;
      presets.insert(preset);
      PartnerDescriptor row;
      row.id = id;
      row.preset_id = preset;
      row.name = Trim(view.manifest.name);
      row.retired = true;
      // With no registry entry there is nothing to compare the archive with; the empty version and
      // digest skip that step and leave the folder verification.
      row.installed = IsHealthyOfficialPartnerInstalled(data_dir, id, "", "", view);
      row.enabled = row.installed && view.status == "enabled";
      result.partners.push_back(std::move(row));
    }
  }
  result.complete = read.fresh;
  return result;
}

// Returns the messages of this pass by plug-in id. An empty map does not prove that everything is
// installed: it also results from a null or paused runtime, an undecodable registry, or an install
// already running elsewhere.
std::map<std::string, std::string> Service::InstallMissingLiveBuiltins(
    const Context& ctx, std::string_view registry,
    const std::function<void(std::string_view)>& log) {
  std::map<std::string, std::string> failures;
  // While paused nothing is installed: the install would be a registry
  // change (OffReason says why).
  if (!runtime_ || off_) return failures;
  const CuratedSources sources = PartnerSourcesOf(*runtime_);
  const std::string reg = MarketRegistry(registry, sources.market.addresses);
  auto doc = DecodeCuratedRegistry(
      ReadCuratedRegistryWithMeta(&ctx, reg, MarketCachePath(runtime_->data_dir()), sources).bytes);
  if (!doc) return failures;
  const std::string data_dir = PartnerDataDirOf(runtime_);
  const auto views = PartnerViewsByID(List());
  const TimePoint now = clock_->Now();
  // Each failure goes both to the shared state, for later snapshots, and to the map returned to
  // this caller.
  auto fail = [&](const std::string& id, const std::string& message, std::string_view kind) {
    SetPartnerInstallError(data_dir, id, message, kind);
    failures[id] = message;
  };

  for (const CuratedEntry& e : doc->builtins) {
    // Cancelling stops before the next entry and keeps the failures gathered so far.
    if (ctx.Done()) break;
    const std::string id = Trim(e.id);
    // There is no partner test here, unlike in the snapshot: other built-ins with a valid id are
    // installed too.
    if (!ValidCuratedBuiltinID(id)) continue;
    const bool live = CuratedEntryLiveAt(e.from, e.until, now);
    auto view = views.find(id);
    const bool present = view != views.end();
    const bool needs_repair =
        present && PartnerOfficialSource(view->second.source) &&
        !IsHealthyOfficialPartnerInstalled(data_dir, id, e.version, e.sha256, view->second);
    // Outside its window an entry is not newly installed, but a damaged official copy is still
    // repaired; a healthy one is left in place.
    if (!live && !needs_repair) continue;
    // Done before the install checks, so the logo is refreshed also for a plug-in that is already
    // installed or whose install then fails.
    if (live) {
      if (const std::string logo = SanitizeHTTPSURL(e.icon_url); !logo.empty()) {
        RefreshPartnerIcon(ctx, id, logo, PartnerRegistryStamp(doc->updated_at, e));
      }
    }
    // A healthy official copy clears its old error. A copy from another source is reported as a
    // conflict and never overwritten.
    if (present && !needs_repair) {
      if (PartnerOfficialSource(view->second.source)) {
        SetPartnerInstallError(data_dir, id, "", "");
      } else {
        fail(id, PartnerConflictMessage(id), "conflict");
      }
      continue;
    }
    // An install needs a full digest, in either letter case, and at least one of the two download
    // addresses.
    if (!PartnerHexDigest64(ToLowerAscii(Trim(e.sha256))) ||
        (Trim(e.tarball).empty() && Trim(e.mirror_tarball).empty())) {
      fail(id, "合作伙伴插件 " + id + " 缺少有效的下载地址或 SHA-256 校验值", "transient");
      continue;
    }
    std::function<void()> release = TryAcquirePartnerInstall(data_dir + "|" + id);
    // Another thread is installing this plug-in into the same data folder and will record the
    // outcome, so this is not counted as a failure.
    if (!release) continue;
    auto installed = InstallPackageContext(ctx, id, reg);
    // Nothing frees the key at scope exit, so release must be called once the install returns,
    // whether it succeeded or not.
    release();
    if (!installed) {
      const std::string text = installed.error().Text();
      const std::string line = "预装官方合作伙伴插件 " + id + " 失败：" + text;
      if (log) {
        log(line);
      } else {
        ProcessLogger("plugins").Warn(line);
      }
      fail(id, text, "transient");
    } else {
      SetPartnerInstallError(data_dir, id, "", "");
    }
  }
  return failures;
}

// Finds the nearest future window bound, so a sync runs soon after a partner starts or ends. With
// a maximum of one hour and a bound 10 minutes ahead, the result is 601 seconds; with no usable
// registry or bound it is the maximum.
Duration Service::NextPartnerSyncDelay(Duration maximum, TimePoint now) const {
  if (!runtime_) return maximum;
  std::string bytes = CuratedRegistryMemoryCopy();
  if (bytes.empty()) {
    bytes = ReadLocalCuratedRegistryBaseline(MarketCachePath(runtime_->data_dir()),
                                             runtime_->shipped_places());
  }
  auto doc = DecodeCuratedRegistry(bytes);
  if (!doc) return maximum;
  Duration delay = maximum;
  for (const CuratedEntry& e : doc->builtins) {
    for (const auto& [text, end_bound] : {std::pair<std::string_view, bool>{e.from, false},
                                          std::pair<std::string_view, bool>{e.until, true}}) {
      if (Trim(text).empty()) continue;
      const BoundTime bound = ParsePartnerBoundTime(text, end_bound);
      // Skips unreadable bounds and those already reached, including one equal to now, since they
      // call for no further wake-up.
      if (!bound.ok || !bound.at || *bound.at <= now) continue;
      // The extra second puts the sync past the bound, so the entry is then judged on the new side
      // of it.
      const Duration candidate = (*bound.at - now) + std::chrono::seconds(1);
      if (candidate < delay) delay = std::max<Duration>(candidate, kMinPartnerSyncDelay);
    }
  }
  return delay;
}

// Matches the trimmed text against plug-in id or preset id, case-sensitively. The time window is
// not consulted, so a partner outside it still resolves.
Result<std::string> ResolvePartnerKeysURL(const Context& ctx, std::string_view data_dir,
                                          std::string_view partner, const CuratedSources& sources) {
  const std::string wanted = Trim(partner);
  if (wanted.empty()) return Fail("未指定合作伙伴标识");
  const std::string folder = Trim(data_dir);
  const fs::path cache_path =
      folder.empty() ? fs::path() : fs::path(folder) / "plugins" / "market-registry-cache.json";
  const CuratedRead read = ReadCuratedRegistryWithMeta(
      &ctx, MarketRegistry("", sources.market.addresses), cache_path, sources);
  if (read.bytes.empty()) return Fail("无法读取合作伙伴列表");
  auto doc = DecodeCuratedRegistry(read.bytes);
  if (!doc) return Fail("解析合作伙伴列表失败");
  for (const CuratedEntry& e : doc->builtins) {
    if (!IsPartnerBuiltinEntry(e)) continue;
    if (Trim(e.id) != wanted && DerivePartnerPresetID(e) != wanted) continue;
    // Prefers the keys page, then the website, then the homepage. If a matching entry has no
    // usable link, the search goes on to later entries before failing.
    for (std::string_view link : {e.keys_url, e.website_url, e.homepage}) {
      if (std::string url = SanitizeHTTPSURL(link); !url.empty()) return url;
    }
  }
  return Fail("未找到合作伙伴 " + QuoteText(wanted) + " 的有效跳转链接");
}

}  // namespace zolvex::plugins
