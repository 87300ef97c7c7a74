/*
 * Runs ResolveProviderConfig against a test store that holds two models of one channel, while the
 * channel itself is answered by a small lookup in the fixture. The tests cover a full resolution,
 * the refusals with their exact texts, the variant path, and addresses that name a channel or
 * stand for themselves. The fixture's policy answers name lookups with a fixed address, so no test
 * depends on the network. The identity rule is also tested alone, without a store.
 */
#include "providers/generation/config_resolve.h"

#include <gtest/gtest.h>

#include "store/repository/core/test_store.h"

namespace zolvex::generation {
namespace {

class ResolveProviderConfigTest : public repository::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The channel lives only in this struct, from which Find answers; its models are what goes
    // into the store.
    channel_.id = "ch1";
    channel_.scope = "system";
    channel_.enabled = true;
    channel_.base_url = "https://api.provider.test/v1";
    channel_.api_key = "sk-channel";
    channel_.secret_key = "sec";
    channel_.headers_json = R"([{"name":"x-team","value":"t1"}])";
    // One model has a provider name of its own and the other has none, so the tests can tell the
    // row's name from the fallback to the key.
    PutModel("cm1", "claude-sonnet", "claude-api", "anthropic/claude-sonnet");
    PutModel("cm2", "gpt-image", "newapi", "");
  }

  // A gtest ASSERT needs a void function. When it fails it leaves this helper, not the test that
  // called it, though that test is still marked as failed.
  void PutModel(std::string id, std::string key, std::string protocol, std::string provider) {
    model::ChannelModel m;
    m.id = std::move(id);
    m.channel_id = "ch1";
    m.model_key = std::move(key);
    m.protocol = std::move(protocol);
    m.provider_model_key = std::move(provider);
    m.enabled = true;
    m.created_at = clock_.Now();
    auto st = repository::Create(repo_, m);
    ASSERT_TRUE(st) << st.error().Text();
  }

  // Variants belong to cm2, so only a request for "gpt-image" can find them.
  void PutVariant(std::string id, std::string provider, bool enabled) {
    model::ChannelModelVariant v;
    v.id = std::move(id);
    v.channel_model_id = "cm2";
    v.provider_model_key = std::move(provider);
    v.enabled = enabled;
    v.created_at = clock_.Now();
    auto st = repository::Create(repo_, v);
    ASSERT_TRUE(st) << st.error().Text();
  }

  // Lookup and policy are borrowed from the fixture; the resolution must not outlive it.
  ConfigResolution Resolution(bool local = false) {
    ConfigResolution r;
    r.local_mode = local;
    r.lookup = &channels_;
    r.policy = &policy_;
    return r;
  }

  // The fixture's one channel.
  class FixtureChannel final : public ChannelLookup {
   public:
    // Keeps a pointer, not a copy, because channels_ is constructed before SetUp fills channel_.
    explicit FixtureChannel(const model::ModelChannel* channel) : channel_(channel) {}
    Result<model::ModelChannel> Find(std::string_view id) const override {
      if (id != channel_->id) return Fail("not found");
      return *channel_;
    }

   private:
    const model::ModelChannel* channel_;
  };

  model::ModelChannel channel_;
  FixtureChannel channels_{&channel_};
  // Names resolve to one public address, without DNS.
  outbound::TargetPolicy policy_{FixedEnv({}), [](const Context&, std::string_view) {
                                   return Result<std::vector<outbound::IpAddress>>(
                                       std::vector{outbound::IpAddress::V4(93, 184, 216, 34)});
                                 }};
};

TEST_F(ResolveProviderConfigTest, ChannelFillsAddressCredentialsAndProtocol) {
  Config c;
  c.channel_id = "ch1";
  c.channel_model_key = "claude-sonnet";
  c.api_key = "client-key";
  c.headers = {{"X-Client", "dropped"}};
  auto r = ResolveProviderConfig(repo_, Resolution(), c);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->api_format, "claude");
  EXPECT_EQ(r->interface_type, "claude-api");
  EXPECT_EQ(r->base_url, "https://api.provider.test/v1");
  EXPECT_EQ(r->api_key, "sk-channel");
  EXPECT_EQ(r->secret_key, "sec");
  // The client's "X-Client" is gone and the channel's "x-team" stands alone, its case changed by
  // the normalising.
  ASSERT_EQ(r->headers.size(), 1u);
  EXPECT_EQ(r->headers[0].name, "X-Team");
  EXPECT_EQ(r->model, "anthropic/claude-sonnet");

  c.channel_model_key = "gpt-image";
  // The prefix is stripped before the identity check, where the remaining "gpt-image" equals the
  // key.
  c.provider_model_key = "models/gpt-image";
  auto image = ResolveProviderConfig(repo_, Resolution(), c);
  ASSERT_TRUE(image) << image.error().Text();
  EXPECT_EQ(image->api_format, "openai");
  EXPECT_EQ(image->provider_model_key, "gpt-image");
  EXPECT_EQ(image->model, "gpt-image");
}

// The cases start from an empty Config, and the exact error text shows which check stopped the
// request.
TEST_F(ResolveProviderConfigTest, Refusals) {
  struct Case {
    const char* name;
    std::function<void(Config&)> edit;
    bool local;
    const char* error;
  } cases[] = {
      {"local mode", [](Config& c) { c.channel_id = "ch1"; }, true, "本地工作区不支持系统渠道配置"},
      {"unknown channel", [](Config& c) { c.channel_id = "nope"; }, false,
       "系统渠道不存在或已停用"},
      {"other model",
       [](Config& c) {
         c.channel_id = "ch1";
         c.channel_model_key = "claude-sonnet";
         // This is a real key of the channel, but not the one asked for in channel_model_key, so
         // the names disagree.
         c.model = "gpt-image";
       },
       false, "系统渠道模型标识不一致"},
      {"unauthorised",
       [](Config& c) {
         c.channel_id = "ch1";
         // With no channel_model_key the model name serves as the key, and no stored model has it.
         c.model = "unknown";
       },
       false, "当前系统渠道未授权该模型"},
      {"disabled variant",
       [](Config& c) {
         c.channel_id = "ch1";
         c.channel_model_key = "gpt-image";
         c.variant_id = "v-off";
       },
       false, "当前模型规格已更新，请重新创建任务"},
  };
  // Stored up front so that the enabled flag is what refuses it; an id that does not exist would
  // give the same text.
  PutVariant("v-off", "", false);
  for (const Case& c : cases) {
    Config config;
    c.edit(config);
    auto r = ResolveProviderConfig(repo_, Resolution(c.local), config);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.error) << c.name;
  }
}

TEST_F(ResolveProviderConfigTest, MatchingProviderModelAndEnabledVariantPass) {
  Config c;
  c.channel_id = "ch1";
  c.channel_model_key = "claude-sonnet";
  // The row's provider name is accepted in place of the key.
  c.model = "anthropic/claude-sonnet";
  EXPECT_TRUE(ResolveProviderConfig(repo_, Resolution(), c));

  PutVariant("v-on", "gpt-image-hd", true);
  Config variant;
  variant.channel_id = "ch1";
  variant.channel_model_key = "gpt-image";
  variant.model = "anything";  // a named variant skips the identity check
  variant.variant_id = "v-on";
  auto r = ResolveProviderConfig(repo_, Resolution(), variant);
  ASSERT_TRUE(r) << r.error().Text();
  // The request named no provider model, so the variant's name is used ahead of the key.
  EXPECT_EQ(r->model, "gpt-image-hd");
}

TEST_F(ResolveProviderConfigTest, ChannelFromBaseURLAndDirectConfigurations) {
  Config named;
  // No channel_id is set; the id comes from the path. This loopback address is not itself checked,
  // because the channel's address takes its place.
  named.base_url = "http://127.0.0.1:8080/api/ai/system/ch1";
  named.channel_model_key = "gpt-image";
  auto r = ResolveProviderConfig(repo_, Resolution(), named);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->channel_id, "ch1");

  Config direct;
  direct.base_url = "https://direct.provider.test";
  direct.headers = {{"x-custom", "1"}};
  auto d = ResolveProviderConfig(repo_, Resolution(), direct);
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(d->headers.at(0).name, "X-Custom");
  EXPECT_EQ(d->base_url, "https://direct.provider.test");

  // Only the scheme differs from the configuration that passed, so the refusal comes from the
  // address check.
  direct.base_url = "ftp://direct.provider.test";
  EXPECT_FALSE(ResolveProviderConfig(repo_, Resolution(), direct));
}

TEST(TrustedSystemModelIdentityTest, BlankOrKnownNamesOnly) {
  // A single blank is trimmed and counts as no name. "p" passes only because the channel's
  // provider model is "p", and "x" matches neither name.
  EXPECT_TRUE(TrustedSystemModelIdentity("k", " ", "k", ""));
  EXPECT_TRUE(TrustedSystemModelIdentity("k", "p", "", "p"));
  EXPECT_FALSE(TrustedSystemModelIdentity("k", "x", "", "p"));
  EXPECT_TRUE(TrustedSystemModelIdentity("k", "", "", ""));
}

}  // namespace
}  // namespace zolvex::generation
