/*
 * Checks how managed image requests are built, first through the mapping functions alone and then
 * through whole runs against a scripted client. The size, quality and option tests feed tables of
 * inputs to the mappers and compare exact results, where an empty string or object means that
 * nothing was chosen. The runner fixture puts the media state, the submission key and the client
 * factory into the Context, and RunManagedImageTask works from what it finds there. The scripted
 * client records requests and references, which the tests read back after the run.
 */
#include "providers/generation/managed/managed_image.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <memory>
#include <string>
#include <vector>

#include "base/testing/temp_dir.h"
#include "providers/failure/errors.h"
#include "providers/generation/managed/managed_client.h"
#include "providers/generation/managed/managed_test_support.h"
#include "providers/generation/transport/http.h"

namespace zolvex::generation {
namespace {

namespace json = boost::json;
using modelcatalog::ImageCapabilityConfig;

// Fills in just the size rules. An empty list with `custom` set describes a model that takes free
// sizes, and an empty default names no tier.
ImageCapabilityConfig Sizes(std::vector<std::string> values, bool custom = false,
                            std::string default_size = "") {
  ImageCapabilityConfig c;
  c.size.parameter = "size";
  c.size.values = std::move(values);
  c.size.allow_custom = custom;
  c.size.default_value = std::move(default_size);
  return c;
}

TEST(ManagedImageSize, MapsOntoTheCapability) {
  // The default says "4k" and the preset tier "4K", so the preset case below also shows that tiers
  // match regardless of case.
  ImageCapabilityConfig presets = Sizes({}, true, "4k");
  presets.size.presets = {{.tier = "2K", .ratio = "16:9", .size = "2560x1440"},
                          {.tier = "4K", .ratio = "16:9", .size = "3840x2160"}};
  // Without a default tier, 16:9 takes the first preset, 2560x1440, instead of the 4K one.
  ImageCapabilityConfig first_preset = presets;
  first_preset.size.default_value = "";
  ImageCapabilityConfig ratio_param = Sizes({"1:1", "16:9"});
  ratio_param.size.parameter = "aspect_ratio";
  const ImageCapabilityConfig three = Sizes({"1024x1024", "1536x1024", "1024x1536"});
  // Rows point at the capabilities instead of copying them, so these locals must live until the
  // loop ends. A null pointer stands for having no capability.
  struct Case {
    const char* name;
    const ImageCapabilityConfig* capability;
    std::string size;
    std::string want;
  };
  const ImageCapabilityConfig upper = Sizes({"1024x1024", "1536x1024", "1024X1536"});
  const ImageCapabilityConfig square = Sizes({"1024x1024", "2048x2048"});
  const ImageCapabilityConfig custom_2k = Sizes({}, true, "2K");
  const ImageCapabilityConfig custom = Sizes({}, true);
  const ImageCapabilityConfig tiers = Sizes({" 1K", "2K"});
  // The multiplication sign is split from "1536" because a hex escape swallows the hex digits that
  // follow it. Shapes are compared, not areas: 16:9 is 1.78 and 1536x1024, at 1.5, is nearest,
  // while 4096x4096 ties with both squares. A 2K default gives an area of 2048 * 2048: the width
  // sqrt(4194304 * 16 / 9) = 2730.7 goes to 2736, the nearest multiple of 16, and the height is
  // 1536. Without a default, 5:4 stays near 1024 * 1024, with 1144.9 and 915.9 becoming 1152 and
  // 912.
  const Case cases[] = {
      {"times sign, capability spelling", &upper,
       "1024\xC3\x97"
       "1536",
       "1024X1536"},
      {"ratio to the closest value", &three, "16:9", "1536x1024"},
      {"declared value kept", &square, "2048X2048", "2048x2048"},
      {"equal distance: the first wins", &square, "4096x4096", "1024x1024"},
      {"custom ratio over a 2K default", &custom_2k, "16:9", "2736x1536"},
      {"custom ratio without a default", &custom, "5:4", "1152x912"},
      {"custom 16:9 without a default", &custom, "16:9", "1824x1024"},
      {"custom pixel size kept", &custom, "1000x700", "1000x700"},
      {"preset of the default tier", &presets, "16:9", "3840x2160"},
      {"first preset without a default", &first_preset, "16:9", "2560x1440"},
      {"no pixel values: the first, trimmed", &tiers, "3:2", "1K"},
      {"unknown word", &three, "huge", ""},
      {"auto", &three, "AUTO", ""},
      {"empty", &three, "  ", ""},
      {"aspect ratio parameter", &ratio_param, "1920x1080", "16:9"},
      {"no capability: ratio to pixels", nullptr, "16:9", "1824x1024"},
      {"no capability: word kept", nullptr, "2K", "2K"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ManagedImageSize(c.capability, c.size), c.want);
  }
}

// A declared list supplies its own spelling ("HD" gives "hd") and drops words it lacks. Supported
// without a list lets "ultra" through, unsupported drops even a listed value, and no capability
// keeps the word with its blanks trimmed.
TEST(ManagedImageQuality, MapsOntoTheCapability) {
  ImageCapabilityConfig supported;
  supported.quality.supported = true;
  supported.quality.values = {"hd", "standard"};
  ImageCapabilityConfig open;
  open.quality.supported = true;
  ImageCapabilityConfig unsupported;
  unsupported.quality.values = {"hd"};
  struct Case {
    const ImageCapabilityConfig* capability;
    std::string quality;
    std::string want;
  };
  const Case cases[] = {
      {&supported, "HD", "hd"},  {&supported, "ultra", ""}, {nullptr, " HD ", "HD"},
      {&open, "ultra", "ultra"}, {&unsupported, "hd", ""},  {&supported, "auto", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quality);
    EXPECT_EQ(ManagedImageQuality(c.capability, c.quality), c.want);
  }
  supported.size.values = {"1024x1024"};
  EXPECT_EQ(ManagedImageSizeAndQuality(&supported, "1024x1024", "HD"),
            (std::pair<std::string, std::string>{"1024x1024", "hd"}));
}

TEST(ManagedImageSize, AreaAndParsing) {
  // "2K" counts as 2048 squared, 4194304. Zero and unreadable sizes both come out as 0, so the
  // area alone does not tell them apart.
  EXPECT_EQ(ImageSizeArea("2K"), 4194304.0);
  EXPECT_EQ(ImageSizeArea(" 100x20 "), 2000.0);
  EXPECT_EQ(ImageSizeArea("0K"), 0.0);
  EXPECT_EQ(ImageSizeArea("fooK"), 0.0);
  EXPECT_TRUE(ParseImageRatio(" 16 : 9").valid);
  EXPECT_FALSE(ParseImageRatio("16:0").valid);
  EXPECT_FALSE(ParseImagePixels("-1x5").valid);
  EXPECT_TRUE(ParseImagePixels("10X5").valid);
}

TEST(ManagedImageOptions, FollowTheConfiguration) {
  // `want` is the whole object, so an unexpected extra key fails a row just as a missing one does.
  struct Case {
    const char* name;
    std::function<void(Input&)> set;
    json::object want;
  };
  const Case cases[] = {
      {"transparent forces png",
       [](Input& in) {
         // Transparency overrules the jpeg set on the next line: the result says png.
         in.config.transparent_background = "true";
         in.config.seedream.output_format = "jpeg";
       },
       {{"background", "transparent"}, {"output_format", "png"}}},
      {"count", [](Input& in) { in.config.count = "2"; }, {{"n", 2}}},
      {"count with a blank", [](Input& in) { in.config.count = " 2"; }, {}},
      {"count zero", [](Input& in) { in.config.count = "0"; }, {}},
      {"seedream 4.0 keeps fast",
       [](Input& in) {
         // With this model an unset watermark is sent as false; the gpt-image-1 row below expects
         // no watermark key.
         in.config.model = "doubao-seedream-4-0-250828";
         in.config.seedream.optimize = "fast";
       },
       {{"optimize_prompt_options", {{"mode", "fast"}}}, {"watermark", false}}},
      {"other model keeps fast, no watermark",
       [](Input& in) {
         in.config.model = "gpt-image-1";
         in.config.seedream.optimize = "fast";
       },
       {{"optimize_prompt_options", {{"mode", "fast"}}}}},
      {"sequential images",
       [](Input& in) {
         // 20 images are asked for and 12 come out: with the 3 references that makes 15. In the
         // next row 14 references would leave room for one image, and no sequence options are
         // sent.
         in.config.seedream.max_images = "20";
         in.reference_images.resize(3);
       },
       {{"sequential_image_generation", "auto"},
        {"sequential_image_generation_options", {{"max_images", 12}}}}},
      {"too many references for a sequence",
       [](Input& in) {
         in.config.seedream.max_images = "20";
         in.reference_images.resize(14);
       },
       {}},
      {"layers",
       [](Input& in) { in.config.seedream.mode = "layers"; },
       {{"layer_decomposition", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Input in;
    in.mode = "image";
    c.set(in);
    // The streamed text is evaluated only when the comparison fails, so the second call serves the
    // failure message alone.
    EXPECT_EQ(ManagedImageOptions(in), c.want) << json::serialize(ManagedImageOptions(in));
  }
  // A lite Seedream model: "fast" becomes "standard", WebP becomes PNG.
  Input lite;
  lite.config.model = "doubao-seedream-5-0-260128";
  lite.config.seedream.optimize = "Fast";
  lite.config.seedream.output_format = "WEBP";
  lite.config.seedream.watermark = "true";
  EXPECT_EQ(ManagedImageOptions(lite),
            json::parse(R"({"output_format":"png","optimize_prompt_options":{"mode":"standard"},)"
                        R"("watermark":true})")
                .as_object());
}

class ManagedImageRunnerTest : public ::testing::Test {
 protected:
  ManagedImageRunnerTest()
      : state_(std::make_shared<SqliteMediaState>((dir_ / "state.db").string())),
        script_(std::make_shared<ClientScript>()) {}

  // Without `key` the Context carries no submission key, which is how the last test provokes the
  // refusal.
  Context Call(bool key = true) {
    CallRuntime rt;
    rt.managed_media = state_;
    rt.call.task_id = "t1";
    Context ctx = WithRuntime(Context::Background(), rt);
    if (key) ctx = WithSubmissionKey(ctx, "sub-1");
    return WithMediaClientFactory(ctx, ScriptedClients(script_));
  }

  // Has to stay declared before state_: members are initialized in declaration order, and the
  // database path is built from dir_.
  testing::TempDir dir_;
  std::shared_ptr<SqliteMediaState> state_;
  std::shared_ptr<ClientScript> script_;
};

// There are no reference images here; the mask alone turns the operation into "edit". It travels
// as the single reference, identified by its storage key and limited to the capability's 1000
// bytes.
TEST_F(ManagedImageRunnerTest, HandsTheClientOneEditRequest) {
  Input in;
  in.mode = "image";
  in.prompt = "a cat";
  in.config.credential_ref = "zolvex";
  in.config.model = "gpt-image-1";
  in.config.system_prompt = "  be brief \n";
  in.config.size = "1024x1024";
  in.image_capability.emplace();
  in.image_capability->references.max_image_bytes = 1000;
  in.image_capability->size.allow_custom = true;
  in.mask.emplace();
  in.mask->storage_key = "resource:mask-1";
  in.mask->id = "not-sent";
  script_->answer = [](const Context&, const MediaRequest&) -> zolvex::Result<JsonMap> {
    return JsonMap(json::object{{"mode", "image"}, {"images", json::array{}}});
  };

  auto got = RunManagedImageTask(Call(), in);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(json::value(*got->get()), json::parse(R"({"mode":"image","images":[]})"));
  ASSERT_EQ(script_->requests.size(), 1u);
  const MediaRequest& r = script_->requests[0];
  EXPECT_EQ(r.task_ref, "sub-1");
  EXPECT_EQ(r.media_type, "image");
  EXPECT_EQ(r.operation, "edit");
  // The system prompt is trimmed and set before the prompt with a blank line between them.
  EXPECT_EQ(r.prompt, "be brief\n\na cat");
  // A custom pixel size is sent as asked.
  EXPECT_EQ(json::value(*r.options.get()), json::parse(R"({"size":"1024x1024"})"));
  ASSERT_EQ(script_->references[0].size(), 1u);
  const LocalMediaReference& mask = script_->references[0][0];
  EXPECT_EQ(mask.reference.kind, "image");
  EXPECT_EQ(mask.reference.role, "mask");
  EXPECT_EQ(mask.storage_key, "resource:mask-1");
  EXPECT_EQ(mask.max_bytes, 1000);
  EXPECT_EQ(*state_->Count("t1"), 1);
}

TEST_F(ManagedImageRunnerTest, GenerateWithoutReferencesAndNoKeyFailsUnsent) {
  Input in;
  in.mode = "image";
  in.prompt = "p";
  in.config.credential_ref = "zolvex";
  auto ok = RunManagedImageTask(Call(), in);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(script_->requests.back().operation, "generate");
  EXPECT_EQ(script_->requests.back().prompt, "p");
  EXPECT_FALSE(script_->requests.back().options.present());

  // Uses the same input without a key. The error must come before the client is reached, so the
  // request count stays at the 1 left by the first run.
  auto unsent = RunManagedImageTask(Call(false), in);
  ASSERT_FALSE(unsent);
  EXPECT_NE(unsent.error().As<failure::RequestPreparationError>(), nullptr);
  EXPECT_NE(unsent.error().Text().find("图片请求缺少持久化提交标识"), std::string::npos);
  EXPECT_EQ(script_->requests.size(), 1u);
}

}  // namespace
}  // namespace zolvex::generation
