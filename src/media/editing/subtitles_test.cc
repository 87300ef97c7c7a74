/*
 * Checks the SRT reader on mixed line endings and odd blocks, and the overlay step on cues that do
 * and do not need drawing. Errors are compared by their exact text, so rewording a message breaks
 * these tests.
 */
#include "media/editing/subtitles.h"

#include <gtest/gtest.h>

namespace zolvex::editing {
namespace {

TEST(SrtParseTest, BlocksAndTimestamps) {
  auto cues = ParseSubtitleSRT(
      "1\r\n00:00:01,000 --> 00:00:02,500\r\nHello\r\n\r\n2\n00:00:03.000 --> "
      "00:00:04,000\nA\nB\n\n"
      "00:00:05,000 --> 00:00:06,000\nno number\n\n3\n00:00:07,000 --> 00:00:08,000\n  \n");
  ASSERT_TRUE(cues) << cues.error().Text();
  // Four blocks go in, but the last has only blanks for text and is dropped.
  ASSERT_EQ(cues->size(), 3u);
  EXPECT_EQ((*cues)[0].start_ms, 1000);
  EXPECT_EQ((*cues)[0].duration_ms, 1500);
  EXPECT_EQ((*cues)[0].text, "Hello");
  EXPECT_EQ((*cues)[1].start_ms, 3000);
  EXPECT_EQ((*cues)[1].text, "A\nB");
  EXPECT_EQ((*cues)[2].text, "no number");

  auto equal = ParseSubtitleSRT("1\n00:00:02,000 --> 00:00:02,000\nx");
  ASSERT_FALSE(equal);
  EXPECT_EQ(equal.error().Text(), "字幕时间戳格式无效");

  EXPECT_EQ(*ParseSRTTimestamp("1:2:3,4"), 3'723'004);
  // Minutes above 59 carry over: 61 * 60000 = 3660000.
  EXPECT_EQ(*ParseSRTTimestamp("00:61:00,000"), 3'660'000);
  EXPECT_EQ(ParseSRTTimestamp("00:00:01").error().Text(), "invalid timestamp");
  EXPECT_EQ(ParseSRTTimestamp("00:01,000").error().Text(), "invalid hms");
  EXPECT_EQ(ParseSRTTimestamp("00:aa:01,000").error().Text(), "invalid number");
}

TEST(OverlayTest, TheRoadEndsAtTheFirstDrawableCue) {
  Plan p;
  // One cue has blank text and the other no duration, so neither reaches the drawing step.
  p.subtitles = {{"a", 0, 1000, "  "}, {"b", 0, 0, "zero"}};
  auto none = RasterizeSubtitleOverlays("/nowhere", p);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  Plan from_srt;
  // With no cues in the plan, the SRT text is parsed and its 500 ms cue has to be drawn.
  from_srt.subtitle_srt = "1\n00:00:00,500 --> 00:00:01,000\n字幕\n\n";
  auto drawn = RasterizeSubtitleOverlays("/nowhere", from_srt);
  ASSERT_FALSE(drawn);
  EXPECT_EQ(drawn.error().Text(), kNoSubtitleFilterMessage);
}

}  // namespace
}  // namespace zolvex::editing
