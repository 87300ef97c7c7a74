// The assistant's models over the provider configuration of a real data
// folder.
#include "agents/assistant/assistant_models.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "base/testing/temp_dir.h"
#include "providers/modelcatalog/admission/assistant_model.h"
#include "providers/workspace/config_files.h"
#include "providers/workspace/provider_config.h"

namespace zolvex::assistant {
namespace {

// Accepted providers are expected to carry this key, and the texts of refusals are searched for
// it.
constexpr char kCanaryKey[] = "sk-canary-7f3e91";

// Each test gets a fresh data folder. Save writes through the real provider store and Models reads
// the same folder, so the tests see what the store makes of a configuration and not the literal
// JSON.
class AssistantModelsTest : public ::testing::Test {
 protected:
  // The models over the data folder, with `managed` as the managed
  // account's credential (none: the account holds no key).
  AssistantModels Models(std::optional<modelcatalog::AssistantCredential> managed = std::nullopt) {
    AssistantModels::Deps deps;
    deps.data_dir = dir_.path();
    // The callback keeps its own copy of `managed`, since it is called after this function has
    // returned.
    deps.managed_credential =
        [managed]() -> Result<std::optional<modelcatalog::AssistantCredential>> { return managed; };
    return AssistantModels(std::move(deps));
  }
  // Returns void because the ASSERT macros require it. A failure is recorded but ends only this
  // helper, not the calling test.
  void Save(const std::string& config) {
    auto store = workspace::ProviderConfig::New(dir_.path().string());
    ASSERT_TRUE(store) << store.error().Text();
    Status st = store->SaveLocalModelConfig(config);
    ASSERT_TRUE(st) << st.error().Text();
  }
  zolvex::testing::TempDir dir_;
};

// One text channel "id" with model "m" (chat completions), and the given
// name, credential reference and key.
std::string Channel(std::string_view id, std::string_view name, std::string_view ref,
                    std::string_view key) {
  // The arguments are pasted in without escaping, so they must hold no quotes or backslashes. A
  // model is addressed by channel id and model name: Channel("c1", ...) offers "c1::m".
  return std::string(R"({"id":")") + std::string(id) + R"(","name":")" + std::string(name) +
         R"(","credentialRef":")" + std::string(ref) + R"(","apiKey":")" + std::string(key) +
         R"(","baseUrl":"http://127.0.0.1:9/v1","enabled":true,"models":["m"],)" +
         R"("modelProfiles":[{"model":"m","capability":"text"}]})";
}

// Takes each configuration through store, decoder and resolver. The channel with the managed id is
// expected to keep its saved key but not its saved address, while "c1" keeps both unless the
// managed account supplies a credential.
TEST_F(AssistantModelsTest, ProviderFromTheSavedConfiguration) {
  struct Case {
    std::string name;
    std::string config;
    std::optional<modelcatalog::AssistantCredential> managed;
    // Expected provider, or reason and message.
    std::string channel_name, model_key, api_key, base_url;
    // An empty reason marks a case that must give a provider; otherwise only these two fields are
    // compared and the four above stay empty.
    std::string reason, message;
  } cases[] = {
      {"managed channel without a name",
       R"({"assistantModel":"zolvex::m","channels":[)" + Channel("zolvex", "", "", kCanaryKey) +
           "]}",
       std::nullopt, "Zolvex", "zolvex::m", kCanaryKey, "https://api.zolvex.app", "", ""},
      {"empty assistant model takes the text model",
       R"({"assistantModel":"","textModel":"c1::m","channels":[)" +
           Channel("c1", "One", "", kCanaryKey) + "]}",
       std::nullopt, "One", "c1::m", kCanaryKey, "http://127.0.0.1:9/v1", "", ""},
      {"managed reference with blanks takes the account's key",
       R"({"assistantModel":"c1::m","channels":[)" + Channel("c1", "One", " zolvex ", "own") + "]}",
       modelcatalog::AssistantCredential{"managed-key", "http://127.0.0.1:8"}, "One", "c1::m",
       "managed-key", "http://127.0.0.1:8", "", ""},
      {"managed reference without an account key keeps its own",
       R"({"assistantModel":"c1::m","channels":[)" + Channel("c1", "One", " zolvex ", "own") + "]}",
       std::nullopt, "One", "c1::m", "own", "http://127.0.0.1:9/v1", "", ""},
      {"managed reference with no key at all",
       R"({"assistantModel":"c1::m","channels":[)" + Channel("c1", "One", "zolvex", "") + "]}",
       std::nullopt, "", "", "", "", "credential_missing", "该渠道还没有可用的密钥"},
      {"nothing chosen", R"({"channels":[]})", std::nullopt, "", "", "", "", "model_not_configured",
       "尚未选择可用的助手文本模型"},
      {"not the expected shape", R"({"channels":"x","assistantModel":5})", std::nullopt, "", "", "",
       "", "model_not_configured", "本地模型配置无法解析"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the configuration of the case before in the same folder, which works because
    // AssistantConfig reads it again on every call.
    Save(c.config);
    auto provider = Models(c.managed).ResolveAssistantProvider();
    if (c.reason.empty()) {
      ASSERT_TRUE(provider) << provider.error().Text();
      EXPECT_EQ(provider->channel_name, c.channel_name);
      EXPECT_EQ(provider->model_key, c.model_key);
      EXPECT_EQ(provider->api_key, c.api_key);
      // Key and address change together: with an account credential, both "managed-key" and the
      // account's address replace what the channel saved.
      EXPECT_EQ(provider->base_url, c.base_url);
      continue;
    }
    ASSERT_FALSE(provider);
    // As gives the concrete error type, whose reason callers can branch on; the text alone would
    // not tell the cases apart reliably.
    const auto* unavailable = provider.error().As<modelcatalog::UnavailableError>();
    ASSERT_NE(unavailable, nullptr) << provider.error().Text();
    EXPECT_EQ(unavailable->reason, c.reason);
    EXPECT_EQ(provider.error().Text(), c.message);
    // A refusal never quotes a key.
    EXPECT_EQ(provider.error().Text().find(kCanaryKey), std::string::npos);
  }
}

// The effective configuration always names the managed channel after its
// preset; a snapshot from elsewhere may not.
TEST(ManagedChannelNameTest, OnlyABlankManagedNameIsFilled) {
  modelcatalog::AssistantConfigSnapshot s;
  // New channels start with empty names, so the first and last entries test an empty name under
  // the managed id and under another one.
  s.channels.resize(4);
  s.channels[0].id = "zolvex";
  s.channels[1].id = "zolvex";
  s.channels[1].name = " ";
  s.channels[2].id = "zolvex";
  s.channels[2].name = "Cloud";
  // Blank like the first, but its id is not the managed one, so the name must stay empty.
  s.channels[3].id = "other";
  NameManagedChannels(s);
  EXPECT_EQ(s.channels[0].name, "Zolvex");
  EXPECT_EQ(s.channels[1].name, "Zolvex");
  EXPECT_EQ(s.channels[2].name, "Cloud");
  EXPECT_EQ(s.channels[3].name, "");
}

TEST_F(AssistantModelsTest, UnreadableConfigurationIsNotConfigured) {
  Save(R"({"assistantModel":"m"})");
  // Garbage in place of the primary and its backup.
  for (const char* name : {workspace::kConfigFileName, workspace::kBackupFileName}) {
    // The stream is a temporary, flushed and closed at the end of this statement, so the garbage
    // is on disk before the configuration is read.
    std::ofstream(dir_.path() / name, std::ios::trunc) << "{not json";
  }
  auto snapshot = Models().AssistantConfig();
  ASSERT_FALSE(snapshot);
  const auto* unavailable = snapshot.error().As<modelcatalog::UnavailableError>();
  ASSERT_NE(unavailable, nullptr) << snapshot.error().Text();
  EXPECT_EQ(unavailable->reason, "model_not_configured");
  // Loading itself fails here, which gives the "unreadable" text. A document that loads but has
  // the wrong shape gets the "cannot be parsed" text, as in the provider cases above.
  EXPECT_EQ(snapshot.error().Text(), "本地模型配置不可读");
}

TEST_F(AssistantModelsTest, GenerationModelOfAKindAndItsRevision) {
  // Made before anything is saved and used to the end of the test: each call reads the folder
  // again, so both saves below are seen.
  const AssistantModels models = Models();
  const std::string channel =
      R"({"id":"c1","name":"One","apiKey":"k","enabled":true,"models":["img","vid"],)"
      R"("modelProfiles":[{"model":"img","capability":"image"},)"
      R"({"model":"vid","capability":"video"}]})";
  Save(R"({"imageModel":"c1::img","videoModel":"c1::vid","channels":[)" + channel + "]}");

  // An empty request asks for the model configured for the kind, here imageModel's "c1::img".
  auto configured = models.ResolveAssistantGenerationModel("image", "");
  ASSERT_TRUE(configured) << configured.error().Text();
  EXPECT_EQ(configured->display, "img");
  EXPECT_EQ(configured->model_key, "c1::img");
  EXPECT_FALSE(configured->kind_mismatch);
  auto video = models.ResolveAssistantGenerationModel("video", "");
  ASSERT_TRUE(video) << video.error().Text();
  EXPECT_EQ((std::pair{video->display, video->model_key}),
            (std::pair<std::string, std::string>{"vid", "c1::vid"}));

  // A requested model of another kind is reported through the flag and an empty key. The call
  // still succeeds, and it does not fall back to the configured "c1::img".
  auto mismatch = models.ResolveAssistantGenerationModel("image", "c1::vid");
  ASSERT_TRUE(mismatch) << mismatch.error().Text();
  EXPECT_EQ(mismatch->model_key, "");
  EXPECT_TRUE(mismatch->kind_mismatch);

  // A saved change moves the revision, so a caller holding a choice can
  // tell it went stale.
  const int64_t before = configured->revision;
  // Only videoModel changes, yet the image choice below must show another revision: the revision
  // belongs to the whole configuration, not to one kind.
  Save(R"({"imageModel":"c1::img","videoModel":"","channels":[)" + channel + "]}");
  auto after = models.ResolveAssistantGenerationModel("image", "");
  ASSERT_TRUE(after) << after.error().Text();
  // Only a difference is required, so nothing here relies on revisions growing.
  EXPECT_NE(after->revision, before);
  // The channel still lists "vid" as a video model, but with videoModel empty none is chosen in
  // its place: the call succeeds with an empty display name and key.
  auto unset = models.ResolveAssistantGenerationModel("video", "");
  ASSERT_TRUE(unset) << unset.error().Text();
  EXPECT_EQ((std::pair{unset->display, unset->model_key}), (std::pair<std::string, std::string>{}));
}

}  // namespace
}  // namespace zolvex::assistant
