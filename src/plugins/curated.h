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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/clock.h"
#include "kernel/context.h"
#include "plugins/market_fetch.h"
#include "plugins/shipped.h"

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

std::string DerivePartnerPresetID(const CuratedEntry& entry);
bool IsPartnerBuiltinEntry(const CuratedEntry& entry);

}  // namespace zolvex::plugins
