/*
 * Checks the planning rules with small hand-computed cases: frame rates, limits, reference sizes,
 * the split into segments, the JSON round trip and the manifest checks. Failures are matched on
 * their exact text, so rewording a message in the planner breaks these tests. The usual plan is
 * 240 frames at 24 fps under the default limits, and tests that need ids in a plan fill them in by
 * hand.
 */
#include "task/replacement_plan.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cmath>
#include <functional>

namespace zolvex::task {
namespace {

TEST(ReplacementFPSTest, RoundsCapsAndRaisesSlowRates) {
  // 23.976 and 15 end at 24 for different reasons: the first rounds there, the second is raised.
  // 24.6 rounds to 25 and is kept.
  const std::pair<double, int> cases[] = {{23.976, 24}, {29.97, 30}, {15, 24}, {24.6, 25},
                                          {120, 60},    {59.94, 60}, {25, 25}};
  for (const auto& [rate, want] : cases) {
    auto got = ReplacementFPS(rate);
    ASSERT_TRUE(got) << rate;
    EXPECT_EQ(*got, want) << rate;
  }
  for (double bad : {0.0, -30.0, std::nan(""), static_cast<double>(INFINITY)}) {
    EXPECT_EQ(ReplacementFPS(bad).error().Text(), "无法读取视频的真实帧率") << bad;
  }
}

TEST(ReplacementLimitsTest, ValidateNamesTheGroupThatIsWrong) {
  EXPECT_TRUE(ReplacementLimits{}.Validate());
  auto with = [](auto change) {
    ReplacementLimits l;
    change(l);
    auto st = l.Validate();
    return st ? std::string() : st.error().Text();
  };
  // The defaults are 2, 4 and 15 seconds. 16 is over the ceiling of 15, a min_seconds of 1 falls
  // below min_ref_seconds, and a max_seconds of 4 is under the floor of 5.
  EXPECT_EQ(with([](ReplacementLimits& l) { l.max_seconds = 16; }), "人物替换模型时长配置无效");
  EXPECT_EQ(with([](ReplacementLimits& l) { l.min_seconds = 1; }), "人物替换模型时长配置无效");
  EXPECT_EQ(with([](ReplacementLimits& l) { l.max_seconds = 4; }), "人物替换模型时长配置无效");
  EXPECT_EQ(with([](ReplacementLimits& l) { l.min_video_width = 1; }),
            "人物替换模型媒体上限配置无效");
  EXPECT_EQ(with([](ReplacementLimits& l) { l.max_video_aspect = 0.3; }),
            "人物替换模型媒体上限配置无效");
  EXPECT_EQ(with([](ReplacementLimits& l) { l.max_video_bytes = 0; }),
            "人物替换模型媒体上限配置无效");
}

TEST(ReplacementLimitsTest, ReferenceSizeIsEvenAndLargeEnough) {
  const ReplacementLimits limits;
  auto small = limits.ReferenceScaleDimensions(320, 240);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->first % 2, 0);
  EXPECT_EQ(small->second % 2, 0);
  // Rounding to even sides can land slightly under the preferred area, hence the allowance of
  // 2000. Here the size is 740x554, or 409,960 pixels.
  EXPECT_GE(int64_t{small->first} * small->second, 409'600 - 2000);
  auto hd = limits.ReferenceScaleDimensions(1920, 1080);
  ASSERT_TRUE(hd);
  // Already above the preferred sizes and under the 2000 cap, so the scale stays 1.
  EXPECT_EQ(*hd, (std::pair<int, int>(1920, 1080)));
  auto uhd = limits.ReferenceScaleDimensions(3840, 2160);
  ASSERT_TRUE(uhd);
  EXPECT_EQ(uhd->first, 2000);
  EXPECT_EQ(limits.ReferenceScaleDimensions(0, 720).error().Text(), "视频缺少有效宽高");
  // Each range is valid by itself, so Validate passes, but the width needs a scale of at most
  // about 0.052 and the height at least about 0.926.
  ReplacementLimits narrow;
  narrow.max_video_width = 100;
  narrow.min_video_height = 1000;
  EXPECT_EQ(narrow.ReferenceScaleDimensions(1920, 1080).error().Text(),
            "原视频尺寸无法缩放到模型要求的参考宽高范围");
}

TEST(PlanCharacterReplacementTest, OneShotIsOnePieceWithItsWholeWindow) {
  // 240 frames fit in the 348 allowed for a piece, and the padding is cut off at both ends of the
  // shot, so the window stays 240 frames, or 10 seconds.
  auto plan = PlanCharacterReplacement(719, 480, 24, 240, {}, 12, ReplacementLimits{});
  ASSERT_TRUE(plan) << plan.error().Text();
  EXPECT_EQ(plan->width, 720);  // rounded up to even
  ASSERT_EQ(plan->segments.size(), 1u);
  const ReplacementSegment& s = plan->segments[0];
  EXPECT_EQ(s.start_frame, 0);
  EXPECT_EQ(s.end_frame, 240);
  EXPECT_EQ(s.reference_frames, 240);
  EXPECT_EQ(s.generation_seconds, 10);
}

TEST(PlanCharacterReplacementTest, ShotChangesSplitAndShortWindowsAreLengthened) {
  // The repeated 30 must not add a piece: the cuts are 0, 30, 120 and 240.
  auto plan = PlanCharacterReplacement(720, 480, 24, 240, {30, 30, 120}, 12, ReplacementLimits{});
  ASSERT_TRUE(plan) << plan.error().Text();
  ASSERT_EQ(plan->segments.size(), 3u);
  const ReplacementSegment& first = plan->segments[0];
  EXPECT_EQ(first.end_frame, 30);
  EXPECT_EQ(first.reference_start_frame, 0);
  EXPECT_EQ(first.reference_end_frame, 30);  // the window stays inside its shot
  EXPECT_EQ(first.reference_frames, 48);     // two seconds of reference at least
  EXPECT_EQ(first.generation_seconds, 4);
  // Consecutive, covering every frame.
  int64_t next = 0;
  for (const ReplacementSegment& s : plan->segments) {
    EXPECT_EQ(s.start_frame, next);
    EXPECT_LE(s.reference_start_frame, s.start_frame);
    EXPECT_GE(s.reference_end_frame, s.end_frame);
    next = s.end_frame;
  }
  EXPECT_EQ(next, 240);
}

TEST(PlanCharacterReplacementTest, LongShotsAreCutBelowTheModelsLimit) {
  // 960 frames split into three pieces of 320. With padding the windows are 326, 332 and 326
  // frames, each under the limit of 360.
  auto plan = PlanCharacterReplacement(720, 480, 24, 24 * 40, {}, 12, ReplacementLimits{});
  ASSERT_TRUE(plan) << plan.error().Text();
  EXPECT_EQ(plan->segments.size(), 3u);
  for (const ReplacementSegment& s : plan->segments) {
    EXPECT_LE(s.reference_frames, 15 * 24);
    EXPECT_LE(s.generation_seconds, 15);
  }
  auto capped = PlanCharacterReplacement(720, 480, 24, 24 * 40, {}, 2, ReplacementLimits{});
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().Text(),
            "视频需要超过2个生成片段，已在付费前停止；请提高片段上限或缩短输入");
}

TEST(PlanCharacterReplacementTest, RefusalsBeforeAnyPiece) {
  const ReplacementLimits l;
  // 1920x600 has an aspect of 3.2, above 2.5. The other cases sit one step outside their bound: 23
  // fps, 101 segments, and a cut at 241 of 240 frames.
  EXPECT_EQ(PlanCharacterReplacement(1920, 600, 24, 240, {}, 12, l).error().Text(),
            "当前模型支持宽高2–8192像素、宽高比0.4–2.5的视频，请先调整超出范围的素材");
  EXPECT_EQ(PlanCharacterReplacement(720, 480, 23, 240, {}, 12, l).error().Text(),
            "视频时间轴或最多生成片段数无效");
  EXPECT_EQ(PlanCharacterReplacement(720, 480, 24, 240, {}, 101, l).error().Text(),
            "视频时间轴或最多生成片段数无效");
  EXPECT_EQ(PlanCharacterReplacement(720, 480, 24, 240, {241}, 12, l).error().Text(),
            "镜头边界超出原视频范围");
}

TEST(ReplacementPlanJsonTest, RoundTripsAndLeavesEmptyIdsOut) {
  auto plan = PlanCharacterReplacement(720, 480, 24, 240, {120}, 12, ReplacementLimits{});
  ASSERT_TRUE(plan);
  plan->source_resource_id = "src";
  // Only the second segment gets an id, so the first shows that empty ones are omitted.
  plan->segments[1].output_resource_id = "out-2";
  const boost::json::value v = ReplacementPlanJson(*plan);
  const boost::json::object& first = v.at("segments").at(0).as_object();
  EXPECT_FALSE(first.contains("resourceId"));
  EXPECT_EQ(v.at("sourceResourceId"), "src");
  auto back = ReplacementPlanFromJson(v);
  ASSERT_TRUE(back) << back.error().Text();
  // Comparing the serialized text covers each written member at once, including their order.
  EXPECT_EQ(boost::json::serialize(ReplacementPlanJson(*back)), boost::json::serialize(v));
  EXPECT_EQ(ReplacementPlanFromJson(boost::json::value("x")).error().Text(),
            "人物替换片段记录无法读取");
}

TEST(ReplacementManifestTest, AcceptsOnlyAPreparedPlanWithEveryGeneratedVideo) {
  auto plan = PlanCharacterReplacement(720, 480, 24, 240, {120}, 12, ReplacementLimits{});
  ASSERT_TRUE(plan);
  plan->source_resource_id = "src";
  for (size_t i = 0; i < plan->segments.size(); ++i) {
    plan->segments[i].resource_id = "ref-" + std::to_string(i);
    plan->segments[i].output_resource_id = "gen-" + std::to_string(i);
  }
  auto node_of = [](const ReplacementPlan& p) {
    WorkflowNode node;
    node.operation_id = kReplacementFinishOperation;
    node.config = boost::json::object{{"manifest", boost::json::serialize(ReplacementPlanJson(p))}};
    return node;
  };
  auto ok = ReplacementManifest(node_of(*plan));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->segments[1].output_resource_id, "gen-1");

  struct Case {
    std::function<void(ReplacementPlan&)> change;
    std::string message;
  };
  // Each case breaks one rule of an otherwise valid plan and must get past the checks before it:
  // 121 leaves a gap after frame 120, and 361 reference frames is one over 15 seconds at 24 fps.
  const Case cases[] = {
      {[](ReplacementPlan& p) { p.source_resource_id.clear(); }, "人物替换准备记录无效"},
      {[](ReplacementPlan& p) { p.segments.back().end_frame = 239; },
       "人物替换时间轴没有覆盖完整视频"},
      {[](ReplacementPlan& p) { p.segments[1].start_frame = 121; },
       "人物替换片段不连续或缺少持久资源"},
      {[](ReplacementPlan& p) { p.segments[0].resource_id.clear(); },
       "人物替换片段不连续或缺少持久资源"},
      {[](ReplacementPlan& p) { p.segments[0].reference_frames = 15 * 24 + 1; },
       "人物替换片段超出模型时间范围"},
      {[](ReplacementPlan& p) { p.segments[1].output_resource_id.clear(); },
       "人物替换仍有未完成的生成片段"},
  };
  for (const Case& c : cases) {
    // A fresh copy, so that changes do not pile up from case to case.
    ReplacementPlan changed = *plan;
    c.change(changed);
    auto got = ReplacementManifest(node_of(changed));
    ASSERT_FALSE(got) << c.message;
    EXPECT_EQ(got.error().Text(), c.message);
  }
  // Without a manifest member the text reads as empty.
  WorkflowNode empty;
  EXPECT_EQ(ReplacementManifest(empty).error().Text(), "人物替换片段记录无法读取");
  WorkflowNode huge;
  // One byte over the 262,144 limit.
  huge.config = boost::json::object{{"manifest", std::string(262'145, ' ')}};
  EXPECT_EQ(ReplacementManifest(huge).error().Text(), "人物替换片段记录无法读取");
}

}  // namespace
}  // namespace zolvex::task
