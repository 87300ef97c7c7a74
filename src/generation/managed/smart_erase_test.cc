/*
 * Pins down how an erase kind is chosen and how a route body is decoded. The spec tests run option
 * and model pairs through the resolver, then ask for stages by operation and model. The request
 * test decodes one full body and then a row of malformed ones. Stage texts are compared literally,
 * so a change of wording fails here.
 */
#include "generation/managed/smart_erase.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace zolvex::generation {
namespace {

TEST(SmartEraseSpecTest, TheNamedKindWinsOverTheModel) {
  struct Case {
    const char* erase_type;
    const char* model;
    const char* operation;
    const char* stage;
  };
  // In the first row both sources name a kind, which proves the precedence; its blanks and the
  // capitals of "PRIVACY" check that the erase type is normalised.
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
    SubtitleEraseOptions options;
    options.erase_type = c.erase_type;
    const SmartEraseSpec spec = ResolveSmartEraseSpec(options, c.model);
    EXPECT_EQ(SmartEraseTaskOperation(spec), c.operation) << c.erase_type << "/" << c.model;
    EXPECT_EQ(spec.active_stage, c.stage) << c.erase_type << "/" << c.model;
  }
}

TEST(SmartEraseSpecTest, TheStageFollowsTheOperationElseTheModel) {
  EXPECT_EQ(SmartEraseStageForTask(" media.video.watermark_erase ", "video-privacy-protect"),
            "正在消除视频水印");
  EXPECT_EQ(SmartEraseStageForTask("privacy_protect", ""), "正在进行隐私打码");
  // "media.video.erase" names no kind, so the model decides.
  EXPECT_EQ(SmartEraseStageForTask("media.video.erase", "video-watermark-erase"),
            "正在消除视频水印");
  EXPECT_EQ(SmartEraseStageForTask("", ""), "正在消除视频字幕");
}

TEST(SmartEraseRequestTest, DecodesTheRouteBodyButNeverItsSizeLimit) {
  auto decoded = DecodeSubtitleEraseRequest(boost::json::parse(
      R"({"resourceId":"r1","channelId":"zolvex","eraseType":"subtitle","privacyTargets":["face"],)"
      R"("region":{"x":0.1,"width":1},"ocrExtract":true,"subtitleEmbedId":3,)"
      R"("useOriginalPos":false,"maxVideoBytes":99,"projectId":"c1","nodeId":"n1"})"));
  // Stops the test on failure, because the lines below dereference the result.
  ASSERT_TRUE(decoded) << decoded.error().Text();
  EXPECT_EQ(decoded->resource_id, "r1");
  EXPECT_EQ(decoded->options.privacy_targets, std::vector<std::string>{"face"});
  ASSERT_TRUE(decoded->options.region);
  EXPECT_EQ(decoded->options.region->x, 0.1);
  // The region in the body has no y, which must stay unset and not turn into 0.
  EXPECT_FALSE(decoded->options.region->y);
  EXPECT_TRUE(decoded->options.ocr_extract);
  EXPECT_EQ(decoded->options.subtitle_embed_id, 3);
  EXPECT_EQ(decoded->options.use_original_pos, false);
  EXPECT_FALSE(decoded->options.use_original_size);
  // The body sends 99, so 0 shows that the key was ignored.
  EXPECT_EQ(decoded->options.max_video_bytes, 0);
  EXPECT_EQ(decoded->project_id, "c1");

  // Each body holds one value of the wrong type, such as 1.5 where an integer is due.
  for (const char* bad :
       {R"([])", R"({"resourceId":1})", R"({"privacyTargets":"face"})", R"({"region":[1]})",
        R"({"subtitleEmbedId":1.5})", R"({"translate":"yes"})"}) {
    EXPECT_FALSE(DecodeSubtitleEraseRequest(boost::json::parse(bad))) << bad;
  }
}

}  // namespace
}  // namespace zolvex::generation
