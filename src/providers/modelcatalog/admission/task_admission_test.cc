/*
 * Runs selection and validation in memory, with Catalogue in place of the stored channels and
 * models. The earlier tests pass JSON inputs through the selection functions and read the
 * rewritten config or the refusal text. The ConfiguredTask tests then check parsed TaskInput
 * values, with or without a lookup. The ChannelModelTask tests hand rows straight to
 * ValidateChannelModelTask and go over them more than once, because a thread keeps compiled rules
 * between calls and a later round must give the same answers.
 */
#include "providers/modelcatalog/admission/task_admission.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <map>
#include <string>
#include <vector>

#include "base/kernel/app_error.h"
#include "providers/modelcatalog/capability_normalize.h"
#include "providers/modelcatalog/image_capability.h"
#include "providers/modelcatalog/video_defaults.h"
#include "providers/providerpreset/managed_service.h"

namespace zolvex::modelcatalog {
namespace {

namespace json = boost::json;

// Throws on text that is not a JSON object, so a slip in a test's literal fails that test at once.
json::object Obj(std::string_view text) { return json::parse(text).as_object(); }

// The result belongs to the chain of `e`, which must outlive it; the tests compare it with null
// before reading from it.
const ModelError* ModelErrorOf(const Error& e) { return e.As<ModelError>(); }

// One enabled system channel "sys" with channel models by key.
struct Catalogue {
  // Public so that a test can change scope or state between calls; the lookups read the current
  // value.
  model::ModelChannel channel;
  std::map<std::string, model::ChannelModel> models;
  // Counts model lookups and not channel lookups; zero shows that a path never asked for a model.
  int model_lookups = 0;
  // The key as it reached the lookup, after any prefix was taken off.
  std::string last_key;

  Catalogue() {
    channel.id = "sys";
    channel.scope = "system";
    channel.enabled = true;
  }

  // Returns the row inside the map, so a test can break one field afterwards, as with `.enabled =
  // false`. A std::map keeps its elements in place, so the reference survives later calls with
  // other keys; the same key overwrites the row.
  model::ChannelModel& Add(const std::string& key, const std::string& protocol) {
    model::ChannelModel cm;
    cm.id = key + "-id";
    cm.channel_id = "sys";
    cm.model_key = key;
    cm.protocol = protocol;
    // The kind of model follows from the protocol: the "openai" rows serve text tasks here, and an
    // image task on one is a mismatch.
    cm.capability = DefaultCapabilityForProtocol(protocol);
    cm.enabled = true;
    // Starts from the valid default document, so a row is refused only for what a test changes in
    // it.
    cm.capability_config_json =
        EncodeModelCapabilityConfig(DefaultModelCapabilityConfigForModel(protocol, key));
    return models[key] = cm;
  }

  // The lambdas hold `this`, so the catalogue must outlive them, and they see rows changed after
  // they were made. No resolver is set; a test that routes a logical model adds its own.
  TaskModelLookups Lookups() {
    TaskModelLookups l;
    l.system_channel = [this](std::string_view id) -> zolvex::Result<model::ModelChannel> {
      if (id != channel.id) return Fail(Error::New("no channel"));
      return channel;
    };
    l.channel_model = [this](std::string_view,
                             std::string_view key) -> zolvex::Result<model::ChannelModel> {
      ++model_lookups;
      last_key = std::string(key);
      // The map is keyed by std::string without a transparent comparator, so the view has to be
      // copied to search it.
      auto it = models.find(std::string(key));
      if (it == models.end()) return Fail(Error::New("no model"));
      return it->second;
    };
    return l;
  }
};

TEST(ModelErrorTest, CarriesItsAppErrorForTheHttpLayer) {
  Error e = ModelCatalogMismatch().ToError();
  // Reaches the AppError through the chain, since the Error itself was made from the ModelError.
  const AppError* app = FindAppError(e);
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->status, 400);
  EXPECT_EQ(app->code, 400);
  EXPECT_EQ(app->reason, "model_catalog_mismatch");
  EXPECT_EQ(e.Text(), "模型目录已更新，请重新选择");
  ASSERT_NE(ModelErrorOf(e), nullptr);
  EXPECT_EQ(ModelErrorOf(e)->error_code, "model_catalog_mismatch");

  EXPECT_EQ(ModelCapabilityNotSupported("").app_error.message, "当前模型不支持该能力");
  ModelError with = InvalidModelSelection("x").WithDetails(Obj(R"({"k":1})"));
  EXPECT_EQ(with.details.at("k").as_int64(), 1);
  // An empty message falls back to the code, so a refusal is not without text.
  EXPECT_EQ(NewModelError("c", "").Text(), "c");
}

TEST(ChannelKindTest, CustomSystemAndExecutableVideo) {
  struct Case {
    const char* input;
    bool custom;
    bool system;
  };
  // The second case shows that blanks around a channel id are trimmed. The fourth has a managed
  // reference with a key but no address, and so is neither kind. The fifth is both at once, which
  // SelectTaskModel treats as custom. A numeric address counts as none.
  const Case cases[] = {
      {R"({"config":{"baseUrl":"https://my.example/v1","apiKey":"k"}})", true, false},
      {R"({"config":{"channelId":" sys ","baseUrl":"https://my.example"}})", false, true},
      {R"({"config":{"credentialRef":" ZOLVEX ","baseUrl":"https://a","apiKey":"k"}})", true,
       false},
      {R"({"config":{"credentialRef":"zolvex","apiKey":"k"}})", false, false},
      {R"({"config":{"channelId":"zolvex","baseUrl":"https://a","apiKey":"k"}})", true, true},
      {R"({"config":{"baseUrl":42}})", false, false},
      {R"({"config":"text"})", false, false},
      {R"({})", false, false},
  };
  for (const Case& c : cases) {
    json::object input = Obj(c.input);
    EXPECT_EQ(TaskInputUsesCustomChannel(input), c.custom) << c.input;
    EXPECT_EQ(TaskInputUsesSystemChannel(input), c.system) << c.input;
  }

  EXPECT_TRUE(
      HasExecutableVideoConfig(Obj(R"({"mode":"video","config":{"model":"m","channelId":"c"}})")));
  EXPECT_TRUE(HasExecutableVideoConfig(
      Obj(R"({"mode":"video","config":{"model":"m","baseUrl":"u","apiKey":"k"}})")));
  // An address without its key is not enough when no channel is named.
  EXPECT_FALSE(
      HasExecutableVideoConfig(Obj(R"({"mode":"video","config":{"model":"m","baseUrl":"u"}})")));
  // The channel is there, but a model of one blank counts as missing.
  EXPECT_FALSE(
      HasExecutableVideoConfig(Obj(R"({"mode":"video","config":{"model":" ","channelId":"c"}})")));
  EXPECT_FALSE(
      HasExecutableVideoConfig(Obj(R"({"mode":"image","config":{"model":"m","channelId":"c"}})")));
}

TEST(ProtocolWordsTest, ApiFormatsAndAssistantAliases) {
  EXPECT_EQ(ChannelAPIFormatForProtocol("claude-api"), "claude");
  EXPECT_EQ(ChannelAPIFormatForProtocol("gemini-veo"), "gemini");
  EXPECT_EQ(ChannelAPIFormatForProtocol("gemini-image"), "gemini");
  // A protocol that is not in the list falls back to "openai" and is not refused.
  EXPECT_EQ(ChannelAPIFormatForProtocol("anything"), "openai");
  EXPECT_EQ(AssistantProtocolFor(" openai-response "), "responses");
  EXPECT_EQ(AssistantProtocolFor("google-gemini-generate-content"), "gemini-generate-content");
  // The name is trimmed but its case is not folded, so the capital letter makes it unknown.
  EXPECT_EQ(AssistantProtocolFor("Responses"), "");
}

TEST(SelectTaskModelTest, FrontStageWithoutLogicalModelIsRefused) {
  Catalogue cat;
  // The logical id is two blanks, which counts as none given.
  auto got =
      SelectTaskModel(Obj(R"({"mode":"text","config":{}})"), "  ", "text", "", true, cat.Lookups());
  ASSERT_FALSE(got);
  ASSERT_NE(ModelErrorOf(got.error()), nullptr);
  EXPECT_EQ(ModelErrorOf(got.error())->error_code, "invalid_model_selection");
  EXPECT_EQ(got.error().Text(), "前台模型模式下必须指定 logicalModelId");
}

TEST(SelectTaskModelTest, LogicalModelWithAChannelIsACatalogMismatch) {
  Catalogue cat;
  cat.Add("gpt", "openai");
  const json::object input = Obj(R"({"mode":"text","config":{"channelId":"sys","model":"gpt"}})");
  // The two modes refuse for different reasons: in front-stage mode because a channel is named
  // beside the logical id, outside it because a logical id is not taken at all.
  for (bool front_stage : {true, false}) {
    auto got = SelectTaskModel(input, "lm", "text", "", front_stage, cat.Lookups());
    ASSERT_FALSE(got);
    EXPECT_EQ(FindAppError(got.error())->reason, "model_catalog_mismatch");
  }
  // The same input without the logical id goes through, which shows that the id alone caused the
  // refusals. The system path returns no route.
  auto resolved = SelectTaskModel(input, "", "text", "", true, cat.Lookups());
  ASSERT_TRUE(resolved) << resolved.error().Text();
  EXPECT_FALSE(resolved->routed);
  EXPECT_EQ(resolved->input.at("config").at("channelModelKey").as_string(), "gpt");
}

TEST(SelectTaskModelTest, CustomChannelPassesThroughUnchanged) {
  Catalogue cat;
  const json::object input = Obj(
      R"({"mode":"text","config":{"baseUrl":"https://my.example/v1","apiKey":"k","model":"x"}})");
  auto got = SelectTaskModel(input, "", "text", "", true, cat.Lookups());
  ASSERT_TRUE(got);
  // Compares the whole input, so an added default or a dropped key would fail here.
  EXPECT_EQ(got->input, input);
  // The user's own endpoint is passed on without a model being looked up.
  EXPECT_EQ(cat.model_lookups, 0);
}

TEST(SelectTaskModelTest, FrontStageRoutesThroughTheResolver) {
  Catalogue cat;
  TaskModelLookups l = cat.Lookups();
  std::string asked;
  l.resolver = [&](std::string_view id,
                   const ModelRequestIntent& intent) -> zolvex::Result<RoutedModel> {
    // Records what the resolver was asked: the logical id and the capability read from the input.
    asked = std::string(id) + "/" + intent.capability;
    if (id == "broken") return Fail(Error::New("resolver said no"));
    RoutedModel r;
    r.channel_model.channel_id = "ch";
    r.channel_model.model_key = "routed-key";
    r.channel_model.protocol = "openai";
    r.channel_model.enabled = true;
    return r;
  };
  auto got = SelectTaskModel(Obj(R"({"mode":"text","config":{"credentialRef":"acct-1"}})"), "lm",
                             "text", "", true, l);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(asked, "lm/text");
  ASSERT_TRUE(got->routed);
  EXPECT_EQ(got->routed->channel_model.model_key, "routed-key");
  EXPECT_EQ(got->input.at("config").at("channelId").as_string(), "ch");
  // The reference the client sent must not survive next to the routed channel.
  EXPECT_FALSE(got->input.at("config").as_object().contains("credentialRef"));

  auto failed =
      SelectTaskModel(Obj(R"({"mode":"text","config":{}})"), "broken", "text", "", true, l);
  ASSERT_FALSE(failed);
  // The resolver's own words come through unchanged.
  EXPECT_EQ(failed.error().Text(), "resolver said no");
}

TEST(SystemChannelSelectionTest, RefusalsInOrder) {
  Catalogue cat;
  cat.Add("gpt", "openai");
  // This row and the two after it each have one fault, so each reaches a different refusal. The
  // protocol is a blank and not empty, to show that it is trimmed first.
  cat.Add("off", "openai").enabled = false;
  cat.Add("bare", "openai").protocol = " ";
  cat.Add("broken", "openai").capability_config_json = "{oops";
  struct Case {
    const char* input;
    const char* message;
  };
  // Each input passes the checks that come before the one refusing it. "models/" loses its prefix
  // and leaves no model. The last is an image task on a text model, which gets as far as the
  // comparison of capabilities.
  const Case cases[] = {
      {R"({"mode":"text"})", "缺少模型配置"},
      {R"({"mode":"text","config":{"channelId":"sys","model":"models/"}})",
       "必须指定系统渠道和模型"},
      {R"({"mode":"text","config":{"model":"gpt"}})", "必须指定系统渠道和模型"},
      {R"({"mode":"text","config":{"channelId":"nope","model":"gpt"}})", "指定的渠道不存在"},
      {R"({"mode":"text","config":{"channelId":"sys","model":"none"}})", "指定的模型不存在"},
      {R"({"mode":"text","config":{"channelId":"sys","model":"off"}})", "指定的模型已停用"},
      {R"({"mode":"text","config":{"channelId":"sys","model":"bare"}})",
       "指定的模型未配置请求协议"},
      {R"({"mode":"text","config":{"channelId":"sys","model":"broken"}})",
       "指定的模型能力配置无效，请联系管理员"},
      {R"({"mode":"image","config":{"channelId":"sys","model":"gpt"}})",
       "所选模型与任务能力不匹配"},
  };
  for (const Case& c : cases) {
    json::object input = Obj(c.input);
    // The temporary lookups live until the end of this statement, which covers the call.
    Status s = ResolveSystemChannelModelSelection(input, "", "", cat.Lookups().system_channel,
                                                  cat.Lookups().channel_model);
    ASSERT_FALSE(s) << c.input;
    EXPECT_EQ(s.error().Text(), c.message) << c.input;
    ASSERT_NE(ModelErrorOf(s.error()), nullptr);
  }

  json::object input = Obj(R"({"mode":"text","config":{"channelId":"sys","model":"gpt"}})");
  // A null pointer makes an empty std::function, which must be refused and not called.
  Status no_lookups = ResolveSystemChannelModelSelection(input, "", "", nullptr, nullptr);
  EXPECT_EQ(no_lookups.error().Text(), "指定的渠道不存在");
  // Still enabled, so the scope alone causes this refusal.
  cat.channel.scope = "user";
  Status user = ResolveSystemChannelModelSelection(input, "", "", cat.Lookups().system_channel,
                                                   cat.Lookups().channel_model);
  EXPECT_EQ(user.error().Text(), "指定的渠道不可用");
  // Put back, so that the next refusal comes from the disabled flag alone.
  cat.channel.scope = "system";
  cat.channel.enabled = false;
  Status off = ResolveSystemChannelModelSelection(input, "", "", cat.Lookups().system_channel,
                                                  cat.Lookups().channel_model);
  EXPECT_EQ(off.error().Text(), "指定的渠道不可用");
}

TEST(SystemChannelSelectionTest, ClientCredentialsNeverReachTheRewrittenConfig) {
  Catalogue cat;
  model::ChannelModel& cm = cat.Add("gpt", "claude-api");
  // Set through the reference, so it changes the row the lookup will return.
  cm.provider_model_key = "vendor-gpt";
  json::object input = Obj(R"({"mode":"text","config":{
      "channelId":"sys","model":"models/gpt","apiKey":"sk-client","baseUrl":"https://evil.example",
      "headers":{"Authorization":"Bearer x"},"secretKey":"s","credentialRef":"acct-9",
      "variantId":"forged","capabilityConfig":{"video":{}},"interfaceType":"x","prompt":"keep"}})");
  Status s = ResolveSystemChannelModelSelection(input, "", "", cat.Lookups().system_channel,
                                                cat.Lookups().channel_model);
  ASSERT_TRUE(s) << s.error().Text();
  // The prefix of "models/gpt" was gone before the lookup was asked.
  EXPECT_EQ(cat.last_key, "gpt");
  const json::object& config = input.at("config").as_object();
  // `variantId` is in the list as well: the row has no variants, so the forged id must vanish and
  // not be replaced.
  for (const char* key : {"apiKey", "baseUrl", "headers", "secretKey", "credentialRef", "variantId",
                          "capabilityConfig"}) {
    EXPECT_FALSE(config.contains(key)) << key;
  }
  EXPECT_EQ(config.at("channelId").as_string(), "sys");
  EXPECT_EQ(config.at("model").as_string(), "gpt");
  EXPECT_EQ(config.at("providerModelKey").as_string(), "vendor-gpt");
  // The client's "x" gives way to the row's protocol, and `apiFormat` below is derived from that.
  EXPECT_EQ(config.at("interfaceType").as_string(), "claude-api");
  EXPECT_EQ(config.at("apiFormat").as_string(), "claude");
  // A field that is neither provider data nor an option is kept.
  EXPECT_EQ(config.at("prompt").as_string(), "keep");
}

TEST(ChannelDefaultsTest, ImageQualityAutoFallsBackWhenTheModelOffersNoAuto) {
  ModelCapabilityConfig doc;
  ImageCapabilityConfig image;
  image.size.parameter = "size";
  image.size.default_value = "1024x1024";
  image.quality.supported = true;
  // Offers no "auto", so the request below cannot be kept as it is.
  image.quality.values = {"low", "high"};
  image.quality.default_value = "high";
  image.transparent_background.default_value = true;
  doc.image = image;

  // "AUTO" counts as filled, so the fallback for "auto" replaces it and not the plain default. The
  // blank size and the null count are both taken as missing.
  json::object config = Obj(R"({"quality":"AUTO","size":"  ","count":null})");
  ApplyChannelCapabilityDefaults(config, "image", doc);
  EXPECT_EQ(config.at("quality").as_string(), "high");
  EXPECT_EQ(config.at("size").as_string(), "1024x1024");
  EXPECT_EQ(config.at("transparentBackground").as_string(), "true");
  EXPECT_EQ(config.at("count").as_string(), "1");

  // Blanks and capitals in the model's own list must not hide that it offers "auto".
  doc.image->quality.values.push_back(" Auto ");
  json::object keeps = Obj(R"({"quality":"auto"})");
  ApplyChannelCapabilityDefaults(keeps, "image", doc);
  EXPECT_EQ(keeps.at("quality").as_string(), "auto");

  json::object untouched = Obj(R"({"size":"1x1"})");
  // The document has an image section only, so asking for video defaults changes nothing.
  ApplyChannelCapabilityDefaults(untouched, "video", doc);
  EXPECT_EQ(untouched, Obj(R"({"size":"1x1"})"));
}

TEST(ChannelDefaultsTest, VideoDefaultsRespectDurationSupport) {
  ModelCapabilityConfig doc;
  VideoCapabilityConfig video;
  video.duration.default_value = 5;
  video.default_ratio = "16:9";
  video.default_resolution = "720p";
  video.watermark.default_value = true;
  doc.video = video;
  json::object config;
  ApplyChannelCapabilityDefaults(config, "video", doc);
  // JSON objects compare without regard to key order, so this checks the exact set of keys and
  // that the values are text: 5 becomes "5".
  EXPECT_EQ(config, Obj(R"({"videoSeconds":"5","size":"16:9","vquality":"720p",
      "videoGenerateAudio":"false","videoWatermark":"true"})"));
  // Without support for a duration, the default of 5 must not be written.
  doc.video->duration_supported = false;
  json::object without;
  ApplyChannelCapabilityDefaults(without, "video", doc);
  EXPECT_FALSE(without.contains("videoSeconds"));
}

TEST(ChannelDefaultsTest, CapabilityOptionsKeepOnlyTheCapabilitysFilledOptions) {
  // "prompt" is not an option and `vquality` is blank, so two of the four entries remain.
  json::object config = Obj(R"({"size":"16:9","vquality":" ","prompt":"p","videoSeconds":"5"})");
  json::object all = CapabilityOptionsFromConfig("video", config, nullptr);
  EXPECT_FALSE(all.contains("prompt"));
  EXPECT_EQ(all.size(), 2u) << json::serialize(all);
  std::map<std::string, OptionConstraint> table;
  // The table is keyed by canonical names. It lists the size option alone, so `videoSeconds` drops
  // out and one entry is left.
  table[CanonicalCapabilityOptionName("size")] = {};
  json::object limited = CapabilityOptionsFromConfig("video", config, &table);
  EXPECT_EQ(limited.size(), 1u) << json::serialize(limited);
}

}  // namespace
}  // namespace zolvex::modelcatalog

namespace zolvex::modelcatalog {
namespace {

// Task type and operation are empty, so what is asked for has to come from the input. A refusal
// may leave `input` partly rewritten.
Status ResolveIn(Catalogue& cat, json::object& input) {
  TaskModelLookups l = cat.Lookups();
  return ResolveSystemChannelModelSelection(input, "", "", l.system_channel, l.channel_model);
}

// A video model whose durations run 1..15 s with the given resolutions.
model::ChannelModel& AddVideo(Catalogue& cat, const std::string& key,
                              std::vector<std::string> resolutions) {
  // Add stores a default document first; the edited one replaces it before the row is returned.
  model::ChannelModel& cm = cat.Add(key, "openai-video");
  ModelCapabilityConfig doc = DefaultModelCapabilityConfigForModel("openai-video", key);
  // Cleared first, so nothing of the protocol's default duration remains beside the range set
  // below.
  doc.video->duration = {};
  doc.video->duration.selection = "range";
  doc.video->duration.min = 1;
  doc.video->duration.max = 15;
  doc.video->duration.step = 1;
  doc.video->duration.default_value = 5;
  doc.video->duration_supported = true;
  doc.video->resolutions = std::move(resolutions);
  // Read from the document because the parameter has just been moved from. The list must not be
  // empty, as front() needs an element.
  doc.video->default_resolution = doc.video->resolutions.front();
  cm.capability_config_json = EncodeModelCapabilityConfig(doc);
  return cm;
}

TEST(SystemChannelSelectionTest, CapabilityOptionReplacesTheConfiguredValue) {
  Catalogue cat;
  AddVideo(cat, "vid", {"720p"});
  // The two places disagree on purpose: "5" in the config under one name, the number 10 in the
  // options under another.
  json::object input = Obj(R"({"mode":"video","prompt":"p",
      "config":{"channelId":"sys","model":"vid","videoSeconds":"5"},
      "capabilityOptions":{"duration":10}})");
  Status s = ResolveIn(cat, input);
  ASSERT_TRUE(s) << s.error().Text();
  const json::object& config = input.at("config").as_object();
  // The option wins, lands under the config's own name and is stored as text.
  EXPECT_EQ(config.at("videoSeconds"), json::value("10")) << json::serialize(config);
  // The client gave no resolution; the model's default was filled in.
  EXPECT_EQ(config.at("vquality").as_string(), "720p");
  EXPECT_EQ(config.at("providerModelKey").as_string(), "vid");
  EXPECT_FALSE(config.contains("variantId"));
}

TEST(SystemChannelSelectionTest, VariantsMustCoverTheRequest) {
  Catalogue cat;
  // The document offers three resolutions, but variants are added for two of them, so 2160p passes
  // the capability match and then finds no variant.
  model::ChannelModel& cm = AddVideo(cat, "vid", {"720p", "1080p", "2160p"});
  for (const char* res : {"720p", "1080p"}) {
    model::ChannelModelVariant v;
    v.id = std::string("var-") + res;
    v.resolution = res;
    v.selector = {{"resolution", res}};
    v.provider_model_key = std::string("vid-") + res;
    v.enabled = true;
    cm.variants.push_back(v);
  }
  json::object ok =
      Obj(R"({"mode":"video","config":{"channelId":"sys","model":"vid","vquality":"1080p"}})");
  Status s = ResolveIn(cat, ok);
  ASSERT_TRUE(s) << s.error().Text();
  // The variant supplies both its id and its provider key, which goes before the model's own.
  EXPECT_EQ(ok.at("config").at("variantId").as_string(), "var-1080p");
  EXPECT_EQ(ok.at("config").at("providerModelKey").as_string(), "vid-1080p");

  json::object big =
      Obj(R"({"mode":"video","config":{"channelId":"sys","model":"vid","vquality":"2160p"}})");
  Status refused = ResolveIn(cat, big);
  ASSERT_FALSE(refused);
  // This is the missing variant's message, not the one that lists reasons from the capability
  // match.
  EXPECT_EQ(refused.error().Text(), "指定的模型不支持当前规格");
  EXPECT_EQ(ModelErrorOf(refused.error())->error_code, "model_capability_not_supported");
}

TEST(ConfiguredTaskTest, OnlyImageAndVideoAreChecked) {
  TaskInput audio;
  audio.mode = "audio";
  audio.config.channel_id = "sys";
  // Passes with no lookup at all, because the mode is judged before the lookup is touched.
  EXPECT_TRUE(ValidateConfiguredTask(nullptr, audio));

  TaskInput video;
  video.mode = "video";
  video.config.channel_id = "sys";
  video.config.model = "vid";
  // A video task with the same missing lookup is refused, as its model cannot be found.
  Status missing = ValidateConfiguredTask(nullptr, video);
  ASSERT_FALSE(missing);
  EXPECT_EQ(FindAppError(missing.error())->reason, "invalid_argument");
  EXPECT_EQ(missing.error().Text(), "当前系统渠道模型未配置或已停用");
}

TEST(ConfiguredTaskTest, SystemVideoModelsNeedAVideoSection) {
  Catalogue cat;
  // A readable document without a video section.
  cat.Add("txt", "openai").capability_config_json = "{}";
  // An unreadable one. It gets the same answer as the row above, since the section is asked for
  // before anything else about the document.
  cat.Add("junk", "openai-video").capability_config_json = "{oops";
  AddVideo(cat, "vid", {"1080p"});
  // Builds a new task for each run and returns the refusal, empty on a pass, with the resolution
  // the task was left with.
  auto run = [&](const std::string& model) {
    TaskInput t;
    t.mode = "video";
    t.prompt = "a cat";
    t.config.channel_id = "sys";
    t.config.model = model;
    Status s = ValidateConfiguredTask(cat.Lookups().channel_model, t);
    return std::pair{s ? std::string() : s.error().Text(), t.config.vquality};
  };
  EXPECT_EQ(run("txt").first, "当前视频模型尚未配置能力参数");
  EXPECT_EQ(run("junk").first, "当前视频模型尚未配置能力参数");
  EXPECT_EQ(run("none").first, "当前系统渠道模型未配置或已停用");
  auto [error, vquality] = run("vid");
  // The task set no resolution, so the value can only have come from the model's single one. Any
  // refusal text is printed to help with a failure.
  EXPECT_EQ(vquality, "1080p") << error;
}

TEST(ConfiguredTaskTest, CustomVideoChannelGetsItsSingleResolutionPinned) {
  ModelCapabilityConfig doc = DefaultModelCapabilityConfigForModel("openai-video", "m");
  doc.video->resolutions = {"1080p"};
  TaskInput t;
  t.mode = "video";
  t.config.base_url = "https://my.example/v1";
  t.config.model = "m";
  t.config.interface_type = "openai-video";
  t.config.vquality = "720p";
  t.config.capability_config = doc;
  // The null lookup is not reached: the address names no system channel, so the task counts as
  // custom.
  EXPECT_TRUE(ValidateConfiguredTask(nullptr, t));
  // The requested "720p" gives way to the one resolution the carried document has.
  EXPECT_EQ(t.config.vquality, "1080p");

  TaskInput image;
  image.mode = "image";
  image.config.base_url = "https://my.example/v1";
  // With neither a document nor a count the image task is held to the defaults and passes.
  EXPECT_TRUE(ValidateConfiguredTask(nullptr, image));
}

// A custom channel's provider judges the request, but a count past the
// model's document is refused before it is sent and charged; the managed
// service's own tasks keep their own rules.
TEST(ConfiguredTaskTest, ACustomChannelImageCountIsHeldToItsDocument) {
  ModelCapabilityConfig two = DefaultModelCapabilityConfigForModel("openai-image", "img");
  two.image->max_outputs = 2;
  // Keeps the limit of 2 and also fixes the count at 2, so asking for 1 is refused although it is
  // under the limit.
  ModelCapabilityConfig fixed = two;
  fixed.image->fixed_outputs = 2;
  // Sets nothing in its image section but the limit; the other values have to come from the
  // model's defaults.
  ModelCapabilityConfig partial;
  partial.version = 1;
  partial.image.emplace();
  partial.image->max_outputs = 2;
  ModelCapabilityConfig unset = partial;
  // Zero stands for not set, so the default limit of 15 applies and 16 is refused.
  unset.image->max_outputs = 0;
  struct Case {
    const char* name;
    std::optional<ModelCapabilityConfig> document;
    const char* count;
    const char* refusal;  // "" when it passes
    // The defaults below let a case name only what differs: another model, another address or a
    // version.
    const char* model = "img";
    const char* base_url = "https://my.example/v1";
    std::optional<std::string> version = std::nullopt;
  };
  // The pairs sit on either side of a limit: 5 against 2 is refused and 2 passes; 16 against the
  // default 15 is refused and 15 passes. The last three would break the document's limit of 2, yet
  // pass because other rules apply to them.
  const Case cases[] = {
      {"over the document", two, "5", "当前图片模型单次最多生成 2 张"},
      {"at the document", two, "2", ""},
      {"no count", two, "", ""},
      {"a partial document", partial, "5", "当前图片模型单次最多生成 2 张"},
      {"a partial document without a count", unset, "16", "当前图片模型单次最多生成 15 张"},
      {"no document: the defaults", std::nullopt, "16", "当前图片模型单次最多生成 15 张"},
      {"no document, within the defaults", std::nullopt, "15", ""},
      {"a fixed count", fixed, "1", "当前图片模型每次固定生成 2 张"},
      {"a Seedream model keeps its family's", two, "15", "", "doubao-seedream-4-5-251128"},
      {"the managed service", two, "5", "", "img", providerpreset::kManagedOrigin},
      {"a managed list's version", two, "5", "", "img", "https://my.example/v1", "v2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TaskInput t;
    t.mode = "image";
    t.prompt = "a cat";
    t.config.base_url = c.base_url;
    t.config.model = c.model;
    t.config.interface_type = "openai-image";
    t.config.count = c.count;
    t.config.capability_config = c.document;
    t.config.image_capabilities_version = c.version;
    Status s = ValidateConfiguredTask(nullptr, t);
    // An empty refusal marks a case that must pass.
    if (*c.refusal == '\0') {
      EXPECT_TRUE(s) << s.error().Text();
      continue;
    }
    ASSERT_FALSE(s);
    EXPECT_EQ(FindAppError(s.error())->reason, "invalid_argument");
    EXPECT_EQ(s.error().Text(), c.refusal);
  }
}

TEST(ConfiguredTaskTest, SystemImageModelFallsBackToProtocolDefaults) {
  Catalogue cat;
  cat.Add("img", "openai-image");
  cat.Add("junk", "openai-image").capability_config_json = "{oops";
  TaskInput t;
  t.mode = "image";
  t.prompt = "a cat";
  t.config.channel_id = "sys";
  t.config.model = "junk";
  // An unreadable document is refused here, not replaced by the protocol's defaults.
  Status bad = ValidateConfiguredTask(cat.Lookups().channel_model, t);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "当前图片模型能力参数无效");
  t.config.model = "img";
  Status ok = ValidateConfiguredTask(cat.Lookups().channel_model, t);
  EXPECT_TRUE(ok) << ok.error().Text();
}

// A stored system channel model as admission reads it.
model::ChannelModel StoredModel(const std::string& protocol, const std::string& key,
                                const std::string& document) {
  // The capability and provider key are left unset: the check goes by the task's mode, and with no
  // provider key it uses `model_key`.
  model::ChannelModel cm;
  cm.id = key + "-id";
  cm.channel_id = "sys";
  cm.model_key = key;
  cm.protocol = protocol;
  cm.enabled = true;
  cm.capability_config_json = document;
  return cm;
}

// The route is the same for each task made here, so tests vary the size and count without forcing
// the rules to be compiled again.
TaskInput GptImageTask(std::string_view size, std::string_view count) {
  TaskInput t;
  t.mode = "image";
  t.prompt = "a paper lantern";
  t.config.channel_id = "sys";
  t.config.interface_type = "openai-image";
  t.config.model = "gpt-image-2";
  t.config.size = size;
  t.config.count = count;
  return t;
}

// Takes the task by value, so a pinned resolution does not reach the caller's copy. An empty
// string means the task passed.
std::string AdmissionMessage(const model::ChannelModel& cm, TaskInput task) {
  Status s = ValidateChannelModelTask(cm, task);
  return s ? "" : s.error().Text();
}

// An image document whose section allows `outputs` images a task.
std::string ImageDocument(int64_t outputs) {
  ModelCapabilityConfig doc;
  doc.version = 1;
  doc.image = DefaultImageCapabilityConfig("openai-image", "gpt-image-2");
  // The one value that differs between documents made here, so a change in the answer comes from
  // this limit.
  doc.image->max_outputs = outputs;
  return EncodeModelCapabilityConfig(doc);
}

TEST(ChannelModelTaskTest, RulesAreKeptPerStoredDocument) {
  // Rows of one model that differ only in their document, taken in turn:
  // each task is held to its own row's document.
  // The documents are of one length.
  const model::ChannelModel fifteen = StoredModel("openai-image", "gpt-image-2", ImageDocument(15));
  // 12 and 15 both have two digits, so length cannot tell the two documents apart; the bytes have
  // to be compared.
  const model::ChannelModel twelve = StoredModel("openai-image", "gpt-image-2", ImageDocument(12));
  const model::ChannelModel broken = StoredModel("openai-image", "gpt-image-2", "{oops");
  // The second round meets rules kept from the first, with a different row asked for each time.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // 13 is within this row's 15 and over the next row's 12, so rules taken from the wrong row
    // would turn the answers round.
    EXPECT_EQ(AdmissionMessage(fifteen, GptImageTask("1920x1088", "13")), "");
    EXPECT_EQ(AdmissionMessage(twelve, GptImageTask("1920x1088", "13")),
              "当前图片模型单次最多生成 12 张");
    EXPECT_EQ(AdmissionMessage(broken, GptImageTask("1920x1088", "13")),
              "当前图片模型能力参数无效");
  }
}

TEST(ChannelModelTaskTest, RulesAreKeptPerProtocolAndModelKey) {
  // One blank document: the defaults, and so the answers, come from the
  // row's protocol and the key the provider knows the model by.
  const model::ChannelModel plain = StoredModel("openai-image", "gpt-image-2", "{}");
  // The same document and model key as the row above, under another protocol.
  const model::ChannelModel gemini = StoredModel("gemini-image", "gpt-image-2", "{}");
  model::ChannelModel moss = StoredModel("openai-image", "gpt-image-2", "{}");
  // The same document and protocol; the name the provider uses is all that differs.
  moss.provider_model_key = "moss-image-1";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(AdmissionMessage(plain, GptImageTask("1920x1088", "12")), "");
    EXPECT_EQ(AdmissionMessage(gemini, GptImageTask("1920x1088", "12")),
              "图片尺寸不在当前模型支持范围内");
    // This limit of 1 follows the provider key; under `model_key` the same 12 images passed above.
    EXPECT_EQ(AdmissionMessage(moss, GptImageTask("1920x1088", "12")),
              "当前图片模型单次最多生成 1 张");
  }
}

TEST(ChannelModelTaskTest, RulesFollowEachTasksRoute) {
  // One row, tasks on different routes: a versioned image capability
  // skips the family size rules, and the managed channel relaxes the
  // Seedance pixel floor.
  const model::ChannelModel image = StoredModel("openai-image", "gpt-image-2", "{}");
  // 1080 is not a multiple of 16 (67 × 16 is 1072), so the size fails the family rule unless the
  // version lifts it.
  TaskInput versioned = GptImageTask("1920x1080", "1");
  versioned.config.image_capabilities_version = "1";
  ModelCapabilityConfig doc;
  doc.version = 1;
  doc.video = DefaultVideoCapabilityConfig("newapi", "seedance-2.0");
  const model::ChannelModel video =
      StoredModel("newapi", "seedance-2.0", EncodeModelCapabilityConfig(doc));
  auto video_task = [](std::string_view channel) {
    TaskInput t;
    t.mode = "video";
    t.prompt = "a harbour";
    t.config.channel_id = channel;
    t.config.interface_type = "newapi";
    t.config.model = "seedance-2.0";
    t.config.video_seconds = "5";
    MediaRef clip;
    clip.url = "https://cdn.example/clip";
    clip.bytes = 1;
    clip.width = 640;
    clip.height = 638;
    clip.duration_ms = 5000;
    t.reference_videos = {clip};
    return t;
  };
  const std::string floor =
      "第 1 个参考视频像素总量为 408320（640×638），需要 409600–8295044 "
      "像素；请调整这份素材的尺寸或更换原文件，修改生成分辨率不会改变参考素材";
  // The routes alternate on one row, so checks compiled for the previous task must not be reused
  // for the next.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(AdmissionMessage(image, GptImageTask("1920x1080", "1")),
              "图片尺寸宽高必须是 16 的倍数");
    EXPECT_EQ(AdmissionMessage(image, versioned), "");
    // 640 × 638 is 408320 pixels, just under the floor of 409600.
    EXPECT_EQ(AdmissionMessage(video, video_task("sys")), floor);
    // The same clip passes under the managed channel, whose name is recognised despite its blanks
    // and capital.
    EXPECT_EQ(AdmissionMessage(video, video_task(" Zolvex ")), "");
  }
}

TEST(ChannelModelTaskTest, FixedResolutionFollowsTheRow) {
  // Two video rows with one resolution each, in turn: each task is given
  // its own row's resolution.
  auto row = [](const std::string& resolution) {
    ModelCapabilityConfig doc = DefaultModelCapabilityConfigForModel("openai-video", "vid");
    doc.video->resolutions = {resolution};
    doc.video->default_resolution = resolution;
    return StoredModel("openai-video", "vid", EncodeModelCapabilityConfig(doc));
  };
  // Both rows share protocol and key, so their documents alone tell them apart.
  const model::ChannelModel hd = row("720p");
  const model::ChannelModel full = row("1080p");
  for (int round = 0; round < 2; ++round) {
    for (const model::ChannelModel* cm : {&hd, &full}) {
      TaskInput t;
      t.mode = "video";
      t.prompt = "a cat";
      t.config.channel_id = "sys";
      t.config.interface_type = "openai-video";
      t.config.model = "vid";
      t.config.video_seconds = "5";
      // Neither row offers this value, so the pass below also shows that the resolution is pinned
      // before the task is checked.
      t.config.vquality = "480p";
      Status s = ValidateChannelModelTask(*cm, t);
      ASSERT_TRUE(s) << s.error().Text();
      EXPECT_EQ(t.config.vquality, cm == &hd ? "720p" : "1080p") << round;
    }
  }
}

TEST(ChannelModelTaskTest, MoreModelsThanAThreadKeeps) {
  // Twelve rows, each allowing one more image a task, twice over: rules
  // given up for newer ones are made again, and each row answers alike.
  std::vector<model::ChannelModel> rows;
  // Row n allows n images and sits at index n - 1.
  for (int64_t n = 1; n <= 12; ++n)
    rows.push_back(StoredModel("openai-image", "gpt-image-2", ImageDocument(n)));
  for (int round = 0; round < 2; ++round) {
    for (int64_t n = 1; n <= 12; ++n) {
      SCOPED_TRACE(n);
      const model::ChannelModel& cm = rows[size_t(n - 1)];
      // Each row is tested on both sides of its limit: row 3 takes 3 images and refuses 4. Rules
      // kept from a neighbouring row would fail one of the two.
      EXPECT_EQ(AdmissionMessage(cm, GptImageTask("1024x1024", std::to_string(n))), "");
      EXPECT_EQ(AdmissionMessage(cm, GptImageTask("1024x1024", std::to_string(n + 1))),
                "当前图片模型单次最多生成 " + std::to_string(n) + " 张");
    }
  }
}

TEST(ChannelModelTaskTest, AnyChangedByteOfTheStoredDocumentIsSeen) {
  // One row whose document is changed in place, a byte at a time, to one
  // no capability document has: wherever the byte is, the task is refused
  // for the broken document, and once the byte is back it passes again.
  model::ChannelModel cm = StoredModel("openai-image", "gpt-image-2", ImageDocument(15));
  // A reference into the row, so each write below changes the document in place while its length
  // stays the same.
  std::string& document = cm.capability_config_json;
  // Well over 64 bytes, so the comparison for long texts is used, across several cache lines.
  ASSERT_GT(document.size(), 512u);
  for (size_t at = 0; at < document.size(); ++at) {
    SCOPED_TRACE(at);
    const char kept = document[at];
    // JSON allows this control character nowhere unescaped, so the document breaks whether the
    // byte lands in a name, a number or the punctuation.
    document[at] = '\x01';
    // A comparison that skipped this byte would find the kept rules of the intact document and let
    // the task pass.
    EXPECT_EQ(AdmissionMessage(cm, GptImageTask("1920x1088", "1")), "当前图片模型能力参数无效");
    document[at] = kept;
    // Putting the byte back must bring back the intact document's rules, not the broken one's.
    EXPECT_EQ(AdmissionMessage(cm, GptImageTask("1920x1088", "1")), "");
  }
}

}  // namespace
}  // namespace zolvex::modelcatalog
