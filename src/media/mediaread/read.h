// One media read of a prepared source: the result of one "media.overview",
// "media.inspect" or "media.check" over a local copy, its probe facts and
// the requested interval and mode. Video and audio are read with ffmpeg
// (still frames as small JPEGs, clips as H.264 MP4 or mono WAV, the black,
// loudness and silence measurements from its log); a still image is read
// in process with the ffmpeg fallback.
//
// A read writes only into its work folder and runs on the caller's
// thread; every ffmpeg run is bound to the context.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "media/editing/renderer.h"
#include "media/mediaread/records.h"
#include "media/mediatools/tools.h"

namespace zolvex::mediaread {

struct ReadRequest {
  int64_t start_ms = 0;
  int64_t end_ms = 0;
  std::string mode;  // "frames", "video", "audio"; empty for the default
  std::optional<MediaImageCrop> image_crop;
};

inline constexpr int64_t kInspectLimitMs = 15'000;
inline constexpr int64_t kCheckLimitMs = 300'000;

inline constexpr char kCheckNote[] =
    "客观测量：黑屏可能是有意设计；存在音轨不代表有声音；音量不能判断声音内容。静音区间限定在本次请"
    "求内"
    "，以原素材时间表示，仅供寻找候选停顿，不是词时间戳；裁剪后用 media.inspect audio "
    "实际听取再确认切点。";

struct PreparedMedia {
  std::string source_path;  // the copy "source" in the work folder
  std::string work_dir;
  MediaSource source;  // ids and version; the interval is the read's
  editing::SourceFacts facts;
  bool is_image = false;
  ReadRequest args;
  // Where ffmpeg is looked for.
  mediatools::ToolEnvironment tools;

  // The result of the operation `op`, or its refusal.
  Result<MediaResult> Read(const Context& ctx, std::string_view op) const;

  // The still-image read (called by Read for a picture).
  Result<MediaResult> ReadImage(const Context& ctx, std::string_view op, MediaResult result) const;
};

}  // namespace zolvex::mediaread
