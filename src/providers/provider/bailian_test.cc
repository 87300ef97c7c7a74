/*
 * Pins the behaviour of the Bailian discovery plug-in: which base addresses it accepts and which
 * models and metadata it hands out. Most tests pass invented host names to the constructor, so
 * their result does not depend on the build settings; one test uses the default hosts. The model
 * checks go by position as well as by id, so reordering the table breaks them.
 */
#include "providers/provider/bailian.h"

#include <gtest/gtest.h>

namespace zolvex::provider::bailian {
namespace {

// The fields are filled by position and are all strings, so a reordering of Hosts would still
// compile and silently mix them up. The mixed-case first name checks that configured names are
// lower-cased too, not just the address.
Hosts TestHosts() {
  return {"DashScope.Example.COM", "dashscope-", "example.com", "maas.example.com", "dashscope-us"};
}

// The refused hosts are near misses. One has the API host at its front but ends in another domain,
// xdashscope lacks the dot before the host name, dashscope-intl.example.org has the regional
// prefix outside the cloud domain, and other.example.com lies in the domain without the prefix.
TEST(BailianDiscoveryTest, MatchesTheVendorHostsOnly) {
  Discovery d(TestHosts());
  struct Case {
    std::string base;
    bool match;
  } cases[] = {
      {"https://DASHSCOPE.EXAMPLE.COM:443/compatible-mode/v1", true},
      {"https://api.dashscope.example.com/v1", true},
      {"https://dashscope-intl.example.com/api/v1", true},
      {"https://dashscope-us.example.com", true},
      {"https://maas.example.com/v1", true},
      {"https://cn.maas.example.com/v1", true},
      {"https://dashscope.example.com.evil.test/v1", false},
      {"https://xdashscope.example.com", false},
      {"https://dashscope-intl.example.org", false},
      {"https://other.example.com", false},
      {"http://[bad", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(d.Match(c.base, {}), c.match) << c.base;
}

TEST(BailianDiscoveryTest, DefaultHostsAreTheBuildSettings) {
  const Hosts& h = DefaultHosts();
  EXPECT_FALSE(h.dashscope_host.empty());
  EXPECT_FALSE(h.us_marker.empty());
  Discovery d;
  EXPECT_TRUE(d.Match("https://" + h.dashscope_host + "/api/v1", {}));
  EXPECT_EQ(d.GetProviderID(), "bailian");
}

TEST(BailianDiscoveryTest, ExtendedModelTable) {
  Discovery d(TestHosts());
  std::vector<Model> models = d.AdditionalModels({});
  // ASSERT rather than EXPECT, since the fixed indexes below would run past the end of a shorter
  // table.
  ASSERT_EQ(models.size(), 20u);
  EXPECT_EQ(models.front().id, "happyhorse-1.1-t2v");
  EXPECT_EQ(models.back().id, "wan2.7-image-pro");
  for (size_t i = 0; i < models.size(); ++i) {
    const Model& m = models[i];
    // The table lists its 18 video models first and the two image models last; the expected
    // capability, path and model type all follow from this split.
    const bool video = i < 18;
    SCOPED_TRACE(m.id);
    EXPECT_EQ(m.provider, "bailian");
    EXPECT_EQ(m.capability, std::vector<std::string>{video ? "video" : "image"});
    EXPECT_EQ(m.supported_endpoint_types, m.capability);
    EXPECT_EQ(m.api_path, video ? "/api/v1/services/aigc/video-generation/video-synthesis"
                                : "/api/v1/services/aigc/multimodal-generation/generation");
    EXPECT_EQ(m.metadata.at("source"), "extended");
    EXPECT_EQ(m.metadata.at("model_type"), video ? "video_generation" : "image_generation");
    EXPECT_FALSE(m.deprecated);
    EXPECT_FALSE(m.requires_plan);
  }
  EXPECT_EQ(models[7].id, "kling/kling-v3-omni-video-generation");
  EXPECT_EQ(models[7].metadata.at("generation_modes").as_array().size(), 4u);
  // The upgrade advice is just metadata text: the loop above has already checked that the
  // deprecated flag of this model is false.
  EXPECT_EQ(models[11].metadata.at("deprecated"), "recommend upgrade to v6");
  EXPECT_EQ(models[17].metadata.at("duration"), "1-10s");
}

TEST(BailianDiscoveryTest, EachCallGetsItsOwnModels) {
  Discovery d(TestHosts());
  std::vector<Model> first = d.AdditionalModels({});
  first[0].metadata["source"] = "changed";
  // Clears a nested array too, so a copy that shared inner values between calls would be caught,
  // not just one that shared the top-level objects.
  first[7].metadata.at("generation_modes").as_array().clear();
  std::vector<Model> second = d.AdditionalModels({});
  EXPECT_EQ(second[0].metadata.at("source"), "extended");
  EXPECT_EQ(second[7].metadata.at("generation_modes").as_array().size(), 4u);
}

TEST(BailianDiscoveryTest, Metadata) {
  ProviderMetadata m = Discovery(TestHosts()).GetMetadata();
  EXPECT_EQ(m.name, "bailian");
  EXPECT_EQ(m.version, "1.0.0");
  EXPECT_EQ(m.description, "Alibaba Cloud Bailian (DashScope) extended model discovery");
  EXPECT_EQ(m.author, "Zolvex");
  EXPECT_EQ(m.supported_regions,
            (std::vector<std::string>{"cn-beijing", "ap-southeast-1", "us-east-1"}));
}

}  // namespace
}  // namespace zolvex::provider::bailian
