/*
 * Finds the freshest usable copy of a JSON plug-in registry and turns it into market rows and
 * single-entry look-ups. A read weighs the memory copy and two remote addresses against a local
 * baseline built from the cache file and the shipped file; an accepted answer goes to memory
 * first, then to the cache file. Rows come from the decoded registry, joined by npm summaries that
 * worker threads fetch and keep in a second memory cache. Both memory caches and the cache file
 * have process-wide locks, held for short copies or file access and released before any request.
 */
#include "providers/plugins/curated.h"

#include <atomic>
#include <boost/json.hpp>
#include <map>
#include <mutex>
#include <thread>

#include "base/kernel/files.h"
#include "base/kernel/json.h"
#include "base/kernel/json_writer.h"
#include "base/kernel/text.h"
#include "providers/plugins/package_rules.h"
#include "providers/plugins/plugin_files.h"
#include "providers/protocol/plugin_package.h"

namespace zolvex::plugins {
namespace {

namespace fs = std::filesystem;

constexpr auto kMemoryAge = std::chrono::seconds(120);
// Given to each request separately, so a read that tries both registry addresses can spend this
// time twice.
constexpr auto kReadTimeout = std::chrono::milliseconds(2500);
// One limit of 1 MiB for registry files on disk, registry answers and npm package documents.
constexpr int64_t kCuratedMaxBytes = int64_t{1} << 20;
constexpr auto kSummaryAge = std::chrono::seconds(600);
// Listed package summaries read at once, at most.
constexpr size_t kSummaryTasks = 8;

// `bytes` and `fetched_at` belong together and change under `mu`. Empty `bytes` means nothing was
// fetched, and then `fetched_at` has no meaning.
struct Memory {
  std::mutex mu;
  std::string bytes;
  TimePoint fetched_at{};
};
// Allocated once and not deleted, so a thread still running at program exit can't meet a destroyed
// mutex. The other two process-wide objects are made the same way.
Memory& CuratedMemory() {
  static auto* m = new Memory();
  return *m;
}
// Keeps a baseline read in this process from seeing a cache file that another thread is halfway
// through writing.
std::mutex& CacheFileMu() {
  static auto* mu = new std::mutex();
  return *mu;
}

// Keyed by "registry|name", with the time each summary was stored. An expired item stays in the
// map until a later successful fetch overwrites it.
struct SummaryCache {
  std::mutex mu;
  std::map<std::string, std::pair<MarketPluginItem, TimePoint>> items;
};
SummaryCache& NpmSummaries() {
  static auto* c = new SummaryCache();
  return *c;
}

// Lowers `lowered` itself, but `query` must already be in lower case: "img-t" is found in
// "@acme/Img-Tools", "IMG-t" would not be. An empty query matches everything.
bool MatchesQuery(std::string_view lowered, std::string_view query) {
  return ToLowerAscii(lowered).find(query) != std::string::npos;
}

// A package document's members of the types it declares (null counts as
// absent); author and repository may be anything.
bool PackageDocumentShaped(const json::object& o) {
  auto text_or_null = [](const json::object& obj, std::string_view key) {
    const json::value* v = obj.if_contains(key);
    return !v || v->is_null() || v->is_string();
  };
  for (std::string_view key : {"name", "version", "description", "homepage"}) {
    if (!text_or_null(o, key)) return false;
  }
  if (const json::value* k = o.if_contains("keywords"); k && !k->is_null()) {
    if (!k->is_array()) return false;
    // Null elements pass here and later become empty keywords, so the list keeps its length.
    for (const json::value& t : k->get_array()) {
      if (!t.is_string() && !t.is_null()) return false;
    }
  }
  if (const json::value* z = o.if_contains("zolvex"); z && !z->is_null()) {
    if (!z->is_object() || !text_or_null(z->get_object(), "name")) return false;
  }
  return true;
}

// The first JSON value of `body`, whatever follows it.
std::optional<json::value> FirstJsonValue(std::string_view body) {
  // A fresh parser per call. `write_some` stops after the first complete value, where a whole-text
  // parse would reject the rest: `{"a":1} x` yields the object, while `{"a":` and empty input
  // yield nothing.
  json::parser p;
  boost::system::error_code ec;
  // An incomplete value is an error here; what follows a complete one is left.
  p.write_some(body.data(), body.size(), ec);
  if (ec) return std::nullopt;
  return p.release();
}

// A missing member and one of another type both read as "", so callers can't tell them apart and
// need no type checks of their own.
std::string Text(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : "";
}
// Takes a JSON boolean and nothing else: the string "true" and the number 1 both read as false.
bool Flag(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_bool() && v->get_bool();
}

// Fails for a non-object alone; members of a wrong type just come out empty. Strings are kept
// exactly as written, blanks included, so code that compares or shows them has to trim where that
// matters.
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

// Empty both for bytes that aren't a JSON object and for an `updatedAt` that is missing or
// unreadable. Callers treat all of these as "undated".
std::optional<TimePoint> RegistryTime(std::string_view bytes) {
  auto doc = ParseJsonObject(bytes);
  if (!doc) return std::nullopt;
  BoundTime t = ParsePartnerBoundTime(Text(*doc, "updatedAt"), false);
  if (!t.ok) return std::nullopt;
  return t.at;
}

// "" stands for every way of having no shipped copy: no folder, an unreadable file or an invalid
// registry. Callers need to test just for empty.
std::string ReadBundledCuratedRegistry(const ShippedPlaces& places) {
  auto dir = BundledSampleDir(places, "zolvex-plugin-market");
  if (!dir) return "";
  auto bytes = ReadFileLimited(*dir / "registry.json", kCuratedMaxBytes);
  if (!bytes || !ValidCuratedRegistryPayload(*bytes)) return "";
  return *bytes;
}

// Checks the payload again so that an invalid one can't replace a good cache file. An empty path
// turns caching off, and write failures are ignored because the caller already holds the bytes.
void SaveCuratedRegistryCache(const fs::path& path, std::string_view bytes) {
  if (path.empty() || !ValidCuratedRegistryPayload(bytes)) return;
  std::lock_guard lock(CacheFileMu());
  (void)MakeDirs(path.parent_path(), 0755);
  (void)WritePluginFile(path, bytes);
}

}  // namespace

// Strict about structure, lenient about content. "plugins" must be an array, "builtins" may be
// missing or null, and one non-object element in either list rejects the whole file. A "packages"
// value of another type is skipped, as are its non-string elements.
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

// Runs the full decoder, so a payload that passes here is certain to decode later.
bool ValidCuratedRegistryPayload(std::string_view bytes) {
  return DecodeCuratedRegistry(bytes).has_value();
}

bool CuratedRegistryAtLeastAsFresh(std::string_view a, std::string_view b) {
  if (b.empty()) return true;
  auto tb = RegistryTime(b);
  // The order of the checks decides the undated cases: an undated `b` loses before `a` is looked
  // at, so two undated copies give true, while an undated `a` against a dated `b` gives false.
  // Equal times give true.
  if (!tb) return true;
  auto ta = RegistryTime(a);
  if (!ta) return false;
  return !(*ta < *tb);
}

// Picks between the cache file and the shipped copy, "" if neither is usable. Two dated copies
// compare by time; an undated cache is merged with the shipped copy instead, because its age can't
// be judged. The merge is returned to the caller and not written back to the file.
std::string ReadLocalCuratedRegistryBaseline(const fs::path& cache_path,
                                             const ShippedPlaces& places) {
  std::string cache;
  if (!cache_path.empty()) {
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
    // With no shipped built-ins to offer, the cache keeps its own list untouched.
    if (sb && sb->is_array() && !sb->get_array().empty()) {
      json::array merged;
      // Trimmed ids of the cached built-ins, with "" for entries that have none. The second loop
      // uses it to add just the shipped entries the cache lacks.
      std::set<std::string> met;
      // The returned pointer leads into `s`, which stays unchanged until the merge is done.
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
          // A shipped entry replaces the cached one in the cached position. Cached a, b(1) with
          // shipped b(2), c gives a, b(2), c.
          merged.push_back(same ? *same : v);
        }
      }
      for (const json::value& v : sb->get_array()) {
        const std::string id = v.is_object() ? Trim(Text(v.get_object(), "id")) : "";
        if (!met.contains(id)) merged.push_back(v);
      }
      (*c)["builtins"] = std::move(merged);
    }
    // Fills in a blank time only. Text that is present but unreadable stays, so such a cache is
    // still undated after the merge.
    if (Trim(Text(*c, "updatedAt")).empty() && s->contains("updatedAt")) {
      (*c)["updatedAt"] = s->at("updatedAt");
    }
    return json::serialize(*c);
  }
  // On equal times the cache wins.
  return CuratedRegistryAtLeastAsFresh(cache, shipped) ? cache : shipped;
}

// Tries memory, then both addresses, then falls back to the baseline. `fresh` is true for a memory
// copy or a new answer and false for the baseline, which may be "" when no local copy exists.
CuratedRead ReadCuratedRegistryWithMeta(const Context* ctx, std::string_view registry,
                                        const fs::path& cache_path, const CuratedSources& sources) {
  const std::string shipped = ReadBundledCuratedRegistry(sources.places);
  const std::string baseline = ReadLocalCuratedRegistryBaseline(cache_path, sources.places);
  // Without a live context even the memory copy is passed over.
  if (ctx == nullptr || ctx->Done()) return {baseline, false};
  const Clock& clock = sources.clock ? *sources.clock : RealClock();
  Memory& memory = CuratedMemory();
  {
    std::unique_lock lock(memory.mu);
    if (!memory.bytes.empty() && clock.Now() - memory.fetched_at < kMemoryAge) {
      // Copied so that the lock can be released before the JSON is parsed for its time.
      std::string copy = memory.bytes;
      lock.unlock();
      // A dated memory copy gives way to a newer baseline, for instance after the cache file was
      // replaced; an undated one is used as it is.
      if (!RegistryTime(copy) || CuratedRegistryAtLeastAsFresh(copy, baseline)) {
        return {copy, true};
      }
    }
  }
  const std::string reg = Trim(registry);
  const bool cdn_first = reg.empty() ||
                         reg.find(sources.market.npm_mirror_domain) != std::string::npos ||
                         reg == sources.market.addresses.npm_mirror;
  // Each address is paired with the copy its answer must not be older than. With shipped
  // 2026-01-01 and cache 2026-02-01, an answer of 2026-01-15 is refused from the CDN address but
  // accepted from the raw one, and then replaces the cache. The pointers refer to the locals
  // above.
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
    auto answer = DoMarketGetRequest(*ctx, url, kReadTimeout, "application/json", kCuratedMaxBytes,
                                     sources.market);
    // A failed, non-200, invalid or outdated answer just moves on to the next address.
    if (!answer || answer->status != 200 || !ValidCuratedRegistryPayload(answer->body)) continue;
    if (!CuratedRegistryAtLeastAsFresh(answer->body, *base)) continue;
    {
      // Taken after the request, so two threads may fetch at the same time; the later one to get
      // here sets the memory copy.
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
  // Needed because entries hold "" for absent fields, so a blank key would match the first entry
  // lacking an id, package name or npm name.
  if (k.empty()) return std::nullopt;
  auto doc =
      DecodeCuratedRegistry(ReadCuratedRegistryWithMeta(&ctx, registry, cache_path, sources).bytes);
  if (!doc) return std::nullopt;
  // Goes through "plugins" first, so a match there hides a built-in with the same key. The key is
  // trimmed, the entry's fields are compared as written.
  for (const auto* list : {&doc->plugins, &doc->builtins}) {
    for (const CuratedEntry& e : *list) {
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
  // Checked before the registry is read, so a key that can't be a built-in id costs no request.
  if (!ValidCuratedBuiltinID(k)) return std::nullopt;
  auto doc = DecodeCuratedRegistry(
      ReadCuratedRegistryWithMeta(&ctx, MarketRegistry(registry, sources.market.addresses),
                                  cache_path, sources)
          .bytes);
  if (!doc) return std::nullopt;
  // Two passes, so an entry with this id wins even when an earlier entry carries it as its package
  // name.
  for (const CuratedEntry& e : doc->builtins) {
    if (Trim(e.id) == k) return e;
  }
  for (const CuratedEntry& e : doc->builtins) {
    if (Trim(e.package_name) == k) return e;
  }
  return std::nullopt;
}

// Members appear in the order of the calls. `installed` and `enabled` are written even when false;
// empty lists, most empty strings and a false `recommended` or `bundled` are left out.
std::string MarketPluginItemToJson(const MarketPluginItem& item) {
  JsonWriter w;
  w.BeginObject()
      .Text("id", item.id)
      .Text("name", item.name)
      .Text("packageName", item.package_name)
      .Text("version", item.version)
      .Text("description", item.description)
      .TextUnlessEmpty("author", item.author);
  if (!item.keywords.empty()) w.Texts("keywords", item.keywords);
  if (!item.tags.empty()) w.Texts("tags", item.tags);
  w.TextUnlessEmpty("repository", item.repository)
      .TextUnlessEmpty("homepage", item.homepage)
      .TextUnlessEmpty("readmeUrl", item.readme_url)
      .TextUnlessEmpty("tarballUrl", item.tarball_url)
      .TextUnlessEmpty("mirrorTarball", item.mirror_tarball)
      .TextUnlessEmpty("sha256", item.sha256)
      .Bool("installed", item.installed)
      .Bool("enabled", item.enabled);
  if (item.recommended) w.Bool("recommended", true);
  w.TextUnlessEmpty("category", item.category);
  if (item.bundled) w.Bool("bundled", true);
  w.EndObject();
  return w.Done();
}

std::string MarketPluginItemsToJson(const std::vector<MarketPluginItem>& items) {
  JsonWriter w;
  w.BeginArray();
  // The rows are JSON text already, so they go in raw; writing them as text would quote them.
  for (const MarketPluginItem& item : items) w.Raw(MarketPluginItemToJson(item));
  w.EndArray();
  return w.Done();
}

std::string PackageAuthorName(std::string_view author_json) {
  auto v = FirstJsonValue(author_json);
  if (!v) return "";
  if (v->is_string()) return Trim(std::string(v->get_string()));
  if (v->is_object()) return Trim(Text(v->get_object(), "name"));
  return "";
}

std::string PackageRepositoryURL(std::string_view repository_json) {
  auto v = FirstJsonValue(repository_json);
  if (!v) return "";
  if (v->is_string()) return Trim(std::string(v->get_string()));
  if (!v->is_object()) return "";
  const json::value* url = v->get_object().if_contains("url");
  // A url of another type, such as 5, gives "". A missing or null one gives the same through the
  // next line.
  if (url && !url->is_string() && !url->is_null()) return "";
  std::string_view u = url && url->is_string() ? std::string_view(url->get_string()) : "";
  if (u.starts_with("git+")) u.remove_prefix(4);
  if (u.ends_with(".git")) u.remove_suffix(4);
  return Trim(u);
}

std::optional<MarketPluginItem> FetchNpmPackageSummary(const Context& ctx, std::string_view name,
                                                       std::string_view registry,
                                                       const CuratedSources& sources) {
  const Clock& clock = sources.clock ? *sources.clock : RealClock();
  // Uses the registry as passed in, so an empty registry and a spelled-out address are remembered
  // separately.
  const std::string key = std::string(registry) + "|" + std::string(name);
  SummaryCache& cache = NpmSummaries();
  {
    std::lock_guard lock(cache.mu);
    auto it = cache.items.find(key);
    if (it != cache.items.end() && clock.Now() - it->second.second < kSummaryAge) {
      return it->second.first;
    }
  }
  std::optional<json::object> doc;
  for (const std::string& base : NpmRegistryOrder(registry, sources.market.addresses)) {
    if (ctx.Done()) return std::nullopt;
    auto answer =
        DoNpmRegistryGetRequest(ctx, base, "/" + NpmPackagePath(name) + "/latest", kReadTimeout,
                                "application/json", kCuratedMaxBytes, sources.market);
    if (!answer || answer->status != 200) continue;
    auto v = FirstJsonValue(answer->body);
    // A document of the wrong shape or without a version counts as a failed answer, and the next
    // registry is tried.
    if (!v || !v->is_object() || !PackageDocumentShaped(v->get_object()) ||
        Trim(Text(v->get_object(), "version")).empty()) {
      continue;
    }
    doc = std::move(v->get_object());
    break;
  }
  if (!doc) return std::nullopt;
  MarketPluginItem item;
  // Id and package name come from the name in the answer, not from the one asked for.
  const std::string answered = Text(*doc, "name");
  item.id = protocol::PackageIDFromName(answered);
  std::string own;
  if (const json::value* z = doc->if_contains("zolvex"); z && z->is_object()) {
    own = Trim(Text(z->get_object(), "name"));
  }
  item.name = !own.empty() ? own : Trim(answered);
  item.package_name = answered;
  item.version = Trim(Text(*doc, "version"));
  item.description = Trim(Text(*doc, "description"));
  if (const json::value* a = doc->if_contains("author")) {
    // Turned back into JSON text so that the same reader serves this path and outside callers; a
    // null author ends up as "".
    item.author = PackageAuthorName(json::serialize(*a));
  }
  if (const json::value* k = doc->if_contains("keywords"); k && k->is_array()) {
    for (const json::value& t : k->get_array()) {
      item.keywords.emplace_back(t.is_string() ? std::string(t.get_string()) : "");
    }
  }
  item.tags = item.keywords;
  if (const json::value* r = doc->if_contains("repository")) {
    item.repository = PackageRepositoryURL(json::serialize(*r));
  }
  item.homepage = Trim(Text(*doc, "homepage"));
  {
    std::lock_guard lock(cache.mu);
    // Stored before any caller sets `installed`, `enabled` or `recommended`, so those flags don't
    // leak from one list into another. The age counts from here, after the request.
    cache.items[key] = {item, clock.Now()};
  }
  return item;
}

std::vector<MarketPluginItem> CuratedRegistryItems(const Context* ctx, std::string_view bytes,
                                                   std::string_view query,
                                                   std::string_view registry,
                                                   const InstalledPlugins& installed,
                                                   const CuratedSources& sources) {
  std::vector<MarketPluginItem> rows;
  auto doc = DecodeCuratedRegistry(bytes);
  if (!doc) return rows;
  const std::string q = ToLowerAscii(Trim(query));
  // Filled from all "plugins" before filtering, so a listed package that is also a plug-in isn't
  // fetched or shown a second time, even if the query hides the plug-in's row.
  std::set<std::string> seen;
  for (const CuratedEntry& e : doc->plugins) {
    seen.insert(Trim(e.package_name));
    seen.insert(Trim(e.npm));
    seen.insert(Trim(e.id));
  }
  for (const CuratedEntry& e : doc->plugins) {
    if (!q.empty() && !MatchesQuery(e.id, q) && !MatchesQuery(e.package_name, q) &&
        !MatchesQuery(e.name, q) && !MatchesQuery(e.description, q)) {
      continue;
    }
    MarketPluginItem row;
    row.id = e.id;
    row.name = e.name;
    row.version = e.version;
    row.description = e.description;
    row.author = e.author;
    row.category = e.category;
    row.package_name = FirstNonEmpty({Trim(e.package_name), Trim(e.npm), e.id});
    row.keywords = row.tags = e.tags;
    row.repository = Trim(e.repo);
    row.homepage = FirstNonEmpty({Trim(e.homepage), Trim(e.repo)});
    row.readme_url = Trim(e.readme);
    row.tarball_url = Trim(e.tarball);
    row.mirror_tarball = Trim(e.mirror_tarball);
    row.sha256 = Trim(e.sha256);
    if (auto it = installed.find(e.id); it != installed.end()) {
      row.installed = true;
      row.enabled = it->second;
    }
    row.recommended = e.recommended;
    row.bundled = BundledSampleDir(sources.places, row.package_name).has_value();
    rows.push_back(std::move(row));
  }
  if (ctx == nullptr) return rows;

  // Listed packages: each name once, read by a few workers at a time.
  std::vector<std::string> names;
  for (const std::string& raw : doc->packages) {
    std::string name = Trim(raw);
    // `insert` reports false for a name already seen, which drops repeats within "packages" too.
    if (name.empty() || !seen.insert(name).second) continue;
    names.push_back(std::move(name));
  }
  // One slot per name: each worker writes its own slots, so no lock is needed, and the rows keep
  // the order of the list whichever request ends first.
  std::vector<std::optional<MarketPluginItem>> found(names.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    // `next++` hands each index to one worker. A worker ends when its number reaches the size, so
    // the counter runs past it by one per worker.
    for (size_t i = next++; i < names.size(); i = next++) {
      found[i] = FetchNpmPackageSummary(*ctx, names[i], registry, sources);
    }
  };
  {
    // The `jthread` destructors join at the closing brace. Without this block the loop below could
    // read `found` while workers still write to it.
    std::vector<std::jthread> workers;
    for (size_t n = 0; n < std::min(kSummaryTasks, names.size()); ++n) workers.emplace_back(work);
  }
  for (auto& summary : found) {
    if (!summary) continue;
    // Runs after the fetch because display name and description come from it, so a query doesn't
    // reduce the number of requests.
    if (!q.empty() && !MatchesQuery(summary->package_name, q) && !MatchesQuery(summary->name, q) &&
        !MatchesQuery(summary->description, q)) {
      continue;
    }
    if (auto it = installed.find(summary->id); it != installed.end()) {
      summary->installed = true;
      summary->enabled = it->second;
    }
    summary->recommended = true;
    rows.push_back(std::move(*summary));
  }
  return rows;
}

std::vector<MarketPluginItem> CuratedMarketItems(const Context& ctx, std::string_view registry,
                                                 bool cached, const fs::path& cache_path,
                                                 const InstalledPlugins& installed,
                                                 const CuratedSources& sources) {
  const std::string reg = MarketRegistry(registry, sources.market.addresses);
  if (!cached) {
    const std::string bytes = ReadCuratedRegistryWithMeta(&ctx, reg, cache_path, sources).bytes;
    return CuratedRegistryItems(&ctx, bytes, "", reg, installed, sources);
  }
  std::string bytes;
  {
    Memory& memory = CuratedMemory();
    std::lock_guard lock(memory.mu);
    bytes = memory.bytes;
  }
  if (bytes.empty()) bytes = ReadLocalCuratedRegistryBaseline(cache_path, sources.places);
  // The null context keeps the cached path free of requests, which also means no rows for listed
  // npm packages.
  return CuratedRegistryItems(nullptr, bytes, "", reg, installed, sources);
}

void ResetCuratedMemoryForTesting() {
  {
    Memory& memory = CuratedMemory();
    std::lock_guard lock(memory.mu);
    // Clearing the bytes is enough, since readers check for empty before they look at the time.
    memory.bytes.clear();
  }
  std::lock_guard lock(NpmSummaries().mu);
  NpmSummaries().items.clear();
}

std::string DerivePartnerPresetID(const CuratedEntry& entry) {
  const std::string preset = Trim(entry.preset_id);
  if (!preset.empty()) return preset;
  const std::string id = Trim(entry.id);
  // 14 is the length of the prefix: "zolvex-plugin-acme" gives "acme", and the bare prefix gives
  // "".
  if (id.starts_with("zolvex-plugin-")) return id.substr(14);
  return id;
}

bool IsPartnerBuiltinEntry(const CuratedEntry& entry) {
  // The id is checked untrimmed, while the category ignores case and outer blanks, so " Channel "
  // counts.
  return ValidCuratedBuiltinID(entry.id) &&
         (entry.partner || ToLowerAscii(Trim(entry.category)) == "channel");
}

std::string PartnerRegistryStamp(std::string_view updated_at, const CuratedEntry& entry) {
  // Either part changing gives a new stamp, so a new registry date alone is enough even when the
  // version stays.
  return Trim(entry.version) + "|" + Trim(updated_at);
}

std::string CuratedRegistryMemoryCopy() {
  Memory& memory = CuratedMemory();
  std::lock_guard lock(memory.mu);
  return memory.bytes;
}

}  // namespace zolvex::plugins
