/*
 * Checks how stored channels and models turn into what clients see: ids read from base URLs, model
 * keys, the public and the full view of a channel, header parsing, and the filtered catalogue of
 * system channels. SystemChannel and Model build records with untidy fields that the tests then
 * adjust. Loading models and opening sealed headers are handed in as callbacks, so the catalogue
 * rules can run without a store; the last test builds the catalogue from repo_ instead. One test
 * replaces the process logger and has to put it back for the tests that follow.
 */
#include "providers/modelcatalog/catalogues/system_catalog.h"

#include <gtest/gtest.h>

#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "base/kernel/logger.h"
#include "base/localcrypto/local_crypto.h"
#include "base/testing/temp_dir.h"
#include "providers/modelcatalog/capability_normalize.h"
#include "store/model/workspace_records.h"
#include "store/repository/core/test_store.h"

namespace zolvex::modelcatalog {
namespace {

using model::ChannelModel;
using model::ModelChannel;

// The id keeps its letter case and loses outer spaces, a trailing slash, a query and a fragment. A
// further path segment such as "/v1" yields no id, and the short "/api/<id>" form counts just as a
// bare path: with a host in front, even as "//host", it gives "".
TEST(SystemCatalogTest, ChannelIDFromBaseURL) {
  struct Case {
    std::string url;
    std::string id;
  } cases[] = {
      {"https://host.example/api/ai/system/Abc", "Abc"},
      {" https://host.example/api/ai/system/Abc/ ", "Abc"},
      {"https://host.example/api/ai/system/abc/v1", ""},
      {"/api/chan1?x=1", "chan1"},
      {"/api/ai", ""},
      {"https://host.example/api/chan1", ""},
      {"//host/api/chan1", ""},
      {"/API/AI/SYSTEM/V1BETA", ""},
      {"/api/ai/system/x#frag", "x"},
      {"", ""},
  };
  // The URL is printed on failure, since the loop reports the same source position for each row.
  for (const Case& c : cases) EXPECT_EQ(SystemChannelIDFromBaseURL(c.url), c.id) << c.url;
}

// The channel's own key wins over the model name, and a leading "models/" is dropped from
// whichever is used. A key that is nothing but the prefix gives "" and does not fall back to the
// second argument.
TEST(SystemCatalogTest, ProviderModelKey) {
  EXPECT_EQ(ProviderChannelModelKey("", "  models/gemini-pro "), "gemini-pro");
  EXPECT_EQ(ProviderChannelModelKey("models/", "anything"), "");
  EXPECT_EQ(ProviderChannelModelKey(" key ", "model"), "key");
}

// An enabled system channel whose alias is padded, so that trimming shows up in the results.
ModelChannel SystemChannel(std::string id) {
  ModelChannel c;
  c.id = std::move(id);
  c.scope = "system";
  c.enabled = true;
  c.name = "Stored";
  c.public_alias = " Shown ";
  c.base_url = "https://provider.example/v1";
  // Holds a padded name, its duplicate, an empty string and a number, so one list exercises
  // trimming, removal of duplicates and skipping of entries that are not strings.
  c.models_json = R"([" a ","a","","b",3])";
  return c;
}

// The capability config is derived from protocol and id, not from the capability argument, so a
// test can pair a made-up capability with a config that still encodes.
ChannelModel Model(std::string id, std::string capability, std::string protocol,
                   bool enabled = true) {
  ChannelModel m;
  m.id = id;
  m.model_key = id;
  m.capability = std::move(capability);
  m.protocol = std::move(protocol);
  m.enabled = enabled;
  m.capability_config_json =
      EncodeModelCapabilityConfig(DefaultModelCapabilityConfigForModel(m.protocol, id));
  return m;
}

TEST(SystemCatalogTest, PublicViewHidesTheChannel) {
  ModelChannel c = SystemChannel("sys1");
  // The third argument picks the view: false is the public one, true the full one.
  PublicModelChannel v = PublicChannel(c, {Model("off", "text", "openai", false)}, false);
  EXPECT_EQ(v.base_url, "/api/ai/system/sys1");
  EXPECT_EQ(v.api_key, "system");
  EXPECT_EQ(v.name, "Shown");
  EXPECT_EQ(v.public_alias, "");
  EXPECT_FALSE(v.has_api_key);
  EXPECT_TRUE(v.model_profiles.empty());
  // The number 3 is gone, but padding, the empty name and the near duplicate survive;
  // ChannelModelNames below is the form that cleans them up.
  EXPECT_EQ(v.models, (std::vector<std::string>{" a ", "a", "", "b"}));  // the stored list
  // The address handed out must lead back to the channel, so the two functions have to agree on
  // the path.
  EXPECT_EQ(SystemChannelIDFromBaseURL(v.base_url), "sys1");
  EXPECT_EQ(ChannelModelNames(c), (std::vector<std::string>{"a", "b"}));

  // The same record under another scope keeps its real address and gets no placeholder key.
  c.scope = "user";
  PublicModelChannel user = PublicChannel(c, {}, false);
  EXPECT_EQ(user.base_url, "https://provider.example/v1");
  EXPECT_EQ(user.api_key, "");
}

TEST(SystemCatalogTest, FullViewNamesHeadersWithoutTheirValues) {
  testing::TempDir dir;
  ModelChannel c = SystemChannel("sys1");
  // Both the key and the header value contain "secret", so the single search of the JSON below
  // covers them together.
  c.api_key = *localcrypto::Encrypt(dir.path(), "sk-secret");
  c.headers_json =
      *localcrypto::Encrypt(dir.path(), R"([{"name":"x-tenant","value":"tenant-secret"}])");
  // Captures dir by reference: sealing and opening must use the same directory, which has to
  // outlive the calls.
  SealedTextOpener open = [&](std::string_view sealed) {
    return localcrypto::Decrypt(dir.path(), sealed);
  };
  PublicModelChannel v = PublicChannel(c, {Model("m", "text", "openai")}, true, open);
  EXPECT_EQ(v.name, "Stored");
  EXPECT_EQ(v.public_alias, " Shown ");
  EXPECT_EQ(v.base_url, "https://provider.example/v1");
  EXPECT_EQ(v.api_key, "");
  EXPECT_TRUE(v.has_api_key);
  ASSERT_EQ(v.headers.size(), 1u);
  EXPECT_EQ(v.headers[0].value, "__ZOLVEX_REDACTED__");
  std::string json = WriteJson(PublicModelChannelToJson(v));
  EXPECT_EQ(json.find("secret"), std::string::npos) << json;
  // The header was stored as "x-tenant"; its name is shown in canonical letter case.
  EXPECT_NE(json.find("X-Tenant"), std::string::npos) << json;
  ASSERT_EQ(v.model_profiles.size(), 1u);
  EXPECT_TRUE(v.model_profiles[0].capability_config.has_value());

  // Without a way to open the headers none are shown.
  EXPECT_TRUE(PublicChannel(c, {}, true).headers.empty());
}

// A header that may not be set is reported as an AppError with status 400, while text that is not
// valid JSON gives a plain error without one. Callers can thus tell a refused request from damaged
// stored data.
TEST(SystemCatalogTest, HeaderRefusalsAreInvalidArguments) {
  auto refused = ParseChannelHeadersJSON(R"([{"name":"Authorization","value":"x"}])");
  ASSERT_FALSE(refused);
  const AppError* app = FindAppError(refused.error());
  ASSERT_NE(app, nullptr) << refused.error().Text();
  EXPECT_EQ(app->status, 400);
  EXPECT_EQ(app->reason, "invalid_argument");
  auto damaged = ParseChannelHeadersJSON("{");
  ASSERT_FALSE(damaged);
  EXPECT_EQ(FindAppError(damaged.error()), nullptr);
  EXPECT_EQ(damaged.error().Text(), "渠道自定义请求头配置损坏");
}

TEST(SystemCatalogTest, CatalogueFiltersByIntentAndLogsBadModels) {
  // Declared before the guard so that it is destroyed after it: the sink writes into this vector
  // until the old logger is back.
  std::vector<std::string> lines;
  struct SinkGuard {
    Logger old;
    // Runs on an early return from a failed ASSERT too, so the sink never outlasts the test.
    ~SinkGuard() { SwapProcessLogger(std::move(old)); }
  } guard{SwapProcessLogger([&](std::string_view line) { lines.emplace_back(line); })};
  ModelChannel off = SystemChannel("off");
  off.enabled = false;
  ModelChannel c1 = SystemChannel("c1");
  ModelChannel c2 = SystemChannel("c2");
  std::vector<std::string> loaded;
  // Records each id it is asked for, which shows that the disabled channel is dropped before its
  // models are loaded.
  ChannelModelsLoader load = [&](std::string_view id) -> Result<std::vector<ChannelModel>> {
    loaded.emplace_back(id);
    if (id == "c1")
      return std::vector<ChannelModel>{Model("img", "image", "openai-image"),
                                       Model("vid", "video", "newapi"), Model("bad", "smell", "x"),
                                       Model("tts", "audio", "openai-audio")};
    return std::vector<ChannelModel>{Model("img2", "image", "openai-image")};
  };
  ModelRequestIntent video;
  video.capability = "video";
  auto catalog = PublicSystemChannelCatalog({off, c1, c2}, load, video);
  ASSERT_TRUE(catalog) << catalog.error().Text();
  EXPECT_EQ(loaded, (std::vector<std::string>{"c1", "c2"}));
  ASSERT_EQ(catalog->size(), 1u);  // c2 has no video model
  EXPECT_EQ((*catalog)[0].id, "c1");
  EXPECT_EQ((*catalog)[0].name, "Shown");
  ASSERT_EQ((*catalog)[0].models.size(), 1u);
  EXPECT_EQ((*catalog)[0].models[0].id, "vid");
  // With an intent set, the model of unknown capability is passed over without a log line.
  EXPECT_TRUE(lines.empty());

  // Without an intent the three well-formed models of c1 stay, and "bad" is left out with one log
  // line naming its id.
  auto all = PublicSystemChannelCatalog({c1}, load);
  ASSERT_TRUE(all);
  EXPECT_EQ((*all)[0].models.size(), 3u);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("system channel model omitted from catalog id=bad: "), std::string::npos)
      << lines[0];

  // A loader error fails the whole catalogue instead of leaving the channel out.
  ChannelModelsLoader failing = [](std::string_view) -> Result<std::vector<ChannelModel>> {
    return Fail("store down");
  };
  EXPECT_FALSE(PublicSystemChannelCatalog({c1}, failing));
}

class SystemCatalogStoreTest : public repository::StoreTest {};

// Two channels and two models are stored; the user channel and the disabled model must not appear.
TEST_F(SystemCatalogStoreTest, CatalogueFromTheStore) {
  ModelChannel c = SystemChannel("sys-a");
  c.created_at = clock_.Now();
  ASSERT_TRUE(repository::Create(repo_, c));
  ModelChannel user = SystemChannel("user-a");
  user.scope = "user";
  ASSERT_TRUE(repository::Create(repo_, user));
  ChannelModel m = Model("m1", "image", "openai-image");
  // Ties the model to its channel; in the tests above the loader made that link by id.
  m.channel_id = "sys-a";
  ASSERT_TRUE(repository::Create(repo_, m));
  ChannelModel hidden = Model("m2", "image", "openai-image", false);
  hidden.channel_id = "sys-a";
  ASSERT_TRUE(repository::Create(repo_, hidden));

  auto catalog = PublicSystemChannelCatalogFromRepo(repo_);
  ASSERT_TRUE(catalog) << catalog.error().Text();
  ASSERT_EQ(catalog->size(), 1u);
  EXPECT_EQ((*catalog)[0].id, "sys-a");
  ASSERT_EQ((*catalog)[0].models.size(), 1u);
  EXPECT_EQ((*catalog)[0].models[0].id, "m1");
}

}  // namespace
}  // namespace zolvex::modelcatalog
