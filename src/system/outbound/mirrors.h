// Download candidates for plug-in packages and skill archives hosted on
// GitHub. When the plug-in installer uses the public npm mirror registry
// (users who cannot reach GitHub reliably), a GitHub download address is
// also tried through outside download proxies. Only files checked against
// a digest after download get mirror candidates, so a mirror cannot change
// what is installed. Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zolvex::outbound {

struct MirrorSettings {
  // A registry containing this domain turns mirror mode on.
  std::string npm_mirror_domain = "npmmirror.com";
  // Base addresses put in front of the GitHub address, in order.
  std::vector<std::string> prefixes = {"https://ghfast.top/", "https://gh-proxy.com/"};
};

// The candidates, in order, without duplicates or empty entries.
std::vector<std::string> ExpandGitHubMirrorURLs(std::string_view source_url,
                                                std::string_view preferred_url,
                                                std::string_view expected_digest,
                                                std::string_view registry,
                                                const MirrorSettings& settings = {});

// A SHA-1 or SHA-256 digest in hexadecimal (either case).
bool ValidHexDigest(std::string_view text);

}  // namespace zolvex::outbound
