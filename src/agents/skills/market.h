// The skills market inside the workspace: the settings a service reaches
// the market with, the capabilities this workspace offers to market
// skills, the client-version rule and the reading of a version's stored
// release record. The operations themselves are methods of Service
// (market.cc, market_builtin.cc).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/skillhub/records.h"
#include "base/kernel/env.h"
#include "base/kernel/error.h"

namespace zolvex::outbound {
class Network;
}

namespace zolvex {
class Clock;
}

namespace zolvex::skills {

// The in-memory caches of the public skills directory (public_directory.cc).
struct SkilldexCache;

// How a service reaches the market. The address and the signature settings
// are read from env on every operation, so a changed address takes effect
// on the next one.
struct MarketSettings {
  EnvLookup env{};                             // the process environment when empty
  const outbound::Network* network = nullptr;  // the process default when null
  std::string client_version{};                // the build's version when empty
  std::chrono::nanoseconds timeout = std::chrono::seconds(45);
  // The clock of sign-in expiries, plan times and the directory's cache
  // periods; the real clock when null.
  const Clock* clock = nullptr;
  // The public skills directory's web origin (kDefaultSkilldexOrigin when
  // empty) and its caches (the process-wide ones when null).
  std::string directory_origin{};
  std::shared_ptr<SkilldexCache> directory_cache{};
};

// The requirement words this workspace satisfies.
const std::vector<std::string>& KnownMarketCapabilities();

// The first requirement outside the known capabilities is a 400.
Status CheckMarketRequirements(const skillhub::OptionalList<std::string>& requirements);

// Whether a client version meets a release's minimum: three decimal parts
// each (one leading "v" allowed), a pre-release ("-...") of the minimum
// itself falls short, the client's build suffix ("+<commit>") is not part
// of its version, an empty minimum is always met.
bool MarketClientCompatible(std::string_view client_version, std::string_view minimum);

// The release stored with a version: nothing for blank text; an error for
// text that does not decode or names no release.
Result<std::optional<skillhub::Release>> MarketReleaseMetadata(std::string_view text);

// The address of the product's web site, the source of the built-in
// releases.
inline constexpr char kProductWebsiteURL[] = "https://zolvex.app";

}  // namespace zolvex::skills
