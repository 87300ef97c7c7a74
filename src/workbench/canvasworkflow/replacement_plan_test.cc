/*
 * Checks the frame rate rounding, the limits, the planner, the stored-plan check and the JSON
 * forms against worked numbers and exact error texts. Many cases begin with valid defaults or a
 * valid prepared plan and change one thing, so the message shows which rule refused it. Because
 * messages are compared in full, rewording one in the implementation means changing it here as
 * well. Unless a test passes limits of its own, the defaults apply: 4 to 15 seconds per generation
 * and at least 2 seconds of reference.
 */
#include "workbench/canvasworkflow/replacement_plan.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cmath>
#include <functional>

#include "base/kernel/json.h"

namespace zolvex::canvasworkflow {
namespace {

namespace json = boost::json;

// Folds success and failure into one string, so a table can list accepted and refused inputs side
// by side.
std::string PlanError(int64_t w, int64_t h, int64_t fps, int64_t frames,
                      const std::vector<int64_t>& cuts, int64_t limit) {
  auto got = PlanCharacterReplacement(w, h, fps, frames, cuts, limit);
  return got ? std::string("ok") : got.error().Text();
}

TEST(ReplacementFPSTest, RoundsHalfAwayAndClamps) {
  // 24.5 and 60.5 sit on the half: the first goes up to 25, the second to 61 and then back to the
  // ceiling of 60. 12 and 15 are raised to the floor of 24.
  const std::pair<double, int64_t> cases[] = {{23.976, 24}, {29.97, 30}, {59.94, 60}, {120, 60},
                                              {12, 24},     {24.4, 24},  {24.5, 25},  {60.5, 60},
                                              {15, 24},     {24.6, 25}};
  for (const auto& [rate, want] : cases) {
    auto got = ReplacementFPS(rate);
    ASSERT_TRUE(got) << rate;
    EXPECT_EQ(*got, want) << rate;
  }
  // These are refused instead of clamped, since none of them describes a real rate.
  for (double bad : {0.0, -30.0, std::nan(""), static_cast<double>(INFINITY)}) {
    EXPECT_EQ(ReplacementFPS(bad).error().Text(), "无法读取视频的真实帧率") << bad;
  }
}

TEST(ReplacementLimitsTest, ValidateNamesTheGroupThatIsWrong) {
  EXPECT_TRUE(ReplacementLimits{}.Validate());
  // Applies one change to the default limits and returns the message, or an empty string when the
  // limits are still valid.
  auto with = [](auto change) {
    ReplacementLimits l;
    change(l);
    auto st = l.Validate();
    return st ? std::string() : st.error().Text();
  };
  EXPECT_EQ(with([](ReplacementLimits& l) { l.max_seconds = 16; }), "人物替换模型时长配置无效");
  // 1 falls below the default reference minimum of 2.
  EXPECT_EQ(with([](ReplacementLimits& l) { l.min_seconds = 1; }), "人物替换模型时长配置无效");
  // 4 equals the default generation minimum, so it is the fixed floor of 5 that refuses it.
  EXPECT_EQ(with([](ReplacementLimits& l) { l.max_seconds = 4; }), "人物替换模型时长配置无效");
  EXPECT_EQ(with([](ReplacementLimits& l) { l.min_video_width = 1; }),
            "人物替换模型媒体上限配置无效");
  // 0.3 is below the default minimum aspect of 0.4, which leaves an empty range.
  EXPECT_EQ(with([](ReplacementLimits& l) { l.max_video_aspect = 0.3; }),
            "人物替换模型媒体上限配置无效");
  EXPECT_EQ(with([](ReplacementLimits& l) { l.max_video_bytes = 0; }),
            "人物替换模型媒体上限配置无效");
}

TEST(ReplacementLimitsTest, ReferenceSizes) {
  const ReplacementLimits limits;
  // 1920x1080 already meets every preference and stays as it is. 3840x2160 and 2500x400 are shrunk
  // by the 2000 cap, while the others grow to an area of about 409600, as 100x100 does with a
  // scale of 6.4.
  const std::tuple<int64_t, int64_t, int64_t, int64_t> cases[] = {
      {1920, 1080, 1920, 1080}, {3840, 2160, 2000, 1126}, {480, 270, 854, 480},
      {640, 360, 854, 480},     {100, 100, 640, 640},     {2500, 400, 2000, 320}};
  for (const auto& [w, h, rw, rh] : cases) {
    auto got = limits.ReferenceScaleDimensions(w, h);
    ASSERT_TRUE(got) << w << "x" << h;
    EXPECT_EQ(*got, (std::pair<int64_t, int64_t>(rw, rh))) << w << "x" << h;
  }
  EXPECT_EQ(limits.ReferenceScaleDimensions(0, 720).error().Text(), "视频缺少有效宽高");
  ReplacementLimits narrow;
  // The width allows a scale of at most 100 / 1920 = 0.05 while the height needs at least 1000 /
  // 1080 = 0.93, so no single scale serves both.
  narrow.max_video_width = 100;
  narrow.min_video_height = 1000;
  EXPECT_EQ(narrow.ReferenceScaleDimensions(1920, 1080).error().Text(),
            "原视频尺寸无法缩放到模型要求的参考宽高范围");
  // One odd pixel of room: the only scale gives an odd width that rounding
  // to even pushes out of the model's range.
  ReplacementLimits odd;
  odd.min_video_width = 101;
  odd.max_video_width = 101;
  EXPECT_EQ(odd.ReferenceScaleDimensions(101, 101).error().Text(),
            "参考片段缩放尺寸超出模型要求范围");
  ReplacementLimits bad;
  // The picture size is fine here; the duration error shows that the limits are validated before
  // any scaling.
  bad.max_seconds = 30;
  EXPECT_EQ(bad.ReferenceScaleDimensions(100, 100).error().Text(), "人物替换模型时长配置无效");
  EXPECT_TRUE(limits.SupportsQuality(" 720P "));
  EXPECT_FALSE(limits.SupportsQuality("1080p"));
}

TEST(PlanCharacterReplacementTest, WorkedExamples) {
  // 480 frames pass the 360 that 15 seconds allow, so the shot is divided by 14 * 24 = 336 and
  // rounded up to 2 pieces. Each gets 6 frames of context on its inner side only: 246 frames, or
  // 10.25 seconds, rounded up to 11.
  auto plan = PlanCharacterReplacement(1920, 1080, 24, 480, {}, 12);
  ASSERT_TRUE(plan) << plan.error().Text();
  ASSERT_EQ(plan->segments.size(), 2u);
  const ReplacementSegment& a = plan->segments[0];
  const ReplacementSegment& b = plan->segments[1];
  EXPECT_EQ((std::vector<int64_t>{a.start_frame, a.end_frame, a.reference_start_frame,
                                  a.reference_end_frame, a.reference_frames, a.generation_seconds}),
            (std::vector<int64_t>{0, 240, 0, 246, 246, 11}));
  EXPECT_EQ((std::vector<int64_t>{b.start_frame, b.end_frame, b.reference_start_frame,
                                  b.reference_end_frame, b.reference_frames, b.generation_seconds}),
            (std::vector<int64_t>{240, 480, 234, 480, 246, 11}));
  // The plan carries the defaults it was made with, although no limits were passed in.
  EXPECT_EQ(plan->min_seconds, 4);
  EXPECT_EQ(plan->max_seconds, 15);
  EXPECT_TRUE(plan->source_resource_id.empty());

  // Shots of 120 and 180 frames at 30 fps. Without the cut, the first window would run 7 frames
  // further.
  auto cut = PlanCharacterReplacement(1920, 1080, 30, 300, {120}, 12);
  ASSERT_TRUE(cut);
  ASSERT_EQ(cut->segments.size(), 2u);
  EXPECT_EQ(cut->segments[0].reference_end_frame, 120);  // the context stops at the cut
  EXPECT_EQ(cut->segments[0].reference_frames, 120);
  EXPECT_EQ(cut->segments[0].generation_seconds, 4);
  EXPECT_EQ(cut->segments[1].reference_start_frame, 120);
  EXPECT_EQ(cut->segments[1].reference_frames, 180);
  EXPECT_EQ(cut->segments[1].generation_seconds, 6);

  // 30 frames are 1.25 seconds, so both minimums take effect: 2 seconds of reference and 4 of
  // generation.
  auto short_clip = PlanCharacterReplacement(1920, 1080, 24, 30, {}, 12);
  ASSERT_TRUE(short_clip);
  EXPECT_EQ(short_clip->segments[0].reference_frames, 48);
  EXPECT_EQ(short_clip->segments[0].generation_seconds, 4);

  // 3000 frames divided by 14 * 25 = 350 need 9 pieces, well over the 3 allowed.
  EXPECT_EQ(PlanError(1920, 1080, 25, 3000, {}, 3),
            "视频需要超过3个生成片段，已在付费前停止；请提高片段上限或缩短输入");

  // With 5 seconds at most, the divisor is 4 * 24 = 96, and 1000 / 96 rounds up to 11 pieces of 90
  // or 91 frames. End pieces have context on one side, from 96 frames; inner ones on both, up to
  // 91 + 12 = 103, which still fits in 5 seconds.
  ReplacementLimits five;
  five.min_seconds = 5;
  five.max_seconds = 5;
  auto fives = PlanCharacterReplacement(1920, 1080, 24, 1000, {}, 100, five);
  ASSERT_TRUE(fives) << fives.error().Text();
  EXPECT_EQ(fives->segments.size(), 11u);
  for (const ReplacementSegment& s : fives->segments) {
    EXPECT_GE(s.end_frame - s.start_frame, 90);
    EXPECT_LE(s.end_frame - s.start_frame, 91);
    EXPECT_GE(s.reference_end_frame - s.reference_start_frame, 96);
    EXPECT_LE(s.reference_end_frame - s.reference_start_frame, 103);
    EXPECT_EQ(s.generation_seconds, 5);
  }
}

TEST(PlanCharacterReplacementTest, OneShotIsOnePieceWithItsWholeWindow) {
  // 240 frames are below the 360-frame limit, so the shot stays whole, and its window has no room
  // for context because it already spans the source.
  auto plan = PlanCharacterReplacement(719, 480, 24, 240, {}, 12);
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
  // The repeated cut at 30 must not produce an empty piece: the shots are 30, 90 and 120 frames
  // long.
  auto plan = PlanCharacterReplacement(720, 480, 24, 240, {30, 30, 120}, 12);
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
  // 960 frames divided by 336 round up to 3 pieces of 320. The middle window grows to 332 frames,
  // 14 seconds when rounded up, and stays under the limit.
  auto plan = PlanCharacterReplacement(720, 480, 24, 24 * 40, {}, 12);
  ASSERT_TRUE(plan) << plan.error().Text();
  EXPECT_EQ(plan->segments.size(), 3u);
  for (const ReplacementSegment& s : plan->segments) {
    EXPECT_LE(s.reference_frames, 15 * 24);
    EXPECT_LE(s.generation_seconds, 15);
  }
  // The same video with room for only 2 pieces fails as a whole; no shortened plan is returned.
  EXPECT_EQ(PlanError(720, 480, 24, 24 * 40, {}, 2),
            "视频需要超过2个生成片段，已在付费前停止；请提高片段上限或缩短输入");
}

TEST(PlanCharacterReplacementTest, TheLimitIsReachedExactly) {
  // 12 shots of 2 s each need 12 pieces.
  std::vector<int64_t> cuts;
  for (int64_t i = 1; i < 12; ++i) cuts.push_back(48 * i);
  // Eleven cuts make twelve shots, each short enough for a single piece, so 12 is accepted and 11
  // is not: the limit is inclusive.
  EXPECT_EQ(PlanError(720, 480, 24, 48 * 12, cuts, 12), "ok");
  EXPECT_EQ(PlanError(720, 480, 24, 48 * 12, cuts, 11),
            "视频需要超过11个生成片段，已在付费前停止；请提高片段上限或缩短输入");
}

TEST(PlanCharacterReplacementTest, Refusals) {
  struct Case {
    int64_t w, h, fps, frames;
    std::vector<int64_t> cuts;
    int64_t limit;
    std::string message;
  };
  // The two aspect figures are formatted from the limits in force, so this text holds for the
  // defaults only.
  const std::string picture =
      "当前模型支持宽高2–8192像素、宽高比0.4–2.5的视频，请先调整超出范围的素材";
  // Each row breaks one group of rules. 8193x4000 has an acceptable aspect of 2.05 and fails on
  // width alone, while 4000x1000 fails on its aspect of 4. The last row is accepted: cuts at both
  // ends and a repeated cut are harmless.
  const Case cases[] = {
      {1, 1000, 24, 240, {}, 12, picture},
      {8193, 4000, 24, 240, {}, 12, picture},
      {4000, 1000, 24, 240, {}, 12, picture},
      {720, 480, 23, 240, {}, 12, "视频时间轴或最多生成片段数无效"},
      {720, 480, 61, 240, {}, 12, "视频时间轴或最多生成片段数无效"},
      {720, 480, 24, 0, {}, 12, "视频时间轴或最多生成片段数无效"},
      {720, 480, 24, 24 * 3600 + 1, {}, 12, "视频时间轴或最多生成片段数无效"},
      {720, 480, 24, 240, {}, 0, "视频时间轴或最多生成片段数无效"},
      {720, 480, 24, 240, {}, 101, "视频时间轴或最多生成片段数无效"},
      {720, 480, 24, 240, {-1}, 12, "镜头边界超出原视频范围"},
      {720, 480, 24, 240, {241}, 12, "镜头边界超出原视频范围"},
      {720, 480, 24, 240, {0, 240, 120, 120}, 12, "ok"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PlanError(c.w, c.h, c.fps, c.frames, c.cuts, c.limit), c.message)
        << c.w << "x" << c.h << "@" << c.fps << " " << c.frames;
  }
  // The planner checks the durations itself, with a message that differs from the one in
  // Validate().
  ReplacementLimits wide;
  wide.max_seconds = 16;
  EXPECT_EQ(PlanCharacterReplacement(720, 480, 24, 240, {}, 12, wide).error().Text(),
            "人物替换模型时长范围无效");
  auto odd = PlanCharacterReplacement(1919, 1079, 24, 240, {}, 12);
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->width, 1920);
  EXPECT_EQ(odd->height, 1080);
}

// A complete plan for the tests to damage: two pieces of 120 frames, 5 seconds each, with
// reference and output ids filled in. Task ids stay empty, because the check does not look at
// them.
ReplacementPlan Prepared() {
  auto plan = PlanCharacterReplacement(720, 480, 24, 240, {120}, 12);
  EXPECT_TRUE(plan);
  plan->source_resource_id = "src";
  for (size_t i = 0; i < plan->segments.size(); ++i) {
    plan->segments[i].resource_id = "ref-" + std::to_string(i);
    plan->segments[i].output_resource_id = "gen-" + std::to_string(i);
  }
  return *plan;
}

TEST(ValidatePreparedReplacementPlanTest, RefusesEveryBrokenInvariant) {
  EXPECT_TRUE(ValidatePreparedReplacementPlan(true, Prepared()));
  struct Case {
    const char* name;
    std::function<void(ReplacementPlan&)> change;
    std::string message;
  };
  // The rows follow the order of the checks. Each starts from a fresh prepared plan, and its
  // message must come from the first check that the change breaks.
  const Case cases[] = {
      {"no source", [](ReplacementPlan& p) { p.source_resource_id.clear(); },
       "人物替换准备记录无效"},
      {"version", [](ReplacementPlan& p) { p.version = 2; }, "人物替换准备记录无效"},
      {"101 segments", [](ReplacementPlan& p) { p.segments.resize(101, p.segments[0]); },
       "人物替换准备记录无效"},
      {"bad header", [](ReplacementPlan& p) { p.fps = 12; }, "视频时间轴或最多生成片段数无效"},
      {"starts at 1", [](ReplacementPlan& p) { p.segments[0].start_frame = 1; },
       "人物替换片段不连续或缺少持久资源"},
      {"overlap", [](ReplacementPlan& p) { p.segments[1].start_frame = 119; },
       "人物替换片段不连续或缺少持久资源"},
      {"window past the end", [](ReplacementPlan& p) { p.segments[1].reference_end_frame = 241; },
       "人物替换片段不连续或缺少持久资源"},
      {"no clip", [](ReplacementPlan& p) { p.segments[0].resource_id.clear(); },
       "人物替换片段不连续或缺少持久资源"},
      {"reference frames", [](ReplacementPlan& p) { p.segments[0].reference_frames += 1; },
       "人物替换片段超出模型时间范围"},
      {"seconds", [](ReplacementPlan& p) { p.segments[0].generation_seconds = 16; },
       "人物替换片段超出模型时间范围"},
      {"no output", [](ReplacementPlan& p) { p.segments[1].output_resource_id.clear(); },
       "人物替换仍有未完成的生成片段"},
      {"ends early",
       [](ReplacementPlan& p) {
         // All three fields move together, so the piece stays consistent with 119 reference frames
         // and 5 seconds. Only the final coverage check can then notice the missing frame.
         p.segments[1].end_frame = 239;
         p.segments[1].reference_end_frame = 239;
         p.segments[1].reference_frames = 119;
       },
       "人物替换时间轴没有覆盖完整视频"},
  };
  for (const Case& c : cases) {
    ReplacementPlan p = Prepared();
    c.change(p);
    Status st = ValidatePreparedReplacementPlan(true, p);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Text(), c.message) << c.name;
  }
  // A missing output is acceptable while generations are still running, which is what passing
  // false stands for.
  ReplacementPlan pending = Prepared();
  pending.segments[1].output_resource_id.clear();
  EXPECT_TRUE(ValidatePreparedReplacementPlan(false, pending));
}

TEST(ValidatePreparedReplacementPlanTest, APlanChecksWithItsOwnLimits) {
  ReplacementLimits five;
  five.min_seconds = 5;
  five.max_seconds = 5;
  five.min_ref_seconds = 3;
  // The 240 frames exceed 5 * 24 = 120, so they become 3 pieces of 80 frames, with windows of 86,
  // 92 and 86.
  auto plan = PlanCharacterReplacement(720, 480, 24, 240, {}, 12, five);
  ASSERT_TRUE(plan) << plan.error().Text();
  plan->source_resource_id = "src";
  // Reference ids are required even when outputs are not.
  for (ReplacementSegment& s : plan->segments) s.resource_id = "r";
  EXPECT_TRUE(ValidatePreparedReplacementPlan(false, *plan));
  // Dropping the plan's own limits checks it against the defaults, which
  // compute other reference lengths.
  plan->min_ref_seconds = 0;
  plan->min_seconds = 0;
  plan->max_seconds = 0;
  // Under the defaults the first window of 86 frames calls for 4 seconds, but the plan stores 5,
  // so the piece no longer matches.
  EXPECT_FALSE(ValidatePreparedReplacementPlan(false, *plan));
}

TEST(ReplacementPlanJsonTest, RoundTripsAndLeavesEmptyIdsOut) {
  ReplacementPlan plan = Prepared();
  // Only the first piece loses its ids, so the round trip covers members that are left out as well
  // as members that are written.
  plan.segments[0].resource_id.clear();
  plan.segments[0].output_resource_id.clear();
  const json::value v = ReplacementPlanToJson(plan);
  const json::object& first = v.at("segments").at(0).as_object();
  EXPECT_FALSE(first.contains("resourceId"));
  EXPECT_FALSE(first.contains("taskId"));
  EXPECT_EQ(v.at("sourceResourceId"), "src");
  auto back = ReplacementPlanFromJson(v);
  ASSERT_TRUE(back) << back.error().Text();
  // Comparing the written text checks the order of members along with their values.
  EXPECT_EQ(WriteJson(ReplacementPlanToJson(*back)), WriteJson(v));
  // A default plan shows which members are always written: the limits at 0 vanish, while the empty
  // source id and the empty segment list remain.
  ReplacementPlan empty;
  EXPECT_EQ(
      WriteJson(ReplacementPlanToJson(empty)),
      R"({"version":1,"sourceResourceId":"","width":0,"height":0,"fps":0,"frameCount":0,"segments":[]})");
  EXPECT_EQ(ReplacementPlanFromJson(json::value("x")).error().Text(), "人物替换片段记录无法读取");
  // A number given as text is refused, not converted, and the caller sees the same general message
  // as for a record that is not an object.
  EXPECT_EQ(ReplacementPlanFromJson(json::parse(R"({"fps":"24"})")).error().Text(),
            "人物替换片段记录无法读取");
}

TEST(ReplacementLimitsJsonTest, EveryMemberAndOverlay) {
  const std::string text = WriteJson(ReplacementLimitsToJson(ReplacementLimits{}));
  // Adjacent raw strings are joined into one literal, so this is a single line of JSON in the
  // exact member order.
  EXPECT_EQ(text,
            R"({"minSeconds":4,"maxSeconds":15,"minRefSeconds":2,"resolutions":["720p","480p"],)"
            R"("defaultQuality":"720p","maxImageBytes":31457280,"maxVideoBytes":52428800,)"
            R"("minVideoWidth":2,"maxVideoWidth":8192,"minVideoHeight":2,"maxVideoHeight":8192,)"
            R"("minVideoAspect":0.4,"maxVideoAspect":2.5})");
  // min_seconds is not in the input and keeps its default, while the one-entry list takes the
  // place of both default resolutions.
  auto over = ReplacementLimitsFromJson(json::parse(R"({"maxSeconds":10,"resolutions":["480p"]})"));
  ASSERT_TRUE(over);
  EXPECT_EQ(over->max_seconds, 10);
  EXPECT_EQ(over->min_seconds, 4);
  EXPECT_EQ(over->resolutions, std::vector<std::string>{"480p"});
}

}  // namespace
}  // namespace zolvex::canvasworkflow
