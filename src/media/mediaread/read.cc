/*
 * Answers a read of one prepared source: the interval is settled and checked first, then the work
 * goes to ffmpeg for an analysis log, a few still frames or a short clip, or to ReadImage for a
 * picture. Media products are written into work_dir and picked up from there as parts of the
 * result, which carries the resolved interval. Pictures are tried in process first and reach
 * ffmpeg when that fails. Refusals carry a reason string, and the one for oversize parts also
 * steers ReadImage towards a preview.
 */
#include "media/mediaread/read.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include "media/mediaread/command.h"
#include "media/mediaread/image.h"

namespace zolvex::mediaread {
namespace {

constexpr int64_t kDirectPictureBytes = 256 << 10;
constexpr int64_t kInlinePictureBytes = 3 << 20;

constexpr char kPreviewNote[] =
    "当前为概览缩略图。小字和纹理等细节请用 media.inspect（mode=frames 或 "
    "imageCrop）查看原始像素；不要根据概览猜测细节。";
// Names imageCrop alone, since reading the whole picture in frames mode would meet the same size
// refusal.
constexpr char kTooLargeNote[] =
    "这张图片超过单次读取大小，当前仅为概览。小字和纹理等细节请用 media.inspect 的 imageCrop "
    "分区查看原始像素；不要根据概览猜测细节。";

Error Invalid(std::string_view reason, std::string_view message) {
  return Refuse(kInvalidArgument, reason, message);
}
Error Precondition(std::string_view reason, std::string_view message) {
  return Refuse(kPreconditionFailed, reason, message);
}

Result<std::string> FindFFmpeg(const mediatools::ToolEnvironment& tools) {
  auto ffmpeg = mediatools::ResolveFFmpeg(tools);
  if (!ffmpeg) return Fail(Precondition("media_ffmpeg_unavailable", "媒体检查需要 ffmpeg"));
  return *ffmpeg;
}

int64_t FileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// Matches on the reason text, which must stay equal to the one InlineImagePart uses; otherwise an
// oversize overview would end as an error instead of a preview.
bool IsSizeRefusal(const Error& e) {
  const Refusal* r = FindRefusal(e);
  return r && r->reason == "media_part_too_large";
}

// The picture part of a file of at most 3 MiB.
Result<MediaPart> InlineImagePart(const std::string& path, std::string_view mime,
                                  const MediaSource& source) {
  if (FileSize(path) > kInlinePictureBytes) {
    return Fail(Precondition("media_part_too_large", "图片超过单次读取大小，请分区查看图片细节"));
  }
  return MediaFilePart(path, "image", mime, source);
}

}  // namespace

Result<MediaResult> PreparedMedia::Read(const Context& ctx, std::string_view op) const {
  MediaResult result;
  int64_t start = args.start_ms, end = args.end_ms;
  // An overview ignores the requested interval. A check with none given takes the whole duration
  // and still has to meet the length limit below, so a longer file needs explicit bounds.
  if (op == "media.overview" || (op == "media.check" && start == 0 && end == 0)) {
    start = 0;
    end = facts.duration_ms;
  }
  if (is_image) {
    if (start != 0 || end != 0 || args.mode == "video" || args.mode == "audio" ||
        op == "media.check") {
      return Fail(Invalid("invalid_media_interval", "图片仅支持 overview 或零区间的 frames 检查"));
    }
  } else if (!(0 <= start && start < end && end <= facts.duration_ms)) {
    return Fail(Invalid("invalid_media_interval", "片段区间必须位于素材时长内"));
  }
  if (op == "media.inspect" && end - start > kInspectLimitMs) {
    return Fail(Invalid("media_interval_too_long", "每次查看或听取最多 15 秒"));
  }
  if (op == "media.check" && end - start > kCheckLimitMs) {
    return Fail(Invalid("media_interval_too_long", "每次客观检测最多 5 分钟"));
  }
  result.source = source;
  result.source.start_ms = start;
  result.source.end_ms = end;
  result.duration_ms = facts.duration_ms;
  result.has_video = facts.has_video;
  result.has_audio = facts.has_audio;
  if (is_image) return ReadImage(ctx, op, std::move(result));

  ZX_ASSIGN_OR_RETURN(const std::string ffmpeg, FindFFmpeg(tools));
  const std::string input = mediatools::ToolPathArg(source_path);

  if (op == "media.check") {
    // -ss ahead of -i seeks in the input, and ffmpeg then counts from zero at that point; the
    // parsers are given start to place their findings. The null output throws the media away, as
    // the log is what matters.
    std::vector<std::string> a = {"-nostdin", "-hide_banner", "-ss", Seconds(start),
                                  "-i",       input,          "-t",  Seconds(end - start)};
    if (facts.has_video) a.insert(a.end(), {"-vf", "blackdetect=d=0.15:pix_th=0.1"});
    if (facts.has_audio)
      a.insert(a.end(), {"-af", "volumedetect,silencedetect=noise=-35dB:d=0.12"});
    a.insert(a.end(), {"-f", "null", "-"});
    ZX_ASSIGN_OR_RETURN(const std::string log, MediaCommand(ctx, ffmpeg, a));
    MediaChecks checks = ParseMediaChecks(log, start);
    result.black_intervals = std::move(checks.black);
    result.mean_db = checks.mean_db;
    result.peak_db = checks.peak_db;
    if (facts.has_audio) {
      result.silence_intervals = ParseMediaSilence(log, start, end);
      // Repeats the silencedetect settings above, -35 dB and 0.12 s as 120 ms; change the two
      // together.
      result.silence_detection = MediaSilenceDetection{-35, 120, "source_time"};
    }
    result.note = kCheckNote;
    return result;
  }

  const std::string mode = (op == "media.overview" || args.mode.empty()) ? "frames" : args.mode;
  if (op == "media.overview" && !facts.has_video) return result;
  if (mode == "frames") {
    if (!facts.has_video) return Fail(Invalid("media_no_video", "这个素材没有画面"));
    const int64_t n = op == "media.overview" ? 3 : 4;
    for (int64_t i = 0; i < n; ++i) {
      // The middle of each of n equal parts, multiplied before dividing to keep precision: 0 to
      // 12000 with three frames gives 2000, 6000 and 10000.
      const int64_t at = start + (end - start) * (2 * i + 1) / (2 * n);
      const std::string out = mediatools::ToolPathArg(work_dir + fmt::format("/frame-{}.jpg", i));
      ZX_RETURN_IF_ERROR(MediaCommand(
          ctx, ffmpeg,
          {"-nostdin", "-v", "error", "-i", input, "-ss", Seconds(at), "-frames:v", "1", "-vf",
           "scale=640:640:force_original_aspect_ratio=decrease", "-y", out}));
      MediaSource at_source = result.source;
      at_source.start_ms = at;
      at_source.end_ms = at;
      // The time is the one asked for, not a timestamp read from the decoded frame.
      at_source.timestamp_kind = "requested_seek";
      ZX_ASSIGN_OR_RETURN(MediaPart part, MediaFilePart(work_dir + fmt::format("/frame-{}.jpg", i),
                                                        "image", "image/jpeg", at_source));
      result.content.push_back(std::move(part));
      if (DecodedSize(result.content) > kMediaPartLimit) {
        return Fail(Precondition("media_part_too_large", "媒体预览过大，请缩小检查区间"));
      }
    }
    return result;
  }
  if (mode != "video" && mode != "audio") {
    return Fail(Invalid("invalid_media_mode", "mode 必须是 frames、video 或 audio"));
  }
  if (mode == "audio" && !facts.has_audio) {
    return Fail(Invalid("media_no_audio", "这个素材没有音轨"));
  }
  if (mode == "video" && !facts.has_video) {
    return Fail(Invalid("media_no_video", "这个素材没有画面"));
  }
  std::vector<std::string> a = {
      "-nostdin", "-v", "error", "-i", input, "-ss", Seconds(start), "-t", Seconds(end - start)};
  std::string name, mime;
  if (mode == "video") {
    if (!mediatools::SupportsH264Encode(ffmpeg)) {
      return Fail(Precondition("media_tool_unavailable", "本机媒体编码器缺少 H.264 视频编码支持"));
    }
    // -2 keeps the aspect ratio and rounds the height to an even number, which H.264 with 4:2:0
    // chroma requires.
    a.insert(a.end(), {"-vf", "scale=640:-2"});
    std::vector<std::string> enc =
        mediatools::PreferredH264VideoArgs(ffmpeg, "fast", "27", "1500k", "2500k");
    a.insert(a.end(), enc.begin(), enc.end());
    a.insert(a.end(), {"-c:a", "aac", "-b:a", "96k", "-movflags", "+faststart"});
    name = "clip.mp4";
    mime = "video/mp4";
  } else {
    // Mono 16-bit samples at 24 kHz are 48,000 bytes a second, so 15 seconds take 720,000.
    a.insert(a.end(), {"-vn", "-ac", "1", "-ar", "24000", "-c:a", "pcm_s16le"});
    name = "clip.wav";
    mime = "audio/wav";
  }
  const std::string out = work_dir + "/" + name;
  a.insert(a.end(), {"-fs", "8388609", "-y", mediatools::ToolPathArg(out)});
  ZX_RETURN_IF_ERROR(MediaCommand(ctx, ffmpeg, a));
  ZX_ASSIGN_OR_RETURN(MediaPart part, MediaFilePart(out, "media", mime, result.source));
  result.content.push_back(std::move(part));
  return result;
}

// `working` names the file that will be sent: the source itself, its PNG conversion, a crop or a
// preview. Crops and previews are drawn from the source again, not from the converted file, so
// each has its own ffmpeg fallback. When an in-process conversion, crop or preview fails, its
// error is dropped and the ffmpeg run decides the outcome.
Result<MediaResult> PreparedMedia::ReadImage(const Context& ctx, std::string_view op,
                                             MediaResult result) const {
  const std::string input = mediatools::ToolPathArg(source_path);
  // ffmpeg is looked for only when an in-process step fails.
  auto ffmpeg_run = [&](std::vector<std::string> a) -> Status {
    ZX_ASSIGN_OR_RETURN(const std::string ffmpeg, FindFFmpeg(tools));
    ZX_RETURN_IF_ERROR(MediaCommand(ctx, ffmpeg, a));
    return Ok();
  };

  std::string working = source_path;
  auto header = ImageConfig(source_path);
  if (!header || (header->format != "jpeg" && header->format != "png")) {
    const std::string png = work_dir + "/image-original.png";
    if (!ConvertImageToPNG(source_path, png)) {
      ZX_RETURN_IF_ERROR(ffmpeg_run({"-nostdin", "-v", "error", "-i", input, "-frames:v", "1", "-y",
                                     mediatools::ToolPathArg(png)}));
    }
    // The size rule applies to the new PNG as well, so a picture that ffmpeg can read is still
    // refused when its sides break it.
    header = ImageConfig(png);
    if (!header) return Fail(Precondition("media_processing_failed", "图片无法解码"));
    header->format = "png";
    working = png;
  }
  MediaImageRead image;
  image.view = "original";
  image.width = image.original_width = header->width;
  image.height = image.original_height = header->height;
  std::string mime = "image/" + header->format;

  if (args.image_crop) {
    const MediaImageCrop& c = *args.image_crop;
    const std::string crop = work_dir + "/image-crop.png";
    if (!CropImageToPNG(source_path, crop, c)) {
      // Repeats CropImageToPNG's floor and ceil so both roads aim at the same region. 17
      // significant digits carry a double over unchanged, the quotes keep the commas in max() from
      // ending the filter, and RGBA has no shared chroma that would restrict odd offsets.
      const std::string filter = fmt::format(
          "format=rgba,crop=w='max(1,ceil(iw*{:.17g})-floor(iw*{:.17g}))':h='max(1,ceil(ih*{:.17g})"
          "-floor(ih*{:.17g}))':x='floor(iw*{:.17g})':y='floor(ih*{:.17g})':exact=1",
          c.x + c.width, c.x, c.y + c.height, c.y, c.x, c.y);
      ZX_RETURN_IF_ERROR(ffmpeg_run({"-nostdin", "-v", "error", "-i", input, "-frames:v", "1",
                                     "-vf", filter, "-y", mediatools::ToolPathArg(crop)}));
    }
    image.view = "crop";
    image.crop = c;
    mime = "image/png";
    working = crop;
  }

  const int64_t size = FileSize(working);
  // For an overview without a crop, 200 KiB is sent as it is, 1 MiB becomes a preview at once, and
  // 5 MiB first meets the size refusal, which sets too_large and then asks for the preview.
  bool preview = op == "media.overview" && !args.image_crop && size > kDirectPictureBytes &&
                 size <= kInlinePictureBytes;
  bool too_large = false;
  Result<MediaPart> part = Fail("no part");
  if (!preview) {
    part = InlineImagePart(working, mime, result.source);
    // A size refusal alone can lead to a preview here; an inspect keeps the refusal, and other
    // errors pass on to the end.
    if (!part && IsSizeRefusal(part.error())) {
      too_large = true;
      preview = op == "media.overview";
    }
  }
  if (preview) {
    const std::string target = work_dir + "/image-preview.jpg";
    if (!ScaleImagePreviewJPEG(source_path, target)) {
      const std::string filter =
          fmt::format("scale=w='min(iw,{0})':h='min(ih,{0})':force_original_aspect_ratio=decrease",
                      kPreviewSide);
      ZX_RETURN_IF_ERROR(
          ffmpeg_run({"-nostdin", "-v", "error", "-i", input, "-frames:v", "1", "-vf", filter,
                      "-q:v", "8", "-pix_fmt", "yuvj420p", "-y", mediatools::ToolPathArg(target)}));
    }
    image.view = "preview";
    // False tells the reader that the whole picture cannot be fetched in a single read, which
    // leaves crops.
    image.inspectable = !too_large;
    result.note = too_large ? kTooLargeNote : kPreviewNote;
    working = target;
    part = InlineImagePart(target, "image/jpeg", result.source);
  }
  if (!part) {
    if (IsSizeRefusal(part.error())) {
      return Fail(Precondition("media_part_too_large", "图片超过单次读取大小，请分区查看图片细节"));
    }
    return Fail(part.error());
  }
  // The sides are read back from the file, as either road may have produced it, and a file whose
  // header cannot be read is caught before it is returned.
  if (image.view == "crop" || image.view == "preview") {
    auto produced = ImageConfig(working);
    if (!produced) {
      return Fail(Precondition("media_processing_failed", "图片处理未产生有效内容"));
    }
    image.width = produced->width;
    image.height = produced->height;
  }
  result.content.push_back(std::move(*part));
  result.image = std::move(image);
  return result;
}

}  // namespace zolvex::mediaread
