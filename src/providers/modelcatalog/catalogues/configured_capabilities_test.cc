#include "providers/modelcatalog/catalogues/configured_capabilities.h"

#include <gtest/gtest.h>

#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "providers/modelcatalog/capability_config.h"
#include "providers/modelcatalog/capability_normalize.h"
#include "providers/modelcatalog/catalogues/public_catalog.h"
#include "providers/providerpreset/managed_service.h"

namespace zolvex::modelcatalog {
namespace {

namespace json = boost::json;

// A configuration of one user channel and the managed service's channel,
// each with one image model whose document is `mine` and `managed`.
json::object ProfiledConfiguration(std::string_view mine, std::string_view managed = "null",
                                   std::string_view extra_profile_keys = "") {
  auto parsed = ParseJsonObject(
      std::string(R"({"channels":[{"id":"zolvex","models":["z-img"],"modelProfiles":[)"
                  R"({"model":"z-img","capability":"image","capabilityConfig":)") +
      std::string(managed) +
      R"(}]},{"id":"c1","name":"Mine","baseUrl":"https://api.example.com/v1","models":["img"],)"
      R"("modelProfiles":[{"model":"img","capability":"image","protocol":"openai-image",)" +
      std::string(extra_profile_keys) + R"("capabilityConfig":)" + std::string(mine) + "}]}]}");
  EXPECT_TRUE(parsed);
  return parsed ? *parsed : json::object();
}

const json::value& UserDocument(const json::object& config) {
  return config.at("channels").at(1).at("modelProfiles").at(0).at("capabilityConfig");
}

struct ConfigRefusal {
  std::string message;
  std::string field;
};

ConfigRefusal ConfigRefusalOf(const Status& st) {
  if (st) return {"accepted", ""};
  const AppError* app = FindAppError(st.error());
  if (app == nullptr || app->status != 400 || app->reason != "invalid_argument")
    return {"not an invalid argument: " + st.error().Text(), ""};
  std::string field;
  if (app->details && app->details->contains("field"))
    field = std::string(app->details->at("field").as_string());
  return {app->message, field};
}

// Each document the capability route refuses is refused in the route's
// words at its member, and the configuration is left as it came.
TEST(ConfiguredCapabilitiesTest, ADocumentTheRouteRefusesIsRefusedAtItsField) {
  struct Case {
    const char* document;
    const char* message;
    const char* field;
  };
  const Case cases[] = {
      {R"({"version":1,"image":{"maxOutputs":0}})",
       "渠道“Mine”的模型 img：单次图片数量必须在 1-100 之间",
       "channels.1.modelProfiles.0.capabilityConfig.image.maxOutputs"},
      {R"({"image":{"maxOutputs":"2"}})", "渠道“Mine”的模型 img：单次图片数量必须在 1-100 之间",
       "channels.1.modelProfiles.0.capabilityConfig.image.maxOutputs"},
      {R"({"version":9})", "渠道“Mine”的模型 img：能力配置版本仅支持 1",
       "channels.1.modelProfiles.0.capabilityConfig.version"},
      // A rule of a section the draft merged: at the section.
      {R"({"image":{"maxOutputs":4,"fixedOutputs":5}})",
       "渠道“Mine”的模型 img：固定图片数量必须在单次图片数量范围内",
       "channels.1.modelProfiles.0.capabilityConfig.image"},
      {R"({"text":{"references":{"maxImages":150}}})",
       "渠道“Mine”的模型 img：最大图片引用数必须在 0-100 之间",
       "channels.1.modelProfiles.0.capabilityConfig.text"},
      // A member of the wrong type the decoder refuses.
      {R"({"image":{"references":{"promptMaxChars":"x"}}})",
       "渠道“Mine”的模型 img：模型能力配置格式错误", "channels.1.modelProfiles.0.capabilityConfig"},
      {R"("not a document")", "渠道“Mine”的模型 img：模型能力配置格式错误",
       "channels.1.modelProfiles.0.capabilityConfig"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    json::object config = ProfiledConfiguration(c.document);
    const json::object before = config;
    ConfigRefusal refused = ConfigRefusalOf(CheckConfiguredCapabilities(config, nullptr));
    EXPECT_EQ(refused.message, c.message);
    EXPECT_EQ(refused.field, c.field);
    EXPECT_EQ(config, before);
  }
}

// A partial document is stored as the route completes it, and one the
// readers can use is kept exactly as written; the catalogue then lists the
// model with the count the user set.
TEST(ConfiguredCapabilitiesTest, APartialDocumentIsCompletedAndAUsableOneKept) {
  json::object partial = ProfiledConfiguration(R"({"version":1,"image":{"maxOutputs":2}})");
  ASSERT_TRUE(CheckConfiguredCapabilities(partial, nullptr));
  auto decoded = DecodeModelCapabilityConfig(WriteJson(UserDocument(partial)));
  ASSERT_TRUE(decoded && *decoded) << WriteJson(UserDocument(partial));
  ASSERT_TRUE((*decoded)->image);
  EXPECT_EQ((*decoded)->image->max_outputs, 2);
  EXPECT_EQ((*decoded)->image->size.parameter, "size");
  EXPECT_TRUE(
      NormalizeModelCapabilityConfigForModel(kCapabilityImage, "openai-image", "img", *decoded));
  auto catalog = PublicCatalogFromLocalSnapshot(WriteJson(partial), nullptr);
  ASSERT_TRUE(catalog) << catalog.error().Text();
  bool listed = false;
  for (const PublicChannelCatalog& channel : catalog->channels) {
    if (channel.id != "c1") continue;
    ASSERT_EQ(channel.models.size(), 1u);
    listed = true;
  }
  EXPECT_TRUE(listed);
  // Checking the completed configuration again changes nothing.
  const json::object completed = partial;
  ASSERT_TRUE(CheckConfiguredCapabilities(partial, nullptr));
  EXPECT_EQ(partial, completed);

  const std::string usable = WriteJson(
      ModelCapabilityConfigToJson(DefaultModelCapabilityConfigForModel("openai-image", "img")));
  json::object kept = ProfiledConfiguration(usable);
  const json::object before = kept;
  ASSERT_TRUE(CheckConfiguredCapabilities(kept, nullptr));
  EXPECT_EQ(kept, before);
}

// The managed service's channel and a model whose capabilities carry a
// managed list's version are read by their own rules: their documents are
// neither refused nor completed here. A refusal later in the list leaves an
// earlier completion undone.
TEST(ConfiguredCapabilitiesTest, ManagedDocumentsAreLeftAloneAndARefusalChangesNothing) {
  json::object managed =
      ProfiledConfiguration(R"({"image":{"maxOutputs":2}})", R"({"image":{"maxOutputs":0}})",
                            R"("imageCapabilitiesVersion":"v2",)");
  const json::object before = managed;
  ASSERT_TRUE(CheckConfiguredCapabilities(managed, nullptr));
  EXPECT_EQ(managed, before);

  auto parsed = ParseJsonObject(
      R"({"schemaVersion":1,"config":{"channels":[{"id":"c1","models":["a","b"],"modelProfiles":[)"
      R"({"model":"a","capability":"image","capabilityConfig":{"image":{"maxOutputs":2}}},)"
      R"({"model":"b","capability":"image","capabilityConfig":{"image":{"maxOutputs":101}}}]}]}})");
  ASSERT_TRUE(parsed);
  json::object versioned = *parsed;
  ConfigRefusal refused = ConfigRefusalOf(CheckConfiguredCapabilities(versioned, nullptr));
  EXPECT_EQ(refused.message, "渠道“c1”的模型 b：单次图片数量必须在 1-100 之间");
  EXPECT_EQ(refused.field, "config.channels.0.modelProfiles.1.capabilityConfig.image.maxOutputs");
  EXPECT_EQ(versioned, *parsed);
}

}  // namespace
}  // namespace zolvex::modelcatalog

namespace zolvex::modelcatalog {
namespace {

// What the capability route gave the page for a model is what the page
// saves; the write's check accepts it as it is, for the families whose
// rules change a document, on a user channel and on the managed address.
TEST(ConfiguredCapabilitiesTest, ADocumentTheRouteGaveIsSavedUnchanged) {
  struct Model {
    const char* capability;
    const char* model;
    const char* protocol;  // as the profile stores it
  };
  const Model models[] = {
      {"image", "gpt-image-1", ""},
      {"image", "gpt-image-2", "openai-image"},
      {"image", "gpt-image-2.6-flare", "openai-image"},
      {"image", "moss-image-1", ""},
      {"image", "doubao-seedream-4-5-251128", "volcengine-ark-image"},
      {"image", "grok-imagine-image", "grok-image"},
      {"image", "agnes-image-2.5-pro", "agnes-image"},
      {"image", "gemini-2.5-flash-image", "gemini-image"},
      {"video", "doubao-seedance-2-0-pro", "volcengine-ark-video"},
      {"video", "doubao-seedance-2-0-pro", "newapi"},
      {"video", "kling-v2-master", "kling-video"},
      {"video", "sora-2", "openai-videos"},
      {"video", "MiniMax-Hailuo-02", "minimax-video"},
      {"video", "veo-3.0", "gemini-veo"},
      {"video", "agnes-video-1", "agnes-video"},
      {"text", "gpt-4o", "openai-response"},
  };
  for (const char* base : {"https://api.example.com/v1", providerpreset::kManagedOrigin}) {
    for (const Model& m : models) {
      SCOPED_TRACE(std::string(base) + " " + m.model + " " + m.protocol);
      json::object draft{
          {"capability", m.capability}, {"model", m.model}, {"baseUrl", base}, {"channelId", "c1"}};
      auto decoded = DecodeModelCapabilityDraft(draft);
      ASSERT_TRUE(decoded) << decoded.error().Text();
      auto given = NormalizeModelCapabilityDraft(*decoded);
      ASSERT_TRUE(given && *given) << (given ? "no document" : given.error().Text());
      json::object profile{{"model", m.model},
                           {"capability", m.capability},
                           {"protocol", m.protocol},
                           {"capabilityConfig", ModelCapabilityConfigToJson(**given)}};
      json::object channel{{"id", "c1"},
                           {"baseUrl", base},
                           {"models", json::array{json::value(m.model)}},
                           {"modelProfiles", json::array{profile}}};
      json::object config{{"channels", json::array{channel}}};
      const json::object before = config;
      Status checked = CheckConfiguredCapabilities(config, nullptr);
      EXPECT_TRUE(checked) << checked.error().Text();
      EXPECT_EQ(config, before);
    }
  }
}

// A text model is refused at the field that names its interface when no
// text task could run on it: its own protocol, or its channel's interface
// when it has none. Other kinds, the managed channel and system channels
// are not this check's.
TEST(ConfiguredTextInterfacesTest, ATextModelOnAnInterfaceNoTextTaskRunsOnIsRefusedAtItsField) {
  const TextInterfaceCheck installed = [](std::string_view id) { return id == "chat-completion"; };
  struct Case {
    const char* channel;  // members of the user's channel besides its id, name and models
    const char* field;    // "" when accepted
  };
  const Case cases[] = {
      {R"("modelProfiles":[{"model":"m","capability":"text"}])", ""},
      {R"("modelProfiles":[{"model":"m","capability":"text","protocol":" chat-completion "}])", ""},
      {R"("modelProfiles":[{"model":"m","capability":"text","protocol":"nope"}])",
       "channels.1.modelProfiles.0.protocol"},
      {R"("modelProfiles":[{"model":"x","capability":"image","protocol":"nope"},)"
       R"({"model":"m","capability":"TEXT","protocol":"nope"}])",
       "channels.1.modelProfiles.1.protocol"},
      {R"("interfaceType":"nope","modelProfiles":[{"model":"m","capability":"text"}])",
       "channels.1.interfaceType"},
      {R"("interfaceType":"nope","modelProfiles":[{"model":"m","capability":"text",)"
       R"("protocol":"chat-completion"}])",
       ""},
      {R"("interfaceType":"nope","modelProfiles":[{"model":"m","capability":"video"}])", ""},
      {R"("scope":"system","modelProfiles":[{"model":"m","capability":"text","protocol":"nope"}])",
       ""},
  };
  for (const Case& c : cases) {
    auto parsed =
        ParseJsonObject(std::string(R"({"channels":[{"id":"zolvex","modelProfiles":[{"model":"z",)"
                                    R"("capability":"text","protocol":"nope"}]},)"
                                    R"({"id":"c1","name":"Mine","models":["m"],)") +
                        c.channel + "}]}");
    ASSERT_TRUE(parsed) << c.channel;
    ConfigRefusal got = ConfigRefusalOf(CheckConfiguredTextInterfaces(*parsed, installed));
    if (*c.field == 0) {
      EXPECT_EQ(got.message, "accepted") << c.channel;
      continue;
    }
    EXPECT_EQ(got.field, c.field) << c.channel;
    EXPECT_EQ(got.message,
              "渠道“Mine”的文本模型 m：接口类型 nope 未安装，文本任务无法使用；"
              "请改用渠道默认接口或已安装的文本接口")
        << c.channel;
  }
  // A versioned document's fields carry its prefix.
  auto versioned = ParseJsonObject(
      R"({"schemaVersion":2,"config":{"channels":[{"id":"c1","name":"Mine","modelProfiles":[)"
      R"({"model":"m","capability":"text","protocol":"nope"}]}]}})");
  ASSERT_TRUE(versioned);
  EXPECT_EQ(ConfigRefusalOf(CheckConfiguredTextInterfaces(*versioned, installed)).field,
            "config.channels.0.modelProfiles.0.protocol");
  EXPECT_TRUE(CheckConfiguredTextInterfaces(*versioned, nullptr));
}

}  // namespace
}  // namespace zolvex::modelcatalog
