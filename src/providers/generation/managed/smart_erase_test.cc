/*
 * Pins the rules that turn a route body into a valid smart erase input. A body is decoded, its
 * options are normalised to canonical values or refused with a message, and the result selects the
 * model, the operation and the progress text. Regions are checked and clamped as fractions of the
 * frame, and a finished input is validated once more as a whole. Most tests are tables of cases
 * whose expected strings are the exact user messages, so rewording a message or reordering the
 * checks shows up here.
 */
#include "providers/generation/managed/smart_erase.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <limits>
#include <optional>

namespace zolvex::generation {
namespace {

// Names are trimmed, and erase types also ignore case: " Watermark " beats a privacy model. With
// an empty type the model decides, and a mega subtitle model still gives the subtitle operation.
TEST(SmartEraseSpecTest, TheNamedKindWinsOverTheModel) {
  struct Case {
    const char* erase_type;
    const char* model;
    const char* operation;
    const char* stage;
  };
  for (const Case& c : {
           Case{" Watermark ", "video-privacy-protect", "media.video.watermark_erase",
                "正在消除视频水印"},
           Case{"PRIVACY", "", "media.video.privacy_protect", "正在进行隐私打码"},
           Case{"", "video-privacy-protect", "media.video.privacy_protect", "正在进行隐私打码"},
           Case{"", " video-watermark-erase ", "media.video.watermark_erase", "正在消除视频水印"},
           Case{"", "video-subtitle-erase-mega", "media.video.subtitle_erase", "正在消除视频字幕"},
           // An erase type that names no kind leaves the choice to the model.
           Case{"blur", "video-privacy-protect", "media.video.privacy_protect", "正在进行隐私打码"},
       }) {
    // Set directly on the options, without normalising, because the spec has to cope with raw text
    // such as "PRIVACY".
    SubtitleEraseOptions options;
    options.erase_type = c.erase_type;
    const SmartEraseSpec spec = ResolveSmartEraseSpec(options, c.model);
    EXPECT_EQ(SmartEraseTaskOperation(spec), c.operation) << c.erase_type << "/" << c.model;
    EXPECT_EQ(spec.active_stage, c.stage) << c.erase_type << "/" << c.model;
  }
}

// An operation may be given in full or as the bare "privacy_protect". "media.video.erase" names no
// kind, so the model decides, and with both empty the subtitle stage is the default.
TEST(SmartEraseSpecTest, TheStageFollowsTheOperationElseTheModel) {
  EXPECT_EQ(SmartEraseStageForTask(" media.video.watermark_erase ", "video-privacy-protect"),
            "正在消除视频水印");
  EXPECT_EQ(SmartEraseStageForTask("privacy_protect", ""), "正在进行隐私打码");
  EXPECT_EQ(SmartEraseStageForTask("media.video.erase", "video-watermark-erase"),
            "正在消除视频水印");
  EXPECT_EQ(SmartEraseStageForTask("", ""), "正在消除视频字幕");
}

// The body asks for maxVideoBytes 99, yet the decoded limit is 0: a client can't set its own
// limit.
TEST(SmartEraseRequestTest, DecodesTheRouteBodyButNeverItsSizeLimit) {
  auto decoded = DecodeSubtitleEraseRequest(boost::json::parse(
      R"({"resourceId":"r1","channelId":"zolvex","eraseType":"subtitle","privacyTargets":["face"],)"
      R"("region":{"x":0.1,"width":1},"ocrExtract":true,"subtitleEmbedId":3,)"
      R"("useOriginalPos":false,"maxVideoBytes":99,"projectId":"c1","nodeId":"n1"})"));
  ASSERT_TRUE(decoded) << decoded.error().Text();
  EXPECT_EQ(decoded->resource_id, "r1");
  EXPECT_EQ(decoded->options.privacy_targets, std::vector<std::string>{"face"});
  ASSERT_TRUE(decoded->options.region);
  EXPECT_EQ(decoded->options.region->x, 0.1);
  // Decoding keeps a partial region as it is, with the missing fields empty;
  // ValidateSubtitleEraseRegion is what refuses incomplete ones.
  EXPECT_FALSE(decoded->options.region->y);
  EXPECT_TRUE(decoded->options.ocr_extract);
  EXPECT_EQ(decoded->options.subtitle_embed_id, 3);
  // An optional flag: a sent false is kept apart from unset, and an empty optional would not equal
  // false here. The next line shows the unset case.
  EXPECT_EQ(decoded->options.use_original_pos, false);
  EXPECT_FALSE(decoded->options.use_original_size);
  EXPECT_EQ(decoded->options.max_video_bytes, 0);
  EXPECT_EQ(decoded->project_id, "c1");

  // A wrong JSON type is refused, not converted: a list as the body, a number as an id, a bare
  // string for a list, 1.5 for an integer, "yes" for a flag.
  for (const char* bad :
       {R"([])", R"({"resourceId":1})", R"({"privacyTargets":"face"})", R"({"region":[1]})",
        R"({"subtitleEmbedId":1.5})", R"({"translate":"yes"})"}) {
    EXPECT_FALSE(DecodeSubtitleEraseRequest(boost::json::parse(bad))) << bad;
  }
}

}  // namespace
}  // namespace zolvex::generation

namespace zolvex::generation {
namespace {

// Sets all four fields; cases that need an incomplete region build the struct themselves.
SubtitleEraseRegion RegionBox(double x, double y, double w, double h) {
  return SubtitleEraseRegion{x, y, w, h};
}

// Options read from the route's JSON form, so cases stay short.
SubtitleEraseOptions OptionsOf(const char* body) {
  // Goes through the real decoder, so the size limit comes out as 0 and a test that needs one sets
  // it afterwards.
  auto decoded = DecodeSubtitleEraseRequest(boost::json::parse(body));
  EXPECT_TRUE(decoded) << body;
  return decoded ? decoded->options : SubtitleEraseOptions{};
}

// A success prints as "ok", so one string comparison covers both outcomes.
std::string NormalizedSaid(const zolvex::Result<SubtitleEraseOptions>& got) {
  return got ? std::string("ok") : got.error().Text();
}

// Walks through each erase kind and checks lower-casing, trimming, defaults and dropped fields.
TEST(SmartEraseOptionsTest, NormalisesToCanonicalOptions) {
  auto watermark = NormalizeSmartEraseOptions(OptionsOf(
      R"({"eraseType":"Watermark ","eraseMethod":"CUSTOM","region":{"x":0.5,"y":0.9,"width":0.5,"height":0.1}})"));
  ASSERT_TRUE(watermark) << watermark.error().Text();
  EXPECT_EQ(watermark->erase_type, "watermark");
  EXPECT_EQ(watermark->erase_method, "custom");
  EXPECT_EQ(watermark->watermark_model, "advanced");
  ASSERT_TRUE(watermark->region);
  EXPECT_EQ(*watermark->region->x, 0.5);
  EXPECT_EQ(*watermark->region->y, 0.9);
  // The region's far edges are held at 0.9999. Here 0.5 + 0.5 reaches 1, so the width becomes
  // 0.9999 - 0.5 = 0.4999, and the height likewise 0.9999 - 0.9 = 0.0999.
  EXPECT_EQ(*watermark->region->width, 0.4999);
  EXPECT_EQ(*watermark->region->height, 0.0999);

  SubtitleEraseOptions mega_in = OptionsOf(R"({"subtitleModel":"MEGA","useOriginalPos":true})");
  // Assigned by hand because the decoder ignores the limit; normalising must carry it through
  // unchanged.
  mega_in.max_video_bytes = 77;
  auto mega = NormalizeSmartEraseOptions(mega_in);
  ASSERT_TRUE(mega) << mega.error().Text();
  // An unset type stays empty in the result and is still treated as subtitle erasing, as the model
  // below shows.
  EXPECT_EQ(mega->erase_type, "");
  EXPECT_EQ(mega->erase_method, "auto");
  EXPECT_EQ(mega->subtitle_model, "mega");
  EXPECT_FALSE(mega->use_original_pos);  // not examined, dropped
  EXPECT_EQ(mega->max_video_bytes, 77);
  EXPECT_EQ(SmartEraseModelForOptions(*mega), "video-subtitle-erase-mega");
  // The model choice reads the options exactly as normalised.
  EXPECT_EQ(SmartEraseModelForOptions(mega_in), "video-subtitle-erase");

  auto translate = NormalizeSmartEraseOptions(OptionsOf(R"({"translate":true})"));
  ASSERT_TRUE(translate) << translate.error().Text();
  // Translation needs the extracted text, so asking for it switches extraction on, and the
  // language and format defaults follow.
  EXPECT_TRUE(translate->ocr_extract);
  EXPECT_EQ(translate->subtitle_lang, "zh_en");
  EXPECT_EQ(translate->subtitle_format, "srt");
  EXPECT_EQ(translate->translate_dst_lang, "en");

  auto targets = NormalizeSmartEraseOptions(OptionsOf(
      R"({"eraseType":"privacy","privacyTargets":["Face","license_plate","plate","face"],)"
      R"("subtitleLang":"multi"})"));
  ASSERT_TRUE(targets) << targets.error().Text();
  // "Face" is lower-cased, "license_plate" becomes "plate", and the repeats are removed with the
  // first order kept, leaving two of the four entries.
  EXPECT_EQ(targets->privacy_targets, (std::vector<std::string>{"face", "plate"}));
  EXPECT_EQ(targets->privacy_model, "blur");
  // The stray subtitle language is dropped without a refusal, while ocrExtract in privacy mode is
  // refused in the conflict test below.
  EXPECT_EQ(targets->subtitle_lang, "");
  // An empty target list means both targets, not none.
  auto all =
      NormalizeSmartEraseOptions(OptionsOf(R"({"eraseType":"privacy","privacyTargets":[]})"));
  ASSERT_TRUE(all);
  EXPECT_EQ(all->privacy_targets, (std::vector<std::string>{"face", "plate"}));
  EXPECT_EQ(SmartEraseModelForOptions(*all), "video-privacy-protect");

  // A region sent with automatic detection is checked, then dropped.
  auto dropped = NormalizeSmartEraseOptions(OptionsOf(
      R"({"eraseType":"watermark","region":{"x":0.1,"y":0.1,"width":0.2,"height":0.2}})"));
  ASSERT_TRUE(dropped);
  EXPECT_FALSE(dropped->region);
}

// Cases are grouped by kind: privacy, watermark, then subtitle with its extraction and translation
// settings. The message names the first rule broken, so moving a check can change the expected
// text.
TEST(SmartEraseOptionsTest, RefusesTheFirstConflict) {
  struct Case {
    const char* body;
    const char* said;
  };
  // Note the near misses: a list holding one blank target is refused although an empty list is
  // accepted, an embed id of 0 is refused because ids start at 1, and useOriginalPos counts as set
  // even when it is false.
  for (
      const Case& c : {
          Case{R"({"eraseType":"blur"})", "智能擦除类型仅支持去字幕、去水印或隐私打码"},
          Case{R"({"eraseType":"privacy","ocrExtract":true})",
               "隐私打码模式仅支持全画面自动识别，不支持手绘框选或字幕参数"},
          Case{R"({"eraseType":"privacy","privacyModel":"pixel"})",
               "隐私打码样式仅支持高斯模糊或马赛克"},
          Case{R"({"eraseType":"privacy","privacyTargets":[""]})", "隐私保护目标仅支持人脸或车牌"},
          Case{R"({"eraseType":"watermark","subtitleModel":"area"})",
               "去水印模式不支持字幕或隐私打码参数"},
          Case{R"({"eraseType":"watermark","watermarkModel":"pro"})",
               "去水印模型仅支持高级版或基础版"},
          Case{R"({"eraseType":"watermark","eraseMethod":"custom"})",
               "框选区域模式必须指定区域坐标"},
          Case{R"({"privacyModel":"blur"})", "去字幕模式不支持水印或隐私打码参数"},
          Case{R"({"subtitleModel":"fancy"})", "字幕样式仅支持标准无痕、花字增强或大模型精擦"},
          Case{R"({"eraseMethod":"box"})", "去字幕方式仅支持自动识别或框选区域"},
          Case{R"({"subtitleModel":"mega","ocrExtract":true})",
               "大模型精擦仅支持全画面自动识别，暂不支持框选区域或字幕提取翻译"},
          Case{
              R"({"eraseMethod":"custom","ocrExtract":true,"region":{"x":0,"y":0,"width":1,"height":1}})",
              "字幕提取与翻译仅在自动识别模式下可用"},
          Case{R"({"subtitleLang":"multi"})", "请先开启字幕提取或翻译选项"},
          Case{R"({"ocrExtract":true,"subtitleLang":"fr"})",
               "源字幕语种仅支持中英混合或多语种自动识别"},
          Case{R"({"ocrExtract":true,"subtitleFormat":"ass"})", "字幕导出格式仅支持 SRT 或 VTT"},
          Case{R"({"translate":true,"translateDstLang":"xx"})", "不支持该目标翻译语种"},
          Case{R"({"translate":true,"subtitleEmbedId":0})", "字幕压制模板 ID 必须为正整数"},
          Case{R"({"translate":true,"useOriginalPos":false})",
               "保留原字幕位置或字号需要先填写字幕压制模板 ID"},
          Case{R"({"ocrExtract":true,"translateDstLang":"ja"})",
               "目标翻译语种与压制模板需要先开启字幕翻译"},
      }) {
    EXPECT_EQ(NormalizedSaid(NormalizeSmartEraseOptions(OptionsOf(c.body))), c.said) << c.body;
  }
  // The counterpart of the useOriginalPos refusal above: with an embed id present the flag is
  // accepted, and its false value survives.
  auto kept = NormalizeSmartEraseOptions(
      OptionsOf(R"({"translate":true,"subtitleEmbedId":4,"useOriginalPos":false})"));
  ASSERT_TRUE(kept) << kept.error().Text();
  EXPECT_EQ(kept->subtitle_embed_id, 4);
  EXPECT_EQ(kept->use_original_pos, false);
}

// Validation reports problems and clamping adjusts values; the two are separate calls, so a region
// may pass the first and still be changed by the second.
TEST(SmartEraseRegionTest, ChecksAndClampsFractions) {
  struct Case {
    std::optional<SubtitleEraseRegion> region;
    bool required;
    const char* said;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // A tiny overshoot is tolerated: 0.2 + 0.8000005 = 1.0000005 passes, while 0.5 + 0.500002 =
  // 1.000002 does not. A start of 0.9999 is refused even though its width ends at exactly 1, and
  // 0.99985 is accepted. A zero width is refused too.
  for (const Case& c : {
           Case{std::nullopt, false, "ok"},
           Case{std::nullopt, true, "框选区域模式必须指定区域坐标"},
           Case{SubtitleEraseRegion{0.1, 0.1, 0.2, std::nullopt}, false, "擦除区域坐标不完整"},
           Case{RegionBox(0.1, inf, 0.2, 0.2), false, "擦除区域坐标无效"},
           Case{RegionBox(0.9999, 0.1, 0.0001, 0.1), false, "擦除区域超出视频画面范围"},
           Case{RegionBox(0.1, 0.1, 0, 0.1), false, "擦除区域超出视频画面范围"},
           Case{RegionBox(0.5, 0.1, 0.500002, 0.1), false, "擦除区域超出视频画面范围"},
           Case{RegionBox(0.2, 0.2, 0.8000005, 0.1), false, "ok"},
           Case{RegionBox(0.99985, 0.1, 0.0001, 0.1), false, "ok"},
       }) {
    // The region is checked whenever it is present; the second argument matters just when it is
    // absent.
    Status got = ValidateSubtitleEraseRegion(c.region, c.required);
    EXPECT_EQ(got ? std::string("ok") : got.error().Text(), c.said);
  }
  // Kept in a named variable so the test can look at it again after clamping.
  const std::optional<SubtitleEraseRegion> wide = RegionBox(0.2, 0.2, 0.8000005, 0.1);
  auto clamped = ClampNormalizedSmartEraseRegion(wide);
  ASSERT_TRUE(clamped);
  // 0.9999 - 0.2 leaves 0.7999 for the width.
  EXPECT_EQ(*clamped->width, 0.7999);
  EXPECT_EQ(*wide->width, 0.8000005);  // the argument is not changed
  auto edge = ClampNormalizedSmartEraseRegion(RegionBox(0.99985, 0.1, 0.0001, 0.1));
  ASSERT_TRUE(edge);
  // Near the edge the start moves instead of the width: 0.99985 + 0.0001 would pass 0.9999, so x
  // drops to 0.9998 and the width keeps 0.0001.
  EXPECT_EQ(*edge->x, 0.9998);
  EXPECT_EQ(*edge->width, 0.0001);
  // An incomplete region can't be clamped and comes back empty.
  EXPECT_FALSE(ClampNormalizedSmartEraseRegion(SubtitleEraseRegion{0.1, 0.1, 0.1, std::nullopt}));
}

// Each refusal below starts from an input that would pass and breaks it in one way, so the message
// can be tied to that change.
TEST(SmartEraseInputTest, WantsOneLibraryVideoAndSoundOptions) {
  // Builds the smallest valid input: video mode, a model, default options and one source with the
  // given storage key.
  auto input = [](std::string key) {
    Input in;
    in.mode = "video";
    in.config.model = "video-subtitle-erase";
    in.subtitle_erase = SubtitleEraseOptions{};
    Media v;
    v.storage_key = std::move(key);
    in.reference_videos.push_back(v);
    return in;
  };
  // Upper and lower case letters, digits, "_" and "-" are accepted in the id after the prefix.
  EXPECT_TRUE(ValidateSubtitleEraseInput(input("resource:abc_DEF-1")));
  // An id of 129 characters is too long and gets the same message as a video from outside the
  // library.
  Input long_key = input("resource:" + std::string(129, 'a'));
  EXPECT_EQ(ValidateSubtitleEraseInput(long_key).error().Text(),
            "视频去字幕只能使用当前素材库中的视频");
  Input linked = input("resource:r1");
  // The storage key is still valid; adding a url beside it is what makes the source unacceptable.
  linked.reference_videos[0].url = "https://example.com/v.mp4";
  EXPECT_EQ(ValidateSubtitleEraseInput(linked).error().Text(),
            "视频去字幕只能使用当前素材库中的视频");
  Input two = input("resource:r1");
  two.reference_videos.push_back(two.reference_videos[0]);
  // Changing the kind changes the wording: the message speaks of watermark erasing instead of
  // subtitle erasing.
  two.subtitle_erase->erase_type = "watermark";
  EXPECT_EQ(ValidateSubtitleEraseInput(two).error().Text(), "视频去水印需要且仅需要一个源视频");
  Input image = input("resource:r1");
  image.mode = "image";
  EXPECT_EQ(ValidateSubtitleEraseInput(image).error().Text(), "视频去字幕任务参数无效");
  Input conflict = input("resource:r1");
  // Option conflicts are caught here as well, with the same text NormalizeSmartEraseOptions gives,
  // so an input built without normalising is still refused.
  conflict.subtitle_erase->watermark_model = "basic";
  EXPECT_EQ(ValidateSubtitleEraseInput(conflict).error().Text(),
            "去字幕模式不支持水印或隐私打码参数");
}

}  // namespace
}  // namespace zolvex::generation
