/*
 * Checks the public catalogue functions against small in-memory documents, records and loaders, so
 * no database or network is involved. The snapshot tests build a channel document as text, project
 * it with PublicCatalogFromLocalSnapshot and inspect the resulting channels and models; Section
 * supplies the capability documents that must pass normalisation. The remaining tests call the
 * response, price, map and stored-model functions directly. One test replaces the process-wide
 * logger and puts it back through a scope guard, which is the only state that outlives a
 * statement's own values.
 */
#include "providers/modelcatalog/catalogues/public_catalog.h"

#include <gtest/gtest.h>

#include "base/kernel/json.h"
#include "base/kernel/logger.h"
#include "providers/modelcatalog/capability_normalize.h"
#include "providers/providerpreset/managed_service.h"
#include "store/model/workspace_records.h"

namespace zolvex::modelcatalog {
namespace {

// A stored capability document: the defaults of the protocol and model with
// one change, so the projection's own rules accept it.
std::string Section(std::string_view protocol, std::string_view model, std::string_view section) {
  ModelCapabilityConfig c = DefaultModelCapabilityConfigForModel(protocol, model);
  // The defaults may fill several sections, so those not asked for are dropped and the text
  // section goes in every case. An unknown section name therefore leaves a document without image,
  // video or text.
  if (section != "image") c.image.reset();
  if (section != "video") c.video.reset();
  c.text.reset();
  // The value 2 is the marker the tests look for later: finding it in the projected entry shows
  // that the stored document, or a workflow giving the same number, reached the result.
  if (c.image) c.image->max_outputs = 2;
  if (c.video) c.video->references.max_images = 2;
  return EncodeModelCapabilityConfig(c);
}

// Each channel covers one rule: "off" is disabled and must vanish, "u1" has a padded name and a
// blank model name that must not become a model, and the managed channel is recognised with no
// name given. The second "u1" entry has no models, so it can only affect the first one's name.
const std::string kDocument = R"({"channels":[
  {"id":"off","name":"Off","enabled":false,"models":["gpt-x"]},
  {"id":"u1","name":" Relay ","scope":"user","models":["gpt-x","img"," "],
   "modelProfiles":[
     {"model":"gpt-x","capability":"text","protocol":"openai"},
     {"model":"img","displayName":"Image","capability":"image","protocol":"openai-image",
      "capabilityConfig":)" + Section("openai-image", "img", "image") +
                              R"(}]},
  {"id":"zolvex","baseUrl":")" +
                              std::string(providerpreset::kManagedOrigin) +
                              R"(","models":["grok-imagine-video-1.5"],
   "modelProfiles":[{"model":"grok-imagine-video-1.5","capability":"video","protocol":"openai"}]},
  {"id":"u1","name":"Relay again","models":[]}]})";

TEST(PublicCatalogTest, LocalSnapshotProjection) {
  auto catalog = PublicCatalogFromLocalSnapshot(kDocument);
  ASSERT_TRUE(catalog) << catalog.error().Text();
  EXPECT_EQ(catalog->source, "system");
  EXPECT_TRUE(catalog->models.empty());
  // Four entries become two channels: "off" is dropped and the two "u1" entries are merged into
  // one at the position of the first.
  ASSERT_EQ(catalog->channels.size(), 2u);
  const PublicChannelCatalog& relay = catalog->channels[0];
  EXPECT_EQ(relay.id, "u1");
  EXPECT_EQ(relay.name, "Relay again");  // a later channel of the same id names it
  // Three names are listed, but the blank one is dropped, leaving "gpt-x" and "img" in document
  // order. The index used for "img" below relies on that order.
  ASSERT_EQ(relay.models.size(), 2u);
  for (const PublicChannelModel& m : relay.models) {
    EXPECT_TRUE(m.available);
    EXPECT_EQ(m.sort_order, 0);
    EXPECT_EQ(m.id, m.model_key);
    EXPECT_FALSE(*m.capability_declared);  // a user channel without "user" source
    EXPECT_FALSE(*m.managed_zolvex);
  }
  EXPECT_EQ(relay.models[1].display_name, "Image");
  ASSERT_TRUE(relay.models[1].capability_config);
  // This is the 2 written by Section, carried from the profile's own document into the generic
  // JSON object.
  EXPECT_EQ(relay.models[1].capability_config->at("image").at("maxOutputs"), 2);

  const PublicChannelCatalog& managed = catalog->channels[1];
  EXPECT_EQ(managed.name, "zolvex");  // no name: the id
  ASSERT_EQ(managed.models.size(), 1u);
  const PublicChannelModel& video = managed.models[0];
  EXPECT_EQ(video.protocol, "newapi");  // the hosted contract's protocol
  EXPECT_TRUE(*video.managed_zolvex);
  // The profile carries no capability document, so the three resolutions have to come from the
  // projection itself.
  const auto& resolutions = video.capability_config->at("video").at("resolutions").as_array();
  EXPECT_EQ(resolutions.size(), 3u);
}

// A model whose stored document the catalogue cannot use (a file written
// by hand) is left out with a line in the log naming it; the channel's
// other models stay.
TEST(PublicCatalogTest, AModelLeftOutIsSaidInTheLog) {
  // Declared before the guard so that it is destroyed after it: the sink captures this vector by
  // reference and must be uninstalled while the vector still exists.
  std::vector<std::string> lines;
  // Restores the previous logger in its destructor, because a failing ASSERT returns from the test
  // early and would otherwise leave a sink pointing at dead locals for the tests that follow.
  struct SinkGuard {
    Logger old;
    ~SinkGuard() { SwapProcessLogger(std::move(old)); }
  } guard{SwapProcessLogger([&](std::string_view line) { lines.emplace_back(line); })};
  // "partial" has an image section holding nothing but maxOutputs, while "img" has the complete
  // one from Section. Both are listed in the same channel, so the test can tell a dropped model
  // from a dropped channel.
  const std::string doc =
      R"({"channels":[{"id":"u1","models":["partial","img"],"modelProfiles":[)"
      R"({"model":"partial","capability":"image","capabilityConfig":{"image":{"maxOutputs":2}}},)"
      R"({"model":"img","capability":"image","protocol":"openai-image","capabilityConfig":)" +
      Section("openai-image", "img", "image") + "}]}]}";
  auto catalog = PublicCatalogFromLocalSnapshot(doc);
  ASSERT_TRUE(catalog) << catalog.error().Text();
  ASSERT_EQ(catalog->channels.size(), 1u);
  ASSERT_EQ(catalog->channels[0].models.size(), 1u);
  EXPECT_EQ(catalog->channels[0].models[0].model_key, "img");
  // Exactly one line also proves that the accepted model is projected without a warning.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("local channel model omitted from catalog channel=u1 model=partial: "),
            std::string::npos)
      << lines[0];
}

TEST(PublicCatalogTest, WorkflowOnlyForUnversionedUndeclaredVideo) {
  // The three models differ in what already settles their capability: "plug" has nothing,
  // "versioned" has a capabilities version with its document, and "mine" is marked as set by the
  // user. Just the first leaves room for a workflow.
  const std::string kDoc = R"({"channels":[{"id":"p","models":["plug","versioned","mine"],
    "modelProfiles":[
      {"model":"plug","capability":"video","protocol":"acme-video"},
      {"model":"versioned","capability":"video","protocol":"acme-video","videoCapabilitiesVersion":"v1",
       "capabilityConfig":)" +
                           Section("acme-video", "versioned", "video") + R"(},
      {"model":"mine","capability":"video","protocol":"acme-video","capabilitySource":"user"}]}]})";
  std::vector<std::string> asked;
  WorkflowLookup lookup = [&](std::string_view, std::string_view,
                              std::string_view model) -> std::optional<protocol::ManifestWorkflow> {
    // Records the model before answering, so the test sees which models were looked up and not
    // merely which results used a workflow.
    asked.emplace_back(model);
    protocol::ManifestWorkflow w;
    protocol::Parameter images;
    images.name = "images";
    images.type = "array";
    // The limit of the "images" array parameter is what should surface as references.maxImages, so
    // 2 here becomes the 2 expected at the end for "plug".
    images.max = 2;
    w.parameters = {images};
    return w;
  };
  auto catalog = PublicCatalogFromLocalSnapshot(kDoc, lookup);
  ASSERT_TRUE(catalog) << catalog.error().Text();
  // Comparing the whole vector also catches a repeated lookup of the same model.
  EXPECT_EQ(asked, (std::vector<std::string>{"plug"}));
  ASSERT_EQ(catalog->channels.size(), 1u);
  ASSERT_EQ(catalog->channels[0].models.size(), 3u);
  EXPECT_EQ(catalog->channels[0]
                .models[0]
                .capability_config->at("video")
                .at("references")
                .at("maxImages"),
            2);
  // The capabilities version is enough to count as declared, although this profile names no
  // capability source.
  EXPECT_TRUE(*catalog->channels[0].models[1].capability_declared);
}

TEST(PublicCatalogTest, UnreadableDocumentIsAnError) {
  // Text that is present but broken is an error, whereas empty text means no configuration and
  // succeeds with no channels.
  EXPECT_FALSE(PublicCatalogFromLocalSnapshot("{"));
  auto empty = PublicCatalogFromLocalSnapshot("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->channels.empty());
}

TEST(PublicCatalogTest, ResponsesKeepBothListsAsArrays) {
  // Compares the written text, so the key order and the empty arrays are both fixed; a null or a
  // missing key would fail.
  EXPECT_EQ(WriteJson(CatalogResponseToJson(NewCatalogResponse("system", {}, {}))),
            R"({"source":"system","models":[],"channels":[]})");
  PublicLogicalModel logical;
  logical.id = "lm";
  PublicChannelCatalog channel;
  channel.id = "c";
  // Both lists are filled on purpose: the source alone decides which survives, and an unknown
  // source keeps neither.
  CatalogResponse frontend = NewCatalogResponse("frontend", {logical}, {channel});
  EXPECT_EQ(frontend.models.size(), 1u);
  EXPECT_TRUE(frontend.channels.empty());
  CatalogResponse other = NewCatalogResponse("other", {logical}, {channel});
  EXPECT_TRUE(other.models.empty() && other.channels.empty());
}

TEST(PublicCatalogTest, BuildCallsOnlyTheChosenLoader) {
  // The counters span both builds below, so a final count of one each means that neither build
  // touched the other's loader.
  int logical_calls = 0;
  int system_calls = 0;
  LogicalModelLoader logical =
      [&](const std::optional<ModelRequestIntent>&) -> Result<std::vector<PublicLogicalModel>> {
    ++logical_calls;
    return Fail("logical store down");
  };
  SystemChannelLoader system = [&](const std::optional<ModelRequestIntent>& intent)
      -> Result<std::vector<PublicChannelCatalog>> {
    ++system_calls;
    // The intent is dereferenced without a check, which holds because the one build that reaches
    // this loader passes an intent.
    EXPECT_EQ(intent->capability, "video");
    return std::vector<PublicChannelCatalog>{PublicChannelCatalog{}};
  };
  ModelRequestIntent intent;
  intent.capability = "video";
  auto channels = BuildModelCatalogResponse(false, logical, system, intent);
  ASSERT_TRUE(channels);
  EXPECT_EQ(channels->source, "system");
  EXPECT_EQ(channels->channels.size(), 1u);
  // No intent is passed here, and the loader's failure must come back with its text unchanged
  // instead of falling back to the system channels.
  auto failed = BuildModelCatalogResponse(true, logical, system);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "logical store down");
  EXPECT_EQ(logical_calls, 1);
  EXPECT_EQ(system_calls, 1);
}

TEST(PublicCatalogTest, SanitizeAndMap) {
  EXPECT_EQ(SanitizeChannelModel(nullptr).error().Text(), "渠道模型为空");
  model::ChannelModel unsupported;
  unsupported.capability = "smell";
  EXPECT_FALSE(SanitizeChannelModel(&unsupported));

  ModelCapabilityConfig config;
  config.version = 1;
  config.video = VideoCapabilityConfig{};
  // Engaged but empty: the map must keep this as {} and not treat it like an absent field.
  config.video->operation_references.emplace();
  auto object = ModelCapabilityConfigToMap(config);
  ASSERT_TRUE(object && object->has_value());
  EXPECT_TRUE((*object)->at("video").as_object().at("operationReferences").as_object().empty());
  // Having no document is a success holding nothing, not an error, so the result can be
  // dereferenced.
  EXPECT_FALSE(ModelCapabilityConfigToMap(std::nullopt)->has_value());
}

TEST(PublicCatalogTest, PricesByCapabilityAndChannel) {
  LocalChannelModel m;
  m.capability = "image";
  m.channel_id = "u1";
  // Both price texts are set, yet neither may appear: the price table needs the managed channel,
  // and the video prices need a video model.
  m.pricing = R"({"mode":"per_request","per_request_cny":0.5})";
  m.video_pricing = R"({"lines":["x"]})";
  PublicPriceSet none = PublicPrices(m);
  EXPECT_FALSE(none.pricing || none.video_pricing);
  // Changing nothing but the channel id makes the same price table visible.
  m.channel_id = "zolvex";
  EXPECT_TRUE(PublicPrices(m).pricing.has_value());
}

}  // namespace
}  // namespace zolvex::modelcatalog
