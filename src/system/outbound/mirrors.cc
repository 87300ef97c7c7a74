/*
 * Builds an ordered list of download addresses without repeats, in which the registry picks the
 * order and the digest and source address decide whether proxied forms follow. No state outlives a
 * call.
 */
#include "system/outbound/mirrors.h"

#include <algorithm>
#include <cctype>

#include "base/kernel/utf8.h"

namespace zolvex::outbound {

bool ValidHexDigest(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (t.size() != 40 && t.size() != 64) return false;
  return std::all_of(t.begin(), t.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

std::vector<std::string> ExpandGitHubMirrorURLs(std::string_view source_url,
                                                std::string_view preferred_url,
                                                std::string_view expected_digest,
                                                std::string_view registry,
                                                const MirrorSettings& settings) {
  std::string source(TrimSpace(source_url));
  std::string preferred(TrimSpace(preferred_url));
  std::string_view reg = TrimSpace(registry);
  // An empty registry counts as mirror mode. An empty domain has to be ruled out, since find would
  // match it in any registry.
  bool mirror_mode =
      reg.empty() || (!settings.npm_mirror_domain.empty() &&
                      reg.find(settings.npm_mirror_domain) != std::string_view::npos);
  std::vector<std::string> out;
  auto add = [&](const std::string& c) {
    if (!c.empty() && std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
  };
  if (!mirror_mode) {
    add(source);
    add(preferred);
    return out;
  }
  add(preferred);
  add(source);
  bool github = source.starts_with("https://github.com/") ||
                source.starts_with("https://raw.githubusercontent.com/") ||
                source.starts_with("https://codeload.github.com/");
  if (ValidHexDigest(expected_digest) && github) {
    // Each prefix is a copy, so cutting its trailing slashes leaves the settings alone, and "p",
    // "p/" and "p//" all join the source with one slash.
    for (std::string prefix : settings.prefixes) {
      while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
      add(prefix + "/" + source);
    }
  }
  return out;
}

}  // namespace zolvex::outbound
