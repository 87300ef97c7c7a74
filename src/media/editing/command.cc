/*
 * Turns a plan into one ffmpeg argument list: sources are appended as inputs, and filter chains
 * refer to them by position. Each segment takes two inputs, picture at 2i and sound at 2i+1; audio
 * clips follow from 2n and overlay images from 2n+a. ffmpeg numbers inputs in the order of their
 * -i, so adding, skipping or moving one shifts the later indexes the graph relies on. The chains
 * meet in [vout] and [aout], the two labels mapped to the output.
 */
#include "media/editing/command.h"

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

// The result starts with a comma because it is appended straight after atrim in a filter chain;
// without fades it is empty and the chain stays valid.
std::string AudioFades(int64_t fade_in, int64_t fade_out, int64_t duration) {
  std::string out;
  fade_in = std::min(fade_in, duration);
  // Capped so the start below cannot go negative: 8000 ms on a 5000 ms clip becomes a 5 s fade
  // starting at 0. The two fades are capped separately and may overlap.
  fade_out = std::min(fade_out, duration);
  if (fade_in > 0) out += ",afade=t=in:st=0:d=" + Sec(fade_in);
  if (fade_out > 0) out += ",afade=t=out:st=" + Sec(duration - fade_out) + ":d=" + Sec(fade_out);
  return out;
}

std::string SubtitleForceStyle(int w, int h) {
  // The tighter side sets the size: 1920x1080 gives min(45, 106.7) = 45 and font size 60,
  // 1080x1920 gives min(80, 60) = 60 and font size 80.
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
  if (plan.segments.empty()) return {};
  int w = plan.out.width < 1 ? 1920 : plan.out.width;
  int h = plan.out.height < 1 ? 1080 : plan.out.height;
  int fps = plan.out.fps < 1 ? 30 : plan.out.fps;
  int rate = plan.out.sample_rate < 1 ? 44100 : plan.out.sample_rate;
  size_t n = plan.segments.size(), a = plan.audio.size();

  std::vector<std::string> args = {"-nostdin", "-y"};
  auto whitelist = [&] {
    // An input option covers only the next -i, so this runs before each file input; the lavfi
    // inputs go without it.
    if (!options.protocol_whitelist.empty())
      args.insert(args.end(), {"-protocol_whitelist", options.protocol_whitelist});
  };
  auto path_of = [&](const std::string& id) -> const std::string* {
    auto it = staged.find(id);
    return it == staged.end() ? nullptr : &it->second;
  };
  std::vector<std::string> graph;
  for (size_t i = 0; i < n; ++i) {
    const Segment& s = plan.segments[i];
    std::string d = Sec(s.duration_ms);
    const std::string* p = nullptr;
    if (s.kind != "gap") {
      p = path_of(s.source_id);
      if (!p) return {};
    }
    if (s.kind == "gap") {
      args.insert(args.end(), {"-f", "lavfi", "-t", d, "-i",
                               fmt::format("color=c=black:s={}x{}:r={}", w, h, fps)});
    } else if (s.kind == "image") {
      whitelist();
      args.insert(args.end(), {"-loop", "1", "-t", d, "-i", *p});
    } else {
      whitelist();
      args.insert(args.end(), {"-ss", Sec(s.source_start_ms), "-t", d, "-i", *p});
    }
    // The file is opened a second time for its sound. Other segments get generated silence, which
    // keeps two inputs per segment and gives concat an audio stream for each.
    if (s.kind == "video" && s.has_audio && !s.muted) {
      whitelist();
      args.insert(args.end(), {"-ss", Sec(s.source_start_ms), "-t", d, "-i", *p});
    } else {
      args.insert(args.end(),
                  {"-f", "lavfi", "-t", d, "-i", fmt::format("anullsrc=r={}:cl=stereo", rate)});
    }
    // A source shorter than its slot holds its last frame: 3 s in a 5 s segment grow to 8 s, then
    // trim cuts them to 5 s. concat needs the equal frame size and pixel shape set here.
    graph.push_back(fmt::format(
        "[{}:v]setpts=PTS-STARTPTS,fps={},scale={}:{}:force_original_aspect_ratio=decrease,pad={}:{"
        "}:"
        "(ow-iw)/2:(oh-ih)/2,setsar=1,tpad=stop_mode=clone:stop_duration={},trim=duration={}[v{}]",
        2 * i, fps, w, h, w, h, d, d, i));
    // apad adds silence without end, so atrim has to follow it. The fades count from zero, which
    // asetpts has made the start.
    graph.push_back(fmt::format(
        "[{}:a]aformat=sample_fmts=fltp:sample_rates={}:channel_layouts=stereo,asetpts=PTS-"
        "STARTPTS,"
        "volume={:.3f},apad,atrim=duration={}{}[a{}]",
        2 * i + 1, rate, s.volume, d, AudioFades(s.fade_in_ms, s.fade_out_ms, s.duration_ms), i));
  }
  for (size_t k = 0; k < a; ++k) {
    const AudioClip& c = plan.audio[k];
    const std::string* p = path_of(c.source_id);
    if (!p) return {};
    whitelist();
    args.insert(args.end(), {"-ss", Sec(c.source_start_ms), "-t", Sec(c.duration_ms), "-i", *p});
  }
  bool overlays = plan.out.burn_subtitles && !options.subtitle_overlays.empty();
  if (overlays) {
    for (const auto& o : options.subtitle_overlays) {
      whitelist();
      args.insert(args.end(), {"-i", o.path});
    }
  }
  std::string labels;
  for (size_t i = 0; i < n; ++i) labels += fmt::format("[v{}][a{}]", i, i);
  graph.push_back(fmt::format("{}concat=n={}:v=1:a=1[vbase][abase]", labels, n));
  for (size_t k = 0; k < a; ++k) {
    const AudioClip& c = plan.audio[k];
    // A muted clip stays in the mix at volume 0, so input numbers and the amix count hold. adelay
    // comes after the fades because their times count from the clip's own start.
    graph.push_back(
        fmt::format("[{}:a]aformat=sample_fmts=fltp:sample_rates={}:channel_layouts=stereo,asetpts="
                    "PTS-STARTPTS,"
                    "volume={:.3f},apad,atrim=duration={}{},adelay={}:all=1[extra{}]",
                    2 * n + k, rate, c.muted ? 0.0 : c.volume, Sec(c.duration_ms),
                    AudioFades(c.fade_in_ms, c.fade_out_ms, c.duration_ms), c.start_ms, k));
  }
  std::string mix = "[abase]";
  for (size_t k = 0; k < a; ++k) mix += fmt::format("[extra{}]", k);
  // duration=first ties the length to [abase], so a clip running past the last segment is cut;
  // normalize=0 stops amix from scaling levels down as inputs are added.
  graph.push_back(fmt::format("{}amix=inputs={}:duration=first:normalize=0,atrim=duration={}[aout]",
                              mix, a + 1, Sec(plan.duration_ms)));
  if (overlays) {
    std::string in = "[vbase]";
    const auto& list = options.subtitle_overlays;
    for (size_t l = 0; l < list.size(); ++l) {
      std::string out = l + 1 == list.size() ? "[vout]" : fmt::format("[vsub{}]", l);
      // Each overlay draws on the previous result and the last one is named [vout]. The quotes
      // keep the commas inside between() from ending the filter.
      graph.push_back(fmt::format("{}[{}:v]overlay=0:0:enable='between(t,{},{})'{}", in,
                                  2 * n + a + l, Sec(list[l].start_ms), Sec(list[l].end_ms), out));
      in = out;
    }
  } else if (plan.out.burn_subtitles && !plan.subtitle_srt.empty()) {
    // The name is relative, so ffmpeg has to run in the directory that holds the file.
    graph.push_back(fmt::format("[vbase]subtitles=filename={}:force_style='{}'[vout]",
                                kRenderSubtitleFile, SubtitleForceStyle(w, h)));
  } else {
    // A pass-through, because -map needs a [vout] in this case too.
    graph.push_back("[vbase]null[vout]");
  }
  std::string joined;
  for (size_t i = 0; i < graph.size(); ++i) {
    if (i) joined += ";";
    joined += graph[i];
  }
  args.insert(args.end(), {"-filter_complex", joined, "-map", "[vout]", "-map", "[aout]"});
  if (options.video_args.empty()) {
    args.insert(args.end(),
                {"-c:v", "libx264", "-preset", "veryfast", "-crf", "23", "-pix_fmt", "yuv420p"});
  } else {
    // These replace the defaults above as a whole; nothing is merged.
    args.insert(args.end(), options.video_args.begin(), options.video_args.end());
  }
  args.insert(args.end(), {"-c:a", "aac", "-b:a", "128k", "-movflags", "+faststart", "-t",
                           Sec(plan.duration_ms), output});
  return args;
}

}  // namespace zolvex::editing
