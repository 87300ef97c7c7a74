/*
 * Checks the draft pipeline from JSON request body to finished capability document. Most tests
 * decode a body with one helper and normalise the result, while refusals are compared through a
 * second helper that reduces the outcome to a string. The cases follow the pipeline's choices:
 * catalogue version, model identity, hosted contract, drafted sections and workflow lookup. Where
 * a result should equal the defaults, it is compared with the live defaults instead of a copied
 * list.
 */
#include "providers/modelcatalog/catalogues/capability_draft.h"

#include <gtest/gtest.h>

#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "providers/modelcatalog/capability_normalize.h"

namespace zolvex::modelcatalog {
namespace {

using Strings = std::vector<std::string>;

// Going through the decoder lets a test write the draft as the front end sends it. Use it only for
// bodies that should decode, since the result is dereferenced; tests of decoding refusals call the
// decoder themselves.
ModelCapabilityDraft Draft(std::string_view body) {
  auto object = ParseJsonObject(body);
  EXPECT_TRUE(object) << body;
  auto draft = DecodeModelCapabilityDraft(*object);
  EXPECT_TRUE(draft) << draft.error().Text();
  return *draft;
}

// Returns the refusal's message, or a marker string when the draft was accepted or failed in some
// other way, so a failed comparison shows what happened. The status and reason are checked here on
// behalf of the callers.
std::string Refusal(const ModelCapabilityDraft& draft) {
  auto out = NormalizeModelCapabilityDraft(draft);
  if (out) return "accepted";
  const AppError* app = FindAppError(out.error());
  if (app == nullptr || app->status != 400 || app->reason != "invalid_argument")
    return "not an invalid argument: " + out.error().Text();
  return app->message;
}

TEST(CapabilityDraftTest, CatalogueVersionTakesTheDraftedVideoAlone) {
  // A version without a drafted video section is refused, not filled from defaults.
  EXPECT_EQ(Refusal(Draft(R"({"model":"m","videoCapabilitiesVersion":"v3"})")),
            "当前视频模型能力尚未加载，请在设置中刷新模型列表");
  ModelCapabilityConfig drafted = DefaultModelCapabilityConfigForModel("newapi", "kling-x");
  // The duration is filled by position, so reordering its fields would change the meaning. The
  // third value, 5, is the maximum looked for at the end of the test.
  drafted.video->duration = {"range", 1, 5, 1, 0, false, {}, 2};
  // The draft names an image model and the image capability on purpose: with a version present
  // neither may influence the result, which must hold the video section alone.
  auto out = NormalizeModelCapabilityDraft(
      Draft(R"({"model":"doubao-seedream-4-0-250828","capability":"image",)"
            R"("videoCapabilitiesVersion":"v3","capabilityConfig":)" +
            EncodeModelCapabilityConfig(drafted) + "}"));
  ASSERT_TRUE(out) << out.error().Text();
  ASSERT_TRUE(out->has_value());
  EXPECT_EQ((*out)->version, 1);
  EXPECT_FALSE((*out)->image.has_value());
  EXPECT_FALSE((*out)->text.has_value());
  ASSERT_TRUE((*out)->video.has_value());
  EXPECT_EQ((*out)->video->duration.max, 5);
}

TEST(CapabilityDraftTest, IdentityOfTheModel) {
  EXPECT_EQ(Refusal(Draft(R"({"model":"m","capability":"imagery"})")), "模型能力类型无效");
  // A capability of blanks counts as empty, so "type" is consulted next and its bad word causes
  // the refusal.
  EXPECT_EQ(Refusal(Draft(R"({"model":"m","capability":" ","type":"Imagery"})")),
            "模型能力类型无效");

  // No protocol: "video" is normalised under "newapi", nothing at all as an
  // "openai" text model that still gets image and video defaults.
  auto video = NormalizeModelCapabilityDraft(Draft(R"({"model":"kling-x","capability":"video"})"));
  // The padded upper-case protocol must behave like "newapi". The encoded documents are compared
  // whole, so a difference in any section would show.
  auto newapi = NormalizeModelCapabilityDraft(
      Draft(R"({"model":"kling-x","capability":"video","protocol":" NEWAPI "})"));
  ASSERT_TRUE(video && newapi);
  EXPECT_EQ(EncodeModelCapabilityConfig(**video), EncodeModelCapabilityConfig(**newapi));
  auto bare = NormalizeModelCapabilityDraft(Draft(R"({"model":"gpt-x"})"));
  ASSERT_TRUE(bare && bare->has_value());
  EXPECT_TRUE((*bare)->text && (*bare)->image && (*bare)->video);
}

TEST(CapabilityDraftTest, HostedModelsFollowTheirContract) {
  // The channel "zolvex" in any case, without an address, is the managed
  // service: its contract makes this a video model whatever the draft said.
  auto hosted = NormalizeModelCapabilityDraft(Draft(
      R"({"model":"grok-imagine-video-1.5","capability":"image","protocol":"openai-image","channelId":"ZolVex"})"));
  ASSERT_TRUE(hosted && hosted->has_value()) << (hosted ? "" : hosted.error().Text());
  ASSERT_TRUE((*hosted)->video);
  // The draft asked for an image model, so this list can only come from the hosted path having
  // replaced both capability and protocol.
  EXPECT_EQ((*hosted)->video->resolutions, (Strings{"480p", "720p", "1080p"}));
  EXPECT_EQ((*hosted)->video->references.max_images, 1);

  // The same model on another relay keeps its own defaults.
  auto relay = NormalizeModelCapabilityDraft(Draft(
      R"({"model":"grok-imagine-video-1.5","protocol":"newapi","channelId":"zolvex","baseUrl":"https://relay.example"})"));
  ASSERT_TRUE(relay && relay->has_value());
  EXPECT_NE((*relay)->video->resolutions, (Strings{"480p", "720p", "1080p"}));
}

TEST(CapabilityDraftTest, DraftedSections) {
  auto text = NormalizeModelCapabilityDraft(Draft(
      R"({"model":"gpt-x","capabilityConfig":{"text":{"references":{"promptMaxChars":0}}}})"));
  ASSERT_TRUE(text && text->has_value()) << (text ? "" : text.error().Text());
  // The drafted 0 is replaced by the default limit, and the streaming flag that was left out is
  // filled as well.
  EXPECT_EQ((*text)->text->references.prompt_max_chars, 32000);
  EXPECT_EQ((*text)->text->streaming, true);

  // 150 images is past the permitted range. Only the label inside the message is matched, which
  // leaves the rest of the wording free to change.
  std::string refusal = Refusal(
      Draft(R"({"model":"gpt-x","capabilityConfig":{"text":{"references":{"maxImages":150}}}})"));
  EXPECT_NE(refusal.find("最大图片引用数"), std::string::npos) << refusal;

  // A Seedream image model always gets its defaults.
  auto seedream = NormalizeModelCapabilityDraft(Draft(
      R"({"model":"doubao-seedream-4-0-250828","capability":"image","protocol":"volcengine-ark-image",
          "capabilityConfig":{"image":{"maxOutputs":1,"size":{"parameter":"size","values":["1x1"],"default":"1x1"}}}})"));
  ASSERT_TRUE(seedream && seedream->has_value()) << (seedream ? "" : seedream.error().Text());
  auto defaults =
      DefaultModelCapabilityConfigForModel("volcengine-ark-image", "doubao-seedream-4-0-250828");
  // The drafted "1x1" list must leave no trace.
  EXPECT_EQ((*seedream)->image->size.values, defaults.image->size.values);
}

TEST(CapabilityDraftTest, WorkflowDeclaresTheVideoDefaults) {
  std::vector<std::string> asked;
  WorkflowLookup lookup = [&](std::string_view protocol, std::string_view capability,
                              std::string_view model) -> std::optional<protocol::ManifestWorkflow> {
    // Recording the arguments shows how often the lookup ran and what it was given.
    asked.push_back(std::string(protocol) + "|" + std::string(capability) + "|" +
                    std::string(model));
    protocol::ManifestWorkflow w;
    protocol::Parameter images;
    images.name = "images";
    images.type = "array";
    // This maximum is what must come back as max_images, and an image array parameter is also what
    // yields the two image-based operations beside text_to_video.
    images.max = 2;
    protocol::Parameter prompt;
    prompt.name = "prompt";
    w.parameters = {images, prompt};
    return w;
  };
  CapabilityNormalizer normalizer(lookup);
  // Calling through the interface covers the virtual method that the HTTP layer uses.
  ModelCapabilityPort& port = normalizer;
  auto out = port.NormalizeModelCapabilityDraft(
      Draft(R"({"model":" plug-model ","capability":"video","protocol":"acme-video"})"));
  ASSERT_TRUE(out && out->has_value()) << (out ? "" : out.error().Text());
  EXPECT_EQ((*out)->video->references.max_images, 2);
  EXPECT_EQ((*out)->video->operations,
            (Strings{"text_to_video", "image_to_video", "reference_to_video"}));
  // Exactly one call is expected, with the spaces around the model name already trimmed.
  EXPECT_EQ(asked, (Strings{"acme-video|video|plug-model"}));

  // An image model never asks.
  asked.clear();
  // No capability is drafted here, so it is derived from the "gemini-image" protocol before the
  // lookup is considered.
  ASSERT_TRUE(normalizer.NormalizeModelCapabilityDraft(
      Draft(R"({"model":"x","protocol":"gemini-image"})")));
  EXPECT_TRUE(asked.empty());
}

// A typed document this program cannot use is refused as typed, with the
// words the field shows; the merge with the defaults never stands in for
// it. What is left out is still filled.
TEST(CapabilityDraftTest, ATypedDocumentThatCannotBeUsedIsRefusedNotReplaced) {
  struct Case {
    const char* document;
    const char* refusal;  // "" when accepted
    int64_t outputs = 0;  // the count kept, when accepted and typed
  };
  // 0 and 101 lie just outside the accepted 1 to 100, and "MaxOutputs" proves that key case does
  // not evade the check. Strings are refused even when they spell a valid number, for the count
  // and the version alike. A null count is treated as left out, so the default fills it.
  const Case cases[] = {
      {R"({"version":1,"image":{"maxOutputs":0}})", "单次图片数量必须在 1-100 之间"},
      {R"({"image":{"MaxOutputs":101}})", "单次图片数量必须在 1-100 之间"},
      {R"({"image":{"maxOutputs":"2"}})", "单次图片数量必须在 1-100 之间"},
      {R"({"version":9,"image":{"maxOutputs":2}})", "能力配置版本仅支持 1"},
      {R"({"version":"1"})", "能力配置版本仅支持 1"},
      {R"({"version":1,"image":{"maxOutputs":4}})", "", 4},
      {R"({"image":{"maxOutputs":null}})", ""},
      {R"({"image":{"quality":{"supported":false}}})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    const std::string body =
        std::string(R"({"model":"gpt-image-1","capability":"image","capabilityConfig":)") +
        c.document + "}";
    // The Draft helper would report a failure here, because these refusals arise while decoding.
    auto object = ParseJsonObject(body);
    ASSERT_TRUE(object);
    auto draft = DecodeModelCapabilityDraft(*object);
    if (*c.refusal == '\0') {
      ASSERT_TRUE(draft) << draft.error().Text();
      auto out = NormalizeModelCapabilityDraft(*draft);
      ASSERT_TRUE(out && out->has_value()) << (out ? "" : out.error().Text());
      // Holds for accepted cases that type no count too, which shows that the gap was filled with
      // a usable default.
      EXPECT_GE((*out)->image->max_outputs, 1);
      if (c.outputs != 0) {
        EXPECT_EQ((*out)->image->max_outputs, c.outputs);
      }
      continue;
    }
    // The draft must fail before normalising begins, as the defaults are merged only there.
    ASSERT_FALSE(draft);
    const AppError* app = FindAppError(draft.error());
    ASSERT_NE(app, nullptr) << draft.error().Text();
    EXPECT_EQ(app->status, 400);
    EXPECT_EQ(app->message, c.refusal);
    // The refusal names the member of the draft it is about.
    ASSERT_TRUE(app->details && app->details->contains("field"));
    // The expected path is chosen by the start of the message. It uses the standard spelling
    // "maxOutputs" even for the case that typed "MaxOutputs".
    EXPECT_EQ(app->details->at("field"), std::string_view(c.refusal).starts_with("能力配置版本")
                                             ? "capabilityConfig.version"
                                             : "capabilityConfig.image.maxOutputs");
  }
}

TEST(CapabilityDraftTest, DecodingRefusesWrongTypes) {
  auto object = ParseJsonObject(R"({"model":5})");
  EXPECT_FALSE(DecodeModelCapabilityDraft(*object));
  // Null leaves the optional unset, so such a draft takes the ordinary path and not the catalogue
  // one.
  auto blank = Draft(R"({"model":"m","videoCapabilitiesVersion":null})");
  EXPECT_FALSE(blank.video_capabilities_version.has_value());
}

}  // namespace
}  // namespace zolvex::modelcatalog
