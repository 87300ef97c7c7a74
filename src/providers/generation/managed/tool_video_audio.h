// The managed upscale and smart-erase jobs may hand back a video without
// the sound of its source. Before such a result is stored, the first
// audio stream of the library source is put back with ffmpeg: the video
// stream is copied unchanged, the audio encoded as AAC, the output cut to
// the result's length and checked.
//
// Every entry answers the path to use from now on and a clean-up routine,
// never empty: it does nothing when no file was made, and removes the
// private folder of the remuxed file otherwise. The caller runs it once
// it no longer needs the file. A failed call leaves no folder behind.
//
// ffmpeg runs through the process runner: an argument vector in which
// both inputs may be read only from files, stdin from /dev/null, its own
// process group, killed when the context ends. Each call makes its own
// folders; safe from any thread.
#pragma once

#include <functional>
#include <string>

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "media/mediatools/tools.h"
#include "providers/generation/types.h"

namespace zolvex::generation {

struct ToolVideoFile {
  std::string path;
  std::function<void()> cleanup = [] {};
};

// With upscale options and mode "video": the result with the source's
// sound; otherwise the result path unchanged.
Result<ToolVideoFile> RestoreUpscaleSourceAudioFile(const Context& ctx,
                                                    const std::string& result_path,
                                                    const Input& input,
                                                    const mediatools::ToolEnvironment& where = {});
// The same for a request with smart-erase options.
Result<ToolVideoFile> RestoreSubtitleEraseSourceAudioFile(
    const Context& ctx, const std::string& result_path, const Input& input,
    const mediatools::ToolEnvironment& where = {});

// Puts the first audio stream of `source_path` into `result_path` when
// the source has sound and the result has none.
Result<ToolVideoFile> PreserveUpscaleAudioFile(const Context& ctx, const std::string& source_path,
                                               const std::string& result_path,
                                               const mediatools::ToolEnvironment& where = {});

}  // namespace zolvex::generation
