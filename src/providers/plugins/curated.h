// The curated plug-in registry, registry.json of the makers' repository:
// the market's recommended plug-ins ("plugins"), the built-ins that can be
// installed or updated while the program runs ("builtins", partners among
// them) and recommended npm names ("packages"). A copy comes from the
// network (two addresses), a memory copy of the last fetch (reused for
// 120 s), the cache file plugins/market-registry-cache.json, or the copy
// shipped in the market plug-in's folder; the freshest valid one wins.
//
// Process-wide state: the memory copy and the cache-file lock, each under a
// lock of its own, never held across a request. Safe from any thread.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/clock.h"
#include "base/kernel/context.h"
#include "providers/plugins/market_fetch.h"
#include "providers/plugins/shipped.h"

namespace zolvex::plugins {

struct CuratedEntry {
  std::string id, package_name, npm, name, version, description, author, category;
  bool recommended = false;
  std::string repo, homepage, readme, tarball, mirror_tarball, sha256;
  std::vector<std::string> tags;
  bool partner = false;
  std::string preset_id, from, until, keys_url, website_url, icon_url, promo_text;
};

struct CuratedRegistry {
  std::string updated_at;
  std::vector<CuratedEntry> plugins;
  std::vector<CuratedEntry> builtins;
  std::vector<std::string> packages;
};

// Where the registry is read from; the addresses are the deployment's.
struct CuratedSources {
  MarketNetwork market;  // its addresses name the two remote copies
  ShippedPlaces places;
  const Clock* clock = nullptr;  // the system clock when null
};

bool ValidCuratedRegistryPayload(std::string_view bytes);
std::optional<CuratedRegistry> DecodeCuratedRegistry(std::string_view bytes);
// A is at least as fresh as B (an empty B, or one without a time, always).
bool CuratedRegistryAtLeastAsFresh(std::string_view a, std::string_view b);
std::string ReadLocalCuratedRegistryBaseline(const std::filesystem::path& cache_path,
                                             const ShippedPlaces& places);

struct CuratedRead {
  std::string bytes;
  bool fresh = false;
};
// `ctx` null: no network.
CuratedRead ReadCuratedRegistryWithMeta(const Context* ctx, std::string_view registry,
                                        const std::filesystem::path& cache_path,
                                        const CuratedSources& sources);

// "plugins" then "builtins", by id, packageName or npm (exact).
std::optional<CuratedEntry> LookupCuratedPluginEntry(const Context& ctx, std::string_view key,
                                                     std::string_view registry,
                                                     const std::filesystem::path& cache_path,
                                                     const CuratedSources& sources);
// "builtins" only, for a curated built-in id: by id, else by packageName.
std::optional<CuratedEntry> LookupCuratedBuiltinEntry(const Context& ctx, std::string_view key,
                                                      std::string_view registry,
                                                      const std::filesystem::path& cache_path,
                                                      const CuratedSources& sources);

// One row of the market lists ("items" of the market routes).
struct MarketPluginItem {
  std::string id, name, package_name, version, description, author;
  std::vector<std::string> keywords, tags;
  std::string repository, homepage, readme_url, tarball_url, mirror_tarball, sha256;
  bool installed = false, enabled = false, recommended = false;
  std::string category;
  bool bundled = false;
  bool operator==(const MarketPluginItem&) const = default;
};
std::string MarketPluginItemToJson(const MarketPluginItem& item);
// A JSON array (never null).
std::string MarketPluginItemsToJson(const std::vector<MarketPluginItem>& items);

// Installed plug-ins by manifest id: whether each is enabled.
using InstalledPlugins = std::map<std::string, bool>;

// The rows of a registry file: its "plugins" matching `query`, then, with
// a context, the listed npm packages (their latest versions, read at most
// eight at a time) that match.
std::vector<MarketPluginItem> CuratedRegistryItems(const Context* ctx, std::string_view bytes,
                                                   std::string_view query,
                                                   std::string_view registry,
                                                   const InstalledPlugins& installed,
                                                   const CuratedSources& sources);
// The curated market list: from the network (or the memory copy) unless
// `cached`, which takes the memory copy at any age or the local copies.
std::vector<MarketPluginItem> CuratedMarketItems(const Context& ctx, std::string_view registry,
                                                 bool cached,
                                                 const std::filesystem::path& cache_path,
                                                 const InstalledPlugins& installed,
                                                 const CuratedSources& sources);

// The latest version of an npm package as a market row, from the
// registries in their order; remembered for ten minutes per (registry,
// name). Failures are not remembered.
std::optional<MarketPluginItem> FetchNpmPackageSummary(const Context& ctx, std::string_view name,
                                                       std::string_view registry,
                                                       const CuratedSources& sources);
// The "author" and raw "repository" values of a package document (JSON).
std::string PackageAuthorName(std::string_view author_json);
std::string PackageRepositoryURL(std::string_view repository_json);

// Forgets the memory copy of the registry and the npm summaries (tests).
void ResetCuratedMemoryForTesting();

std::string DerivePartnerPresetID(const CuratedEntry& entry);
bool IsPartnerBuiltinEntry(const CuratedEntry& entry);
// "<trimmed version>|<trimmed updatedAt>": the registry revision a partner
// logo was fetched under.
std::string PartnerRegistryStamp(std::string_view updated_at, const CuratedEntry& entry);
// The memory copy of the last network read, whatever its age ("" when
// none).
std::string CuratedRegistryMemoryCopy();

}  // namespace zolvex::plugins
