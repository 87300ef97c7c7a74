/*
 * Checks the registry's order and replacement rules with a small fake plug-in, and the host
 * extraction with a table of addresses. The registry tests build their own Registry, so nothing
 * leaks between them through the process-wide one.
 */
#include "providers/provider/catalog_plugin.h"

#include <gtest/gtest.h>

namespace zolvex::provider {
namespace {

// Matches base addresses that contain its needle.
class NeedlePlugin final : public ModelCatalogPlugin {
 public:
  NeedlePlugin(std::string id, std::string needle, std::string tag = "")
      : id_(std::move(id)), needle_(std::move(needle)), tag_(std::move(tag)) {}
  // Returns the tag as the id of a single model. That makes two plug-ins registered under the same
  // provider id distinguishable from outside.
  std::vector<Model> AdditionalModels(const DiscoveryConfig&) const override {
    Model m;
    m.id = tag_;
    return {m};
  }
  ProviderMetadata GetMetadata() const override { return {}; }
  std::string GetProviderID() const override { return id_; }
  bool Match(std::string_view base_url, const HeaderMap&) const override {
    return base_url.find(needle_) != std::string_view::npos;
  }

 private:
  std::string id_, needle_, tag_;
};

// Calling front() is fine here because NeedlePlugin returns exactly one model. "none" stands for a
// lookup without a match.
std::string Tag(const PluginPtr& p) { return p ? p->AdditionalModels({}).front().id : "none"; }

TEST(DiscoveryRegistryTest, EmptyRegistryMatchesNothing) {
  Registry r;
  EXPECT_EQ(r.MatchProvider("https://anything", {}), nullptr);
}

TEST(DiscoveryRegistryTest, FirstRegisteredMatchWins) {
  Registry r;
  r.Register(std::make_shared<NeedlePlugin>("a", "example", "a"));
  r.Register(std::make_shared<NeedlePlugin>("b", "example.test", "b"));
  EXPECT_EQ(Tag(r.MatchProvider("https://example.test", {})), "a");
  EXPECT_EQ(Tag(r.MatchProvider("https://other.test", {})), "none");
}

TEST(DiscoveryRegistryTest, SameProviderIdReplacesInPlace) {
  Registry r;
  r.Register(std::make_shared<NeedlePlugin>("a", "host", "first-a"));
  r.Register(std::make_shared<NeedlePlugin>("b", "host", "b"));
  r.Register(std::make_shared<NeedlePlugin>("a", "host", "second-a"));
  // The replacement keeps the first position, so it still answers before b.
  EXPECT_EQ(Tag(r.MatchProvider("https://host", {})), "second-a");
  // The new "a" no longer matches the address, so the lookup falls through to "b". Had an older
  // "a" stayed in the list, it would have answered instead.
  r.Register(std::make_shared<NeedlePlugin>("a", "nowhere", "third-a"));
  EXPECT_EQ(Tag(r.MatchProvider("https://host", {})), "b");
}

TEST(BaseAddressHostTest, LowerCasedHostWithoutPortOrBrackets) {
  struct Case {
    std::string base;
    std::optional<std::string> host;
  } cases[] = {
      {" HTTPS://DashScope.AliyunCS.com:8443/compatible-mode/v1 ", "dashscope.aliyuncs.com"},
      {"http://[::1]:8080/v1", "::1"},
      {"http://127.0.0.1", "127.0.0.1"},
      {"no-scheme/path", ""},
      {"http://[bad", std::nullopt},
      {"http://a b/", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(BaseAddressHost(c.base), c.host) << c.base;
}

}  // namespace
}  // namespace zolvex::provider
