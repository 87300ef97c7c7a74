/*
 * Compares installed plug-ins with the curated registry and, for packages it does not pin, with
 * npm, and keeps the official ones up to date from a long-running loop. A check settles pinned
 * plug-ins first and sends the rest to a few worker threads that share one result. The loop
 * installs missing live built-ins at each wake-up, runs a check when one is due and updates only
 * what that check marked official.
 */
#include "providers/plugins/updates.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "base/kernel/json_writer.h"
#include "base/kernel/text.h"
#include "providers/plugins/package_rules.h"
#include "providers/plugins/record_text.h"
#include "providers/plugins/service.h"
#include "providers/plugins/shipped.h"

namespace zolvex::plugins {
namespace {

// At most this many npm look-ups of one check run at once.
constexpr size_t kLookupTasks = 8;
constexpr auto kFirstWait = std::chrono::seconds(5);
constexpr auto kFirstWake = std::chrono::seconds(60);
constexpr auto kWakePeriod = std::chrono::minutes(30);
// Wake-ups come far more often than checks: the loop wakes at least for the built-ins, and a check
// runs on the first wake-up at which six hours have passed.
constexpr auto kOfficialCheckPeriod = std::chrono::hours(6);

bool Bundled(std::string_view id) {
  return std::find(kBundledPluginIDs.begin(), kBundledPluginIDs.end(), id) !=
         kBundledPluginIDs.end();
}

// Both the source and the id must fit; a package that merely uses a built-in's id is not official.
bool OfficialPlugin(const View& v) {
  const std::string source = Trim(v.source);
  if (source != "system" && source != "bundled" && source != "official") return false;
  return Bundled(v.manifest.id) || ValidCuratedBuiltinID(v.manifest.id);
}

}  // namespace

std::string UpdateCheckToJson(const UpdateCheck& check) {
  JsonWriter w;
  w.BeginObject().BeginArray("updates");
  for (const UpdateNotice& n : check.updates) {
    w.BeginObject().Text("id", n.id).Text("version", n.version).Text("latest", n.latest);
    // Written only when true, so a reader must take a missing key as false.
    if (n.official) w.Bool("official", true);
    w.EndObject();
  }
  w.EndArray().Texts("upToDate", check.up_to_date).EndObject();
  return w.Done();
}

// Empty or undecodable bytes give no pins, which sends package plug-ins to npm and leaves official
// ones unreported.
std::map<std::string, CuratedEntry> PinnedCuratedEntries(std::string_view bytes) {
  std::map<std::string, CuratedEntry> pins;
  if (bytes.empty()) return pins;
  auto doc = DecodeCuratedRegistry(bytes);
  if (!doc) return pins;
  for (const auto* list : {&doc->plugins, &doc->builtins}) {
    for (const CuratedEntry& e : *list) {
      // A pin needs an archive address and a well-formed digest.
      if (Trim(e.tarball).empty() && Trim(e.mirror_tarball).empty()) continue;
      if (!HexDigest64(ToLowerAscii(Trim(e.sha256)))) continue;
      // One entry is found under up to three names. A later entry replaces an earlier one with the
      // same key, so builtins win over plugins.
      for (const std::string& key : {Trim(e.package_name), Trim(e.npm), Trim(e.id)}) {
        if (!key.empty()) pins[key] = e;
      }
    }
  }
  return pins;
}

UpdateCheck Service::CheckUpdates(const Context& ctx, std::string_view registry) const {
  UpdateCheck check;
  if (!runtime_) return check;
  CuratedSources sources;
  sources.market = *runtime_->market_network();
  sources.places = runtime_->shipped_places();
  sources.clock = &runtime_->clock();
  const std::string reg = MarketRegistry(registry, sources.market.addresses);
  const std::string bytes =
      ReadCuratedRegistryWithMeta(&ctx, reg, MarketCachePath(runtime_->data_dir()), sources).bytes;
  const auto pins = PinnedCuratedEntries(bytes);

  // Guards both lists in check, because the workers below call record at the same time.
  std::mutex mu;
  auto record = [&](const std::string& id, const std::string& version, const std::string& latest,
                    bool official, bool newer) {
    std::lock_guard lock(mu);
    if (newer) {
      check.updates.push_back({id, version, latest, official});
    } else {
      check.up_to_date.push_back(id);
    }
  };
  struct Lookup {
    std::string id, version, name;
  };
  std::vector<Lookup> lookups;
  for (const View& v : List()) {
    const std::string& id = v.manifest.id;
    const std::string& version = v.manifest.version;
    if (OfficialPlugin(v)) {
      auto pin = pins.find(id);
      // An official plug-in is never looked up on npm: without a usable pin it appears in neither
      // list.
      if (pin == pins.end()) continue;
      const std::string latest = Trim(pin->second.version);
      if (!ParseVersionCore(latest)) continue;
      const std::string digest = ToLowerAscii(Trim(pin->second.sha256));
      const std::string archive = Trim(v.archive_sha256);
      // The same version with another digest counts as an update, so 1.2.0 may be offered over
      // 1.2.0. This needs a recorded archive digest to compare with, and bundled ids are left out.
      const bool republished = !Bundled(id) && latest == Trim(version) && HexDigest64(digest) &&
                               !archive.empty() && ToLowerAscii(archive) != digest;
      record(id, version, latest, true, NewerVersion(latest, version) || republished);
      continue;
    }
    if (v.source != "package") continue;
    auto name = NpmPackageName(v.package_spec, sources.places);
    if (!name) continue;
    auto pin = pins.find(*name);
    if (pin != pins.end()) {
      const std::string latest = Trim(pin->second.version);
      if (!ParseVersionCore(latest)) continue;
      // A spec that asks for a version or tag other than "latest" still gets its notice, but not
      // marked official, so the loop leaves that plug-in alone.
      const std::string wanted = SplitNpmPackageSpec(v.package_spec).second;
      record(id, version, latest, wanted.empty() || wanted == "latest",
             NewerVersion(latest, version));
      continue;
    }
    lookups.push_back({id, version, *name});
  }

  std::atomic<size_t> next{0};
  auto work = [&] {
    // Each worker claims an index by the atomic increment, so no look-up runs twice, and a worker
    // stops once the indexes run out.
    for (size_t i = next++; i < lookups.size(); i = next++) {
      const Lookup& l = lookups[i];
      auto summary = FetchNpmPackageSummary(ctx, l.name, reg, sources);
      const std::string latest = summary ? summary->version : "";
      // A plug-in whose latest version cannot be parsed goes into neither list.
      if (!ParseVersionCore(latest)) continue;
      record(l.id, l.version, latest, false, NewerVersion(latest, l.version));
    }
  };
  {
    // Leaving this scope joins the workers, so the sorting below has the lists to itself. Three
    // look-ups start three threads, twenty start eight, none start none.
    std::vector<std::jthread> workers;
    for (size_t n = 0; n < std::min(kLookupTasks, lookups.size()); ++n) workers.emplace_back(work);
  }
  // Workers finish in no fixed order; sorting by id makes the result repeatable.
  std::sort(check.updates.begin(), check.updates.end(),
            [](const UpdateNotice& a, const UpdateNotice& b) { return a.id < b.id; });
  std::sort(check.up_to_date.begin(), check.up_to_date.end());
  return check;
}

// Blocks its thread until a sleep answers false, so it needs a thread of its own. The log function
// may be empty.
void Service::RunOfficialUpdates(const Context& ctx,
                                 const std::function<void(std::string_view)>& log) {
  if (!runtime_ || off_) return;
  const Clock& clock = *clock_;
  if (!clock.SleepFor(ctx, kFirstWait)) return;
  // The live built-ins (partner plug-ins among them) are kept installed at
  // every wake-up; the loop wakes early for the next edge of a window.
  InstallMissingLiveBuiltins(ctx, "", log);
  Duration wait = NextPartnerSyncDelay(kFirstWake, clock.Now());
  std::optional<TimePoint> last_check;
  while (clock.SleepFor(ctx, wait)) {
    InstallMissingLiveBuiltins(ctx, "", log);
    const TimePoint now = clock.Now();
    // last_check starts empty, so the first pass of the loop always checks.
    if (!last_check || now - *last_check >= kOfficialCheckPeriod) {
      const UpdateCheck check = CheckUpdates(ctx, "");
      for (const UpdateNotice& notice : check.updates) {
        // Once the context is done the remaining notices are passed over, and the next sleep ends
        // the loop.
        if (!notice.official || ctx.Done()) continue;
        auto updated = UpdatePackage(notice.id, "");
        if (!log) continue;
        if (updated) {
          log("插件 " + notice.id + " 已自动更新到 " + notice.latest);
        } else {
          log("自动更新插件 " + notice.id + " 到 " + notice.latest + " 失败：" +
              updated.error().Text());
        }
      }
      // Set even when an update failed, so the next try waits for the next check. The time was
      // taken before the check began, so its duration does not push the schedule back.
      last_check = now;
    }
    // Reads the clock again, since the updates may have taken long enough to make now stale.
    wait = NextPartnerSyncDelay(kWakePeriod, clock.Now());
  }
}

}  // namespace zolvex::plugins
