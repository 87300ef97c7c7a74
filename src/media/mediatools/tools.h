// Locating ffmpeg, ffprobe and the vips command line, asking the found ffmpeg what it offers,
// choosing the H.264 encoder arguments and running ffmpeg with the fixed
// prefix. A failed run becomes one of the kinds of errors.h with a short
// summary and the redacted tool output.
//
// Resolution order: the tool's variable (trimmed, taken unchecked; vips has
// none), the media runtime folders beside this program ("agent-host/media-runtime",
// then "media-runtime", beside the parent when the program lies in a
// folder named "cli"), then PATH.
//
// The encoder and filter listings are cached per executable identity (path,
// size, modification time) for the life of the process; a failed listing is
// not cached. Everything here is safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/context.h"
#include "base/kernel/env.h"
#include "base/kernel/environment_names.h"
#include "base/kernel/error.h"

namespace zolvex::mediatools {

// What resolution looks at; the defaults read the process.
struct ToolEnvironment {
  EnvLookup env = ProcessEnv();
  // This program's path; empty reads /proc/self/exe.
  std::string executable;
};

Result<std::string> ResolveTool(std::string_view name, std::string_view variable,
                                const ToolEnvironment& where = {});
Result<std::string> ResolveFFmpeg(const ToolEnvironment& where = {});
Result<std::string> ResolveFFprobe(const ToolEnvironment& where = {});
Result<std::string> ResolveVips(const ToolEnvironment& where = {});

bool SupportsFFmpegEncoder(std::string_view ffmpeg, std::string_view name);
bool SupportsFFmpegFilter(std::string_view ffmpeg, std::string_view name);
bool SupportsH264Encode(std::string_view ffmpeg);
// The filter listing itself; empty when it cannot be read.
std::string FFmpegFilterListing(std::string_view ffmpeg);

std::vector<std::string> PreferredH264VideoArgs(std::string_view ffmpeg, std::string_view preset,
                                                std::string_view crf, std::string_view bitrate,
                                                std::string_view max_rate);

// Runs ffmpeg with "-nostdin -hide_banner -loglevel error -y" and args.
Status RunFFmpeg(const Context& ctx, std::string_view ffmpeg, const std::vector<std::string>& args);

Error ClassifyFFmpegFailure(std::string_view diagnostic, const std::vector<std::string>& paths);

// Ok when path names a regular file (links followed).
Status EnsureRegularFile(std::string_view path);

// A path handed to a tool as an input or output: one that would read as an
// option ("-x.mp4") is written "./-x.mp4".
std::string ToolPathArg(std::string_view path);

}  // namespace zolvex::mediatools
