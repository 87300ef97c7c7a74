// The plug-in market's way out: every request it sends is a GET through
// DoMarketGetRequest, which admits only HTTPS addresses on a fixed table of
// market hosts that the outbound policy accepts, follows at most four
// redirects (each checked the same way) and bounds the exchange by the
// caller's time-out. On top of it: the mirrored, digest-checked archive
// download, the GitHub source archive (unpacked by the strict tar reader),
// and the npm fetcher, which runs npm without scripts in the install's own
// staging folder.
//
// The network, the host table and the base addresses are a MarketNetwork
// value, so tests point everything at loopback fakes.
//
// Free functions and immutable values; safe from any thread. Fetchers touch
// only the staging folder they are given.
#pragma once

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/kernel/clock.h"
#include "base/kernel/context.h"
#include "base/kernel/env.h"
#include "base/kernel/error.h"
#include "providers/plugins/package_fetcher.h"
#include "providers/plugins/package_rules.h"
#include "system/outbound/target_policy.h"

namespace zolvex::outbound {
class Network;
}

namespace zolvex::plugins {

// The 11 market hosts: the GitHub CDN, raw content, web, object and
// release-asset content and archive hosts, two GitHub mirror proxies, the
// npm mirror and its CDN, and the public npm registry.
std::set<std::string> DefaultMarketHosts();

struct MarketNetwork {
  // The process's outbound network when null.
  const outbound::Network* network = nullptr;
  // Market requests are held to the strict public policy; tests take the
  // public one with their fake hosts allow-listed as private upstreams.
  outbound::TargetKind kind = outbound::TargetKind::kStrictPublic;
  std::set<std::string> hosts = DefaultMarketHosts();
  MarketAddresses addresses;
  // The two GitHub mirror proxies put in front of an archive address.
  std::vector<std::string> mirror_prefixes = {"https://ghfast.top/", "https://gh-proxy.com/"};
  std::string npm_mirror_domain = "npmmirror.com";
  // The npm registry addresses the deployment set itself (no trailing
  // "/"), filled by MarketNetworkFromEnv. Look-ups under them go by the
  // general outbound policy, the way npm reaches them for an install, so a
  // registry on this machine or its network answers them too.
  std::set<std::string> deployment_registries;
};

// The market network of the program: the defaults, with the npm registry
// addresses of the deployment when ZADAVU_NPM_REGISTRY_URL (the public
// registry) or ZADAVU_NPM_MIRROR_URL (the mirror, whose host then names
// the mirror) are set; their hosts join the host table and the addresses
// are the deployment's registries.
MarketNetwork MarketNetworkFromEnv(const EnvLookup& env);

Status ValidateMarketOutboundURL(const Context& ctx, std::string_view url,
                                 const MarketNetwork& market);

struct MarketResponse {
  int status = 0;
  std::string body;
};
// One GET. The answer whatever its status; a body above `max_body` fails
// with outbound::kErrResponseTooLarge.
Result<MarketResponse> DoMarketGetRequest(const Context& ctx, std::string_view url,
                                          Duration timeout, std::string_view accept,
                                          int64_t max_body, const MarketNetwork& market);

// One GET of `path` (from "/") under the npm registry address `base`. A
// base the deployment set itself is reached under the general outbound
// policy, and redirects are followed only on its own origin; any other
// base, and every address that comes from an answer or from the user,
// goes through DoMarketGetRequest.
Result<MarketResponse> DoNpmRegistryGetRequest(const Context& ctx, std::string_view base,
                                               std::string_view path, Duration timeout,
                                               std::string_view accept, int64_t max_body,
                                               const MarketNetwork& market);

// Without user information and fragment; "<redacted-url>" when it does not
// parse.
std::string RedactMarketURL(std::string_view url);
std::string LastLines(std::string_view text, size_t n);
// (address without fragment, lower-cased digest of a "#sha256=" fragment).
std::pair<std::string, std::string> SplitURLSHA256Fragment(std::string_view url);
std::vector<std::string> ExpandTarballMirrorURLs(std::string_view primary, std::string_view mirror,
                                                 std::string_view digest, std::string_view registry,
                                                 const MarketNetwork& market);
// Tries each candidate until one answers 200 with a body that fits and
// matches the digest; writes it to <staging>/.downloaded-plugin.tgz.
Result<std::filesystem::path> DownloadMirroredTarball(
    const Context& ctx, std::string_view primary, std::string_view mirror, std::string_view digest,
    std::string_view registry, const std::filesystem::path& staging, const MarketNetwork& market);
// "github:owner/repo[@ref][#path:dir][#sha256=hex]" downloaded and unpacked.
Result<std::filesystem::path> DownloadGitHubSourceDir(const Context& ctx, std::string_view spec,
                                                      std::string_view registry,
                                                      const std::filesystem::path& staging,
                                                      const MarketNetwork& market);

struct NpmFetcherOptions {
  // Where PATH, LANG, TMPDIR and the proxy settings come from.
  EnvLookup env;
  // npm's private home and cache: "<cache_root>/npm-home" and
  // "<cache_root>/npm"; empty takes <data>/cache beside the staging
  // folder's plugins folder.
  std::filesystem::path cache_root;
};
// npm run as command[0] with command[1..] before its arguments; an empty
// command is "npm" on the search path.
PackageFetcher NpmPackageFetcher(std::vector<std::string> command, NpmFetcherOptions options = {});

}  // namespace zolvex::plugins
