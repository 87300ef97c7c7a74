/*
 * Translates an edit plan into the arguments of one ffmpeg run. Inputs are appended first and the
 * filter graph then names them by position, so the order of the inputs and the index arithmetic
 * must change together: two per segment, then one per audio clip, then one per subtitle overlay.
 * The graph brings the segments to a common format, joins them, mixes in the clips and ends in
 * [vout] and [aout]. An empty result means that the plan has no segments or names a source that is
 * not staged.
 */
#include "editing/command.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace zolvex::editing {
namespace {

std::string Sec(int64_t ms) { return fmt::format("{:.3f}", static_cast<double>(ms) / 1000.0); }

// C's %.2f, so a value that is exactly halfway rounds the way printf does.
std::string TwoDecimals(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

}  // namespace

std::string AudioFades(int64_t fade_in, int64_t fade_out, int64_t duration) {
  std::string out;
  // Clamping keeps the start of the fade-out from going below zero: with a duration of 5000, a
  // fade-out of 2000 starts at 3.000 and one of 8000 becomes 5000 and starts at 0.000. Each part
  // begins with a comma so it can follow another filter directly.
  fade_in = std::min(fade_in, duration);
  fade_out = std::min(fade_out, duration);
  if (fade_in > 0) out += ",afade=t=in:st=0:d=" + Sec(fade_in);
  if (fade_out > 0) out += ",afade=t=out:st=" + Sec(duration - fade_out) + ":d=" + Sec(fade_out);
  return out;
}

std::string SubtitleForceStyle(int w, int h) {
  // The tighter dimension decides. 1920x1080 gives min(45, 106.7) = 45, so font size 60, side
  // margins 154, bottom margin 76 and outline 1.88.
  double base = std::min(h / 24.0, w / 18.0);
  auto round_at_least_one = [](double v) { return std::max<long long>(1, std::llround(v)); };
  return fmt::format(
      "PlayResX={},PlayResY={},FontSize={},MarginL={},MarginR={},MarginV={},Outline={},Shadow=0,"
      "Alignment=2,WrapStyle=0",
      w, h, round_at_least_one(4 * base / 3), round_at_least_one(0.08 * w),
      round_at_least_one(0.08 * w), round_at_least_one(0.07 * h),
      TwoDecimals(std::max(1.0, base / 24)));
}

std::vector<std::string> BuildFFmpegArgs(const Plan& plan,
                                         const std::map<std::string, std::string>& staged,
                                         const std::string& output,
                                         const FFmpegArgsOptions& options) {
  if (plan.Segments.empty()) return {};
  int w = plan.Out.Width < 1 ? 1920 : plan.Out.Width;
  int h = plan.Out.Height < 1 ? 1080 : plan.Out.Height;
  int fps = plan.Out.FPS < 1 ? 30 : plan.Out.FPS;
  int rate = plan.Out.SampleRate < 1 ? 44100 : plan.Out.SampleRate;
  size_t n = plan.Segments.size(), a = plan.Audio.size();

  std::vector<std::string> args = {"-nostdin", "-y"};
  // ffmpeg applies this option to the next input only, so it is repeated before each file.
  auto whitelist = [&] {
    if (!options.ProtocolWhitelist.empty())
      args.insert(args.end(), {"-protocol_whitelist", options.ProtocolWhitelist});
  };
  auto path_of = [&](const std::string& id) -> const std::string* {
    auto it = staged.find(id);
    return it == staged.end() ? nullptr : &it->second;
  };
  std::vector<std::string> graph;
  for (size_t i = 0; i < n; ++i) {
    const Segment& s = plan.Segments[i];
    std::string d = Sec(s.DurationMs);
    const std::string* p = nullptr;
    if (s.Kind != "gap") {
      p = path_of(s.SourceID);
      if (!p) return {};
    }
    if (s.Kind == "gap") {
      args.insert(args.end(), {"-f", "lavfi", "-t", d, "-i",
                               fmt::format("color=c=black:s={}x{}:r={}", w, h, fps)});
    } else if (s.Kind == "image") {
      whitelist();
      args.insert(args.end(), {"-loop", "1", "-t", d, "-i", *p});
    } else {
      whitelist();
      args.insert(args.end(), {"-ss", Sec(s.SourceStartMs), "-t", d, "-i", *p});
    }
    // Sound is always a separate input, so segment i has its picture at 2*i and its sound at
    // 2*i+1. Anything without usable sound gets generated silence, because concat needs an audio
    // stream from each segment.
    if (s.Kind == "video" && s.HasAudio && !s.Muted) {
      whitelist();
      args.insert(args.end(), {"-ss", Sec(s.SourceStartMs), "-t", d, "-i", *p});
    } else {
      args.insert(args.end(),
                  {"-f", "lavfi", "-t", d, "-i", fmt::format("anullsrc=r={}:cl=stereo", rate)});
    }
    // A source shorter than its segment is filled up with its last frame and then cut to the exact
    // length, so the joined segments keep their planned times.
    graph.push_back(fmt::format(
        "[{}:v]setpts=PTS-STARTPTS,fps={},scale={}:{}:force_original_aspect_ratio=decrease,pad={}:{"
        "}:"
        "(ow-iw)/2:(oh-ih)/2,setsar=1,tpad=stop_mode=clone:stop_duration={},trim=duration={}[v{}]",
        2 * i, fps, w, h, w, h, d, d, i));
    graph.push_back(fmt::format(
        "[{}:a]aformat=sample_fmts=fltp:sample_rates={}:channel_layouts=stereo,asetpts=PTS-"
        "STARTPTS,"
        "volume={:.3f},apad,atrim=duration={}{}[a{}]",
        2 * i + 1, rate, s.Volume, d, AudioFades(s.FadeInMs, s.FadeOutMs, s.DurationMs), i));
  }
  for (size_t k = 0; k < a; ++k) {
    const AudioClip& c = plan.Audio[k];
    const std::string* p = path_of(c.SourceID);
    if (!p) return {};
    whitelist();
    args.insert(args.end(), {"-ss", Sec(c.SourceStartMs), "-t", Sec(c.DurationMs), "-i", *p});
  }
  bool overlays = plan.Out.BurnSubtitles && !options.SubtitleOverlays.empty();
  if (overlays) {
    for (const auto& o : options.SubtitleOverlays) {
      whitelist();
      args.insert(args.end(), {"-i", o.Path});
    }
  }
  std::string labels;
  for (size_t i = 0; i < n; ++i) labels += fmt::format("[v{}][a{}]", i, i);
  graph.push_back(fmt::format("{}concat=n={}:v=1:a=1[vbase][abase]", labels, n));
  // With 3 segments the first clip is input 6. The delay comes after trimming and fading, so fade
  // times count from the clip's own start; adelay takes milliseconds, hence the plain StartMs. A
  // muted clip stays in at volume zero.
  for (size_t k = 0; k < a; ++k) {
    const AudioClip& c = plan.Audio[k];
    graph.push_back(
        fmt::format("[{}:a]aformat=sample_fmts=fltp:sample_rates={}:channel_layouts=stereo,asetpts="
                    "PTS-STARTPTS,"
                    "volume={:.3f},apad,atrim=duration={}{},adelay={}:all=1[extra{}]",
                    2 * n + k, rate, c.Muted ? 0.0 : c.Volume, Sec(c.DurationMs),
                    AudioFades(c.FadeInMs, c.FadeOutMs, c.DurationMs), c.StartMs, k));
  }
  std::string mix = "[abase]";
  for (size_t k = 0; k < a; ++k) mix += fmt::format("[extra{}]", k);
  // The joined segments set the length, and normalize=0 keeps amix from lowering the levels as
  // clips are added.
  graph.push_back(fmt::format("{}amix=inputs={}:duration=first:normalize=0,atrim=duration={}[aout]",
                              mix, a + 1, Sec(plan.DurationMs)));
  if (overlays) {
    std::string in = "[vbase]";
    const auto& list = options.SubtitleOverlays;
    // Each overlay draws on the result of the one before: two of them run [vbase], [vsub0],
    // [vout].
    for (size_t l = 0; l < list.size(); ++l) {
      std::string out = l + 1 == list.size() ? "[vout]" : fmt::format("[vsub{}]", l);
      graph.push_back(fmt::format("{}[{}:v]overlay=0:0:enable='between(t,{},{})'{}", in,
                                  2 * n + a + l, Sec(list[l].StartMs), Sec(list[l].EndMs), out));
      in = out;
    }
  } else if (plan.Out.BurnSubtitles && !plan.SubtitleSRT.empty()) {
    // The filter reads the subtitles from this file, so it must exist when the command runs.
    graph.push_back(fmt::format("[vbase]subtitles=filename={}:force_style='{}'[vout]",
                                kRenderSubtitleFile, SubtitleForceStyle(w, h)));
  } else {
    // Passes the picture through unchanged, so that [vout] exists for the mapping below.
    graph.push_back("[vbase]null[vout]");
  }
  std::string joined;
  for (size_t i = 0; i < graph.size(); ++i) {
    if (i) joined += ";";
    joined += graph[i];
  }
  args.insert(args.end(), {"-filter_complex", joined, "-map", "[vout]", "-map", "[aout]"});
  if (options.VideoArgs.empty()) {
    args.insert(args.end(),
                {"-c:v", "libx264", "-preset", "veryfast", "-crf", "23", "-pix_fmt", "yuv420p"});
  } else {
    args.insert(args.end(), options.VideoArgs.begin(), options.VideoArgs.end());
  }
  args.insert(args.end(), {"-c:a", "aac", "-b:a", "128k", "-movflags", "+faststart", "-t",
                           Sec(plan.DurationMs), output});
  return args;
}

}  // namespace zolvex::editing
