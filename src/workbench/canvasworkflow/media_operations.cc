/*
 * Turns a workflow node into ffmpeg arguments and runs them. MediaCommand has the node checked,
 * then works out one spec from its config and the source's size. MediaCommandCandidates makes that
 * spec into an ordered list, asking the local ffmpeg about its encoders when it has a path.
 * ExecuteMediaCommands then runs the list in the caller's folder and stops at the first success.
 * The config keys and option values are plain strings shared by the catalogue entries, the checks
 * and the argument building, so a change to one has to be made in all three.
 */
#include "workbench/canvasworkflow/media_operations.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <boost/json.hpp>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "base/kernel/utf8.h"
#include "base/procrun/runner.h"
#include "media/mediatools/redact.h"
#include "media/mediatools/tools.h"
#include "workbench/canvasworkflow/json_fields.h"
#include "workbench/canvasworkflow/replacement_capability.h"

namespace zolvex::canvasworkflow {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

// What is kept of ffmpeg's standard error for the task log: its end says
// why it stopped.
constexpr size_t kStderrCap = 64 * 1024;
// Counted in bytes; StderrTail may keep a few less, to avoid starting inside a character.
constexpr size_t kStderrTail = 480;
// Products of fractions and sizes carry binary noise (0.55 x 720 is
// 396.00000000000006); below this they are whole numbers.
constexpr double kRoundUpEpsilon = 1e-9;

Field Number(std::string key, std::string label) {
  return fields::MakeField(std::move(key), std::move(label), "number");
}

// Fractions of the picture, not pixels; image.crop and video.crop share them, and MediaCommand
// scales them by the source's size.
std::vector<Field> CropFields() {
  return {Number("x", "左侧比例"), Number("y", "顶部比例"), Number("width", "宽度比例"),
          Number("height", "高度比例")};
}

// The finite test matters for infinity, which equals its own floor.
bool IsWhole(double v) { return std::isfinite(v) && std::floor(v) == v; }

// Rounds up unless the excess is mere noise: 960.5 gives 961, while 396.00000000000006 stays 396.
int64_t CeilPast(double v) {
  const double down = std::floor(v);
  return static_cast<int64_t>(v - down > kRoundUpEpsilon ? down + 1 : down);
}

// The fall-back for sound, which needs no MP3 encoder. It maps the first audio stream of the first
// input, so a source without sound fails here too.
MediaCommandSpec WavCommand() {
  return {{"-map", "0:a:0", "-vn", "-c:a", "pcm_s16le"}, ".wav", "audio/wav"};
}

// The end of ffmpeg's diagnostic, starting on a character boundary, with
// the working folder's paths taken out.
std::string StderrTail(std::string_view err, const std::string& folder) {
  // Output of nothing but white space counts as none, so that the caller leaves out the colon.
  std::string_view tail = Trim(err).empty() ? std::string_view() : err;
  if (tail.size() > kStderrTail) {
    size_t start = tail.size() - kStderrTail;
    // Bytes of the form 10xxxxxx continue a UTF-8 character. If 500 bytes came in, the cut is at
    // 20; should bytes 20 and 21 end a three-byte character, the tail starts at 22.
    while (start < tail.size() && (static_cast<unsigned char>(tail[start]) & 0xC0) == 0x80) {
      ++start;
    }
    tail = tail.substr(start);
  }
  return Trim(mediatools::RedactDiagnosticText(tail, {folder}));
}

}  // namespace

std::vector<Operation> MediaOperations() {
  // The stored values are the ones ValidateMediaConfig accepts; MediaCommand translates them into
  // ffmpeg's scaler flags.
  Field algorithm{
      "algorithm",
      "插值算法",
      "select",
      {},
      {},
      std::vector<FieldOption>{
          {"高质量", "high", {}}, {"双线性", "bilinear", {}}, {"最近邻", "nearest", {}}}};
  std::vector<Operation> out;
  out.push_back(fields::MakeOperation("image.crop", "裁切", "image",
                                      {{"image", "图片", "image", true, false}}, CropFields()));
  out.push_back(fields::MakeOperation("image.resize", "调整尺寸", "image",
                                      {{"image", "图片", "image", true, false}},
                                      {Number("longEdge", "长边像素"), std::move(algorithm)}));
  out.push_back(fields::MakeOperation("video.crop", "画面裁切", "video",
                                      {{"video", "视频", "video", true, false}}, CropFields()));
  out.push_back(fields::MakeOperation("video.frame", "关键帧截取", "image",
                                      {{"video", "视频", "video", true, false}},
                                      {Number("seconds", "截帧秒数")}));
  out.push_back(fields::MakeOperation("video.audio", "音视频分离", "audio",
                                      {{"video", "视频", "video", true, false}}, {}));
  return out;
}

// Wider than the list of MediaOperations: the two replacement steps are recognised too, and
// MediaCommand relies on that to let them through.
bool IsMediaOperation(std::string_view id) {
  return id == "image.crop" || id == "image.resize" || id == "video.crop" || id == "video.frame" ||
         id == "video.audio" || id == kReplacementPrepareOperation ||
         id == kReplacementFinishOperation;
}

// Checks ranges and values per operation. An id without a branch here, such as video.audio,
// passes.
Status ValidateMediaConfig(const Node& node) {
  const json::object& c = node.config;
  const std::string& id = node.operation_id;
  if (id == "image.crop" || id == "video.crop") {
    const double x = ConfigNumber(c, "x"), y = ConfigNumber(c, "y");
    const double w = ConfigNumber(c, "width"), h = ConfigNumber(c, "height");
    // Written as a negated "all hold" so that NaN, for which each comparison is false, is refused.
    // The slack admits sums that rounding pushes past 1: 0.5 + 0.5000005 passes, 0.5 + 0.6 does
    // not.
    if (!(x >= 0 && y >= 0 && w > 0 && h > 0 && x + w <= 1.000001 && y + h <= 1.000001)) {
      return Fail("裁切区域必须在 0 到 1 的画面比例内");
    }
  } else if (id == "video.frame") {
    const double s = ConfigNumber(c, "seconds");
    // Both ends are allowed; the upper one is twelve hours.
    if (!(s >= 0 && s <= 43200)) return Fail("截帧时间无效");
  } else if (id == "image.resize") {
    const double edge = ConfigNumber(c, "longEdge");
    if (!IsWhole(edge) || edge < 16 || edge > 4096) return Fail("图片长边需为 16 到 4096 的整数");
    // A missing algorithm is fine: MediaCommand then scales with bicubic.
    if (const json::value* a = JsonFind(c, "algorithm"); a != nullptr) {
      if (!a->is_string() || (a->get_string() != "high" && a->get_string() != "bilinear" &&
                              a->get_string() != "nearest")) {
        return Fail("不支持的图片插值算法");
      }
    }
  } else if (id == kReplacementPrepareOperation) {
    const double n = ConfigNumber(c, "maxSegments");
    if (!IsWhole(n) || n < 1 || n > 100) return Fail("最多生成片段数需为1到100的整数");
  } else if (id == kReplacementFinishOperation) {
    // Reading the manifest is itself the check; the plan it yields is not used here.
    auto plan = ReplacementManifest(node);
    if (!plan) return Fail(plan.error());
  }
  return Ok();
}

Result<MediaCommandSpec> MediaCommand(int width, int height, const Node& node) {
  const std::string& id = node.operation_id;
  // Comes first, so that the last branch below can take whatever is left to be video.audio.
  if (!IsMediaOperation(id)) return Fail("不支持的媒体处理");
  ZX_RETURN_IF_ERROR(ValidateOperation(node));
  if (id == kReplacementPrepareOperation || id == kReplacementFinishOperation) {
    return MediaCommandSpec{};
  }
  const json::object& c = node.config;
  const int64_t W = width, H = height;
  MediaCommandSpec spec;
  if (id == "image.crop" || id == "video.crop") {
    if (W < 1 || H < 1) return Fail("素材缺少有效尺寸");
    const double x = ConfigNumber(c, "x"), y = ConfigNumber(c, "y");
    const double fw = ConfigNumber(c, "width"), fh = ConfigNumber(c, "height");
    // The cast drops the fraction, which rounds down as x and y are not negative: 0.1 x 1921 =
    // 192.1 starts at 192.
    int64_t left = static_cast<int64_t>(x * W), top = static_cast<int64_t>(y * H);
    int64_t cw = 0, ch = 0;
    if (id == "image.crop") {
      // Rounded up, but never past the picture's edge.
      cw = std::min(CeilPast(fw * W), W - left);
      ch = std::min(CeilPast(fh * H), H - top);
      spec.ext = ".png";
      spec.mime = "image/png";
    } else {
      // H.264 in yuv420p needs even sizes, so a video crop rounds down where an image crop rounds
      // up: half of 1921 is 960 here and 961 there.
      cw = fields::EvenDown(static_cast<int64_t>(fw * W));
      ch = fields::EvenDown(static_cast<int64_t>(fh * H));
      left = fields::EvenDown(left);
      top = fields::EvenDown(top);
      spec.ext = ".mp4";
      spec.mime = "video/mp4";
    }
    // Reached by a video crop one pixel wide, which becomes 0 when made even, or by an image crop
    // that starts right at the far edge.
    if (cw < 1 || ch < 1) return Fail("裁切区域过小");
    spec.args = {"-vf", fmt::format("crop={}:{}:{}:{}", cw, ch, left, top)};
  } else if (id == "image.resize") {
    if (W < 1 || H < 1) return Fail("素材缺少有效尺寸");
    const int64_t L = static_cast<int64_t>(ConfigNumber(c, "longEdge"));
    int64_t tw = 0, th = 0;
    // The longer side gets the requested length and the other follows in proportion, at least 1:
    // 4096 x 1 at 16 would otherwise come out 0 high. A square takes the second branch.
    if (W < H) {
      th = L;
      tw = std::max<int64_t>(1, static_cast<int64_t>(std::round(double(L) * W / H)));
    } else {
      tw = L;
      th = std::max<int64_t>(1, static_cast<int64_t>(std::round(double(L) * H / W)));
    }
    const std::string algorithm = ConfigString(c, "algorithm");
    const std::string flag = algorithm == "bilinear"  ? "bilinear"
                             : algorithm == "nearest" ? "neighbor"
                                                      : "bicubic";
    std::vector<std::string> steps;
    if (flag == "bicubic") {
      int64_t cw = W, ch = H;
      // Enlarges by doublings as long as both sides stay below the target. From 300 x 200 to 1000
      // x 667 there is one step, 600 x 400, since 1200 would overshoot. Shrinking never enters the
      // loop.
      while (2 * cw < tw && 2 * ch < th) {
        cw *= 2;
        ch *= 2;
        steps.push_back(fmt::format("scale={}:{}:flags=bicubic", cw, ch));
      }
    }
    steps.push_back(fmt::format("scale={}:{}:flags={}", tw, th, flag));
    spec.args = {"-vf", fmt::format("{}", fmt::join(steps, ","))};
    spec.ext = ".png";
    spec.mime = "image/png";
  } else if (id == "video.frame") {
    // These arguments follow the input, so ffmpeg decodes and drops frames up to this time.
    spec.args = {"-ss", fmt::format("{:.3f}", ConfigNumber(c, "seconds"))};
    spec.ext = ".png";
    spec.mime = "image/png";
  } else {  // video.audio
    // Returns at once because the picture arguments added below do not suit a sound file.
    return MediaCommandSpec{
        {"-map", "0:a:0", "-vn", "-c:a", "libmp3lame", "-q:a", "2"}, ".mp3", "audio/mpeg"};
  }
  // The media type is that of the result, so video.frame takes this branch and yields a single
  // still.
  if (node.media_type == "image") {
    spec.args.insert(spec.args.end(), {"-frames:v", "1", "-an"});
  } else {
    spec.args.insert(spec.args.end(), {"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt",
                                       "yuv420p", "-c:a", "aac", "-movflags", "+faststart"});
  }
  return spec;
}

Result<std::vector<MediaCommandSpec>> MediaCommandCandidates(std::string_view ffmpeg, int width,
                                                             int height, const Node& node) {
  ZX_ASSIGN_OR_RETURN(MediaCommandSpec spec, MediaCommand(width, height, node));
  const bool probe = !ffmpeg.empty();
  if (node.operation_id == "video.crop" && spec.args.size() >= 2 && probe) {
    if (!mediatools::SupportsH264Encode(ffmpeg)) {
      return Fail("本机媒体编码器缺少 H.264 视频编码支持");
    }
    // Keeps just "-vf" and its filter; the libx264 arguments of MediaCommand give way to the ones
    // preferred for this ffmpeg.
    MediaCommandSpec chosen{{spec.args[0], spec.args[1]}, spec.ext, spec.mime};
    for (std::string& a : mediatools::PreferredH264VideoArgs(ffmpeg, "veryfast", "", "6M", "10M")) {
      chosen.args.push_back(std::move(a));
    }
    // Put back here because they were cut off together with the encoder arguments.
    chosen.args.insert(chosen.args.end(), {"-c:a", "aac", "-movflags", "+faststart"});
    return std::vector<MediaCommandSpec>{std::move(chosen)};
  }
  if (node.operation_id == "video.audio") {
    if (probe && !mediatools::SupportsFFmpegEncoder(ffmpeg, "libmp3lame")) {
      return std::vector<MediaCommandSpec>{WavCommand()};
    }
    // MP3 first; WAV stays behind it in case the MP3 run fails.
    return std::vector<MediaCommandSpec>{std::move(spec), WavCommand()};
  }
  return std::vector<MediaCommandSpec>{std::move(spec)};
}

Result<ExecutedMediaCommand> ExecuteMediaCommands(const Context& ctx, std::string_view ffmpeg,
                                                  const std::vector<std::string>& leading_args,
                                                  const std::string& folder,
                                                  const std::vector<MediaCommandSpec>& candidates) {
  // Also guarantees that `last` is set after the loop, as each pass either returns or records an
  // error.
  if (candidates.empty()) return Fail("未找到可用的媒体处理参数");
  std::optional<Error> last;
  for (const MediaCommandSpec& c : candidates) {
    const std::string output = (fs::path(folder) / ("result" + c.ext)).string();
    procrun::Options run;
    run.program = std::string(ffmpeg);
    run.args = leading_args;
    run.args.insert(run.args.end(), c.args.begin(), c.args.end());
    // ffmpeg applies the options before an output path to that output, so the path goes last.
    run.args.push_back(mediatools::ToolPathArg(output));
    run.stdout_cap = 0;
    run.stderr_cap = kStderrCap;
    auto outcome = procrun::Run(ctx, run);
    if (outcome && outcome->Succeeded()) return ExecutedMediaCommand{output, c};
    // The error code form does not throw, and a run that failed before writing has nothing to
    // remove.
    std::error_code ec;
    fs::remove(output, ec);
    if (!outcome) {
      // The runner's own error is passed on unchanged, so a caller can still recognise a
      // cancellation.
      last = outcome.error();
    } else {
      const std::string tail = StderrTail(outcome->err, folder);
      last = Error::New(tail.empty() ? "ffmpeg " + outcome->ExitText()
                                     : "ffmpeg " + outcome->ExitText() + ": " + tail);
    }
    // Once the context has ended, another candidate could not finish either.
    if (ctx.Done()) break;
  }
  return Fail(*last);
}

}  // namespace zolvex::canvasworkflow
