/*
 * Checks the address functions by exact string comparison, with no network involved. The cases
 * pair each rewrite with inputs that must come back unchanged or empty, so a loosened condition
 * shows up as a changed link or a false origin match.
 */
#include "providers/generation/transport/url.h"

#include <gtest/gtest.h>

#include "providers/providerpreset/managed_service.h"

namespace zolvex::generation {
namespace {

TEST(ChannelURLTest, TextAndCatalogAddresses) {
  EXPECT_EQ(TextRequestURL("https://api.example/v1", "chat-completion"),
            "https://api.example/v1/chat/completions");
  EXPECT_EQ(TextRequestURL("https://api.example", "claude-api"), "https://api.example/v1/messages");
  EXPECT_EQ(TextRequestURL("https://api.example", "gemini-image"), "");
  EXPECT_EQ(TextRequestURL("  ", "openai-response"), "");
  EXPECT_EQ(ChannelCatalogURL("https://g.example", "gemini"), "https://g.example/v1beta/models");
  // An upper-case version must be recognised and kept as typed, not doubled or lowered.
  EXPECT_EQ(ChannelCatalogURL("https://g.example/V1BETA", "gemini"),
            "https://g.example/V1BETA/models");
  EXPECT_EQ(ChannelCatalogURL("https://o.example", "openai"), "https://o.example/v1/models");
  EXPECT_EQ(APIURL("https://o.example/v1/", "/videos"), "https://o.example/v1/videos");
}

TEST(ChannelURLTest, DownloadLinks) {
  // The link's absolute path replaces "/v1", the port and query survive, and the outer spaces go.
  EXPECT_EQ(ProviderDownloadURL("https://api.example:8443/v1", " /files/abc?x=1 "),
            "https://api.example:8443/files/abc?x=1");
  // Each link misses one condition for resolving: the first names its own authority, the next has
  // a backslash, then a fragment, and the last lacks the leading slash.
  for (const char* link : {"//evil.example/x", "/a\\b", "/a#frag", "files/abc"}) {
    EXPECT_EQ(ProviderDownloadURL("https://api.example/v1", link), link) << link;
  }
  EXPECT_EQ(ProviderDownloadURL("https://user:pw@api.example/v1", "/f"), "/f");
  EXPECT_EQ(ProviderDownloadURL("https://other.example/v1", "https://cdn.example/x"),
            "https://cdn.example/x");

  const std::string host = providerpreset::kManagedHost;
  // Both hosts are the managed one, so the link takes port 9443 from the base; the next case
  // changes the link's host alone and nothing moves.
  EXPECT_EQ(ProviderDownloadURL("https://" + host + ":9443/v1", "https://" + host + "/v/1?s=2"),
            "https://" + host + ":9443/v/1?s=2");
  EXPECT_EQ(ProviderDownloadURL("https://" + host + ":9443/v1", "https://cdn.example/v/1"),
            "https://cdn.example/v/1");
}

TEST(ChannelURLTest, SameOrigin) {
  EXPECT_TRUE(SameProviderOrigin("HTTPS://API.Example/v1", "https://api.example/files/x"));
  EXPECT_FALSE(SameProviderOrigin("https://api.example", "http://api.example"));
  // An explicit 443 is not treated as equal to an omitted port.
  EXPECT_FALSE(SameProviderOrigin("https://api.example:443", "https://api.example"));
  EXPECT_FALSE(SameProviderOrigin("https://api.example", "/relative"));
  EXPECT_FALSE(SameProviderOrigin("", "https://api.example"));
}

}  // namespace
}  // namespace zolvex::generation
