// The second road for burnt-in subtitles, taken when the ffmpeg in use
// lacks the subtitles filter: each distinct cue text would become a
// full-frame picture laid over the video. The system has no text renderer
// of its own, so drawing a cue always fails with a clear message instead
// of silently dropping the subtitles. Also the SRT reader for plans that
// carry only the text.
//
// Pure apart from the files written into the working folder; safe from
// any thread with separate folders.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "media/editing/command.h"
#include "media/editing/timeline.h"

namespace zolvex::editing {

inline constexpr char kNoSubtitleFilterMessage[] =
    "当前媒体运行时不支持字幕烧录（缺少 subtitles 滤镜）";

Result<std::vector<SubtitleOverlay>> RasterizeSubtitleOverlays(const std::string& dir,
                                                               const Plan& plan);
Result<std::vector<Subtitle>> ParseSubtitleSRT(std::string_view text);
Result<int64_t> ParseSRTTimestamp(std::string_view text);

}  // namespace zolvex::editing
