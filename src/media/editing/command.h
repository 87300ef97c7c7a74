// The argument list of the one ffmpeg run that renders a plan: each source
// an input of its own, one filter graph that normalises, concatenates and
// mixes them, and fixed encoder settings. Pure: reads no file and starts
// nothing. Safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "media/editing/timeline.h"

namespace zolvex::editing {

inline constexpr char kRenderSubtitleFile[] = "render-subtitles.srt";

struct SubtitleOverlay {
  std::string path;
  int64_t start_ms = 0;
  int64_t end_ms = 0;
};

struct FFmpegArgsOptions {
  std::vector<std::string> video_args;
  std::vector<SubtitleOverlay> subtitle_overlays;
  std::string protocol_whitelist;
};

// Empty when the command cannot be built (no segments, or a source
// without a staged path).
std::vector<std::string> BuildFFmpegArgs(const Plan& plan,
                                         const std::map<std::string, std::string>& staged,
                                         const std::string& output,
                                         const FFmpegArgsOptions& options = {});

std::string AudioFades(int64_t fade_in_ms, int64_t fade_out_ms, int64_t duration_ms);
std::string SubtitleForceStyle(int width, int height);

}  // namespace zolvex::editing
