/*
 * Covers the life of a capability spec and the requests matched against it. Specs are written as
 * JSON and decoded by a helper, so matching runs on normalised specs, while most intents are built
 * by hand to reach one rule at a time. Reasons are compared as whole lists, which fixes their
 * order and shows that no extra reason appears. The last tests choose a channel model variant by
 * comparing the intent's selector with each variant's.
 */
#include "providers/modelcatalog/capability_spec.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "store/model/workspace_records.h"

namespace zolvex::modelcatalog {
namespace {

namespace json = boost::json;

// A refused text fails the test but still yields an empty spec, so the test can go on. The error
// is only read in the failure message, which is built when the check fails; a successful Result
// has none to read.
CapabilitySpec Spec(std::string_view text) {
  auto spec = DecodeCapabilitySpec(text);
  EXPECT_TRUE(spec) << text << ": " << spec.error().Text();
  return spec ? *spec : CapabilitySpec{};
}

json::object Object(std::string_view text) {
  auto o = ParseJsonObject(text);
  EXPECT_TRUE(o) << text;
  return o ? *o : json::object{};
}

// Also checks for each intent that accepted holds exactly when there are no reasons, so the tests
// below can look at the reasons alone.
std::vector<std::string> Reasons(const CapabilitySpec& spec, const ModelRequestIntent& intent) {
  CapabilityMatch m = MatchCapability(spec, intent);
  EXPECT_EQ(m.accepted, m.reasons.empty());
  return m.reasons;
}

using Strings = std::vector<std::string>;

TEST(CapabilitySpecTest, DecodeNormalises) {
  // One document with every kind of untidy name: padding and capitals in the capability, input and
  // operations, a blank and a repeated operation, and two option aliases.
  CapabilitySpec spec = Spec(
      R"({"version":1,"capability":" Video ","operations":[" Text_To_Video","","text_to_video","image_to_video"],
          "inputs":{" Image ":{"min":0,"max":2}},"options":{"duration":{"values":[5,10]},"resolution":{"values":["720p"]}},
          "imageSize":{"parameter":"aspect_ratio"}})");
  EXPECT_EQ(spec.capability, "video");
  EXPECT_EQ(spec.operations, (Strings{"text_to_video", "image_to_video"}));
  EXPECT_TRUE(spec.inputs.contains("image"));
  EXPECT_TRUE(spec.options.contains("videoSeconds"));
  EXPECT_TRUE(spec.options.contains("vquality"));
  ASSERT_TRUE(spec.image_size);
  EXPECT_EQ(spec.image_size->parameter, "aspect_ratio");
  // The text shows the canonical names, not the ones read in, and leaves out allowCustom and the
  // presets because they are unset.
  EXPECT_EQ(EncodeCapabilitySpec(spec),
            R"({"version":1,"capability":"video","operations":["text_to_video","image_to_video"],)"
            R"("inputs":{"image":{"min":0,"max":2}},"options":{"videoSeconds":{"values":[5,10]},)"
            R"("vquality":{"values":["720p"]}},"imageSize":{"parameter":"aspect_ratio"}})");
}

TEST(CapabilitySpecTest, Refusals) {
  // The cases down to "[]" fail before any rule runs and share one message: 1.5 is no integer,
  // 9223372036854775808 is one above the largest int64, 1e400 does not fit a double, \xff is not
  // UTF-8 and 20000 brackets nest too deep. The string with \xff is split because the "a" of "age"
  // would otherwise be read as part of the hex escape. Each later case breaks one rule.
  struct Case {
    std::string text, want;
  } cases[] = {
      {"{", "能力配置不是有效 JSON"},
      {R"({"version":1,"capability":"image","inputs":[]})", "能力配置不是有效 JSON"},
      {R"({"version":1.5,"capability":"image"})", "能力配置不是有效 JSON"},
      {R"({"version":9223372036854775808,"capability":"image"})", "能力配置不是有效 JSON"},
      {R"({"version":1,"capability":"image","options":{"count":{"min":1e400,"max":2}}})",
       "能力配置不是有效 JSON"},
      {R"({"version":1,"capability":["image"]})", "能力配置不是有效 JSON"},
      {"{\"version\":1,\"capability\":\"im\xff"
       "age\"}",
       "能力配置不是有效 JSON"},
      {std::string(20000, '[') + std::string(20000, ']'), "能力配置不是有效 JSON"},
      {"[]", "能力配置不是有效 JSON"},
      {R"({"version":2,"capability":"image"})", "能力配置 version 必须为 1"},
      {R"({"version":1,"capability":"images"})", "能力配置必须声明 capability"},
      {R"({"version":1,"capability":"image","inputs":{" ":{"min":0,"max":1}}})",
       "输入能力范围无效"},
      {R"({"version":1,"capability":"image","inputs":{"image":{"min":-1,"max":1}}})",
       "输入能力范围无效"},
      {R"({"version":1,"capability":"image","inputs":{"image":{"min":2,"max":1}}})",
       "输入能力范围无效"},
      {R"({"version":1,"capability":"image","inputs":{"image":{"min":0,"max":1},"IMAGE":{"min":0,"max":1}}})",
       "输入能力存在重复名称：image"},
      {R"({"version":1,"capability":"image","options":{" ":{"values":[1]}}})",
       "能力参数名称不能为空"},
      {R"({"version":1,"capability":"video","options":{"duration":{"values":[1]},"videoSeconds":{"values":[1]}}})",
       "能力参数存在重复别名：videoSeconds"},
      {R"({"version":1,"capability":"image","options":{"count":{}}})",
       "能力参数必须声明 values 或数值范围"},
      {R"({"version":1,"capability":"image","options":{"count":{"min":1}}})",
       "数值范围必须同时声明 min 和 max"},
      {R"({"version":1,"capability":"image","options":{"count":{"values":[1],"min":1,"max":2}}})",
       "能力参数不能同时声明 values 和数值范围"},
      {R"({"version":1,"capability":"image","options":{"count":{"min":3,"max":2}}})",
       "能力参数数值范围无效"},
      {R"({"version":1,"capability":"image","options":{"count":{"min":1,"max":2,"step":0}}})",
       "能力参数 step 必须大于 0"},
  };
  for (const Case& c : cases) {
    auto spec = DecodeCapabilitySpec(c.text);
    ASSERT_FALSE(spec) << c.text;
    const AppError* e = FindAppError(spec.error());
    ASSERT_TRUE(e) << c.text;
    EXPECT_EQ(e->status, 400);
    EXPECT_EQ(e->reason, "invalid_argument");
    EXPECT_EQ(e->message, c.want) << c.text;
  }
}

TEST(RequestIntentTest, FromTaskInput) {
  // The mode beats the image task type. An empty reference list still gives a count of 0, an
  // object in place of a list gives no entry, and any mask object, even an empty one, counts as 1.
  auto intent = ModelRequestIntentFromTaskInput(
      Object(R"({"mode":"Video","referenceImages":[],"referenceVideos":{"x":1},"mask":{},
                 "capabilityOptions":{"quality":"  Auto ","resolution":"4K","aspectRatio":" 16:9 ","seed":7},
                 "config":{"count":"3"}})"),
      "zadavu_image", "  image_to_video ");
  EXPECT_EQ(intent.capability, "video");
  EXPECT_EQ(intent.operation, "image_to_video");
  EXPECT_EQ(intent.inputs, (std::map<std::string, int64_t>{{"image", 0}, {"mask", 1}}));
  // "Auto" states no preference and is dropped, and the count in config does not reach the options
  // here.
  EXPECT_FALSE(intent.options.contains("quality"));
  EXPECT_FALSE(intent.options.contains("count"));
  // Names and values are both folded: resolution "4K" becomes vquality "2160p". The seed is kept
  // as the number 7 although it is not a known option.
  EXPECT_EQ(intent.options.at("vquality"), json::value("2160p"));
  EXPECT_EQ(intent.options.at("size"), json::value("16:9"));
  EXPECT_EQ(intent.options.at("seed"), json::value(7));

  // Without capabilityOptions the options come from config. Three survive; the blank count,
  // vquality, the null mask and members that are not options, such as model and apiKey, must not
  // appear.
  auto from_config = ModelRequestIntentFromTaskInput(
      Object(
          R"({"config":{"model":"m","size":" 1024X1024 ","quality":"HIGH","count":"","vquality":"720",
                 "apiKey":"k","transparentBackground":true,"mask":null}})"),
      "zadavu_image", "");
  EXPECT_EQ(from_config.capability, "image");
  EXPECT_EQ(from_config.options.size(), 3u);
  EXPECT_EQ(from_config.options.at("size"), json::value("1024x1024"));
  EXPECT_EQ(from_config.options.at("quality"), json::value("high"));
  EXPECT_EQ(from_config.options.at("transparentBackground"), json::value(true));
}

TEST(MatchCapabilityTest, InputsAndOperations) {
  CapabilitySpec spec =
      Spec(R"({"version":1,"capability":"image","inputs":{"image":{"min":1,"max":4}}})");
  ModelRequestIntent none{"image", "", {}, {}};
  // A kind that is absent misses the minimum and gives one reason, whereas an explicit 0 below is
  // also out of range and gives two, the range first.
  EXPECT_EQ(Reasons(spec, none), Strings{"至少需要 1 个参考图片"});
  ModelRequestIntent empty{"image", "", {{"image", 0}}, {}};
  EXPECT_EQ(Reasons(spec, empty), (Strings{"参考图片数量需在 1-4 之间", "至少需要 1 个参考图片"}));
  // Capital letters in the capability do no harm, any operation passes because the spec lists
  // none, and the undeclared audio is accepted since its count is 0. Only the one video is
  // refused.
  ModelRequestIntent video{"Image", "anything", {{"image", 2}, {"video", 1}, {"audio", 0}}, {}};
  EXPECT_EQ(Reasons(spec, video), Strings{"不支持 参考视频输入"});
  // A negative count gives its own reason and is not also reported as an unsupported input,
  // although mask is undeclared.
  ModelRequestIntent negative{"image", "", {{"image", 1}, {"mask", -1}}, {}};
  EXPECT_EQ(Reasons(spec, negative), Strings{"输入数量不能小于 0"});
  // The image count is in range, so the capability is the only mismatch.
  ModelRequestIntent wrong{"video", "", {{"image", 1}}, {}};
  EXPECT_EQ(Reasons(spec, wrong), Strings{"能力类型不匹配"});

  CapabilitySpec ops = Spec(R"({"version":1,"capability":"video","operations":["text_to_video"]})");
  // Operations are compared trimmed and without case, and an intent without one passes. The reason
  // quotes the name as the caller wrote it, "Extend".
  EXPECT_EQ(Reasons(ops, {"video", " Text_To_Video ", {}, {}}), Strings{});
  EXPECT_EQ(Reasons(ops, {"video", "", {}, {}}), Strings{});
  EXPECT_EQ(Reasons(ops, {"video", "Extend", {}, {}}), Strings{"不支持操作 Extend"});
}

TEST(MatchCapabilityTest, Options) {
  CapabilitySpec spec = Spec(
      R"({"version":1,"capability":"video","options":{"vquality":{"values":["1080p"]},
          "videoSeconds":{"min":4,"max":12,"step":4},"size":{"values":["*"]}}})");
  auto intent = [](const char* name, json::value v) {
    ModelRequestIntent i{"video", "", {}, {}};
    i.options[name] = std::move(v);
    return i;
  };
  // The resolution may be text or a number, with or without the "p", and an integer or a double;
  // all four mean 1080p.
  for (json::value v :
       {json::value("1080"), json::value("1080P"), json::value(1080), json::value(1080.0)})
    EXPECT_EQ(Reasons(spec, intent("vquality", v)), Strings{}) << WriteJson(v);
  EXPECT_EQ(Reasons(spec, intent("vquality", json::value("720p"))),
            Strings{"参数 输出分辨率超出支持范围"});
  // Steps count from the minimum, so 4, 8 and 12 fit, also as text with spaces around it.
  for (json::value v : {json::value(8), json::value("8"), json::value(" 12 "), json::value(4.0)})
    EXPECT_EQ(Reasons(spec, intent("videoSeconds", v)), Strings{}) << WriteJson(v);
  // 6 lies half a step above 4, and 16 is on a step but above the maximum of 12. "abc" is no
  // number, "NaN" must not slip through the comparisons, and true and null do not count as 1 or 0.
  for (json::value v : {json::value(6), json::value(16), json::value("abc"), json::value("NaN"),
                        json::value(true), json::value(nullptr)})
    EXPECT_EQ(Reasons(spec, intent("videoSeconds", v)), Strings{"参数 视频时长超出支持范围"})
        << WriteJson(v);
  // The alias finds the videoSeconds constraint. Without the folding the reason would be an
  // unsupported parameter rather than a value out of range.
  EXPECT_EQ(Reasons(spec, intent("duration", json::value(6))),
            Strings{"参数 视频时长超出支持范围"});
  EXPECT_EQ(Reasons(spec, intent("size", json::value("anything"))), Strings{});
  // An option the spec does not declare is refused. A known one is named by its Chinese label, an
  // unknown one such as seed by its own name.
  EXPECT_EQ(Reasons(spec, intent("videoWatermark", json::value(true))),
            Strings{"不支持参数 水印设置"});
  EXPECT_EQ(Reasons(spec, intent("seed", json::value(1))), Strings{"不支持参数 seed"});
}

TEST(ValueRulesTest, NormalizedScalar) {
  // These texts are compared with each other, so 5.0 must give "5" like the integer, and very
  // large or small doubles are written without an exponent.
  EXPECT_EQ(NormalizedScalar(json::value(" AbC ")), "abc");
  EXPECT_EQ(NormalizedScalar(json::value(5.0)), "5");
  EXPECT_EQ(NormalizedScalar(json::value(0.5)), "0.5");
  EXPECT_EQ(NormalizedScalar(json::value(1e21)), "1000000000000000000000");
  EXPECT_EQ(NormalizedScalar(json::value(1e-7)), "0.0000001");
  EXPECT_EQ(NormalizedScalar(json::value(-12)), "-12");
  EXPECT_EQ(NormalizedScalar(json::value(false)), "false");
  EXPECT_EQ(NormalizedScalar(json::value(nullptr)), "null");
  EXPECT_EQ(NormalizedScalar(json::value{1, "a"}), R"([1,"a"])");
  EXPECT_EQ(CanonicalCapabilityOptionName(" aspectRatio "), "size");
  // Aliases are trimmed but matched by case: "resolution" becomes vquality, while "Resolution" is
  // unknown and comes back as it is.
  EXPECT_EQ(CanonicalCapabilityOptionName("Resolution"), "Resolution");
  EXPECT_EQ(CapabilityOptionLabel(" Seed "), " Seed ");
  EXPECT_EQ(CapabilityOptionLabel("duration"), "视频时长");
  EXPECT_TRUE(IsCapabilityOptionFor(" VIDEO ", "size"));
  EXPECT_FALSE(IsCapabilityOptionFor("text", "size"));
  // Only canonical names count here, so the alias must be folded to videoSeconds before asking.
  EXPECT_FALSE(IsCapabilityOptionFor("video", "duration"));
  EXPECT_TRUE(IsProviderCapabilityOption("audioSpeed"));
  EXPECT_FALSE(IsProviderCapabilityOption("seed"));
}

TEST(ValueRulesTest, ImagePriceQuality) {
  // A real quality wins over the size, so " HIGH " gives "high" for a 1x1 image; blank or auto
  // lets the size decide. Sizes that cannot be used give an empty tier: a side of 0, letters, a
  // missing side, 4294967296, which is one more than 32 bits hold, and a number beyond 64 bits.
  struct Case {
    std::string_view quality, size, want;
  } cases[] = {
      {"auto", "2048x2048", "2k"},
      {"", "1024x1024", "1k"},
      {" HIGH ", "1x1", "high"},
      {"any", "4096x4096", ""},
      {"", "3840x2160", "4k"},
      {"", "2000x1000", "1k"},
      {"", "0x10", ""},
      {"", "ax10", ""},
      {"", "10", ""},
      {"", "4294967296x2", ""},
      {"", "99999999999999999999x1", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(NormalizeImagePriceQuality(c.quality, c.size), c.want) << c.quality << " " << c.size;
}

// The defaults leave the resolution and seconds columns open, with "*" and 0, so that only the
// selector JSON decides unless a test sets them.
model::ChannelModelVariant Variant(std::string id, std::string selector,
                                   std::string resolution = "*", int seconds = 0,
                                   bool enabled = true) {
  model::ChannelModelVariant v;
  v.id = std::move(id);
  v.selector_json = std::move(selector);
  v.resolution = std::move(resolution);
  v.video_seconds = seconds;
  v.enabled = enabled;
  return v;
}

TEST(SKUVariantTest, BestScoreFirstStoredAndEnabledOnly) {
  model::ChannelModel m;
  // The request selector has quality 2k, worked out from auto and 2048x2048. "disabled" fits all
  // three of its pairs and would score highest, but is passed over. "first" and "second" tie
  // because the "*" note adds nothing to the score, and the one stored earlier wins.
  m.variants = {
      Variant("any", "{}"),
      Variant("disabled", R"({"quality":"2k","operation":"text_to_image","size":"2048x2048"})", "*",
              0, false),
      Variant("first", R"({"quality":"2k"})"),
      Variant("second", R"({"quality":"2k","note":"*"})"),
      Variant("mismatch", R"({"quality":"4k"})"),
  };
  ModelRequestIntent intent{"image", "", {}, {}};
  intent.options["quality"] = "auto";
  intent.options["size"] = "2048x2048";
  const model::ChannelModelVariant* chosen = ChannelModelVariantForIntent(intent, m);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->id, "first");
  // The intent has no operation and no image input, so the selector fills in text_to_image.
  EXPECT_EQ(
      SkuSelectorForIntent(intent),
      (SKUSelector{{"operation", "text_to_image"}, {"quality", "2k"}, {"size", "2048x2048"}}));

  model::ChannelModel only_any;
  // An empty selector matches any request, which makes such a variant the fallback when nothing
  // more specific fits.
  only_any.variants = {Variant("any", "{}")};
  intent.options["size"] = "4096x4096";
  chosen = ChannelModelVariantForIntent(intent, only_any);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->id, "any");
  model::ChannelModel none;
  // The size is still 4096x4096, which does not turn into 4k, so the only variant fails to match
  // and the result is null rather than some default variant.
  none.variants = {Variant("mismatch", R"({"quality":"4k"})")};
  EXPECT_FALSE(ChannelModelVariantForIntent(intent, none));
}

TEST(SKUVariantTest, VideoSelectorsAndColumns) {
  // With two images the stated text_to_video turns into image_to_video, and the images are counted
  // in the selector. Values take their canonical form: "1080" gains its "p" and " 10 " loses its
  // spaces.
  ModelRequestIntent intent{"video", "Text_To_Video", {{"image", 2}}, {}};
  intent.options["vquality"] = "1080";
  intent.options["videoSeconds"] = " 10 ";
  EXPECT_EQ(SkuSelectorForIntent(intent), (SKUSelector{{"operation", "image_to_video"},
                                                       {"imageCount", "2"},
                                                       {"vquality", "1080p"},
                                                       {"videoSeconds", "10"}}));
  model::ChannelModel m;
  // All selectors are empty, so the columns decide: the first variant has the wrong resolution and
  // the third the wrong length. "1080P" matches in spite of its capital.
  m.variants = {Variant("720", "{}", "720p", 10), Variant("1080", "{}", "1080P", 10),
                Variant("1080-5", "{}", "1080p", 5)};
  const model::ChannelModelVariant* chosen = ChannelModelVariantForIntent(intent, m);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->id, "1080");
  EXPECT_EQ(SkuSelectorForTier(m.variants[1]),
            (SKUSelector{{"vquality", "1080p"}, {"videoSeconds", "10"}}));
  // "any" is another spelling of the wildcard; a resolution that is not known is kept, trimmed and
  // lowered.
  EXPECT_EQ(NormalizeChannelModelTierResolution(" ANY "), "*");
  EXPECT_EQ(NormalizeChannelModelTierResolution("4K"), "2160p");
  EXPECT_EQ(NormalizeChannelModelTierResolution(" Custom "), "custom");
  // A video input gives video_to_video. The wildcard resolution and the 5.5 seconds, which is not
  // a whole number, add no pairs, and without images there is no imageCount.
  ModelRequestIntent video_ref{"video", "", {{"video", 1}}, {}};
  video_ref.options["vquality"] = "any";
  video_ref.options["videoSeconds"] = 5.5;
  EXPECT_EQ(SkuSelectorForIntent(video_ref), (SKUSelector{{"operation", "video_to_video"}}));
}

}  // namespace
}  // namespace zolvex::modelcatalog
