/*
 * Does the local ffmpeg work at both ends of a character replacement in a user's video.
 * PrepareReplacement copies the source out of storage, re-encodes it at a constant whole frame
 * rate, finds its shot changes, plans segments from them and stores one reference clip per
 * segment, returning the plan as JSON. FinishReplacement takes a plan whose segments carry
 * output_resource_id values, cuts each generated video to its piece, joins them, adds the source's
 * sound and stores the result once it matches the plan. Both make the files they store inside a
 * callback given to recover_owned, and run ffmpeg through ReplacementCommand, which restricts what
 * inputs may open.
 */
#include "tasks/task/replacement_steps.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "base/procrun/runner.h"
#include "media/mediatools/tools.h"
#include "tasks/task/work_folder.h"
#include "workbench/canvasworkflow/replacement_capability.h"

namespace zolvex::task {
namespace {

namespace json = boost::json;
namespace cw = canvasworkflow;

// Bounds the program output quoted in an error message; on success the caller gets the whole kept
// text instead.
constexpr size_t kFailureOutputChars = 1200;
// 4 MiB of combined output. ShotChangeFrames parses the scene pass from this same text, so the
// limit is far larger than the excerpt used in errors.
constexpr size_t kOutputKept = size_t{4} << 20;
// A reference clip above this never leaves the machine, whatever the
// model's own limit says.
constexpr int64_t kReferenceClipCap = 52'428'800;
constexpr int64_t kDefaultMaxSegments = 12;

int64_t Truncated(double v) { return static_cast<int64_t>(std::clamp(std::trunc(v), -1e9, 1e9)); }

// The positive whole number a config member holds, or nothing.
std::optional<int64_t> PositiveConfigNumber(const json::object& config, std::string_view key) {
  const json::value* v = JsonFind(config, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  const int64_t n = Truncated(v->to_number<double>());
  // The sign is tested after truncation, so 0.5 has already become 0 and counts as absent.
  if (n <= 0) return std::nullopt;
  return n;
}

json::object ReplacementVideoJson(const model::Resource& r) {
  return json::object{{"resourceId", r.id},
                      {"mimeType", r.mime_type},
                      {"width", r.width},
                      {"height", r.height},
                      {"durationMs", r.duration_ms}};
}

// Copies one of the user's stored resources into a new file.
Status ReplacementSource(const CanvasMediaPorts& ports, std::string_view user_id,
                         std::string_view resource_id, const std::string& path) {
  ZX_ASSIGN_OR_RETURN(OpenedResource opened, ports.open_resource(user_id, resource_id));
  // The status is held until the body is closed, so a failed copy closes it as well.
  Status copied = WriteBodyToNewFile(*opened.body, path);
  opened.body->Close();
  return copied;
}

// Uses the same demuxer list that WithReplacementInputWhitelist puts on ffmpeg inputs, so a file
// is probed under the container restriction it is later processed under.
Result<mediatools::MediaMetadata> ProbeReplacementFile(const Context& ctx,
                                                       const CanvasMediaPorts& ports,
                                                       const std::string& path) {
  return mediatools::ProbeLocal(ctx, path, ports.tools, kReplacementDemuxers);
}

// The produced file handed to the store: opened here, closed by the store
// once it has read it.
Result<asset::RecoveredArtifact> VideoArtifact(const std::string& path, std::string file_name,
                                               int64_t size, int width, int height,
                                               int64_t duration_ms) {
  // O_NOFOLLOW refuses a symbolic link at the final path component, and O_CLOEXEC keeps the
  // descriptor out of programs started while the store is still reading.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Fail(Error::Errno("读取人物替换产物失败"));
  asset::RecoveredArtifact artifact;
  artifact.kind = "video";
  artifact.file_name = std::move(file_name);
  artifact.mime_type = "video/mp4";
  artifact.size = size;
  artifact.width = width;
  artifact.height = height;
  artifact.duration_ms = duration_ms;
  artifact.body = std::make_unique<asset::FileBody>(fd);
  return artifact;
}

Result<int64_t> FileSize(const std::string& path) {
  // The error_code overload does not throw on a missing file, so the failure travels back as a
  // Result like the others.
  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) return Fail(Error::Wrap("读取人物替换产物失败", Error::New(ec.message())));
  return static_cast<int64_t>(size);
}

}  // namespace

// ffmpeg applies input options to the next -i, so the four whitelist arguments must stand directly
// before each one. With two inputs they appear twice. The protocol list keeps a container that
// refers to other media from making ffmpeg open a network address.
std::vector<std::string> WithReplacementInputWhitelist(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size() + 4);
  for (const std::string& a : args) {
    if (a == "-i") {
      out.insert(out.end(),
                 {"-protocol_whitelist", "file,pipe", "-format_whitelist", kReplacementDemuxers});
    }
    out.push_back(a);
  }
  return out;
}

// Returns the program's combined output on success. Callers pass plain arguments, since the input
// whitelists are added here.
Result<std::string> ReplacementCommand(const Context& ctx, std::string_view ffmpeg,
                                       const std::vector<std::string>& args) {
  procrun::Options run;
  run.program = std::string(ffmpeg);
  run.args = WithReplacementInputWhitelist(args);
  run.stdout_cap = 0;
  run.stderr_cap = 0;
  std::string output;
  // Both streams land in one string in order of arrival: the encoder listing comes on stdout and
  // showinfo reports on stderr, and callers read either from the same result. Once the cap is
  // reached further chunks are dropped without stopping the program.
  run.on_output = [&output](procrun::Stream, std::string_view chunk) {
    if (output.size() < kOutputKept) output.append(chunk.substr(0, kOutputKept - output.size()));
  };
  auto outcome = procrun::Run(ctx, run);
  // When the run itself fails because the context ended, the context's own error is returned, so a
  // cancelled task is not reported as a media processing failure.
  if (!outcome && ctx.Done()) return Fail(ctx.Err().error());
  if (outcome && outcome->Succeeded()) return output;
  const Error cause = outcome ? Error::New(outcome->ExitText()) : outcome.error();
  return Fail(Error::WithIdentity(
      Error::New("人物替换本地处理失败：" + cause.Text() + "：" +
                 TruncateRunes(output, static_cast<int64_t>(kFailureOutputChars))),
      cause));
}

// Expects the log of a select filter followed by showinfo: select lets through just the frames
// that score as a cut, so each showinfo line with a time is one shot change. A time of 4.171 at 24
// fps gives 100.104, which rounds to frame 100.
std::vector<int64_t> ShotChangeFrames(std::string_view output, int64_t fps) {
  std::vector<int64_t> frames;
  constexpr std::string_view kFilterLine = "[Parsed_showinfo_";
  constexpr std::string_view kMarker = "pts_time:";
  size_t line_start = 0;
  while (line_start < output.size()) {
    // ffmpeg ends its progress updates with a carriage return alone, so splitting on newlines only
    // could leave a filter line hidden behind one.
    size_t line_end = output.find_first_of("\r\n", line_start);
    if (line_end == std::string_view::npos) line_end = output.size();
    const std::string_view line = output.substr(line_start, line_end - line_start);
    line_start = line_end + 1;
    // Only the filter's own report: the input's tags are printed too.
    if (!line.starts_with(kFilterLine)) continue;
    const size_t at = line.find(kMarker);
    if (at == std::string_view::npos) continue;
    size_t end = at + kMarker.size();
    // Stops at the first character that is neither digit nor dot, so a time such as "nan" or a
    // negative one yields an empty number and the line is skipped.
    while (end < line.size() &&
           (std::isdigit(static_cast<unsigned char>(line[end])) || line[end] == '.')) {
      ++end;
    }
    const std::string number(line.substr(at + kMarker.size(), end - at - kMarker.size()));
    if (number.empty()) continue;
    char* stop = nullptr;
    const double seconds = std::strtod(number.c_str(), &stop);
    if (stop == number.c_str()) continue;
    frames.push_back(std::llround(seconds * static_cast<double>(fps)));
  }
  return frames;
}

Result<std::vector<std::string>> ReplacementEncoder(const Context& ctx, std::string_view ffmpeg) {
  ZX_ASSIGN_OR_RETURN(std::string listing,
                      ReplacementCommand(ctx, ffmpeg, {"-hide_banner", "-encoders"}));
  // The surrounding spaces match a whole name in the listing, so libx264rgb does not count as
  // libx264.
  if (listing.find(" libx264 ") == std::string::npos &&
      listing.find(" h264_videotoolbox ") == std::string::npos) {
    return Fail("本机媒体运行时缺少 H.264 编码器");
  }
  return mediatools::PreferredH264VideoArgs(ffmpeg, "fast", "18", "6M", "10M");
}

Result<ReplacementSettings> ReplacementPrepareSettings(const cw::Node& node) {
  ReplacementSettings s;
  s.max_segments = kDefaultMaxSegments;
  // A member that is missing or not a number leaves the default of 12. A number is truncated but
  // not checked for sign here; the planner receives it as it is.
  if (const json::value* v = JsonFind(node.config, "maxSegments"); v && v->is_number()) {
    s.max_segments = Truncated(v->to_number<double>());
  }
  // The limits member is JSON held inside a string. Absent, null or blank keeps the default
  // limits, while another type or unreadable text is an error rather than a silent fallback.
  if (const json::value* v = JsonFind(node.config, "limits"); v && !v->is_null()) {
    constexpr char kUnreadable[] = "人物替换能力约束无法解析";
    if (!v->is_string()) return Fail(kUnreadable);
    if (!Trim(std::string_view(v->get_string())).empty()) {
      auto parsed = ParseJson(v->get_string());
      if (!parsed) return Fail(Error::WithIdentity(Error::New(kUnreadable), parsed.error()));
      auto limits = cw::ReplacementLimitsFromJson(*parsed);
      if (!limits) return Fail(Error::WithIdentity(Error::New(kUnreadable), limits.error()));
      s.limits = std::move(*limits);
    }
  }
  // The node's own seconds override those from the limits text, and validation follows so that it
  // sees the final combination.
  if (auto n = PositiveConfigNumber(node.config, "minSeconds")) s.limits.min_seconds = *n;
  if (auto n = PositiveConfigNumber(node.config, "maxSeconds")) s.limits.max_seconds = *n;
  ZX_RETURN_IF_ERROR(s.limits.Validate());
  return s;
}

Status ValidateReplacementOutput(bool source_has_audio, const cw::ReplacementPlan& plan,
                                 const mediatools::MediaMetadata& r) {
  const double fps = static_cast<double>(plan.fps);
  // The fps test comes first because the last term divides by it. Duration may differ by one frame
  // plus 2 ms: 240 frames at 24 fps should last 10000 ms, and about 43.7 ms either way is
  // accepted. Sound is required only if the source had it.
  const bool matches =
      fps > 0 && r.has_video && r.width == plan.width && r.height == plan.height &&
      std::abs(r.fps - fps) <= 1e-6 && r.video_frames == plan.frame_count &&
      (!source_has_audio || r.has_audio) &&
      std::abs(static_cast<double>(r.duration_ms) -
               static_cast<double>(plan.frame_count) * 1000 / fps) <= 1000 / fps + 2;
  if (!matches) return Fail("合成结果的尺寸、帧数、时长或音轨与原视频不符，未交付");
  return Ok();
}

Result<json::object> PrepareReplacement(const Context& ctx, const CanvasMediaPorts& ports,
                                        const model::Task& task, const cw::Node& node,
                                        std::string_view source_resource_id) {
  ZX_ASSIGN_OR_RETURN(std::string ffmpeg, mediatools::ResolveFFmpeg(ports.tools));
  ZX_ASSIGN_OR_RETURN(WorkFolder folder, MakeWorkFolder("zolvex-replacement-", ports.tools.env));
  const std::string source = folder.File("source");
  ZX_RETURN_IF_ERROR(ReplacementSource(ports, task.user_id, source_resource_id, source));
  ZX_ASSIGN_OR_RETURN(mediatools::MediaMetadata probed, ProbeReplacementFile(ctx, ports, source));
  if (!probed.has_video) return Fail("输入没有视频轨道");
  // From here on frames are counted at this whole rate, not at the source's own.
  ZX_ASSIGN_OR_RETURN(const int64_t fps, cw::ReplacementFPS(probed.fps));
  const int64_t estimated_frames =
      std::llround(static_cast<double>(probed.duration_ms) * static_cast<double>(fps) / 1000.0);
  ZX_ASSIGN_OR_RETURN(ReplacementSettings settings, ReplacementPrepareSettings(node));
  const cw::ReplacementLimits& limits = settings.limits;

  // Refused before anything is encoded: a source no plan can cover.
  const auto [shown_w, shown_h] = probed.DisplayDimensions();
  // A trial plan with an estimated length and no cuts; its value is discarded and only an error
  // matters. 10000 ms at 24 fps is estimated as 240 frames.
  ZX_RETURN_IF_ERROR(cw::PlanCharacterReplacement(shown_w, shown_h, fps, estimated_frames, {},
                                                  settings.max_segments, limits));
  ZX_RETURN_IF_ERROR(limits.ReferenceScaleDimensions(shown_w, shown_h));
  ZX_ASSIGN_OR_RETURN(std::vector<std::string> encoder, ReplacementEncoder(ctx, ffmpeg));

  // One square-pixel, even-sized, constant-rate copy of the first video
  // track: every clip is cut from it.
  const std::string normalized = folder.File("normalized.mp4");
  // Width is multiplied by the sample aspect ratio before rounding up to even, so 1440x1080 with
  // 4:3 pixels becomes 1920x1080 and a width of 853 becomes 854.
  std::vector<std::string> normalize = {
      "-v",
      "error",
      "-nostdin",
      "-y",
      "-i",
      source,
      "-map",
      "0:v:0",
      "-an",
      "-vf",
      fmt::format("fps={},scale=ceil(iw*sar/2)*2:ceil(ih/2)*2,setsar=1", fps)};
  normalize.insert(normalize.end(), encoder.begin(), encoder.end());
  // None of the source's tags or chapters: the scene pass prints its
  // input's, and a tag reading "pts_time:..." would pass for a cut.
  normalize.insert(normalize.end(), {"-map_metadata", "-1", "-map_chapters", "-1", normalized});
  ZX_RETURN_IF_ERROR(ReplacementCommand(ctx, ffmpeg, normalize));
  ZX_ASSIGN_OR_RETURN(mediatools::MediaMetadata norm, ProbeReplacementFile(ctx, ports, normalized));
  if (norm.video_frames < 1) return Fail("无法读取标准化视频的完整帧数");

  ZX_ASSIGN_OR_RETURN(
      std::string scenes,
      ReplacementCommand(ctx, ffmpeg,
                         {"-hide_banner", "-nostdin", "-i", normalized, "-an", "-vf",
                          "select='gt(scene,0.45)',showinfo", "-f", "null", "-"}));
  // The real plan uses the measured size and frame count of the normalized copy, because the clips
  // are cut from that file by frame number.
  ZX_ASSIGN_OR_RETURN(
      cw::ReplacementPlan plan,
      cw::PlanCharacterReplacement(norm.width, norm.height, fps, norm.video_frames,
                                   ShotChangeFrames(scenes, fps), settings.max_segments, limits));
  // FinishReplacement fetches the source again through this id to take its sound.
  plan.source_resource_id = std::string(source_resource_id);
  ZX_ASSIGN_OR_RETURN(const auto ref_size,
                      limits.ReferenceScaleDimensions(plan.width, plan.height));
  const auto [ref_w, ref_h] = ref_size;

  json::array videos;
  for (size_t k = 0; k < plan.segments.size(); ++k) {
    cw::ReplacementSegment& seg = plan.segments[k];
    // Whole seconds of cloned frames, rounded up, enough to fill the clip even from a very short
    // window. For 100 frames at 24 fps it is 5 seconds, and the final trim removes the excess.
    const int64_t padding = std::max<int64_t>(2, (seg.reference_frames + fps - 1) / fps);
    auto produce = [&]() -> Result<asset::RecoveredArtifact> {
      // A window shorter than the clip holds its last frame to the end.
      const std::string clip = folder.File(fmt::format("segment-{}.mp4", k));
      // The start frame is included and the end frame excluded. Timestamps restart at zero after
      // the first trim, and the second trim leaves exactly reference_frames frames.
      std::vector<std::string> cut = {
          "-v",
          "error",
          "-nostdin",
          "-y",
          "-i",
          normalized,
          "-an",
          "-vf",
          fmt::format("trim=start_frame={}:end_frame={},setpts=PTS-STARTPTS,scale={}:{},"
                      "tpad=stop_mode=clone:stop_duration={},trim=end_frame={}",
                      seg.reference_start_frame, seg.reference_end_frame, ref_w, ref_h, padding,
                      seg.reference_frames)};
      cut.insert(cut.end(), encoder.begin(), encoder.end());
      cut.insert(cut.end(), {"-movflags", "+faststart", clip});
      ZX_RETURN_IF_ERROR(ReplacementCommand(ctx, ffmpeg, cut));
      ZX_ASSIGN_OR_RETURN(mediatools::MediaMetadata got, ProbeReplacementFile(ctx, ports, clip));
      if (got.video_frames != seg.reference_frames) return Fail("参考片段帧数不完整");
      ZX_ASSIGN_OR_RETURN(const int64_t size, FileSize(clip));
      // The model's limit is tested first, so a clip over both limits reports that one. A size
      // equal to a limit passes.
      if (size > limits.max_video_bytes) return Fail("参考视频片段大小超出所选模型上限");
      if (size > kReferenceClipCap) return Fail("参考片段超过50MB，已在付费前停止");
      return VideoArtifact(clip, fmt::format("replacement-reference-{}.mp4", k + 1), size,
                           static_cast<int>(ref_w), static_cast<int>(ref_h), got.duration_ms);
    };
    // The key depends on the task id and segment index alone, so running the task again asks the
    // store under the same key.
    ZX_ASSIGN_OR_RETURN(
        model::Resource stored,
        ports.recover_owned(task.user_id, fmt::format("{}:segment:{}", task.id, k), produce));
    // Must be set before the plan is turned into JSON below, since seg refers into the plan.
    seg.resource_id = stored.id;
    videos.push_back(ReplacementVideoJson(stored));
  }
  return json::object{{"replacementPlan", cw::ReplacementPlanToJson(plan)},
                      {"videos", std::move(videos)}};
}

Result<json::object> FinishReplacement(const Context& ctx, const CanvasMediaPorts& ports,
                                       const model::Task& task, const cw::Node& node) {
  ZX_ASSIGN_OR_RETURN(cw::ReplacementPlan plan, cw::ReplacementManifest(node));
  // Declared outside the callback because the store reads the result after the callback has
  // returned; a folder local to it would end too early.
  WorkFolder folder;
  auto produce = [&]() -> Result<asset::RecoveredArtifact> {
    ZX_ASSIGN_OR_RETURN(std::string ffmpeg, mediatools::ResolveFFmpeg(ports.tools));
    ZX_ASSIGN_OR_RETURN(folder, MakeWorkFolder("zolvex-replacement-final-", ports.tools.env));
    const std::string source = folder.File("source");
    ZX_RETURN_IF_ERROR(ReplacementSource(ports, task.user_id, plan.source_resource_id, source));
    ZX_ASSIGN_OR_RETURN(mediatools::MediaMetadata source_probe,
                        ProbeReplacementFile(ctx, ports, source));

    std::vector<std::string> args = {"-v", "error", "-nostdin", "-y", "-i", source};
    std::vector<std::string> filters;
    std::string joined;
    for (size_t i = 0; i < plan.segments.size(); ++i) {
      const cw::ReplacementSegment& seg = plan.segments[i];
      const std::string generated = folder.File(fmt::format("generated-{}.mp4", i));
      ZX_RETURN_IF_ERROR(ReplacementSource(ports, task.user_id, seg.output_resource_id, generated));
      ZX_ASSIGN_OR_RETURN(mediatools::MediaMetadata got,
                          ProbeReplacementFile(ctx, ports, generated));
      // Each generated video begins at its piece's reference start; one
      // that ends early is refused rather than padded into a fake.
      const int64_t needed = seg.end_frame - seg.reference_start_frame;
      // Both sides are in thousandths of a frame, with one frame of tolerance. For 108 needed
      // frames at 24 fps, 4459 ms passes and 4458 ms is refused.
      if (!got.has_video || got.duration_ms * plan.fps + 1000 < needed * 1000) {
        return Fail(fmt::format("第{}个生成视频时长不足，不能补帧冒充完整替换", i + 1));
      }
      args.insert(args.end(), {"-i", generated});
      // Input 0 is the source, so generated video i is input i + 1. The fps filter runs first so
      // that trim counts in plan frames: a piece of frames 96 to 192 whose reference starts at 84
      // keeps 12 to 108. Concat needs equal sizes and pixel shapes, hence the scaling, centred
      // padding and setsar.
      filters.push_back(fmt::format(
          "[{}:v]fps={},trim=start_frame={}:end_frame={},setpts=PTS-STARTPTS,"
          "scale={}:{}:force_original_aspect_ratio=decrease,pad={}:{}:(ow-iw)/2:(oh-ih)/2,"
          "setsar=1[v{}]",
          i + 1, plan.fps, seg.start_frame - seg.reference_start_frame, needed, plan.width,
          plan.height, plan.width, plan.height, i));
      joined += fmt::format("[v{}]", i);
    }
    // Labels were collected in segment order, which fixes the order of the pieces in the finished
    // video.
    filters.push_back(joined + fmt::format("concat=n={}:v=1:a=0[out]", plan.segments.size()));
    std::string graph;
    for (const std::string& f : filters) {
      if (!graph.empty()) graph += ";";
      graph += f;
    }
    args.insert(args.end(), {"-filter_complex", graph, "-map", "[out]"});
    if (source_probe.has_audio) {
      // The source's first sound track, padded or cut to the video's length.
      args.insert(args.end(),
                  {"-map", "0:a:0", "-af",
                   fmt::format("apad,atrim=duration={:.9f}", static_cast<double>(plan.frame_count) /
                                                                 static_cast<double>(plan.fps)),
                   "-c:a", "aac", "-b:a", "192k"});
    } else {
      args.push_back("-an");
    }
    ZX_ASSIGN_OR_RETURN(std::vector<std::string> encoder, ReplacementEncoder(ctx, ffmpeg));
    const std::string result = folder.File("replacement.mp4");
    args.insert(args.end(), encoder.begin(), encoder.end());
    args.insert(args.end(), {"-movflags", "+faststart", result});
    ZX_RETURN_IF_ERROR(ReplacementCommand(ctx, ffmpeg, args));

    ZX_ASSIGN_OR_RETURN(mediatools::MediaMetadata joined_probe,
                        ProbeReplacementFile(ctx, ports, result));
    ZX_RETURN_IF_ERROR(ValidateReplacementOutput(source_probe.has_audio, plan, joined_probe));
    // Decoded once whole: a file that only looks right is not delivered.
    ZX_RETURN_IF_ERROR(ReplacementCommand(
        ctx, ffmpeg, {"-v", "error", "-nostdin", "-i", result, "-f", "null", "-"}));
    ZX_ASSIGN_OR_RETURN(const int64_t size, FileSize(result));
    return VideoArtifact(result, "character-replacement.mp4", size, joined_probe.width,
                         joined_probe.height, joined_probe.duration_ms);
  };
  auto stored = ports.recover_owned(task.user_id, task.id + ":0", produce);
  // Runs on success and failure alike, after recover_owned has returned and no longer needs the
  // files.
  folder.Remove();
  if (!stored) return Fail(stored.error());
  return json::object{{"resourceId", stored->id}, {"video", ReplacementVideoJson(*stored)}};
}

}  // namespace zolvex::task
