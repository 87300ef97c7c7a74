// The local ffmpeg work around a character replacement: every run reads
// its inputs only as local files through the QuickTime/MP4, Matroska or
// AVI demuxers (so an upload that is really a playlist cannot make ffmpeg
// open other files or addresses), and the shot changes are read from the
// scene filter's report.
//
// Runs on the caller's thread, bound to its context; ffmpeg runs through
// the process runner in its own process group, killed with the context.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/context.h"
#include "kernel/error.h"

namespace zolvex::task {

inline constexpr char kReplacementDemuxers[] = "mov,matroska,avi";

// The arguments with "-protocol_whitelist file,pipe -format_whitelist
// mov,matroska,avi" in front of every "-i".
std::vector<std::string> WithReplacementInputWhitelist(const std::vector<std::string>& args);

// Runs ffmpeg with the whitelisted arguments; its standard output and
// error together. A failed run is "人物替换本地处理失败：<cause>：<first
// 1200 characters of the output>"; an ended context its own error.
Result<std::string> ReplacementCommand(const Context& ctx, std::string_view ffmpeg,
                                       const std::vector<std::string>& args);

// The frame of every "pts_time:<seconds>" in the scene filter's output, in
// order (seconds x fps, halves away from zero).
std::vector<int64_t> ShotChangeFrames(std::string_view output, int fps);

}  // namespace zolvex::task
