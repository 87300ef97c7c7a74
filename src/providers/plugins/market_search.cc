/*
 * Builds the market's result list and finds a plug-in's README. A search takes one snapshot of the
 * installed plug-ins, asks the npm registries and the curated registry on two threads, and merges
 * curated, npm and installed rows so that the first row of an id wins. The README look-up tries
 * its sources one after another and stops at the first usable text. An unreachable or malformed
 * remote source only narrows what is found; the look-up reports an error for a blank id or when no
 * source is left. SourcesOf supplies the network and addresses for both.
 */
#include "providers/plugins/market_search.h"

#include <boost/json.hpp>
#include <set>
#include <thread>

#include "base/kernel/app_error.h"
#include "base/kernel/files.h"
#include "base/kernel/text.h"
#include "providers/plugins/curated.h"
#include "providers/plugins/package_rules.h"
#include "providers/plugins/record_text.h"
#include "providers/plugins/service.h"
#include "providers/protocol/plugin_package.h"
#include "providers/protocol/url_escape.h"

namespace zolvex::plugins {
namespace {

namespace json = boost::json;

// Bounds one request, not the whole search. Registries are asked in turn, so two silent ones hold
// the npm thread for about 7 s.
constexpr auto kSearchTimeout = std::chrono::milliseconds(3500);
// Applies to each address tried. Three package paths on two registries that all time out add up to
// 6 x 2.5 s = 15 s.
constexpr auto kReadmeTimeout = std::chrono::milliseconds(2500);
// 1,048,576 bytes. A larger answer fails the request, and the registry then counts as not having
// answered.
constexpr int64_t kSearchMaxBytes = int64_t{1} << 20;
// 262,144 bytes. A longer text is not cut short: its address is given up and the next candidate is
// tried.
constexpr int64_t kMarkdownMaxBytes = int64_t{256} << 10;
// A package document without "/latest" describes all published versions, so it gets more room than
// a README: 4,194,304 bytes.
constexpr int64_t kPackumentMaxBytes = int64_t{4} << 20;
// npm puts this text in the readme field of a package that has none. It is compared exactly, so it
// must stay as npm writes it.
constexpr std::string_view kNoReadme = "ERROR: No README data found!";

std::string Lower(std::string_view s) { return ToLowerAscii(s); }
bool Has(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

const json::object* ObjectOf(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_object() ? &v->get_object() : nullptr;
}

// Keeps empty pieces: "a//b" gives "a", "", "b", and "" gives one empty piece. Callers therefore
// check the number of pieces before they index.
std::vector<std::string> SplitSlash(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t slash = s.find('/', start);
    out.emplace_back(s.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// Gives "" when `from` is at or past the end. GithubTreeURLToRawReadme relies on that to tell a
// repository's root from a subfolder.
std::string JoinFrom(const std::vector<std::string>& parts, size_t from) {
  std::string out;
  for (size_t i = from; i < parts.size(); ++i) {
    if (i > from) out += "/";
    out += parts[i];
  }
  return out;
}

std::string WithoutTrailingSlashes(std::string_view s) {
  std::string out = Trim(s);
  while (out.ends_with('/')) out.pop_back();
  return out;
}

// Filters the installed rows only. The query is matched as one piece of text, not word by word,
// and a blank query matches everything.
bool MatchesMarketQuery(std::string_view query, const View& view) {
  const std::string q = Lower(Trim(query));
  if (q.empty()) return true;
  for (std::string_view field :
       {std::string_view(view.manifest.id), std::string_view(view.manifest.name),
        std::string_view(view.manifest.description), std::string_view(view.package_spec)}) {
    if (Has(Lower(field), q)) return true;
  }
  return false;
}

// `lowered` must already be in lower case; only the keywords are folded here.
bool KeywordsContainQuery(const std::vector<std::string>& keywords, std::string_view lowered) {
  for (const std::string& k : keywords) {
    if (Has(Lower(k), lowered)) return true;
  }
  return false;
}

using InstalledViews = std::map<std::string, View>;

bool EnabledIn(const InstalledViews& installed, const std::string& id) {
  auto it = installed.find(id);
  return it != installed.end() && it->second.status == "enabled";
}

// The rows of one registry's search, and whether it answered at all.
std::pair<std::vector<MarketPluginItem>, bool> SearchSingleNpmRegistry(
    const Context& ctx, std::string_view registry, std::string_view query,
    const InstalledViews& installed, const MarketNetwork& market) {
  const std::string base = WithoutTrailingSlashes(registry);
  const std::string q = Trim(query);
  // The mirror is asked with the plain word, other registries with the "keywords:" qualifier. The
  // query "Img" is sent as "Img zolvex-plugin" or "Img keywords:zolvex-plugin". The looser matches
  // of the plain word are sorted out below.
  const std::string keyword =
      Has(base, market.npm_mirror_domain) ? "zolvex-plugin" : "keywords:zolvex-plugin";
  const std::string text = q.empty() ? keyword : q + " " + keyword;
  auto answer = DoMarketGetRequest(
      ctx, base + "/-/v1/search?text=" + protocol::QueryEscape(text) + "&size=30", kSearchTimeout,
      "application/json", kSearchMaxBytes, market);
  // `false` means that the registry gave no usable answer, which is kept apart from an answer
  // without hits.
  if (!answer || answer->status != 200) return {{}, false};
  boost::system::error_code ec;
  json::value doc = json::parse(answer->body, ec);
  if (ec || !doc.is_object()) return {{}, false};
  const json::value* objects = doc.get_object().if_contains("objects");
  // A missing or null "objects" is a valid answer with no hits. Any other type that is not an
  // array means this is no search result.
  if (objects && !objects->is_array() && !objects->is_null()) return {{}, false};
  std::vector<MarketPluginItem> rows;
  if (!objects || objects->is_null()) return {rows, true};
  const std::string lowered = Lower(q);
  for (const json::value& hit : objects->get_array()) {
    // A malformed hit is skipped on its own, so it does not cost the rest of the answer.
    if (!hit.is_object()) continue;
    const json::object* pkg = ObjectOf(hit.get_object(), "package");
    if (!pkg) continue;
    const std::string name = TextOf(*pkg, "name");
    const std::string description = TextOf(*pkg, "description");
    std::vector<std::string> keywords;
    if (const json::value* k = pkg->if_contains("keywords"); k && k->is_array()) {
      for (const json::value& t : k->get_array()) {
        if (t.is_string()) keywords.emplace_back(t.get_string());
      }
    }
    // The registry's own matching is not enough: "left-pad" may come back for the plain word and
    // is dropped here.
    if (!IsZolvexMarketNpmPackage(name, keywords)) continue;
    // The added keyword can bring in hits that have nothing to do with the user's words, so the
    // query is checked again. For "img", "zolvex-plugin-txt" goes, while a package with the
    // keyword "IMG-tools" stays.
    if (!lowered.empty() && !Has(Lower(name), lowered) && !Has(Lower(description), lowered) &&
        !KeywordsContainQuery(keywords, lowered)) {
      continue;
    }
    MarketPluginItem row;
    // The merge and the installed flags compare ids, not package names, so the name is turned into
    // an id first: "@acme/tools" becomes "acme-tools".
    row.id = protocol::PackageIDFromName(name);
    row.name = name;
    row.package_name = name;
    row.version = TextOf(*pkg, "version");
    row.description = description;
    if (const json::object* publisher = ObjectOf(*pkg, "publisher")) {
      row.author = TextOf(*publisher, "username");
    }
    row.keywords = keywords;
    row.tags = keywords;
    if (const json::object* links = ObjectOf(*pkg, "links")) {
      row.repository = TextOf(*links, "repository");
      row.homepage = TextOf(*links, "homepage");
    }
    row.installed = installed.contains(row.id);
    row.enabled = EnabledIn(installed, row.id);
    rows.push_back(std::move(row));
  }
  return {rows, true};
}

// The first registry with at least one row supplies the whole list; rows of two registries are
// never mixed. An empty answer moves on like a failed one, so a package the mirror lacks can still
// be found on the public registry.
std::vector<MarketPluginItem> FetchNpmMarketPlugins(const Context& ctx, std::string_view query,
                                                    std::string_view registry,
                                                    const InstalledViews& installed,
                                                    const MarketNetwork& market) {
  for (const std::string& base : NpmRegistryOrder(registry, market.addresses)) {
    if (ctx.Done()) break;
    auto [rows, answered] = SearchSingleNpmRegistry(ctx, base, query, installed, market);
    if (answered && !rows.empty()) return rows;
  }
  return {};
}

// Every unusable outcome is nullopt, so the caller can simply go on to its next address.
std::optional<std::string> FetchRemoteMarkdownText(const Context& ctx, std::string_view url,
                                                   const MarketNetwork& market) {
  if (ctx.Done()) return std::nullopt;
  auto answer = DoMarketGetRequest(ctx, url, kReadmeTimeout, "text/markdown, text/plain;q=0.9",
                                   kMarkdownMaxBytes, market);
  if (!answer || answer->status != 200) return std::nullopt;
  // The folded copy serves the test only; the body is returned as it was received. A page served
  // with status 200 is still no README: "  <!DOCTYPE html>" is caught after trimming and lowering.
  const std::string probe = Lower(Trim(answer->body));
  if (probe.empty() || probe.starts_with("<!doctype html") || probe.starts_with("<html")) {
    return std::nullopt;
  }
  return std::move(answer->body);
}

// Turns query escaping into path escaping for one segment: "some pkg" is first "some+pkg", then
// "some%20pkg". This needs QueryEscape to write a literal plus as an escape, since each "+" left
// is taken for a blank.
std::string EscapeSegment(std::string_view s) {
  std::string out = protocol::QueryEscape(s);
  // A blank is "%20" in a path, not "+".
  for (size_t at = out.find('+'); at != std::string::npos; at = out.find('+', at)) {
    out.replace(at, 1, "%20");
  }
  // npm scopes begin with "@", which may stand unescaped in a path, so "%40acme" becomes "@acme"
  // again.
  for (size_t at = out.find("%40"); at != std::string::npos; at = out.find("%40", at)) {
    out.replace(at, 3, "@");
  }
  return out;
}

// Tries the paths on one registry before it moves to the next, and returns the first readme with
// real text in it.
std::optional<std::string> FetchNpmPackumentReadme(const Context& ctx, std::string_view name,
                                                   std::string_view registry,
                                                   const MarketNetwork& market) {
  const std::string trimmed = Trim(name);
  const std::string escaped = EscapeSegment(trimmed);
  std::string form = escaped;
  // A scoped name keeps the slash between scope and package. In "@acme/some pkg" the slash is at
  // 5, so the 4 characters from 1 are "acme", and the form is "@acme/some%20pkg".
  if (trimmed.starts_with('@')) {
    if (const size_t slash = trimmed.find('/'); slash != std::string::npos) {
      form = "@" + EscapeSegment(trimmed.substr(1, slash - 1)) + "/" +
             EscapeSegment(trimmed.substr(slash + 1));
    }
  }
  std::vector<std::string> paths = {"/" + form + "/latest", "/" + form};
  // The form that escapes the name as a single segment comes last, and only when it differs; an
  // unscoped name needs two requests per registry, not three.
  if (form != escaped) paths.push_back("/" + escaped);
  for (const std::string& base : NpmRegistryOrder(registry, market.addresses)) {
    const std::string b = WithoutTrailingSlashes(base);
    for (const std::string& path : paths) {
      if (ctx.Done()) return std::nullopt;
      auto answer = DoMarketGetRequest(ctx, b + path, kReadmeTimeout, "application/json",
                                       kPackumentMaxBytes, market);
      if (!answer || answer->status != 200) continue;
      boost::system::error_code ec;
      json::value doc = json::parse(answer->body, ec);
      if (ec || !doc.is_object()) continue;
      std::string readme = TextOf(doc.get_object(), "readme");
      // Blank text and npm's placeholder count as no README, so the remaining paths and registries
      // still get their turn.
      if (Trim(readme).empty() || readme == kNoReadme) continue;
      return readme;
    }
  }
  return std::nullopt;
}

// Without a runtime the sources keep their defaults. The clock is a borrowed pointer, so the
// runtime must outlive the result.
CuratedSources SourcesOf(const PluginRuntime* runtime) {
  CuratedSources sources;
  if (!runtime) return sources;
  sources.market = *runtime->market_network();
  sources.places = runtime->shipped_places();
  sources.clock = &runtime->clock();
  return sources;
}

}  // namespace

bool IsZolvexMarketNpmPackage(std::string_view name, const std::vector<std::string>& keywords) {
  const std::string n = Lower(Trim(name));
  // The catalogue name is not refused outright: it falls through to the keywords, which can still
  // admit it. Only that exact name is set aside.
  if (Has(n, "zolvex-plugin") && n != "zolvex-plugin-catalog") return true;
  for (const std::string& k : keywords) {
    // Keywords must match as a whole, unlike the name, where "zolvex-plugin" may stand anywhere.
    const std::string t = Lower(Trim(k));
    if (t == "zolvex-plugin" || t == "pi-package") return true;
  }
  return false;
}

std::string GithubTreeURLToRawReadme(std::string_view repository,
                                     const MarketAddresses& addresses) {
  std::string url = Trim(repository);
  if (url.ends_with(".git")) url.resize(url.size() - 4);
  const std::string prefix = addresses.github_web + "/";
  if (!url.starts_with("https://") || !url.starts_with(prefix)) return "";
  const std::vector<std::string> parts = SplitSlash(std::string_view(url).substr(prefix.size()));
  const std::string raw = addresses.github_raw + "/";
  // For "o/r/tree/dev/pkgs/a", piece 3 is the ref "dev" and the pieces from 4 form the folder
  // "pkgs/a". With "o/r/tree/v2" the folder is empty and no second slash is added.
  if (parts.size() > 3 && parts[2] == "tree") {
    const std::string sub = JoinFrom(parts, 4);
    return raw + parts[0] + "/" + parts[1] + "/" + parts[3] + "/" + (sub.empty() ? "" : sub + "/") +
           "README.md";
  }
  if (parts.size() > 1) return raw + parts[0] + "/" + parts[1] + "/main/README.md";
  return "";
}

std::string GithubRawToJsDelivrURL(std::string_view raw, const MarketAddresses& addresses) {
  const std::string url(raw);
  const std::string prefix = addresses.github_raw + "/";
  if (!url.starts_with("https://") || !url.starts_with(prefix)) return "";
  const std::vector<std::string> parts = SplitSlash(std::string_view(url).substr(prefix.size()));
  // Owner, repository, ref and at least one piece of file path are needed. "o/r/v2/docs/README.md"
  // becomes "gh/o/r@v2/docs/README.md"; "o/r/README.md" has only three pieces and gives "".
  if (parts.size() < 4) return "";
  return addresses.github_cdn + "/gh/" + parts[0] + "/" + parts[1] + "@" + parts[2] + "/" +
         JoinFrom(parts, 3);
}

std::vector<std::string> ExpandReadmeMirrorURLs(std::string_view readme,
                                                std::string_view repository,
                                                std::string_view registry,
                                                const MarketNetwork& market) {
  std::string url = Trim(readme);
  // An explicit README address wins; the repository is used only when there is none.
  if (url.empty() && !Trim(repository).empty()) {
    url = GithubTreeURLToRawReadme(repository, market.addresses);
  }
  if (url.empty()) return {};
  const bool mirror_first = Trim(registry).empty() || Has(registry, market.npm_mirror_domain);
  const std::string cdn = GithubRawToJsDelivrURL(url, market.addresses);
  // An address off the raw-content host has no CDN counterpart and is the only candidate.
  if (cdn.empty()) return {url};
  if (mirror_first) return {cdn, url};
  return {url, cdn};
}

std::vector<MarketPluginItem> Service::SearchMarket(const Context& ctx, std::string_view query,
                                                    std::string_view registry) const {
  // Like the curated list: no plug-in runtime, no market.
  if (!runtime_) return {};
  const CuratedSources sources = SourcesOf(runtime_);
  const std::string reg = MarketRegistry(registry, sources.market.addresses);
  const std::filesystem::path cache_path =
      runtime_ ? MarketCachePath(runtime_->data_dir()) : std::filesystem::path();
  // Read once, before the threads start, so the flags of all three row lists describe the same
  // moment.
  const std::vector<View> views = List();
  InstalledViews installed;
  InstalledPlugins enabled;
  for (const View& v : views) {
    installed.emplace(v.manifest.id, v);
    enabled[v.manifest.id] = v.status == "enabled";
  }

  std::vector<MarketPluginItem> own;
  for (const View& v : views) {
    // Only plug-ins that came as packages are market rows; the others are left out.
    if (v.package_dir.empty() && v.source != "package") continue;
    if (!MatchesMarketQuery(query, v)) continue;
    MarketPluginItem row;
    row.id = v.manifest.id;
    row.name = v.manifest.name;
    row.version = v.manifest.version;
    row.description = v.manifest.description;
    row.author = v.manifest.author;
    // Without a recorded spec the name is built from the id: "foo" gives "@zolvex/plugin-foo".
    row.package_name = v.package_spec.empty() ? "@zolvex/plugin-" + v.manifest.id : v.package_spec;
    row.keywords = {"zolvex-plugin", "pi-package"};
    row.installed = true;
    row.enabled = v.status == "enabled";
    own.push_back(std::move(row));
  }

  // Each thread writes its own list. The block after this ends with both jthreads joining, so the
  // merge must stay outside it; inside, it would read lists still being filled.
  std::vector<MarketPluginItem> npm_rows, curated_rows;
  {
    std::jthread npm(
        [&] { npm_rows = FetchNpmMarketPlugins(ctx, query, reg, installed, sources.market); });
    std::jthread curated([&] {
      const std::string bytes = ReadCuratedRegistryWithMeta(&ctx, reg, cache_path, sources).bytes;
      curated_rows = CuratedRegistryItems(&ctx, bytes, query, reg, enabled, sources);
    });
  }

  std::vector<MarketPluginItem> merged;
  std::set<std::string> seen;
  // The order of the lists is their priority. A plug-in found in all three shows its curated text,
  // and still its installed state, because the curated rows were given the enabled map.
  for (auto* list : {&curated_rows, &npm_rows, &own}) {
    for (MarketPluginItem& row : *list) {
      if (seen.insert(row.id).second) merged.push_back(std::move(row));
    }
  }
  return merged;
}

Result<std::string> Service::FetchMarketReadme(const Context& ctx, std::string_view id,
                                               std::string_view registry) {
  const std::string plugin_id = Trim(id);
  if (plugin_id.empty()) {
    return Fail(PackageError(400, "plugin_id_required", "插件 ID 不能为空"));
  }
  if (runtime_) {
    // The second form lets a package name find its installed plug-in: "@acme/tools" is also looked
    // up as "acme-tools".
    for (const std::string& candidate : {plugin_id, protocol::PackageIDFromName(plugin_id)}) {
      if (candidate.empty()) continue;
      auto file = runtime_->ResolvePackageFile(candidate, "README.md");
      if (!file) continue;
      // An unreadable, blank or larger file (above 67,108,864 bytes) does not end the look-up; the
      // remote sources follow.
      auto text = ReadFileLimited(file->first, size_t{64} << 20);
      if (text && !Trim(*text).empty()) return std::move(*text);
    }
  }
  const CuratedSources sources = SourcesOf(runtime_);
  const std::string reg = MarketRegistry(registry, sources.market.addresses);
  const std::filesystem::path cache_path =
      runtime_ ? MarketCachePath(runtime_->data_dir()) : std::filesystem::path();
  // A curated entry whose addresses all fail is not final either: npm is asked next, with the id
  // as the package name.
  if (auto entry = LookupCuratedPluginEntry(ctx, plugin_id, reg, cache_path, sources)) {
    for (const std::string& url :
         ExpandReadmeMirrorURLs(entry->readme, entry->repo, reg, sources.market)) {
      if (auto text = FetchRemoteMarkdownText(ctx, url, sources.market)) return std::move(*text);
    }
  }
  if (auto text = FetchNpmPackumentReadme(ctx, plugin_id, reg, sources.market)) {
    return std::move(*text);
  }
  return Fail(PackageError(404, "plugin_readme_not_found",
                           "未找到插件 " + QuoteText(plugin_id) + " 的说明文档"));
}

}  // namespace zolvex::plugins
