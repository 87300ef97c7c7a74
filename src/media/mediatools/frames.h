// Derivations of a local video into files of a caller's folder: still PNG
// frames at chosen times (or the first or last frame), and a split into a
// silent MP4 and an audio file. The caller stores the files and removes the
// folder; the file names inside it are fixed, so each call needs a folder
// of its own.
//
// No shared state; safe from any thread with separate folders.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "media/mediatools/probe.h"
#include "media/mediatools/tools.h"

namespace zolvex::mediatools {

struct ExtractedFrame {
  int64_t time_ms = 0;
  std::string path;
  std::string mime;
  int64_t size = 0;
  int width = 0;
  int height = 0;
};

struct ExtractedFrameFailure {
  int64_t time_ms = 0;
  std::string reason;
};

struct ExtractedFrames {
  std::vector<ExtractedFrame> frames;
  std::vector<ExtractedFrameFailure> failures;
  int64_t duration_ms = 0;
};

struct DerivedMediaFile {
  std::string path;
  std::string file_name;
  std::string mime;
  int64_t size = 0;
  int width = 0;
  int height = 0;
  int64_t duration_ms = 0;
};

struct SeparatedMedia {
  DerivedMediaFile audio;
  DerivedMediaFile muted_video;
  int64_t duration_ms = 0;
};

// mode is "first", "last" or blank (then times are used).
Result<ExtractedFrames> ExtractVideoFrames(const Context& ctx, std::string_view video,
                                           std::string_view out_dir, std::string_view mode,
                                           const std::vector<int64_t>& times_ms,
                                           const ToolEnvironment& where = {});

Result<SeparatedMedia> SeparateVideoAudio(const Context& ctx, std::string_view video,
                                          std::string_view out_dir,
                                          const ToolEnvironment& where = {});

// The steps, exposed for tests.
struct FrameTarget {
  int64_t time_ms = 0;
  int64_t seek_ms = 0;
  bool is_tail = false;
  bool allow_tail_rescue = false;
  bool operator==(const FrameTarget&) const = default;
};
Result<std::vector<FrameTarget>> NormalizeFrameTargets(std::string_view mode,
                                                       const std::vector<int64_t>& times,
                                                       int64_t duration_ms, double fps);
std::string FormatSeconds(double seconds);

struct AudioOutputSpec {
  std::string file_name;
  std::string mime;
  std::vector<std::string> args;
  std::string path;
};
AudioOutputSpec BuildAudioOutputSpec(std::string_view codec, std::string_view out_dir,
                                     bool copy_allowed);
Result<std::vector<std::string>> BuildMutedVideoOutputArgs(std::string_view ffmpeg,
                                                           std::string_view codec,
                                                           std::string_view path,
                                                           bool copy_allowed);

struct PngFacts {
  int width = 0;
  int height = 0;
  int64_t size = 0;
};
Result<PngFacts> InspectPNGFile(std::string_view path);

}  // namespace zolvex::mediatools
