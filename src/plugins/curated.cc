/*
 * Reads the curated registry from the best copy at hand and looks entries up in it. A read builds
 * a local baseline from the cache file and the shipped copy, answers from the memory copy while
 * that is young, and otherwise asks the two remote addresses in turn. Bytes taken from the network
 * go to memory first and then to the cache file. Which of two copies is fresher depends on their
 * updatedAt times. Lookups decode the bytes anew and return copies, so callers hold nothing that
 * points into shared state.
 */
#include "plugins/curated.h"

#include <boost/json.hpp>
#include <mutex>

#include "kernel/files.h"
#include "kernel/json.h"
#include "kernel/text.h"
#include "plugins/package_rules.h"
#include "plugins/plugin_files.h"

namespace zolvex::plugins {
namespace {

namespace fs = std::filesystem;

constexpr auto kMemoryAge = std::chrono::seconds(120);
constexpr auto kReadTimeout = std::chrono::milliseconds(2500);
// One limit of 1048576 bytes for the shipped copy, the cache file and a network answer alike.
constexpr int64_t kCuratedMaxBytes = int64_t{1} << 20;

struct Memory {
  std::mutex mu;
  std::string bytes;
  TimePoint fetched_at{};
};
// Allocated on first use and never deleted, so the lock and the bytes stay usable for threads
// still running while static objects are destroyed.
Memory& CuratedMemory() {
  static auto* m = new Memory();
  return *m;
}
std::mutex& CacheFileMu() {
  static auto* mu = new std::mutex();
  return *mu;
}

// A missing key, a null and a value of another type all read as "", so a wrong type in one field
// does not reject the entry.
std::string Text(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : "";
}
bool Flag(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_bool() && v->get_bool();
}

// Fails only when the value is not an object. {} gives an entry whose fields are all empty; the
// lookups refuse a blank key, so empty fields never match.
std::optional<CuratedEntry> DecodeEntry(const json::value& v) {
  if (!v.is_object()) return std::nullopt;
  const json::object& o = v.get_object();
  CuratedEntry e;
  e.id = Text(o, "id");
  e.package_name = Text(o, "packageName");
  e.npm = Text(o, "npm");
  e.name = Text(o, "name");
  e.version = Text(o, "version");
  e.description = Text(o, "description");
  e.author = Text(o, "author");
  e.category = Text(o, "category");
  e.recommended = Flag(o, "recommended");
  e.repo = Text(o, "repo");
  e.homepage = Text(o, "homepage");
  e.readme = Text(o, "readme");
  e.tarball = Text(o, "tarball");
  e.mirror_tarball = Text(o, "mirrorTarball");
  e.sha256 = Text(o, "sha256");
  if (const json::value* tags = o.if_contains("tags"); tags && tags->is_array()) {
    for (const json::value& t : tags->get_array()) {
      if (t.is_string()) e.tags.emplace_back(t.get_string());
    }
  }
  e.partner = Flag(o, "partner");
  e.preset_id = Text(o, "presetId");
  e.from = Text(o, "from");
  e.until = Text(o, "until");
  e.keys_url = Text(o, "keysUrl");
  e.website_url = Text(o, "websiteUrl");
  e.icon_url = Text(o, "iconUrl");
  e.promo_text = Text(o, "promoText");
  return e;
}

// Broken JSON, a missing updatedAt and an unreadable one all come out as "no time"; callers do not
// tell them apart.
std::optional<TimePoint> RegistryTime(std::string_view bytes) {
  auto doc = ParseJsonObject(bytes);
  if (!doc) return std::nullopt;
  BoundTime t = ParsePartnerBoundTime(Text(*doc, "updatedAt"), false);
  if (!t.ok) return std::nullopt;
  return t.at;
}

std::string ReadBundledCuratedRegistry(const ShippedPlaces& places) {
  auto dir = BundledSampleDir(places, "zolvex-plugin-market");
  if (!dir) return "";
  auto bytes = ReadFileLimited(*dir / "registry.json", kCuratedMaxBytes);
  if (!bytes || !ValidCuratedRegistryPayload(*bytes)) return "";
  return *bytes;
}

// Write errors are dropped on purpose of the return type: the caller already has its bytes, and an
// empty path simply means there is no cache file.
void SaveCuratedRegistryCache(const fs::path& path, std::string_view bytes) {
  if (path.empty() || !ValidCuratedRegistryPayload(bytes)) return;
  std::lock_guard lock(CacheFileMu());
  (void)MakeDirs(path.parent_path(), 0755);
  (void)WritePluginFile(path, bytes);
}

}  // namespace

// Strict about "plugins" and "builtins", lenient about "packages". "plugins" must be an array;
// "builtins" may be missing or null. One element that is not an object in either list rejects the
// document, so {"plugins":[{}]} decodes and {"plugins":[1]} does not. A "packages" of the wrong
// type is skipped.
std::optional<CuratedRegistry> DecodeCuratedRegistry(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  auto doc = ParseJsonObject(bytes);
  if (!doc) return std::nullopt;
  const json::value* plugins = doc->if_contains("plugins");
  if (!plugins || !plugins->is_array()) return std::nullopt;
  CuratedRegistry r;
  r.updated_at = Trim(Text(*doc, "updatedAt"));
  for (const json::value& v : plugins->get_array()) {
    auto e = DecodeEntry(v);
    if (!e) return std::nullopt;
    r.plugins.push_back(std::move(*e));
  }
  if (const json::value* b = doc->if_contains("builtins"); b && !b->is_null()) {
    if (!b->is_array()) return std::nullopt;
    for (const json::value& v : b->get_array()) {
      auto e = DecodeEntry(v);
      if (!e) return std::nullopt;
      r.builtins.push_back(std::move(*e));
    }
  }
  if (const json::value* p = doc->if_contains("packages"); p && p->is_array()) {
    for (const json::value& v : p->get_array()) {
      if (v.is_string()) r.packages.emplace_back(v.get_string());
    }
  }
  return r;
}

bool ValidCuratedRegistryPayload(std::string_view bytes) {
  return DecodeCuratedRegistry(bytes).has_value();
}

// Equal times count as fresh enough, so a remote copy bearing the baseline's own time is accepted.
// An A without a time loses only to a B that has one.
bool CuratedRegistryAtLeastAsFresh(std::string_view a, std::string_view b) {
  if (b.empty()) return true;
  auto tb = RegistryTime(b);
  if (!tb) return true;
  auto ta = RegistryTime(a);
  if (!ta) return false;
  return !(*ta < *tb);
}

std::string ReadLocalCuratedRegistryBaseline(const fs::path& cache_path,
                                             const ShippedPlaces& places) {
  std::string cache;
  if (!cache_path.empty()) {
    // The same lock as in SaveCuratedRegistryCache, so a read here does not overlap a save made by
    // another thread.
    std::lock_guard lock(CacheFileMu());
    auto bytes = ReadFileLimited(cache_path, kCuratedMaxBytes);
    if (bytes && ValidCuratedRegistryPayload(*bytes)) cache = std::move(*bytes);
  }
  const std::string shipped = ReadBundledCuratedRegistry(places);
  if (shipped.empty()) return cache;
  if (cache.empty()) return shipped;
  if (!RegistryTime(cache)) {
    // A cache without a time takes the shipped built-ins.
    auto c = ParseJsonObject(cache);
    auto s = ParseJsonObject(shipped);
    if (!c || !s) return shipped;
    const json::value* sb = s->if_contains("builtins");
    if (sb && sb->is_array() && !sb->get_array().empty()) {
      // The cache keeps its order, a shipped entry replaces the cached one with the same id, and
      // shipped entries the cache lacks follow at the end: cached [a, b] with shipped [b2, c],
      // where b2 shares b's id, gives [a, b2, c].
      json::array merged;
      std::set<std::string> met;
      auto shipped_of = [&](const std::string& id) -> const json::value* {
        for (const json::value& v : sb->get_array()) {
          if (v.is_object() && Trim(Text(v.get_object(), "id")) == id) return &v;
        }
        return nullptr;
      };
      if (const json::value* cb = c->if_contains("builtins"); cb && cb->is_array()) {
        for (const json::value& v : cb->get_array()) {
          const std::string id = v.is_object() ? Trim(Text(v.get_object(), "id")) : "";
          met.insert(id);
          const json::value* same = shipped_of(id);
          merged.push_back(same ? *same : v);
        }
      }
      for (const json::value& v : sb->get_array()) {
        const std::string id = v.is_object() ? Trim(Text(v.get_object(), "id")) : "";
        if (!met.contains(id)) merged.push_back(v);
      }
      (*c)["builtins"] = std::move(merged);
    }
    // Fills in a blank or missing time only; text that cannot be read as a time stays. With the
    // shipped time, the merged copy can take part in later comparisons.
    if (Trim(Text(*c, "updatedAt")).empty() && s->contains("updatedAt")) {
      (*c)["updatedAt"] = s->at("updatedAt");
    }
    return json::serialize(*c);
  }
  return CuratedRegistryAtLeastAsFresh(cache, shipped) ? cache : shipped;
}

// fresh is true for the memory copy and for a network answer, false for the baseline. With neither
// a cache nor a shipped copy, the baseline is empty bytes.
CuratedRead ReadCuratedRegistryWithMeta(const Context* ctx, std::string_view registry,
                                        const fs::path& cache_path,
                                        const CuratedSources& sources) {
  const std::string shipped = ReadBundledCuratedRegistry(sources.places);
  const std::string baseline = ReadLocalCuratedRegistryBaseline(cache_path, sources.places);
  if (ctx == nullptr || ctx->Done()) return {baseline, false};
  const Clock& clock = sources.clock ? *sources.clock : RealClock();
  Memory& memory = CuratedMemory();
  {
    // The memory copy is shared by all callers, whatever registry or cache path they pass. It is
    // copied out so that the parsing below runs without the lock.
    std::unique_lock lock(memory.mu);
    if (!memory.bytes.empty() && clock.Now() - memory.fetched_at < kMemoryAge) {
      std::string copy = memory.bytes;
      lock.unlock();
      // A young memory copy is still passed over when its time is older than the baseline's; one
      // without a time is accepted.
      if (!RegistryTime(copy) || CuratedRegistryAtLeastAsFresh(copy, baseline)) {
        return {copy, true};
      }
    }
  }
  const std::string reg = Trim(registry);
  const bool cdn_first = reg.empty() || reg.find(sources.market.npm_mirror_domain) !=
                                            std::string::npos ||
                         reg == sources.market.addresses.npm_mirror;
  // Each address is paired with the copy its answer must not be older than: the CDN with the
  // baseline, the raw address with the shipped copy alone. With a cache from day 3 and a shipped
  // copy from day 1, an answer from day 2 is skipped from the CDN but taken from the raw address.
  std::vector<std::pair<std::string, const std::string*>> order;
  if (cdn_first) {
    order = {{sources.market.addresses.curated_cdn_url, &baseline},
             {sources.market.addresses.curated_raw_url, &shipped}};
  } else {
    order = {{sources.market.addresses.curated_raw_url, &shipped},
             {sources.market.addresses.curated_cdn_url, &baseline}};
  }
  for (const auto& [url, base] : order) {
    if (ctx->Done()) break;
    auto answer = DoMarketGetRequest(*ctx, url, kReadTimeout, "application/json",
                                     kCuratedMaxBytes, sources.market);
    if (!answer || answer->status != 200 || !ValidCuratedRegistryPayload(answer->body)) continue;
    if (!CuratedRegistryAtLeastAsFresh(answer->body, *base)) continue;
    {
      std::lock_guard lock(memory.mu);
      memory.bytes = answer->body;
      memory.fetched_at = clock.Now();
    }
    SaveCuratedRegistryCache(cache_path, answer->body);
    return {answer->body, true};
  }
  return {baseline, false};
}

std::optional<CuratedEntry> LookupCuratedPluginEntry(const Context& ctx, std::string_view key,
                                                     std::string_view registry,
                                                     const fs::path& cache_path,
                                                     const CuratedSources& sources) {
  const std::string k = Trim(key);
  if (k.empty()) return std::nullopt;
  auto doc = DecodeCuratedRegistry(
      ReadCuratedRegistryWithMeta(&ctx, registry, cache_path, sources).bytes);
  if (!doc) return std::nullopt;
  for (const auto* list : {&doc->plugins, &doc->builtins}) {
    for (const CuratedEntry& e : *list) {
      // The key is trimmed but these fields are compared as stored. The first match in list order
      // wins, with "plugins" before "builtins".
      if (e.id == k || e.package_name == k || e.npm == k) return e;
    }
  }
  return std::nullopt;
}

std::optional<CuratedEntry> LookupCuratedBuiltinEntry(const Context& ctx, std::string_view key,
                                                      std::string_view registry,
                                                      const fs::path& cache_path,
                                                      const CuratedSources& sources) {
  const std::string k = Trim(key);
  // Checked before the read, so a key that is not a built-in id costs no file or network access.
  if (!ValidCuratedBuiltinID(k)) return std::nullopt;
  auto doc = DecodeCuratedRegistry(
      ReadCuratedRegistryWithMeta(&ctx, MarketRegistry(registry, sources.market.addresses),
                                  cache_path, sources)
          .bytes);
  if (!doc) return std::nullopt;
  // A full pass over the ids comes first, so an id match late in the list beats a packageName
  // match near its start.
  for (const CuratedEntry& e : doc->builtins) {
    if (Trim(e.id) == k) return e;
  }
  for (const CuratedEntry& e : doc->builtins) {
    if (Trim(e.package_name) == k) return e;
  }
  return std::nullopt;
}

std::string DerivePartnerPresetID(const CuratedEntry& entry) {
  const std::string preset = Trim(entry.preset_id);
  if (!preset.empty()) return preset;
  const std::string id = Trim(entry.id);
  // The prefix is 14 characters long: "zolvex-plugin-abc" gives "abc". An id without it is
  // returned whole.
  if (id.starts_with("zolvex-plugin-")) return id.substr(14);
  return id;
}

// The category is trimmed and lower-cased first, so " Channel " counts as "channel"; the id is
// passed on untrimmed.
bool IsPartnerBuiltinEntry(const CuratedEntry& entry) {
  return ValidCuratedBuiltinID(entry.id) &&
         (entry.partner || ToLowerAscii(Trim(entry.category)) == "channel");
}

}  // namespace zolvex::plugins
