/*
 * Pins down the capability documents: how defaults are made, how one section is normalised for a
 * protocol and model, and how a channel model's stored JSON goes through the same rules. The later
 * tests turn a document into the routing spec, where section fields become option and input
 * constraints. Most cases start from a default document and change one field, so the message or
 * constraint that comes back can be tied to that field. Results often hold an optional, so a
 * success with nothing in it is checked apart from a failure.
 */
#include "providers/modelcatalog/capability_normalize.h"

#include <gtest/gtest.h>

#include "base/kernel/app_error.h"
#include "providers/modelcatalog/routing_spec.h"
#include "store/model/workspace_records.h"

namespace zolvex::modelcatalog {
namespace {

// Gives the user message of the AppError in the chain. Any other error gets the prefix "plain: ",
// so a comparison with the bare message fails when the error has the wrong kind.
std::string NormalizeMessage(const Error& e) {
  const AppError* a = FindAppError(e);
  return a ? a->message : "plain: " + e.Text();
}

TEST(CapabilityNormalizeTest, DefaultDocument) {
  // The padding and capitals are deliberate: thinking comes out true only if the name is still
  // recognised as openai-response, since plain openai gives false below.
  ModelCapabilityConfig d = DefaultModelCapabilityConfigForModel(" OpenAI-Response ", "gpt");
  EXPECT_EQ(d.version, 1);
  EXPECT_EQ(d.text->thinking, true);
  EXPECT_EQ(d.text->references.prompt_max_chars, 32000);
  EXPECT_TRUE(d.image && d.video);
  EXPECT_EQ(DefaultModelCapabilityConfigForModel("openai", "gpt").text->thinking, false);
}

TEST(CapabilityNormalizeTest, SectionsAndRules) {
  ModelCapabilityConfig d = DefaultModelCapabilityConfigForModel("openai", "m");
  auto audio = NormalizeModelCapabilityConfigForModel("audio", "openai", "m", d);
  ASSERT_TRUE(audio);
  EXPECT_FALSE(*audio);
  // A capital letter is enough to miss the exact comparison, yet this is no error: the Result
  // succeeds and its optional is empty, as for audio.
  auto capital = NormalizeModelCapabilityConfigForModel("Text", "openai", "m", d);
  ASSERT_TRUE(capital);
  EXPECT_FALSE(*capital);

  // The document was made for another protocol and model; the rules applied are those of the pair
  // passed here. Only the requested section survives in the new envelope.
  auto video = NormalizeModelCapabilityConfigForModel("video", "agnes-video", "agnes-video-2.5", d);
  ASSERT_TRUE(video) << video.error().Text();
  EXPECT_FALSE((*video)->text);
  EXPECT_EQ((*video)->video->resolutions, (std::vector<std::string>{"720P", "960P", "2K"}));

  ModelCapabilityConfig no_text = d;
  no_text.text.reset();
  auto missing = NormalizeModelCapabilityConfigForModel("text", "openai", "m", no_text);
  ASSERT_FALSE(missing);
  EXPECT_EQ(NormalizeMessage(missing.error()), "请配置文本模型能力参数");

  // Unset differs from false here. The document came from openai, whose thinking default is false,
  // but once the field is reset it is filled in for openai-response and becomes true.
  ModelCapabilityConfig unset = d;
  unset.text->streaming.reset();
  unset.text->thinking.reset();
  auto text = NormalizeModelCapabilityConfigForModel("text", "openai-response", "m", unset);
  ASSERT_TRUE(text);
  EXPECT_EQ((*text)->text->streaming, true);
  EXPECT_EQ((*text)->text->thinking, true);
  EXPECT_FALSE(unset.text->streaming);  // the caller's document is unchanged

  // Each change spoils one field in a fresh copy of the default text section, just outside its
  // range: 0 for 1-1000000, 101 for 0-100 and -1 for a size that may not be negative.
  struct Case {
    void (*change)(TextReferenceConfig&);
    std::string want;
  } cases[] = {
      {[](TextReferenceConfig& r) { r.prompt_max_chars = 0; },
       "提示词最大字符数必须在 1-1000000 之间"},
      {[](TextReferenceConfig& r) { r.max_videos = 101; }, "最大视频引用数必须在 0-100 之间"},
      {[](TextReferenceConfig& r) { r.max_image_bytes = -1; }, "引用素材大小限制不能小于 0"},
  };
  for (const Case& c : cases) {
    TextCapabilityConfig t = *d.text;
    c.change(t.references);
    Status s = ValidateTextCapabilityConfig(t);
    ASSERT_FALSE(s);
    EXPECT_EQ(NormalizeMessage(s.error()), c.want);
  }

  ModelCapabilityConfig bad_video = d;
  // A default mode that matches no configured one is refused with the message that also covers
  // having no modes.
  bad_video.video->default_operation = "nope";
  auto refused = NormalizeModelCapabilityConfigForModel("video", "openai", "m", bad_video);
  ASSERT_FALSE(refused);
  EXPECT_EQ(NormalizeMessage(refused.error()), "请至少配置一个生成模式，并选择默认模式");
}

TEST(CapabilityNormalizeTest, StoredChannelModel) {
  model::ChannelModel cm;
  // Unlike the direct call above, a stored name may have capitals: "Video" reaches the video
  // rules, which then miss the section.
  cm.capability = "Video";
  auto empty = NormalizedChannelModelCapability(&cm);
  ASSERT_FALSE(empty);
  EXPECT_EQ(NormalizeMessage(empty.error()), "请配置视频模型能力参数");
  // No config JSON has been set yet, so the complaint about the name shows that the capability is
  // judged before the missing document.
  cm.capability = "music";
  auto music = NormalizedChannelModelCapability(&cm);
  ASSERT_FALSE(music);
  EXPECT_EQ(music.error().Text(), "不支持的渠道模型能力：music");
  cm.capability = "video";
  cm.capability_config_json = "{not json";
  auto broken = NormalizedChannelModelCapability(&cm);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().Text().starts_with("解析渠道模型能力配置失败："));
  // The parser's detail must follow the prefix; only its presence is checked, so its wording may
  // change.
  EXPECT_GT(broken.error().Text().size(), std::string("解析渠道模型能力配置失败：").size());
  EXPECT_FALSE(NormalizedChannelModelCapability(nullptr));
  // The config text is still "{not json", yet audio succeeds with nothing: a broken document does
  // not matter for a capability without a section.
  cm.capability = "audio";
  auto audio = NormalizedChannelModelCapability(&cm);
  ASSERT_TRUE(audio);
  EXPECT_FALSE(*audio);
}

TEST(CapabilityNormalizeTest, ProtocolCapability) {
  // Shows which hint wins. "video-audio" gives audio although it also says video, "newapi" gives
  // video without any such word, and names with no hint, the empty one included, fall back to
  // text.
  for (auto [p, want] : std::initializer_list<std::pair<const char*, const char*>>{
           {"volcengine-jimeng-image", "image"},
           {"video-audio", "audio"},
           {"kling-video", "video"},
           {"newapi", "video"},
           {"anthropic", "text"},
           {"", "text"},
           {"minimax-speech", "audio"}}) {
    EXPECT_EQ(DefaultCapabilityForProtocol(p), want) << p;
  }
}

TEST(RoutingSpecTest, MissingSections) {
  auto audio = CapabilitySpecFromModelCapabilityConfig(std::nullopt, "audio");
  ASSERT_TRUE(audio);
  EXPECT_EQ(audio->version, 1);
  EXPECT_TRUE(audio->options.empty());
  ModelCapabilityConfig d;
  d.version = 1;
  // The document here has a version but no sections. For "music" its presence changes the answer:
  // without one the configuration is missing, with one the capability is unknown.
  struct Case {
    bool with_document;
    const char* capability;
    std::string want;
  } cases[] = {{true, "image", "渠道图片模型尚未配置能力参数"},
               {false, "music", "渠道模型尚未配置能力参数"},
               {true, "music", "未知模型能力类型"},
               {false, "video", "渠道视频模型尚未配置能力参数"}};
  for (const Case& c : cases) {
    auto spec = CapabilitySpecFromModelCapabilityConfig(
        c.with_document ? std::optional<ModelCapabilityConfig>(d) : std::nullopt, c.capability);
    ASSERT_FALSE(spec);
    EXPECT_EQ(NormalizeMessage(spec.error()), c.want);
  }
}

TEST(RoutingSpecTest, TextAndImageSections) {
  ModelCapabilityConfig d;
  d.text.emplace();
  // Only the video limit is set, and only a video input comes out; kinds left at their defaults
  // get no entry.
  d.text->references.max_videos = 2;
  auto text = CapabilitySpecFromModelCapabilityConfig(d, "text");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->inputs.size(), 1u);
  EXPECT_EQ(text->inputs.at("video").max, 2);

  ImageSizeConfig size;
  size.parameter = "size";
  // " 1:1" folds into "1:1" after trimming. The "*" is dropped while custom sizes are off and
  // moves to the end of the list once they are on.
  size.values = {"1:1", " 1:1", "*", "16:9"};
  auto texts = [](const OptionConstraint& c) {
    std::vector<std::string> out;
    for (const auto& v : c.values) out.emplace_back(v.as_string());
    return out;
  };
  EXPECT_EQ(texts(ImageSizeOptionConstraint(size)), (std::vector<std::string>{"1:1", "16:9"}));
  size.allow_custom = true;
  EXPECT_EQ(texts(ImageSizeOptionConstraint(size)), (std::vector<std::string>{"1:1", "16:9", "*"}));
  // A lone "*" is replaced by a list of 12 values when custom sizes are allowed, and leaves
  // nothing when they are not.
  size.values = {"*"};
  EXPECT_EQ(ImageSizeOptionConstraint(size).values.size(), 12u);
  size.allow_custom = false;
  EXPECT_TRUE(ImageSizeOptionConstraint(size).values.empty());

  // The first tier is trimmed and lowered to "2k"; the second preset has an empty ratio and does
  // not survive.
  size.presets = {{" 2K ", "1:1", "2048x2048", 2048, 2048}, {"1k", "", "1024x1024", 1024, 1024}};
  auto image_size = CapabilityImageSizeFromConfig(size);
  ASSERT_TRUE(image_size);
  ASSERT_EQ(image_size->presets.size(), 1u);
  EXPECT_EQ(image_size->presets[0].tier, "2k");

  d.image.emplace();
  // The fixed output count beats the maximum of 8: min, max and step all become 4, so 4 is the one
  // count in range. The size parameter "none" keeps the size option out altogether.
  d.image->fixed_outputs = 4;
  d.image->max_outputs = 8;
  d.image->size.parameter = "none";
  auto image = CapabilitySpecFromModelCapabilityConfig(d, "image");
  ASSERT_TRUE(image);
  const OptionConstraint& count = image->options.at("count");
  EXPECT_EQ(count.min, 4);
  EXPECT_EQ(count.max, 4);
  EXPECT_EQ(count.step, 4);
  EXPECT_FALSE(image->options.contains("size"));
  EXPECT_EQ(image->options.at("transparentBackground").values.size(), 1u);
}

TEST(RoutingSpecTest, VideoSection) {
  ModelCapabilityConfig d = DefaultModelCapabilityConfigForModel("comfyui", "m");
  d.video->duration = {"range", 4, 15, 1, 0, false, {}, 5};
  auto spec = CapabilitySpecFromModelCapabilityConfig(d, "video");
  ASSERT_TRUE(spec);
  const OptionConstraint& s = spec->options.at("videoSeconds");
  EXPECT_EQ(s.min, 4);
  EXPECT_EQ(s.max, 15);
  EXPECT_EQ(s.step, 1);
  EXPECT_EQ(spec->inputs.at("video").max, 3);
  EXPECT_EQ(spec->operations.size(), 3u);
  EXPECT_EQ(spec->options.at("videoGenerateAudio").values.size(), 1u);
  // With the flag on, the 3.5 before it replaces 4 as the minimum and the step disappears, so
  // durations are no longer tied to whole steps.
  d.video->duration = {"range", 4, 15, 1, 3.5, true, {}, 5};
  auto cont = CapabilitySpecFromModelCapabilityConfig(d, "video");
  EXPECT_EQ(cont->options.at("videoSeconds").min, 3.5);
  EXPECT_FALSE(cont->options.at("videoSeconds").step);
  // Clearing the ratios must not remove the size option from the spec.
  d.video->ratios.clear();
  auto no_ratios = CapabilitySpecFromModelCapabilityConfig(d, "video");
  EXPECT_TRUE(no_ratios->options.contains("size"));
}

}  // namespace
}  // namespace zolvex::modelcatalog
