#include "providers/modelcatalog/capability_config.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/kernel/json.h"

namespace zolvex::modelcatalog {
namespace {

TEST(CapabilityConfigDecodeTest, BlankTextIsNoDocument) {
  for (std::string_view text : {"", "   ", " \n\t\r\n "}) {
    auto decoded = DecodeModelCapabilityConfig(text);
    ASSERT_TRUE(decoded) << decoded.error().Text();
    EXPECT_FALSE(*decoded);
  }
}

TEST(CapabilityConfigDecodeTest, NullSectionIsAbsentAndKeysIgnoreCase) {
  auto decoded = DecodeModelCapabilityConfig(
      R"({"VERSION":1,"image":null,"Text":{"Streaming":false,"references":{"PROMPTMAXCHARS":99}},"unknown":{"x":[1,2]}})");
  ASSERT_TRUE(decoded) << decoded.error().Text();
  ASSERT_TRUE(*decoded);
  EXPECT_EQ((*decoded)->version, 1);
  EXPECT_FALSE((*decoded)->image);
  EXPECT_FALSE((*decoded)->video);
  ASSERT_TRUE((*decoded)->text);
  EXPECT_EQ((*decoded)->text->streaming, false);
  EXPECT_FALSE((*decoded)->text->thinking);
  EXPECT_EQ((*decoded)->text->references.prompt_max_chars, 99);
}

TEST(CapabilityConfigDecodeTest, BadDataIsAnErrorNeverACrash) {
  std::string deep = std::string(20000, '[') + std::string(20000, ']');
  std::string deep_inside =
      R"({"version":1,"unknown":)" + std::string(5000, '[') + std::string(5000, ']') + "}";
  const std::string cases[] = {
      R"({"version":1,"image":{"maxOutputs":1e400}})",
      R"({"version":1,"image":{"maxOutputs":1.5}})",
      R"({"version":1,"image":{"maxOutputs":2.0}})",
      R"({"version":1,"image":{"maxOutputs":9223372036854775808}})",
      R"({"version":1,"image":{"references":{"maxImageBytes":-9223372036854775809}}})",
      R"({"version":"1"})",
      R"({"version":1,"image":{"size":{"values":"1:1"}}})",
      R"({"version":1,"image":{"size":{"values":[1]}}})",
      R"({"version":1,"image":{"size":{"presets":[{"width":"10"}]}}})",
      R"({"version":1,"image":[]})",
      R"({"version":1,"text":{"streaming":"yes"}})",
      R"({"version":1,"video":7})",
      R"([1,2])",
      R"({"version":1)",
      "{\"version\":1,\"image\":{\"size\":{\"default\":\"\xc3\x28\"}}}",
      deep,
  };
  for (const std::string& text : cases) {
    auto decoded = DecodeModelCapabilityConfig(text);
    EXPECT_FALSE(decoded) << text.substr(0, 80);
  }
  auto inside = DecodeModelCapabilityConfig(deep_inside);
  EXPECT_TRUE(inside) << inside.error().Text();
}

TEST(CapabilityConfigEncodeTest, LeavesOutEmptyOptionalKeys) {
  ModelCapabilityConfig config;
  config.version = 1;
  config.text.emplace();
  config.image.emplace();
  auto v = ModelCapabilityConfigToJson(config);
  const auto& o = v.as_object();
  EXPECT_FALSE(o.contains("video"));
  const auto& text = o.at("text").as_object();
  EXPECT_FALSE(text.contains("streaming"));
  EXPECT_FALSE(text.contains("thinking"));
  EXPECT_EQ(text.at("references").as_object().size(), 5u);
  const auto& image = o.at("image").as_object();
  EXPECT_FALSE(image.contains("fixedOutputs"));
  EXPECT_FALSE(image.contains("generationOutputs"));
  EXPECT_EQ(image.at("quality").as_object().size(), 3u);
  EXPECT_FALSE(image.at("size").as_object().contains("presets"));
  EXPECT_TRUE(image.at("size").as_object().at("values").as_array().empty());
  EXPECT_FALSE(image.at("responseFormat").as_object().contains("value"));
}

TEST(CapabilityConfigEncodeTest, RoundTripsThroughTheDecoder) {
  std::string text =
      R"({"version":1,"image":{"references":{"promptMaxChars":0,"maxImages":1,"maxImageBytes":10485760,"maskSupported":false},)"
      R"("size":{"parameter":"size","values":["1:1","1024x1024"],"default":"1:1","allowCustom":false,)"
      R"("presets":[{"tier":"1k","ratio":"1:1","size":"1024x1024","width":1024,"height":1024}]},)"
      R"("quality":{"supported":false,"values":[],"default":"auto"},)"
      R"("transparentBackground":{"supported":false,"default":false},)"
      R"("sequentialGeneration":{"supported":false,"default":false},)"
      R"("responseFormat":{"supported":true,"value":"url"},"outputFormat":{"supported":false},)"
      R"("maxOutputs":4,"generationOutputs":[4,8,12],"fixedOutputs":4},)"
      R"("video":{"references":{"promptMaxChars":0,"promptMaxUtf16Units":0,"minImages":0,"maxImages":2,)"
      R"("maxImageBytes":0,"maxVideos":0,"maxVideoBytes":0,"maxVideoDurationSeconds":0,)"
      R"("minVideoAspect":0.4,"maxAudios":0,"maxAudioBytes":0,"maxAudioDurationSeconds":0},)"
      R"("duration":{"selection":"enum","values":[5,10],"default":5},"ratios":["16:9"],)"
      R"("defaultRatio":"16:9","resolutions":[],"defaultResolution":"",)"
      R"("generateAudio":{"supported":true,"default":false},"watermark":{"supported":false,"default":false},)"
      R"("draft":{"supported":false,"default":false},"returnLastFrame":{"supported":false,"default":false},)"
      R"("operations":["text_to_video"],"defaultOperation":"text_to_video"}})";
  auto decoded = DecodeModelCapabilityConfig(text);
  ASSERT_TRUE(decoded && *decoded);
  EXPECT_EQ(EncodeModelCapabilityConfig(**decoded), text);
}

TEST(CapabilityNamesTest, NormaliseAndTaskTypes) {
  EXPECT_EQ(NormalizeCapability("  Image "), "image");
  EXPECT_EQ(NormalizeCapability("IMAGE"), "image");
  EXPECT_EQ(NormalizeCapability("images"), "");
  EXPECT_EQ(NormalizeCapability("audio"), "audio");
  struct Case {
    std::string_view type, want;
  } cases[] = {
      {"text_to_video", "video"},
      {"image_to_video", "video"},
      {"storyboard_plan", "text"},
      {"agent_turn", "text"},
      {"upscale", ""},
      {"zadavu_image", "image"},
      {"TTS_Audio", "audio"},
      {"text", "text"},
  };
  for (const Case& c : cases) EXPECT_EQ(CapabilityFromTaskType(c.type), c.want) << c.type;
}

TEST(CapabilityNamesTest, ContainsAndMetadata) {
  EXPECT_TRUE(ContainsCapabilityString({"auto", "1024x1024"}, "  1024X1024 "));
  EXPECT_TRUE(ContainsCapabilityString({" 1024X1024 "}, "1024x1024"));
  EXPECT_FALSE(ContainsCapabilityString({"1024x1024"}, "1024x1023"));
  boost::json::object meta{{"maskEditMode", " local-composite "}, {"n", 3}};
  EXPECT_EQ(MetadataString(&meta, "maskEditMode"), "local-composite");
  EXPECT_EQ(MetadataString(&meta, "n"), "");
  EXPECT_EQ(MetadataString(&meta, "missing"), "");
  EXPECT_EQ(MetadataString(nullptr, "maskEditMode"), "");
}

}  // namespace
}  // namespace zolvex::modelcatalog
