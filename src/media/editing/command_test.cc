/*
 * Checks the built arguments as text, without running ffmpeg. One test pins the complete list for
 * a single video; the next searches the joined arguments for the parts that gaps, muting, clips
 * and overlays add, then drops inputs to reach the empty results. The last one checks the fade and
 * subtitle style helpers alone. The first two start from the same one-segment plan, so a change to
 * it moves the expected strings in both.
 */
#include "media/editing/command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zolvex::editing {
namespace {

Plan OneVideo() {
  Plan p;
  p.out = {1920, 1080, 30, 44100, false};
  Segment s;
  s.kind = "video";
  s.clip_id = "c";
  s.source_id = "src";
  s.start_ms = 0;
  s.duration_ms = 5000;
  // Differs from the timeline start of 0, so a mix-up of the two would show as a wrong -ss.
  s.source_start_ms = 1500;
  s.volume = 1;
  s.has_audio = true;
  p.segments = {s};
  p.duration_ms = 5000;
  return p;
}

TEST(BuildArgsTest, TheWorkedExample) {
  FFmpegArgsOptions o;
  o.protocol_whitelist = "file,pipe";
  auto args = BuildFFmpegArgs(OneVideo(), {{"src", "/r/src-0.mp4"}}, "/r/out.mp4", o);
  std::string graph =
      "[0:v]setpts=PTS-STARTPTS,fps=30,scale=1920:1080:force_original_aspect_ratio=decrease,"
      "pad=1920:1080:(ow-iw)/2:(oh-ih)/2,setsar=1,tpad=stop_mode=clone:stop_duration=5.000,"
      "trim=duration=5.000[v0];"
      "[1:a]aformat=sample_fmts=fltp:sample_rates=44100:channel_layouts=stereo,asetpts=PTS-"
      "STARTPTS,volume=1.000,apad,atrim=duration=5.000[a0];"
      "[v0][a0]concat=n=1:v=1:a=1[vbase][abase];"
      "[abase]amix=inputs=1:duration=first:normalize=0,atrim=duration=5.000[aout];"
      "[vbase]null[vout]";
  // The order is part of the check, since input options must precede their -i. The same file
  // appears twice, as input 0 for the picture and input 1 for the sound.
  EXPECT_THAT(args, ::testing::ElementsAre(
                        "-nostdin", "-y", "-protocol_whitelist", "file,pipe", "-ss", "1.500", "-t",
                        "5.000", "-i", "/r/src-0.mp4", "-protocol_whitelist", "file,pipe", "-ss",
                        "1.500", "-t", "5.000", "-i", "/r/src-0.mp4", "-filter_complex", graph,
                        "-map", "[vout]", "-map", "[aout]", "-c:v", "libx264", "-preset",
                        "veryfast", "-crf", "23", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a",
                        "128k", "-movflags", "+faststart", "-t", "5.000", "/r/out.mp4"));
}

TEST(BuildArgsTest, GapsMutedSegmentsAudioClipsAndOverlays) {
  Plan p = OneVideo();
  // has_audio stays true, so the silence expected below can only come from muting.
  p.segments[0].muted = true;
  Segment gap;
  gap.kind = "gap";
  gap.start_ms = 5000;
  gap.duration_ms = 1000;
  p.segments.push_back(gap);
  // Muting must win over the volume of 0.5, and the 8000 ms fade-in must shrink to the clip's 5000
  // ms. The clip starts at 2500 ms, which becomes the adelay value.
  p.audio = {AudioClip{"a", "snd", 2500, 5000, 0, 0.5, 8000, 1000, true}};
  p.duration_ms = 6000;
  p.out.burn_subtitles = true;
  FFmpegArgsOptions o;
  o.subtitle_overlays = {{"subtitle-0.png", 0, 1000}, {"subtitle-1.png", 1000, 2000}};
  auto args = BuildFFmpegArgs(p, {{"src", "s.mp4"}, {"snd", "a.wav"}}, "out.mp4", o);
  ASSERT_FALSE(args.empty());
  std::string all;
  for (const auto& a : args) all += a + " ";
  // The options leave the whitelist empty, and then the flag itself must be absent, not passed
  // with an empty value.
  EXPECT_EQ(all.find("-protocol_whitelist"), std::string::npos);
  EXPECT_NE(all.find("-f lavfi -t 5.000 -i anullsrc=r=44100:cl=stereo"), std::string::npos);
  EXPECT_NE(all.find("-f lavfi -t 1.000 -i color=c=black:s=1920x1080:r=30"), std::string::npos);
  EXPECT_NE(all.find("volume=0.000,apad,atrim=duration=5.000,afade=t=in:st=0:d=5.000,afade=t=out:"
                     "st=4.000:d=1.000,adelay=2500:all=1[extra0]"),
            std::string::npos);
  EXPECT_NE(all.find("[abase][extra0]amix=inputs=2"), std::string::npos);
  // Two segments take inputs 0 to 3 and the audio clip takes 4, so the overlays begin at 5.
  EXPECT_NE(all.find("[vbase][5:v]overlay=0:0:enable='between(t,0.000,1.000)'[vsub0];"
                     "[vsub0][6:v]overlay=0:0:enable='between(t,1.000,2.000)'[vout]"),
            std::string::npos);

  // The overlays are still in the options; turning burning off alone must leave the picture
  // untouched.
  p.out.burn_subtitles = false;
  auto plain = BuildFFmpegArgs(p, {{"src", "s.mp4"}, {"snd", "a.wav"}}, "out.mp4", o);
  std::string graph;
  for (size_t i = 0; i + 1 < plain.size(); ++i)
    if (plain[i] == "-filter_complex") graph = plain[i + 1];
  EXPECT_TRUE(graph.ends_with("[vbase]null[vout]"));
  // The segment's source is staged but the clip's is not, and one missing path is enough to give
  // up the whole command.
  EXPECT_TRUE(BuildFFmpegArgs(p, {{"src", "s.mp4"}}, "out.mp4", o).empty());
  EXPECT_TRUE(BuildFFmpegArgs(Plan{}, {}, "out.mp4").empty());
}

TEST(BuildArgsTest, FadesAndSubtitleStyle) {
  EXPECT_EQ(AudioFades(0, 0, 5000), "");
  EXPECT_EQ(AudioFades(8000, 0, 5000), ",afade=t=in:st=0:d=5.000");
  EXPECT_EQ(AudioFades(0, 1000, 5000), ",afade=t=out:st=4.000:d=1.000");
  // Base is 45: margins 153.6 and 75.6 round to 154 and 76, and 45/24 = 1.875 prints as 1.88.
  EXPECT_EQ(SubtitleForceStyle(1920, 1080),
            "PlayResX=1920,PlayResY=1080,FontSize=60,MarginL=154,MarginR=154,MarginV=76,"
            "Outline=1.88,Shadow=0,Alignment=2,WrapStyle=0");
  // Here the width decides, so base is 60: margins 86.4 and 134.4 round down, and the outline is
  // 60/24 = 2.50.
  EXPECT_EQ(SubtitleForceStyle(1080, 1920),
            "PlayResX=1080,PlayResY=1920,FontSize=80,MarginL=86,MarginR=86,MarginV=134,"
            "Outline=2.50,Shadow=0,Alignment=2,WrapStyle=0");
}

}  // namespace
}  // namespace zolvex::editing
