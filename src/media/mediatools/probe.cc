/*
 * Turns an ffprobe JSON report into one MediaMetadata record. ProbeLocal checks the path, finds
 * the tool, runs it under a deadline and hands its standard output to ParseProbeReport, which does
 * no I/O and can be fed plain text. RateValue and DurationValue answer 0 for text they cannot use,
 * and the parser relies on that 0: a field still at 0 may be filled from a later stream.
 */
#include "media/mediatools/probe.h"

#include <boost/json.hpp>
#include <charconv>
#include <cmath>

#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "base/procrun/runner.h"
#include "media/mediatools/errors.h"

namespace zolvex::mediatools {
namespace {

// The whole text must be used up, so "25fps" fails although out already holds 25; read out only
// after true. from_chars skips no white space and takes no plus sign, and it does accept "inf" and
// "nan", which callers filter with isfinite.
bool ParseDouble(std::string_view s, double& out) {
  if (s.empty()) return false;
  if (s.front() == '+') s.remove_prefix(1);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

int RoundHalfAway(double v) { return static_cast<int>(std::round(v)); }

}  // namespace

double RateValue(std::string_view raw) {
  std::string text = Trim(raw);
  if (text.empty()) return 0;
  size_t slash = text.find('/');
  if (slash != std::string::npos) {
    double num = 0, den = 0;
    // Written as !(x > 0) so that NaN is refused along with zero and negatives.
    if (!ParseDouble(Trim(text.substr(0, slash)), num) ||
        !ParseDouble(Trim(text.substr(slash + 1)), den) || !(num > 0) || !(den > 0))
      return 0;
    // Two accepted numbers can still divide badly: "inf/inf" is NaN and "1e300/1e-300" overflows,
    // and both end as 0.
    double q = num / den;
    return std::isfinite(q) ? q : 0;
  }
  double v = 0;
  if (!ParseDouble(text, v) || !(v > 0) || !std::isfinite(v)) return 0;
  return v;
}

int64_t DurationValue(std::string_view text) {
  double sec = 0;
  // The bound keeps the cast below defined: 9223372036854776 s would exceed the int64_t maximum of
  // 9223372036854775807 ms.
  if (!ParseDouble(text, sec) || !(sec > 0) || !std::isfinite(sec) || sec >= 9223372036854776.0)
    return 0;
  return static_cast<int64_t>(std::round(sec * 1000));
}

std::pair<int, int> MediaMetadata::DisplayDimensions() const {
  // An aspect of 0 means unknown and is treated as square pixels.
  double par = pixel_aspect_ratio > 0 ? pixel_aspect_ratio : 1;
  // A partial pixel counts as a whole one: 101 wide at 1.5 is 151.5 and gives 152.
  int shown = static_cast<int>(std::ceil(width * par));
  // % keeps the sign of the dividend, so -450 becomes -90 and then 270. Angles other than quarter
  // turns leave the sides in place.
  int rot = rotation % 360;
  if (rot < 0) rot += 360;
  if (rot == 90 || rot == 270) return {height, shown};
  return {shown, height};
}

// Only text that is not a JSON object is an error. Missing sections leave the defaults, so "{}"
// gives a record without tracks.
Result<MediaMetadata> ParseProbeReport(std::string_view text) {
  auto parsed = ParseJson(text);
  if (!parsed || !parsed->is_object())
    return Fail(KindError(ErrMediaProcessingFailed, "无法解析媒体检查结果"));
  const json::object& root = parsed->as_object();
  MediaMetadata m;
  auto str = [](const json::object& o, std::string_view key) {
    auto v = JsonString(o, key);
    return v ? *v : std::string();
  };
  // A number written as text or with a fraction gives 0, the same as a missing key.
  auto integer = [](const json::object& o, std::string_view key) -> int64_t {
    const json::value* v = JsonFind(o, key);
    if (!v) return 0;
    if (v->is_int64()) return v->as_int64();
    if (v->is_uint64()) return static_cast<int64_t>(v->as_uint64());
    return 0;
  };
  if (const json::value* f = JsonFind(root, "format"); f && f->is_object()) {
    m.format_name = str(f->as_object(), "format_name");
    m.duration_ms = DurationValue(str(f->as_object(), "duration"));
  }
  const json::value* streams = JsonFind(root, "streams");
  if (streams && streams->is_array()) {
    for (const json::value& sv : streams->as_array()) {
      if (!sv.is_object()) continue;
      const json::object& s = sv.as_object();
      std::string type = str(s, "codec_type");
      if (type == "audio") {
        m.has_audio = true;
        if (m.audio_codec.empty()) m.audio_codec = ToLowerAscii(Trim(str(s, "codec_name")));
      } else if (type == "video") {
        m.has_video = true;
        if (m.video_codec.empty()) m.video_codec = ToLowerAscii(Trim(str(s, "codec_name")));
        // Size, frame count, aspect and rotation are taken together from the first video stream
        // with a nonzero width, so a later cover picture cannot mix its values in. A stream of
        // width 0 leaves the gate open for the next one.
        if (m.width == 0) {
          m.width = static_cast<int>(integer(s, "width"));
          m.height = static_cast<int>(integer(s, "height"));
          int64_t frames = 0;
          std::string nb = str(s, "nb_frames");
          auto [end, ec] = std::from_chars(nb.data(), nb.data() + nb.size(), frames);
          m.video_frames = (ec == std::errc() && end == nb.data() + nb.size()) ? frames : 0;
          std::string sar = str(s, "sample_aspect_ratio");
          // "4:3" becomes "4/3" so that RateValue can divide it; "0:1" comes back as 0 and falls
          // to 1 below.
          if (size_t colon = sar.find(':'); colon != std::string::npos) sar[colon] = '/';
          m.pixel_aspect_ratio = RateValue(sar);
          if (m.pixel_aspect_ratio == 0) m.pixel_aspect_ratio = 1;
          int rotation = 0;
          if (const json::value* sd = JsonFind(s, "side_data_list"); sd && sd->is_array()) {
            for (const json::value& e : sd->as_array()) {
              if (!e.is_object()) continue;
              auto r = JsonNumber(e.as_object(), "rotation");
              // Zero entries are passed over, so a real angle later in the list still counts.
              if (r && *r != 0 && std::isfinite(*r)) {
                rotation = RoundHalfAway(*r);
                break;
              }
            }
          }
          if (rotation == 0) {
            if (const json::value* tags = JsonFind(s, "tags"); tags && tags->is_object()) {
              std::string tag = Trim(str(tags->as_object(), "rotate"));
              double v = 0;
              if (!tag.empty() && ParseDouble(tag, v) && std::isfinite(v))
                rotation = RoundHalfAway(v);
            }
          }
          m.rotation = rotation;
        }
        // These two stand outside the width gate, so a later video stream can supply them.
        if (m.fps == 0) m.fps = RateValue(str(s, "avg_frame_rate"));
        if (m.video_duration_ms == 0) m.video_duration_ms = DurationValue(str(s, "duration"));
      }
      // Runs for streams of whatever type, in report order, once the container has given no usable
      // duration.
      if (m.duration_ms == 0) m.duration_ms = DurationValue(str(s, "duration"));
    }
  }
  return m;
}

Result<MediaMetadata> ProbeLocal(const Context& parent, std::string_view path,
                                 const ToolEnvironment& where, std::string_view demuxers) {
  // Fails with a plain sentence and drops the kind EnsureRegularFile attached, so an unreadable
  // path is not reported as bad media.
  if (!EnsureRegularFile(path)) return Fail("媒体文件无法读取");
  // The deadline starts before the tool lookup, which therefore counts against the 12 seconds.
  Context ctx = parent.WithTimeout(std::chrono::seconds(12));
  ZX_RETURN_IF_ERROR(ctx.Err());
  ZX_ASSIGN_OR_RETURN(std::string ffprobe, ResolveFFprobe(where));
  procrun::Options o;
  o.program = ffprobe;
  o.args = {"-v",
            "error",
            "-protocol_whitelist",
            "file,pipe",
            "-show_entries",
            "stream=codec_type,codec_name,width,height,avg_frame_rate,nb_frames,sample_aspect_"
            "ratio,duration:stream_tags=rotate:stream_side_data=rotation:format=duration,format_"
            "name",
            "-of",
            "json"};
  if (!demuxers.empty()) o.args.insert(o.args.end(), {"-format_whitelist", std::string(demuxers)});
  o.args.push_back(ToolPathArg(path));
  o.stdout_cap = size_t{16} << 20;
  o.stderr_cap = 64 << 10;
  auto r = procrun::Run(ctx, o);
  // Looked at before the result: a run stopped by cancellation or timeout would otherwise be
  // blamed on the media.
  if (ctx.Done()) return Fail(ctx.Err().error());
  if (!r && r.error().Is(procrun::kErrProgramNotFound))
    return Fail(KindError(ErrMediaToolUnavailable, kToolUnavailableSentence));
  // Output cut at the 16 MiB cap is incomplete JSON, so it fails here even when the tool
  // succeeded.
  if (!r || !r->Succeeded() || r->out_truncated)
    return Fail(
        KindError(ErrInvalidOrUnsupportedMedia, "无法检查媒体，请确认素材完整且格式受支持"));
  return ParseProbeReport(r->out);
}

}  // namespace zolvex::mediatools
