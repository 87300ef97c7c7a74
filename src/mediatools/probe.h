// Facts about a local media file from one ffprobe run: container, coded
// size, rotation, durations, frame rate and codecs, and which tracks exist.
// A zero field means the fact is not known.
//
// ProbeLocal runs one child process per call and shares nothing; it is
// safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "kernel/context.h"
#include "kernel/error.h"
#include "mediatools/tools.h"

namespace zolvex::mediatools {

struct MediaMetadata {
  std::string FormatName;
  int Width = 0;
  int Height = 0;
  int Rotation = 0;
  int64_t DurationMs = 0;
  int64_t VideoDurationMs = 0;
  double FPS = 0;
  int64_t VideoFrames = 0;
  double PixelAspectRatio = 0;
  std::string VideoCodec;
  std::string AudioCodec;
  bool HasAudio = false;
  bool HasVideo = false;

  // The size a viewer sees: the sample aspect ratio applied to the width
  // and a quarter-turn rotation swapping the sides.
  std::pair<int, int> DisplayDimensions() const;
};

Result<MediaMetadata> ProbeLocal(const Context& ctx, std::string_view path,
                                 const ToolEnvironment& where = {});

// The fact record from an ffprobe JSON report (exposed for tests).
Result<MediaMetadata> ParseProbeReport(std::string_view json);

// "30000/1001", "25" -> rate; 0 when unreadable or not positive.
double RateValue(std::string_view text);
// Seconds text -> milliseconds, halves away from zero; 0 when unreadable.
int64_t DurationValue(std::string_view text);

}  // namespace zolvex::mediatools
