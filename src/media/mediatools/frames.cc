/*
 * Turns a local video into PNG frames, or into an audio file and a silent video, by running ffmpeg
 * and checking its output. For frames, the request becomes sorted targets and FrameRun writes a
 * PNG for each, trying the video's end where the target permits it. For a split, one ffmpeg run
 * writes both outputs, with up to three attempts going from stream copies towards encoding. A
 * clean exit is not enough: frames need a valid PNG header and split files the expected track.
 */
#include "media/mediatools/frames.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "base/kernel/files.h"
#include "base/kernel/text.h"
#include "media/mediatools/errors.h"

namespace zolvex::mediatools {
namespace {

namespace fs = std::filesystem;

constexpr int kMaxFrames = 30;

// A stored width or height of 2^31 or more turns negative in InspectPNGFile's cast, so it is
// refused here like a zero.
bool HasValidPNG(const std::string& path) {
  auto facts = InspectPNGFile(path);
  return facts && facts->width >= 1 && facts->height >= 1 && facts->size > 0;
}

void RemoveFile(const std::string& path) { ::unlink(path.c_str()); }

int64_t FileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return st.st_size;
}

std::string Seconds(int64_t ms) { return FormatSeconds(static_cast<double>(ms) / 1000.0); }

struct FrameRun {
  const Context& ctx;
  const std::string& ffmpeg;
  std::string video;
  const MediaMetadata& probe;

  bool Fatal(const Error& e) const { return ctx.Done() || e.Is(ErrMediaToolUnavailable); }
  // Once the context has ended, its own error replaces the tool's, so a cancelled run is not
  // reported as bad media.
  Error Why(const Error& e) const { return ctx.Done() ? ctx.Err().error() : e; }

  // Writes the last picture, trying the smallest input range first: the final 3 seconds, then from
  // 2 seconds before the video track's end, then the whole file. A clean exit without a valid PNG
  // also leads to the next attempt.
  Status Tail(const std::string& frame) const {
    auto attempt = [&](std::vector<std::string> head) -> Status {
      // A picture left by the attempt before would otherwise pass HasValidPNG for this one.
      RemoveFile(frame);
      // The seek options in head apply to the input, so they must stand before -i. With -update 1
      // each decoded frame overwrites the same file, which leaves the last one.
      head.insert(head.end(), {"-protocol_whitelist", "file,pipe", "-i", video, "-map", "0:v:0",
                               "-update", "1", frame});
      return RunFFmpeg(ctx, ffmpeg, head);
    };
    Status first = attempt({"-sseof", "-3"});
    if (first && HasValidPNG(frame)) return Ok();
    if (!first && Fatal(first.error())) return Fail(Why(first.error()));
    if (probe.video_duration_ms > 0) {
      // A 10000 ms track gives 8.000; one shorter than 2 seconds starts at 0.
      double at = std::max(0.0, static_cast<double>(probe.video_duration_ms) / 1000.0 - 2);
      Status second = attempt({"-ss", FormatSeconds(at)});
      if (second && HasValidPNG(frame)) return Ok();
      if (!second && Fatal(second.error())) return Fail(Why(second.error()));
    }
    Status whole = attempt({});
    if (!whole) return whole;
    if (!HasValidPNG(frame))
      return Fail(
          KindError(ErrInvalidOrUnsupportedMedia, "无法提取视频尾帧，请检查视频画面是否完整"));
    return Ok();
  }

  // Seeks to the target and writes one frame. Without a valid PNG, the context's end and an
  // unusable tool are returned first; after that only a target with allow_tail_rescue goes on to
  // Tail.
  Status Single(const std::string& frame, const FrameTarget& target) const {
    RemoveFile(frame);
    if (target.is_tail) return Tail(frame);
    std::vector<std::string> args;
    if (target.seek_ms > 0) args.insert(args.end(), {"-ss", Seconds(target.seek_ms)});
    args.insert(args.end(), {"-protocol_whitelist", "file,pipe", "-i", video, "-map", "0:v:0",
                             "-frames:v", "1", frame});
    Status run = RunFFmpeg(ctx, ffmpeg, args);
    if (run && HasValidPNG(frame)) return Ok();
    if (ctx.Done()) return Fail(ctx.Err().error());
    if (!run && run.error().Is(ErrMediaToolUnavailable)) return run;
    if (!target.allow_tail_rescue) {
      if (!run) return run;
      return Fail(KindError(ErrInvalidOrUnsupportedMedia, "无法在指定时间点提取画面"));
    }
    return Tail(frame);
  }
};

// Bytes 00 00 02 80 give 640.
uint32_t BigEndian32(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

}  // namespace

std::string FormatSeconds(double seconds) {
  // The negated test also catches NaN, which compares false with everything.
  if (!(seconds > 0) || !std::isfinite(seconds)) return "0";
  return fmt::format("{:.3f}", seconds);
}

// Times are read only when the trimmed mode is blank; "first" and "last" ignore them and give one
// target.
Result<std::vector<FrameTarget>> NormalizeFrameTargets(std::string_view raw_mode,
                                                       const std::vector<int64_t>& times, int64_t d,
                                                       double fps) {
  std::string mode = Trim(raw_mode);
  if (mode == "first") return std::vector<FrameTarget>{{0, 0, false, false}};
  if (mode == "last") {
    int64_t t = d > 0 ? d - 1 : 0;
    return std::vector<FrameTarget>{{t, t, true, true}};
  }
  if (!mode.empty()) return Fail("不支持的截帧模式");
  if (times.empty()) return Fail("请选择要截取的时间点");
  // Counted before equal times are merged, so 31 copies of one time are refused.
  if (times.size() > kMaxFrames) return Fail(fmt::format("单次最多截取 {} 帧", kMaxFrames));
  int64_t f = 50;
  if (fps > 0 && std::isfinite(fps)) {
    // One frame's length in ms, rounded up and limited: 30 fps gives 34, 120 fps gives 9 raised to
    // 16, and 2 fps gives 500 lowered to 250.
    f = static_cast<int64_t>(std::ceil(1000.0 / fps));
    f = std::clamp<int64_t>(f, 16, 250);
  }
  int64_t zone = 0;
  // The tail zone is at least the last 150 ms: for d = 10000 it starts at 9850 with f = 34 and at
  // 9730 with f = 250. The floor of 1 keeps time 0 outside it, even in a 100 ms video where every
  // later time is inside.
  if (d > 0) zone = std::max<int64_t>(d - std::max<int64_t>(f + 20, 150), 1);
  std::vector<FrameTarget> targets;
  for (int64_t t : times) {
    FrameTarget target;
    target.time_ms = t < 1 ? 0 : t;
    if (d > 0 && target.time_ms >= d) target.time_ms = d - 1;
    target.seek_ms = target.time_ms;
    if (d > 0 && target.time_ms >= zone) {
      // Moves the seek back to at most one frame and 5 ms before the end, while time_ms keeps the
      // time to report. With d = 10000 and f = 34, 9999 seeks to 9961 but 9850 stays.
      target.seek_ms = std::min(target.time_ms, std::max<int64_t>(d - f - 5, 0));
      target.allow_tail_rescue = true;
    }
    targets.push_back(target);
  }
  // Brings equal times together; the merge below compares only with the last kept target and
  // depends on this.
  std::stable_sort(targets.begin(), targets.end(), [](const FrameTarget& a, const FrameTarget& b) {
    return a.time_ms < b.time_ms;
  });
  std::vector<FrameTarget> merged;
  for (const auto& t : targets) {
    if (!merged.empty() && merged.back().time_ms == t.time_ms) {
      merged.back().allow_tail_rescue = merged.back().allow_tail_rescue || t.allow_tail_rescue;
      continue;
    }
    merged.push_back(t);
  }
  return merged;
}

// Reads the facts from the first 24 bytes without decoding the picture: the signature at 0, the
// chunk type at 12, the width at 16 and the height at 20.
Result<PngFacts> InspectPNGFile(std::string_view path) {
  std::string p(path);
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return Fail(Error::Errno("stat " + p));
  if (!S_ISREG(st.st_mode) || st.st_size == 0) return Fail("空图片文件");
  std::ifstream in(p, std::ios::binary);
  unsigned char head[24] = {};
  in.read(reinterpret_cast<char*>(head), sizeof head);
  static constexpr unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (in.gcount() < 24 || !std::equal(kSignature, kSignature + 8, head) ||
      std::string_view(reinterpret_cast<char*>(head + 12), 4) != "IHDR")
    return Fail("png: invalid format: not a PNG file");
  PngFacts facts;
  facts.width = static_cast<int>(BigEndian32(head + 16));
  facts.height = static_cast<int>(BigEndian32(head + 20));
  facts.size = st.st_size;
  return facts;
}

// With copying allowed, mp3 is copied, the four PCM names go to WAV and other codecs are encoded
// to MP3; without it everything goes to WAV. So aac gives an .mp3 on the first attempt of
// SeparateVideoAudio and a .wav later.
AudioOutputSpec BuildAudioOutputSpec(std::string_view codec, std::string_view out_dir,
                                     bool copy_allowed) {
  AudioOutputSpec spec;
  std::vector<std::string> codec_args;
  bool pcm =
      codec == "pcm_u8" || codec == "pcm_s16le" || codec == "pcm_s24le" || codec == "pcm_f32le";
  if (copy_allowed && codec == "mp3") {
    spec.file_name = "extracted-audio.mp3", spec.mime = "audio/mpeg", codec_args = {"copy"};
  } else if (copy_allowed && !pcm) {
    spec.file_name = "extracted-audio.mp3", spec.mime = "audio/mpeg",
    codec_args = {"libmp3lame", "-q:a", "2"};
  } else {
    spec.file_name = "extracted-audio.wav", spec.mime = "audio/wav", codec_args = {"pcm_s16le"};
  }
  spec.path = (fs::path(out_dir) / spec.file_name).string();
  spec.args = {"-map", "0:a:0", "-vn", "-c:a"};
  spec.args.insert(spec.args.end(), codec_args.begin(), codec_args.end());
  spec.args.push_back(ToolPathArg(spec.path));
  return spec;
}

Result<std::vector<std::string>> BuildMutedVideoOutputArgs(std::string_view ffmpeg,
                                                           std::string_view codec,
                                                           std::string_view path,
                                                           bool copy_allowed) {
  // Copying needs no encoder, so H.264 support is asked for only past this branch. The capital V
  // leaves out attached pictures such as cover art.
  if (copy_allowed && (codec == "h264" || codec == "hevc" || codec == "av1" || codec == "mpeg4")) {
    return std::vector<std::string>{"-map", "0:V:0",     "-an",        "-c:v",
                                    "copy", "-movflags", "+faststart", ToolPathArg(path)};
  }
  if (!SupportsH264Encode(ffmpeg))
    return Fail(KindError(ErrMediaProcessingFailed, "本机媒体编码器缺少 H.264 视频编码支持"));
  std::vector<std::string> args = {"-map", "0:V:0", "-an"};
  auto video = PreferredH264VideoArgs(ffmpeg, "veryfast", "20", "6M", "10M");
  args.insert(args.end(), video.begin(), video.end());
  args.insert(args.end(), {"-movflags", "+faststart", ToolPathArg(path)});
  return args;
}

Result<ExtractedFrames> ExtractVideoFrames(const Context& ctx, std::string_view video,
                                           std::string_view out_dir, std::string_view mode,
                                           const std::vector<int64_t>& times_ms,
                                           const ToolEnvironment& where) {
  ZX_RETURN_IF_ERROR(EnsureRegularFile(video));
  ZX_ASSIGN_OR_RETURN(MediaMetadata probe, ProbeLocal(ctx, video, where));
  if (!probe.has_video || probe.width <= 0 || probe.height <= 0) return Fail(ErrMediaHasNoVideo);
  ZX_ASSIGN_OR_RETURN(std::string ffmpeg, ResolveFFmpeg(where));
  // The video track's own length is preferred, since audio may run on after the last picture and a
  // target there would find no frame.
  int64_t duration = probe.video_duration_ms > 0 ? probe.video_duration_ms : probe.duration_ms;
  ZX_ASSIGN_OR_RETURN(auto targets, NormalizeFrameTargets(mode, times_ms, duration, probe.fps));
  if (!MakeDirs(std::string(out_dir), 0750))
    return Fail(KindError(ErrMediaProcessingFailed, "创建临时目录失败"));
  // A mode, or a single target after merging, makes one failed frame fail the call. Otherwise
  // failures are listed and the other frames kept: {500, 500} is strict, {500, 900} is not.
  bool strict = !Trim(mode).empty() || targets.size() <= 1;

  FrameRun run{ctx, ffmpeg, ToolPathArg(video), probe};
  ExtractedFrames out;
  std::optional<Error> first_error;
  for (size_t i = 0; i < targets.size(); ++i) {
    ZX_RETURN_IF_ERROR(ctx.Err());
    // Numbered by target, so a failed one leaves a gap, such as frame-00 then frame-02.
    std::string frame =
        ToolPathArg((fs::path(out_dir) / fmt::format("frame-{:02d}.png", i)).string());
    Status got = run.Single(frame, targets[i]);
    if (got) {
      auto facts = InspectPNGFile(frame);
      if (!facts) {
        Error e = KindError(ErrInvalidOrUnsupportedMedia, "提取的视频帧无效");
        if (strict) return Fail(e);
        if (!first_error) first_error = e;
        out.failures.push_back({targets[i].time_ms, "画面提取失败"});
        continue;
      }
      out.frames.push_back(
          {targets[i].time_ms, frame, "image/png", facts->size, facts->width, facts->height});
      continue;
    }
    // The context's end and an unusable tool stop even a lenient call, since the remaining targets
    // would fail the same way.
    if (!ctx.Done() && !got.error().Is(ErrMediaToolUnavailable) && !strict) {
      if (!first_error) first_error = got.error();
      out.failures.push_back({targets[i].time_ms, "画面提取失败"});
      continue;
    }
    return Fail(got.error());
  }
  if (out.frames.empty()) {
    if (first_error) return Fail(*first_error);
    return Fail(KindError(ErrInvalidOrUnsupportedMedia, "无法提取视频画面"));
  }
  out.duration_ms = probe.duration_ms > 0 ? probe.duration_ms : duration;
  return out;
}

Result<SeparatedMedia> SeparateVideoAudio(const Context& ctx, std::string_view video,
                                          std::string_view out_dir, const ToolEnvironment& where) {
  ZX_RETURN_IF_ERROR(EnsureRegularFile(video));
  ZX_ASSIGN_OR_RETURN(MediaMetadata source, ProbeLocal(ctx, video, where));
  if (!source.has_video || source.width <= 0 || source.height <= 0) return Fail(ErrMediaHasNoVideo);
  if (!source.has_audio) return Fail(ErrVideoHasNoAudio);
  ZX_ASSIGN_OR_RETURN(std::string ffmpeg, ResolveFFmpeg(where));
  if (!MakeDirs(std::string(out_dir), 0750))
    return Fail(KindError(ErrMediaProcessingFailed, "创建临时目录失败"));
  std::string muted = (fs::path(out_dir) / "muted-video.mp4").string();

  // Ordered from least work to most: the second attempt changes only the audio, to WAV, and the
  // third also encodes the video.
  struct Permission {
    bool audio_copy, video_copy;
  } attempts[] = {{true, true}, {false, true}, {false, false}};
  std::optional<Error> last_error;
  bool last_audio_had_audio = false;
  std::string previous_audio;
  for (const auto& p : attempts) {
    ZX_RETURN_IF_ERROR(ctx.Err());
    // The audio name can change from .mp3 to .wav between attempts, so the former file is removed
    // by its saved path.
    if (!previous_audio.empty()) RemoveFile(previous_audio);
    RemoveFile(muted);
    // Cleared so that an error returned after the loop belongs to the last attempt.
    last_error.reset();
    AudioOutputSpec audio = BuildAudioOutputSpec(source.audio_codec, out_dir, p.audio_copy);
    previous_audio = audio.path;
    RemoveFile(audio.path);
    auto video_args = BuildMutedVideoOutputArgs(ffmpeg, source.video_codec, muted, p.video_copy);
    if (!video_args) {
      last_error = video_args.error();
      continue;
    }
    // Each argument group ends with its own path, and ffmpeg applies output options to the next
    // file named, so the groups must stay whole.
    std::vector<std::string> args = {"-protocol_whitelist", "file,pipe", "-i", ToolPathArg(video)};
    args.insert(args.end(), audio.args.begin(), audio.args.end());
    args.insert(args.end(), video_args->begin(), video_args->end());
    Status run = RunFFmpeg(ctx, ffmpeg, args);
    if (!run) {
      if (run.error().Is(ErrMediaToolUnavailable)) return Fail(run.error());
      last_error = run.error();
      continue;
    }
    auto audio_probe = ProbeLocal(ctx, audio.path, where);
    auto video_probe = ProbeLocal(ctx, muted, where);
    last_audio_had_audio = audio_probe && audio_probe->has_audio;
    if (!audio_probe || !video_probe || !audio_probe->has_audio || !video_probe->has_video)
      continue;

    int64_t audio_size = FileSize(audio.path), video_size = FileSize(muted);
    // Unlike a missing track, an empty file ends the call without another attempt.
    if (audio_size == 0)
      return Fail(KindError(ErrMediaProcessingFailed, "音频提取失败，输出文件为空"));
    if (video_size == 0)
      return Fail(KindError(ErrMediaProcessingFailed, "无声视频生成失败，输出文件为空"));
    SeparatedMedia out;
    out.audio = {audio.path,
                 audio.file_name,
                 audio.mime,
                 audio_size,
                 0,
                 0,
                 audio_probe->duration_ms > 0 ? audio_probe->duration_ms : source.duration_ms};
    // Sizes as shown: a stream copy keeps the source's rotation.
    const auto [muted_width, muted_height] = video_probe->DisplayDimensions();
    const auto [source_width, source_height] = source.DisplayDimensions();
    bool sized = video_probe->width > 0 && video_probe->height > 0;
    int64_t muted_ms = video_probe->duration_ms > 0   ? video_probe->duration_ms
                       : source.video_duration_ms > 0 ? source.video_duration_ms
                                                      : source.duration_ms;
    out.muted_video = {muted,
                       "muted-video.mp4",
                       "video/mp4",
                       video_size,
                       sized ? muted_width : source_width,
                       sized ? muted_height : source_height,
                       muted_ms};
    out.duration_ms =
        std::max({source.duration_ms, out.audio.duration_ms, out.muted_video.duration_ms});
    return out;
  }
  // The last attempt leaves the loop without meeting the check at its top again, so the context is
  // tested here, ahead of the tool's error.
  if (ctx.Done()) return Fail(ctx.Err().error());
  if (last_error) return Fail(*last_error);
  // Reached only when the last attempt ran but a file was unusable; if its audio was good, the
  // video is the one to name.
  if (last_audio_had_audio)
    return Fail(
        KindError(ErrInvalidOrUnsupportedMedia, "无声视频生成失败，输出没有可用的视频轨道"));
  return Fail(KindError(ErrInvalidOrUnsupportedMedia, "音频提取失败，输出没有可用的音轨"));
}

}  // namespace zolvex::mediatools
