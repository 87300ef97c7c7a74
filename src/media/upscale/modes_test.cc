#include "media/upscale/modes.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <limits>

#include "base/kernel/json.h"

namespace zolvex::upscale {
namespace {

constexpr char kScaleMessage[] = "error: 请选择素材、官方算力及 1–4 倍整数倍率";

Request ImageRequest(std::string model = "Standard V2", double scale = 2) {
  Request r;
  r.resource_id = "res_1";
  r.channel_id = "zolvex";
  r.mode = "precision";
  r.model = std::move(model);
  r.scale = scale;
  return r;
}

std::string Resolve(std::string_view media_type, const std::optional<std::vector<Mode>>& modes,
                    const Request& r) {
  auto id = ResolveModelID(media_type, modes, r);
  return id ? *id : "error: " + id.error().Text();
}

TEST(TopazModesTest, BuiltinModes) {
  auto modes = Modes();
  ASSERT_EQ(modes.size(), 4u);
  EXPECT_EQ(WriteJson(ModeToJson(modes[0])),
            R"({"mediaType":"image","mode":"precision","models":["Standard V2"],)"
            R"("modelOptions":[{"id":"topaz-standard-v2","label":"Standard V2"}],)"
            R"("scales":[1,2,3,4],"outputFormats":["png","jpeg"]})");
  EXPECT_EQ(modes[3].model_options[0].id, "topaz-starlight-fast-2");
  EXPECT_EQ(modes[2].output_formats, std::vector<std::string>{"mp4"});
  modes[0].models.clear();
  EXPECT_EQ(Modes()[0].models.size(), 1u);
}

TEST(TopazModesTest, ResolveRequests) {
  struct Case {
    std::string_view media_type;
    Request request;
    std::string want;
  } cases[] = {
      {"image", ImageRequest(), "topaz-standard-v2"},
      {"image", ImageRequest("topaz-standard-v2"), "topaz-standard-v2"},
      {"image", ImageRequest(" Standard V2 ", 4), "topaz-standard-v2"},
      {"image", ImageRequest("Standard V2", 2.5), kScaleMessage},
      {"image", ImageRequest("Standard V2", 0), kScaleMessage},
      {"image", ImageRequest("Standard V2", 5), kScaleMessage},
      {"image", ImageRequest("Standard V2", std::numeric_limits<double>::quiet_NaN()),
       kScaleMessage},
      {"image", ImageRequest("Standard V2", std::numeric_limits<double>::infinity()),
       kScaleMessage},
      {"image", ImageRequest("   "), "error: 请选择超分模型"},
      {"video", ImageRequest(), "error: 此素材的模式或模型不受支持"},
      {"image", ImageRequest("Wonder 3.5"), "error: 此素材的模式或模型不受支持"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Resolve(c.media_type, std::nullopt, c.request), c.want)
        << c.request.model << " " << c.request.scale;
  Request other = ImageRequest();
  other.channel_id = "Zolvex";
  EXPECT_EQ(Resolve("image", std::nullopt, other), kScaleMessage);
  Request no_resource = ImageRequest();
  no_resource.resource_id = " ";
  EXPECT_EQ(Resolve("image", std::nullopt, no_resource), kScaleMessage);
}

TEST(TopazModesTest, FormatAndStrength) {
  struct Case {
    std::string format, strength, want;
  } cases[] = {
      {"webp", "", "error: 输出格式不受支持"},
      {"PNG", "", "error: 输出格式不受支持"},
      {"", "", "topaz-standard-v2"},
      {"jpeg", "low", "topaz-standard-v2"},
      {"", "high", "error: 当前超分模型仅支持默认增强强度"},
  };
  for (const Case& c : cases) {
    Request r = ImageRequest();
    r.output_format = c.format;
    r.enhancement_strength = c.strength;
    EXPECT_EQ(Resolve("image", std::nullopt, r), c.want) << c.format << "|" << c.strength;
    EXPECT_EQ(static_cast<bool>(Validate("image", r)), !c.want.starts_with("error"));
  }
}

TEST(TopazModesTest, UpstreamModes) {
  EXPECT_EQ(ModesFromUpstream({}).size(), 4u);
  EXPECT_TRUE(ModesFromUpstream({{"x", "", "audio", "precision", "", ""}}).empty());
  auto modes = ModesFromUpstream({
      {" topaz-starlight-fast-2 ", "Starlight Fast 2", "video", "generative", " per-second ", ""},
      {"topaz-proteus", "", " video ", "precision", "", ""},
      {"topaz-proteus", "Again", "video", "precision", "", ""},
      {"", "nameless", "video", "precision", "", ""},
      {"topaz-x", "", "image", "Precision", "", ""},
  });
  ASSERT_EQ(modes.size(), 2u);
  EXPECT_EQ(modes[0].mode, "precision");
  ASSERT_EQ(modes[0].model_options.size(), 1u);
  EXPECT_EQ(modes[0].model_options[0].label, "topaz-proteus");
  EXPECT_EQ(modes[1].models, std::vector<std::string>{"topaz-starlight-fast-2"});
  EXPECT_EQ(modes[1].model_options[0].billing_mode, "per-second");

  Request r = ImageRequest("Starlight Fast 2");
  r.mode = "generative";
  EXPECT_EQ(Resolve("video", modes, r), "topaz-starlight-fast-2");
  r.model = "topaz-starlight-fast-2";
  EXPECT_EQ(Resolve("video", modes, r), "topaz-starlight-fast-2");
  EXPECT_EQ(Resolve("video", std::vector<Mode>{}, r), "error: 此素材的模式或模型不受支持");
}

TEST(TopazModesTest, RequestJson) {
  auto parsed = ParseJson(R"({"ResourceId":"r","channelId":"zolvex","mode":"precision",
                              "model":"Proteus","scale":2,"nodeId":null,"extra":1})");
  ASSERT_TRUE(parsed);
  auto r = DecodeRequest(*parsed);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(Resolve("video", std::nullopt, *r), "topaz-proteus");
  EXPECT_EQ(
      WriteJson(RequestToJson(*r)),
      R"({"resourceId":"r","channelId":"zolvex","mode":"precision","model":"Proteus","scale":2})");
  EXPECT_FALSE(DecodeRequest(*ParseJson(R"({"scale":"2"})")));
  EXPECT_FALSE(DecodeRequest(*ParseJson(R"({"model":3})")));
  EXPECT_FALSE(DecodeRequest(*ParseJson(R"([])")));
}

}  // namespace
}  // namespace zolvex::upscale
