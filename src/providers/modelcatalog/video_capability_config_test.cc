/*
 * Checks the video section of a model's capability config from four sides: JSON decoding and
 * encoding, validation, resolution names and small lookups. The validation table starts each row
 * from a known good section, breaks or adjusts it, and compares the complete error text, so the
 * Chinese wording is part of what is fixed here. Decoding and validation are tested apart:
 * decoding refuses JSON of the wrong shape or number range, while limits between fields are left
 * to ValidateVideoCapabilityConfig.
 */
#include "providers/modelcatalog/video_capability_config.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "providers/modelcatalog/capability_config.h"
#include "providers/modelcatalog/video_defaults.h"

namespace zolvex::modelcatalog {
namespace {

// Turns a validation result into one comparable string. Success becomes "", so a table row
// expecting "" means the section is accepted. An error that isn't an AppError gets the "plain: "
// prefix and so can't equal an expected message by accident. The EXPECT checks don't stop the
// function, so the message is still returned when the status or reason differs.
std::string VideoConfigMessage(const Status& s) {
  if (s) return "";
  const AppError* e = FindAppError(s.error());
  if (!e) return "plain: " + s.error().Text();
  EXPECT_EQ(e->status, 400);
  EXPECT_EQ(e->reason, "invalid_argument");
  return e->message;
}

// "other" matches none of the protocol names in ApplyProtocolDefaults, so rows build on the base
// record: 0 to 9 images, a range of 1 to 15 with default 6, and the text and image operations.
// Several rows depend on those numbers.
VideoCapabilityConfig ValidVideoSection() { return DefaultVideoCapabilityConfig("other", "m"); }

TEST(VideoCapabilityConfigTest, RoundTripKeepsEveryFieldAndAnEmptyOperationMap) {
  // MINIMAGES is spelled in capitals on purpose: the check for min_images == 1 below passes only
  // if keys are matched without regard to case.
  const char* text = R"({"version":1,"video":{
    "references":{"promptMaxChars":800,"MINIMAGES":1,"maxImages":4,"maxImageBytes":10,
      "minVideoAspect":0.4,"maxVideoPixels":8295044,"minAudioDurationSeconds":2.5,
      "maxVideoDurationSeconds":15},
    "operationReferences":{},
    "duration":{"selection":"range","min":4,"max":15,"step":1,"fractionalMin":0.92,
      "continuous":true,"default":5},
    "durationSupported":false,"ratios":["16:9"],"defaultRatio":"16:9",
    "resolutions":["720p"],"defaultResolution":"720p",
    "generateAudio":{"supported":true,"default":true},
    "operations":["text_to_video"],"defaultOperation":"text_to_video",
    "taskTypeConstraints":true,"middleFrame":true,
    "controls":{"seed":true,"damageLevels":["light"]}}})";
  auto decoded = DecodeModelCapabilityConfig(text);
  ASSERT_TRUE(decoded) << decoded.error().Text();
  const VideoCapabilityConfig& v = *(*decoded)->video;
  EXPECT_EQ(v.references.min_images, 1);
  EXPECT_EQ(v.references.min_video_aspect, 0.4);
  EXPECT_EQ(v.references.min_audio_duration, 2.5);
  // A map that is present but empty differs from no map. VideoFrameLimits, for one, branches on
  // whether the map exists and not on its entries, so losing {} in a round trip would change the
  // limits.
  ASSERT_TRUE(v.operation_references);
  EXPECT_TRUE(v.operation_references->empty());
  EXPECT_EQ(v.duration_supported, false);
  std::string once = EncodeModelCapabilityConfig(**decoded);
  EXPECT_NE(once.find(R"("operationReferences":{})"), std::string::npos) << once;
  EXPECT_EQ(once.find("minImageWidth"), std::string::npos);  // zero bounds are left out
  // The second encoding is compared with the first and not with the input text, because encoding
  // already changes the text: keys get their standard spelling and zero bounds disappear. What
  // must hold is that encoding settles after one pass.
  auto again = DecodeModelCapabilityConfig(once);
  ASSERT_TRUE(again);
  EXPECT_EQ(EncodeModelCapabilityConfig(**again), once);
}

// Each text breaks one rule: 1e400 is beyond the range of a double, 2.5 has a fraction,
// 18446744073709551615 is 2^64 - 1 and above the int64_t maximum, a string stands where the
// duration object belongs, and "3" is a string inside an operation's own limits.
TEST(VideoCapabilityConfigTest, DecodeRefusesNumbersThatDoNotFit) {
  for (const char* text : {R"({"video":{"references":{"maxImages":1e400}}})",
                           R"({"video":{"references":{"maxImages":2.5}}})",
                           R"({"video":{"references":{"maxImages":18446744073709551615}}})",
                           R"({"video":{"duration":"range"}})",
                           R"({"video":{"operationReferences":{"inpaint":{"maxImages":"3"}}}})"}) {
    EXPECT_FALSE(DecodeModelCapabilityConfig(text)) << text;
  }
}

TEST(VideoCapabilityConfigTest, ValidationMessages) {
  // The change member is a plain function pointer, so the lambdas can't capture anything; a row
  // has to carry its values in its body. Range rows show the grid rule: with min 4 and step 2 the
  // permitted defaults are 4, 6, 8 and so on, so 5 is refused and 6 passes. A fractional minimum
  // of 0.92 passes only with the continuous flag set, and 4.5 fails because it lies above min 4.
  struct Case {
    const char* name;
    void (*change)(VideoCapabilityConfig&);
    std::string want;
  } cases[] = {
      {"defaults pass", [](VideoCapabilityConfig&) {}, ""},
      {"negative min images", [](VideoCapabilityConfig& c) { c.references.min_images = -1; },
       "最少图片引用数必须在 0-100 之间"},
      {"utf16 units",
       [](VideoCapabilityConfig& c) { c.references.prompt_max_utf16_units = 1000001; },
       "提示词最大 UTF-16 单位数必须在 0-1000000 之间，0 表示交由服务商校验"},
      {"min over max images", [](VideoCapabilityConfig& c) { c.references.min_images = 10; },
       "最少图片引用数不能超过最大图片引用数"},
      {"negative bytes", [](VideoCapabilityConfig& c) { c.references.max_audio_bytes = -1; },
       "引用素材限制不能小于 0"},
      {"negative aspect", [](VideoCapabilityConfig& c) { c.references.min_image_aspect = -0.1; },
       "引用素材宽高比或像素限制不能小于 0"},
      {"min over max video duration",
       [](VideoCapabilityConfig& c) {
         // The maximum has to be set too, since the base record has no video limits; 6 over 5 then
         // breaks only the order of the two.
         c.references.max_video_duration = 5;
         c.references.min_video_duration = 6;
       },
       "引用素材最小时长不能超过最大时长"},
      {"enum ok",
       [](VideoCapabilityConfig& c) {
         // The members in order are selection, min, max, step, fractional minimum, continuous,
         // values and default. In an enum the range members may all be zero. -1 is accepted both
         // as an option and as the default, unlike 0 in the next row.
         c.duration = {"enum", 0, 0, 0, 0, false, {-1, 4, 5}, -1};
       },
       ""},
      {"enum zero",
       [](VideoCapabilityConfig& c) {
         // The default 4 is in the list, so the 0 is the only thing left to refuse.
         c.duration = {"enum", 0, 0, 0, 0, false, {0, 4}, 4};
       },
       "视频固定时长选项无效或重复"},
      {"enum repeat",
       [](VideoCapabilityConfig& c) {
         c.duration = {"enum", 0, 0, 0, 0, false, {5, 5}, 5};
       },
       "视频固定时长选项无效或重复"},
      {"enum too many",
       [](VideoCapabilityConfig& c) {
         // 101 distinct positive values that include the default 1, so the size of the list is
         // what gets refused. The error is the one that asks for at least one option.
         c.duration = {"enum", 0, 0, 0, 0, false, {}, 1};
         for (int i = 1; i <= 101; ++i) c.duration.values.push_back(i);
       },
       "视频固定时长至少需要一个选项"},
      {"enum default",
       [](VideoCapabilityConfig& c) {
         // 6 lies between 5 and 10, but an enum default must equal a listed value.
         c.duration = {"enum", 0, 0, 0, 0, false, {5, 10}, 6};
       },
       "视频默认时长必须属于固定时长选项"},
      {"continuous fractional",
       [](VideoCapabilityConfig& c) { c.duration = {"range", 4, 15, 1, 0.92, true, {}, 5}; }, ""},
      {"fractional without continuous",
       [](VideoCapabilityConfig& c) { c.duration = {"range", 4, 15, 1, 0.92, false, {}, 5}; },
       "视频小数时长范围无效"},
      {"fractional above min",
       [](VideoCapabilityConfig& c) { c.duration = {"range", 4, 15, 1, 4.5, true, {}, 5}; },
       "视频小数时长范围无效"},
      {"off grid",
       [](VideoCapabilityConfig& c) { c.duration = {"range", 4, 15, 2, 0, false, {}, 5}; },
       "视频时长范围或默认值无效"},
      {"on grid",
       [](VideoCapabilityConfig& c) { c.duration = {"range", 4, 15, 2, 0, false, {}, 6}; }, ""},
      {"selection case", [](VideoCapabilityConfig& c) { c.duration.selection = "Range"; },
       "视频时长选择方式仅支持范围或固定值"},
      {"blank ratio", [](VideoCapabilityConfig& c) { c.default_ratio = " "; },
       "默认画面比例必须属于支持值"},
      {"no ratios no default",
       [](VideoCapabilityConfig& c) {
         // Ratios and default go together: both empty is valid, while the next row clears only the
         // list and fails because "16:9" is left behind.
         c.ratios.clear();
         c.default_ratio.clear();
       },
       ""},
      {"default ratio without ratios", [](VideoCapabilityConfig& c) { c.ratios.clear(); },
       "未配置画面比例时不能设置默认比例"},
      {"resolution", [](VideoCapabilityConfig& c) { c.default_resolution = "4k"; },
       "默认输出分辨率必须属于支持值"},
      {"operation", [](VideoCapabilityConfig& c) { c.default_operation = "extend"; },
       "请至少配置一个生成模式，并选择默认模式"},
      {"operation reference for a missing mode",
       [](VideoCapabilityConfig& c) {
         // The map is optional, so emplace must come before the index. The base record offers only
         // text_to_video and image_to_video, which leaves the audio_to_video entry without a
         // matching operation.
         c.operation_references.emplace();
         (*c.operation_references)["audio_to_video"].max_audios = 2;
       },
       "参考素材限制对应的生成模式不存在"},
      {"operation reference count",
       [](VideoCapabilityConfig& c) {
         c.operation_references.emplace();
         (*c.operation_references)["image_to_video"].max_images = 101;
       },
       "参考素材数量限制必须在 0-100 之间"},
      {"operation reference min over max",
       [](VideoCapabilityConfig& c) {
         // 10 is above the section's own maximum of 9 images, and the message is the same one the
         // general limits give.
         c.operation_references.emplace();
         (*c.operation_references)["image_to_video"].min_images = 10;
       },
       "最少图片引用数不能超过最大图片引用数"},
      {"controls",
       [](VideoCapabilityConfig& c) {
         c.controls.emplace();
         c.controls->prompt_expansion_modes = {" fast ", "slow"};
       },
       "提示词增强模式配置无效"},
      {"damage",
       [](VideoCapabilityConfig& c) {
         // The braces fill the members in order, and the third is the list of damage levels; the
         // round trip test spells this level in lower case.
         c.controls = {{}, {}, {"Light"}};
       },
       "磁带磨损等级配置无效"},
  };
  for (const Case& c : cases) {
    // A fresh section for each row, so that one row's change can't reach the next.
    VideoCapabilityConfig v = ValidVideoSection();
    c.change(v);
    EXPECT_EQ(VideoConfigMessage(ValidateVideoCapabilityConfig(v)), c.want) << c.name;
  }
}

TEST(VideoCapabilityConfigTest, ResolutionWords) {
  VideoCapabilityConfig v;
  // Names match by size and without regard to case, and the answer is the listed spelling with
  // spaces trimmed: "1440p" finds " 2K " and gives "2K". A size that isn't listed, such as 1080p,
  // gives "" and not the nearest one.
  v.resolutions = {"768P", " 2K "};
  for (auto [req, want] :
       std::initializer_list<std::pair<const char*, const char*>>{{"2k", "2K"},
                                                                  {"1440p", "2K"},
                                                                  {"1440", "2K"},
                                                                  {"768p", "768P"},
                                                                  {"auto", ""},
                                                                  {"1080p", ""}}) {
    EXPECT_EQ(VideoResolutionNameRequest(&v, req), want) << req;
  }
  // The same equivalence in the other direction: "2k" finds the listed "1440p", and the word "low"
  // finds 480p.
  v.resolutions = {"480p", "1440p"};
  EXPECT_EQ(VideoResolutionNameRequest(&v, "low"), "480p");
  EXPECT_EQ(VideoResolutionNameRequest(&v, "2k"), "1440p");
  EXPECT_EQ(VideoResolutionNameRequest(nullptr, "720p"), "");
  // Without a list to match against, words get fixed sizes. "Auto" becomes 720p here, whereas the
  // request lookup above answers "" for it.
  for (auto [in, want] :
       std::initializer_list<std::pair<const char*, const char*>>{{"720", "720p"},
                                                                  {"1080p", "1080p"},
                                                                  {"768P", "768P"},
                                                                  {"4K", "2160p"},
                                                                  {"Auto", "720p"},
                                                                  {"LOW", "480p"}}) {
    EXPECT_EQ(NormalizeVideoResolution(in), want) << in;
  }
  EXPECT_EQ(NormalizeResolution(" 720P "), "720p");
  EXPECT_EQ(NormalizeResolution("4k"), "2160p");
}

TEST(VideoCapabilityConfigTest, Queries) {
  VideoCapabilityConfig v = ValidVideoSection();
  v.references.max_audios = 2;
  v.operations.push_back("audio_to_video");
  // With no map, the audio limit comes from the general references.
  EXPECT_EQ(VideoAudioMaxAudios(&v), 2);
  v.operation_references.emplace();
  (*v.operation_references)["audio_to_video"].max_audios = 5;
  (*v.operation_references)["image_to_video"].max_images = 1;
  // An operation's own entry replaces the general limit; the smaller of the two, 2, would be wrong
  // here.
  EXPECT_EQ(VideoAudioMaxAudios(&v), 5);
  EXPECT_EQ(VideoReferencesForOperation(&v, "image_to_video").max_images, 1);
  EXPECT_EQ(VideoReferencesForOperation(&v, "Image_to_video").max_images, 9);  // exact key
  EXPECT_EQ(VideoReferencesForOperation(nullptr, "x").max_images, 0);
  EXPECT_TRUE(VideoCapabilityAllowsAudioOnly(v));
  EXPECT_TRUE(VideoDurationSupported(v));
  v.duration_supported = false;
  EXPECT_FALSE(VideoDurationSupported(v));
  // A seed switch that is set to false counts as no control at all, while a single damage level is
  // enough even with the seed unset.
  EXPECT_FALSE(HasAny(VideoGenerationControlsCapability{false, {}, {}}));
  EXPECT_TRUE(HasAny(VideoGenerationControlsCapability{std::nullopt, {}, {"heavy"}}));
  EXPECT_FALSE(HasAny(std::nullopt));
  std::vector<std::string> list{"a"};
  // The comparison is exact, so "a" isn't added twice but "A" counts as new.
  AppendUniqueString(list, "a");
  AppendUniqueString(list, "A");
  EXPECT_EQ(list, (std::vector<std::string>{"a", "A"}));
}

}  // namespace
}  // namespace zolvex::modelcatalog
