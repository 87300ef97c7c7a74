/*
 * These tests hand small projects to Compile and check the plan that comes back or the exact error
 * text. Media and WithClips build the projects: one track "t1" and clips whose storage key is
 * "resource:" plus a name, so a test changes just the field it is about. A clip then resolves
 * through that key when no source list is passed, or through the list's ids when one is. The
 * remaining tests cover option merging and limits, SRT text and the JSON forms, which share no
 * state with one another.
 */
#include "media/editing/timeline.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/kernel/json.h"

namespace zolvex::editing {
namespace {

// Keep the track id equal to the one in WithClips, or the clip is refused for an unknown track
// before the behaviour under test is reached. Subtitle and audio clips get a media reference too,
// and tests that need none reset it.
Clip Media(std::string id, std::string kind, int64_t start, int64_t duration,
           std::string resource = "r1") {
  Clip c;
  c.id = std::move(id);
  c.kind = std::move(kind);
  c.track_id = "t1";
  c.start_ms = start;
  c.duration_ms = duration;
  c.direct = DirectMedia{"", "", c.kind, "resource:" + resource};
  return c;
}

// Version 2 is the accepted one; the refusal table shows version 1 failing. A duration of 0 leaves
// the end to the clips.
Project WithClips(std::vector<Clip> clips, int64_t duration = 0) {
  Project p;
  p.version = 2;
  p.tracks = {Track{"t1", "video", std::nullopt, false, "", std::nullopt, false}};
  p.clips = std::move(clips);
  p.duration_ms = duration;
  return p;
}

// The project is longer than its clip, so the row must be filled to the end: 60000 - 10000 leaves
// a gap of 50000 ms. The empty options also show the defaults: width 1920 and subtitles burned in
// when the flag is unset. Without a source list, the video is taken to have sound.
TEST(CompileTest, TrailingGapAndSourceOrder) {
  auto plan = Compile(WithClips({Media("v", "video", 0, 10000)}, 60000), {}, std::nullopt);
  ASSERT_TRUE(plan) << plan.error().Text();
  ASSERT_EQ(plan->segments.size(), 2u);
  EXPECT_EQ(plan->segments[0].kind, "video");
  EXPECT_EQ(plan->segments[0].source_id, "r1");
  EXPECT_TRUE(plan->segments[0].has_audio);
  EXPECT_EQ(plan->segments[1].kind, "gap");
  EXPECT_EQ(plan->segments[1].duration_ms, 50000);
  EXPECT_EQ(plan->duration_ms, 60000);
  EXPECT_EQ(plan->out.width, 1920);
  EXPECT_TRUE(plan->out.burn_subtitles);
}

// The audio clip repeats a source that the visual row already lists, so it adds nothing. "other"
// follows "same" because visual segments come first, in order of use.
TEST(CompileTest, ASourceUsedTwiceIsListedOnce) {
  auto plan =
      Compile(WithClips({Media("v", "video", 0, 1000, "same"), Media("a", "audio", 0, 1000, "same"),
                         Media("w", "video", 1000, 1000, "other")}),
              {}, std::nullopt);
  ASSERT_TRUE(plan) << plan.error().Text();
  EXPECT_EQ(plan->SourceIDs(), (std::vector<std::string>{"same", "other"}));
}

// The visual row must cover the sound even with no picture: the clip ends at 1000 + 2000 = 3000
// ms, so one gap of that length is made. HasMedia must count audio clips, since a gap by itself is
// no media.
TEST(CompileTest, AudioOnlyProjectHasMedia) {
  auto plan = Compile(WithClips({Media("a", "audio", 1000, 2000, "snd")}), {}, std::nullopt);
  ASSERT_TRUE(plan) << plan.error().Text();
  ASSERT_EQ(plan->segments.size(), 1u);
  EXPECT_EQ(plan->segments[0].kind, "gap");
  EXPECT_EQ(plan->segments[0].duration_ms, 3000);
  ASSERT_EQ(plan->audio.size(), 1u);
  EXPECT_TRUE(plan->HasMedia());
  EXPECT_EQ(plan->SourceIDs(), std::vector<std::string>{"snd"});
}

TEST(CompileTest, Refusals) {
  // Clip a ends at 1000, so a start of 999 overlaps by one millisecond, while a start of 1000
  // merely touches and must compile.
  auto overlapping = WithClips({Media("a", "video", 0, 1000), Media("b", "video", 999, 1000)});
  auto touching = WithClips({Media("a", "video", 0, 1000), Media("b", "image", 1000, 1000)});
  Clip negative_volume = Media("c", "video", 0, 1000);
  negative_volume.volume = -0.5;
  Clip blank_text = Media("s", "subtitle", 0, 1000);
  blank_text.text = "  ";
  // The limit applies to the clip's end, not its length: 43,000,000 + 200,001 is one millisecond
  // past kMaxTimelineMs, and 200,000 lands exactly on it and passes.
  Clip too_long = Media("x", "video", 43'000'000, 200'001);
  Clip at_limit = Media("x", "video", 43'000'000, 200'000);
  Clip unknown_track = Media("u", "video", 0, 1000);
  unknown_track.track_id = "nope";
  Clip no_reference = Media("n", "video", 0, 1000);
  no_reference.direct.reset();
  Project gaps_only = WithClips({}, 5000);
  Project dup_tracks = WithClips({});
  // Ids are compared after trimming, so " t1 " collides with "t1" and the error shows the trimmed
  // form.
  dup_tracks.tracks.push_back(Track{" t1 ", "", std::nullopt, false, "", std::nullopt, false});
  Project bad_version = WithClips({Media("v", "video", 0, 1000)});
  bad_version.version = 1;
  // Clip kinds are case-sensitive; "Video" is not "video".
  Clip strange = Media("k", "Video", 0, 1000);

  struct Case {
    const char* name;
    Project project;
    const Error* kind;
    std::string text;
  } cases[] = {
      {"overlap", overlapping, &ErrOverlappingVisualClips,
       "服务端渲染暂不支持重叠的视频或图片片段"},
      {"volume", WithClips({negative_volume}), &ErrInvalidClipTrimOrVolume,
       "片段裁剪或音量无效：c"},
      {"blank subtitle", WithClips({blank_text}), &ErrInvalidClipTiming, "片段时间无效：s"},
      {"too long", WithClips({too_long}), &ErrInvalidDuration, "时间线或片段时长无效：x"},
      {"unknown track", WithClips({unknown_track}), &ErrUnknownTrack,
       "片段引用了不存在的轨道：nope"},
      {"no reference", WithClips({no_reference}), &ErrMissingMediaReference,
       "片段缺少有效媒体引用：n"},
      {"gaps only", gaps_only, &ErrNoRenderableMedia, "时间线没有可渲染的媒体片段"},
      {"duplicate track", dup_tracks, &ErrDuplicateTrackOrClip, "时间线存在重复的轨道或片段：t1"},
      {"version", bad_version, &ErrUnsupportedTimelineVersion, "不支持的时间线版本"},
      {"kind", WithClips({strange}), &ErrUnsupportedClipKind, "不支持的片段类型：Video"},
  };
  for (const auto& c : cases) {
    auto plan = Compile(c.project, {}, std::nullopt);
    ASSERT_FALSE(plan) << c.name;
    // The kind and the text are checked separately: Is must still recognise the kind after a
    // detail is appended. That detail varies: a clip id, a track id, the offending kind, or
    // nothing.
    EXPECT_TRUE(plan.error().Is(*c.kind)) << c.name << ": " << plan.error().Text();
    EXPECT_EQ(plan.error().Text(), c.text) << c.name;
  }
  EXPECT_TRUE(Compile(touching, {}, std::nullopt));
  EXPECT_TRUE(Compile(WithClips({at_limit}), {}, std::nullopt));
}

TEST(CompileTest, InvisibleTracksAreSkippedAndTracklessProjectsUnchecked) {
  Project p = WithClips({Media("v", "video", 0, 1000)});
  p.tracks.push_back(Track{"hidden", "", false, false, "", std::nullopt, false});
  // Negative times would be refused on a visible track, so success here shows that clips of a
  // hidden track are skipped before validation.
  Clip invalid = Media("bad", "video", -5, -5);
  invalid.track_id = "hidden";
  p.clips.push_back(invalid);
  EXPECT_TRUE(Compile(p, {}, std::nullopt));

  Project trackless = WithClips({Media("v", "video", 0, 1000)});
  // With no tracks at all there is nothing to check against, and a clip may name any track id.
  trackless.tracks.clear();
  trackless.clips[0].track_id = "anything";
  EXPECT_TRUE(Compile(trackless, {}, std::nullopt));
}

TEST(CompileTest, SourceListsDecideResolutionAndFacts) {
  Project p = WithClips({Media("v", "video", 0, 10000)});
  // An empty list is not the same as no list: every reference is then unresolved, and the clip is
  // refused instead of falling back to its storage key.
  auto empty = Compile(p, {}, std::vector<SourceMeta>{});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "找不到素材：v");

  // The list may name a source by the full storage key, and the segment then carries that id, not
  // "r1". The source is 50 ms shorter than the 10000 ms clip and still passes, so a small
  // shortfall is tolerated; 101 ms, in the next case, is not.
  auto covered = Compile(p, {}, std::vector<SourceMeta>{{"resource:r1", "", false, true, 9950}});
  ASSERT_TRUE(covered) << covered.error().Text();
  EXPECT_EQ(covered->segments[0].source_id, "resource:r1");
  EXPECT_FALSE(covered->segments[0].has_audio);  // the facts say no audio

  auto short_source = Compile(p, {}, std::vector<SourceMeta>{{"r1", "", true, true, 9899}});
  ASSERT_FALSE(short_source);
  EXPECT_EQ(short_source.error().Text(), "素材时长不足，请调整裁剪范围：v");

  // A duration of 0 does not lead to the too-short refusal here; the missing video track decides.
  auto no_video = Compile(p, {}, std::vector<SourceMeta>{{"r1", "", true, false, 0}});
  ASSERT_FALSE(no_video);
  EXPECT_TRUE(no_video.error().Is(ErrSourceMissingTrack));

  Project audio = WithClips({Media("a", "audio", 0, 1000)});
  auto silent = Compile(audio, {}, std::vector<SourceMeta>{{"r1", "", false, true, 0}});
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().Text(), "独立音频素材没有可用音轨");
}

TEST(CompileTest, OptionsMergeAndNormalise) {
  Project p = WithClips({Media("v", "video", 0, 1000)});
  // Fields merge one by one: a zero or unset field in the request leaves the project's value, and
  // the request supplies the sample rate that the project left at 0.
  p.output = Options{1280, 720, 25, 0, false};
  auto plan = Compile(p, Options{0, 0, 0, 48000, std::nullopt}, std::nullopt);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->out.width, 1280);
  EXPECT_EQ(plan->out.fps, 25);
  EXPECT_EQ(plan->out.sample_rate, 48000);
  EXPECT_FALSE(plan->out.burn_subtitles);

  struct Case {
    Options o;
    // The cases sit on the edges: 1921 fails for being odd, 7682 is even but too wide, and
    // 7680x4320 at 120 fps and 96000 Hz is still accepted.
    bool ok;
  } cases[] = {{{-2, 0, 0, 0, {}}, false},   {{1921, 0, 0, 0, {}}, false},
               {{7682, 0, 0, 0, {}}, false}, {{7680, 4320, 120, 96000, {}}, true},
               {{0, 0, 121, 0, {}}, false},  {{0, 0, 0, 96001, {}}, false}};
  for (const auto& c : cases) EXPECT_EQ(NormalizeOptions(c.o).has_value(), c.ok) << c.o.width;
}

TEST(CompileTest, SubtitlesBecomeSrtOnlyWithBurnIn) {
  Clip s = Media("s", "subtitle", 1000, 1500);
  s.text = " 你好 ";
  // A subtitle needs no media reference. Its cue ends at 1000 + 1500 = 2500 ms, and the text is
  // trimmed before it is written.
  s.direct.reset();
  Project p = WithClips({Media("v", "video", 0, 3000), s});
  auto on = Compile(p, {}, std::nullopt);
  ASSERT_TRUE(on);
  EXPECT_EQ(on->subtitle_srt, "1\n00:00:01,000 --> 00:00:02,500\n你好\n\n");
  auto off = Compile(p, Options{0, 0, 0, 0, false}, std::nullopt);
  ASSERT_TRUE(off);
  EXPECT_TRUE(off->subtitles.empty());
  EXPECT_TRUE(off->subtitle_srt.empty());
}

// Negative times are held at zero, 3,723,004 ms splits into 1 h 2 min 3 s 4 ms, and hours grow
// past two digits instead of wrapping.
TEST(SrtTest, Timestamps) {
  EXPECT_EQ(FormatSRTTimestamp(-5), "00:00:00,000");
  EXPECT_EQ(FormatSRTTimestamp(3'723'004), "01:02:03,004");
  EXPECT_EQ(FormatSRTTimestamp(360'000'000), "100:00:00,000");
}

TEST(JsonTest, ClipVolumeDefaultsAndPlanShape) {
  auto v =
      ParseJson(R"({"version":2,"tracks":[{"id":"t1","kind":"video","visible":null,"muted":false}],
    "clips":[{"id":"a","kind":"video","trackId":"t1","startMs":0,"durationMs":1000,
              "directMedia":{"id":"d","kind":"video","storageKey":"resource:r9"}},
             {"id":"b","kind":"video","trackId":"t1","startMs":1000,"durationMs":1000,"volume":0,
              "directMedia":{"id":"d2","kind":"video","storageKey":"resource:r9"}}],
    "durationMs":0})");
  ASSERT_TRUE(v);
  auto p = ProjectFromJson(*v);
  ASSERT_TRUE(p) << p.error().Text();
  // A missing volume means full volume, while an explicit 0 must stay 0; treating zero as missing
  // would make a silenced clip audible.
  EXPECT_EQ(p->clips[0].volume, 1.0);
  EXPECT_EQ(p->clips[1].volume, 0.0);
  auto plan = Compile(*p, {}, std::nullopt);
  ASSERT_TRUE(plan);
  // The comparison is on the whole string, so key order counts as well. Zero trims and fades and a
  // false mute are left out, but a volume of 0 is written so that a reader cannot take it for the
  // default.
  EXPECT_EQ(
      WriteJson(json::value_from(plan->segments.size() ? *plan : Plan{})),
      R"({"version":1,"output":{"width":1920,"height":1080,"fps":30,"sampleRate":44100,"burnSubtitles":true},"durationMs":2000,"segments":[{"kind":"video","clipId":"a","sourceId":"r9","startMs":0,"durationMs":1000,"volume":1,"hasAudio":true},{"kind":"video","clipId":"b","sourceId":"r9","startMs":1000,"durationMs":1000,"volume":0,"hasAudio":true}],"audio":[],"subtitles":[]})");
  // A value of the wrong type is an error, not a silent zero.
  auto bad = ClipFromJson(*ParseJson(R"({"id":"a","startMs":"soon"})"));
  ASSERT_FALSE(bad);
}

}  // namespace
}  // namespace zolvex::editing
