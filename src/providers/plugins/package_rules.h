// Small rules that the package, market, update and partner code share: which
// texts name a curated built-in plug-in or a partner preset, how the time
// window and links of a curated registry entry are read, which npm
// registries are accepted and in which order they are tried, how a package
// spec splits into name and version and becomes a registry path, where the
// market cache file lies, and how two versions compare.
//
// The market's outbound base addresses (the public npm registry, its
// mirror, GitHub's web origin) are deployment settings: MarketAddresses
// holds the build defaults, and the program's settings or a test replace
// them.
//
// Pure functions over their arguments; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/kernel/clock.h"
#include "base/kernel/error.h"

namespace zolvex::plugins {

struct ShippedPlaces;

struct MarketAddresses {
  std::string npm_public = "https://registry.npmjs.org";
  std::string npm_mirror = "https://registry.npmmirror.com";
  std::string github_web = "https://github.com";
  // GitHub's raw-content origin and the public GitHub CDN, where README
  // files of curated entries are read.
  std::string github_raw = "https://raw.githubusercontent.com";
  std::string github_cdn = "https://cdn.jsdelivr.net";
  // The curated registry file, through the GitHub CDN and from the raw
  // content host.
  std::string curated_cdn_url =
      "https://cdn.jsdelivr.net/gh/zolvex-app/zolvex-plugin-registry@main/registry.json";
  std::string curated_raw_url =
      "https://raw.githubusercontent.com/zolvex-app/zolvex-plugin-registry/main/registry.json";
};

bool ValidCuratedBuiltinID(std::string_view id);
bool ValidPartnerPresetID(std::string_view id);

// The address serialised again when it is a plain https address (no user
// information, no fragment, a host, at most 2048 bytes); else "".
std::string SanitizeHTTPSURL(std::string_view text);

// A bound of a curated entry's window: blank is no bound (nullopt inside an
// ok answer); an RFC 3339 instant; or a bare date at 00:00 +08:00 (the next
// day's 00:00 as an end bound). Not ok for anything else.
struct BoundTime {
  bool ok = false;
  std::optional<TimePoint> at;
};
BoundTime ParsePartnerBoundTime(std::string_view text, bool end_bound);
bool CuratedEntryLiveAt(std::string_view from, std::string_view until, TimePoint now);

// The registry's base address: blank gives the mirror; anything but the
// two accepted registries fails 400 "plugin_registry_unsupported".
Result<std::string> NormalizeNpmRegistry(std::string_view registry,
                                         const MarketAddresses& addresses = {});
// NormalizeNpmRegistry's answer, or the mirror when it refuses.
std::string MarketRegistry(std::string_view registry, const MarketAddresses& addresses = {});
// Both registries, the one to try first first.
std::array<std::string, 2> NpmRegistryOrder(std::string_view registry,
                                            const MarketAddresses& addresses = {});

// (name, version); both empty for a blank spec.
std::pair<std::string, std::string> SplitNpmPackageSpec(std::string_view spec);
// The npm package name of an installed package plug-in's spec, when it is
// one (not a path, an address, or a shipped plug-in present on disk).
std::optional<std::string> NpmPackageName(std::string_view spec, const ShippedPlaces& places);
// The name as a registry path: "@scope/name" keeps its one slash.
std::string NpmPackagePath(std::string_view name);

struct VersionCore {
  int64_t major = 0, minor = 0, patch = 0;
  auto operator<=>(const VersionCore&) const = default;
};
std::optional<VersionCore> ParseVersionCore(std::string_view text);
bool NewerVersion(std::string_view candidate, std::string_view current);

// <data>/plugins/market-registry-cache.json; empty for a blank folder.
std::filesystem::path MarketCachePath(const std::filesystem::path& data_dir);

}  // namespace zolvex::plugins
