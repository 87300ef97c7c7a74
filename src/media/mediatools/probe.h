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

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "media/mediatools/tools.h"

namespace zolvex::mediatools {

struct MediaMetadata {
  std::string format_name;
  int width = 0;
  int height = 0;
  int rotation = 0;
  int64_t duration_ms = 0;
  int64_t video_duration_ms = 0;
  double fps = 0;
  int64_t video_frames = 0;
  double pixel_aspect_ratio = 0;
  std::string video_codec;
  std::string audio_codec;
  bool has_audio = false;
  bool has_video = false;

  // The size a viewer sees: the sample aspect ratio applied to the width
  // and a quarter-turn rotation swapping the sides.
  std::pair<int, int> DisplayDimensions() const;
};

// With `demuxers` (ffmpeg's "-format_whitelist" list), ffprobe may open
// the file only through those demuxers, so a file that is really a
// playlist cannot make it read the files it names.
Result<MediaMetadata> ProbeLocal(const Context& ctx, std::string_view path,
                                 const ToolEnvironment& where = {}, std::string_view demuxers = {});

// The fact record from an ffprobe JSON report (exposed for tests).
Result<MediaMetadata> ParseProbeReport(std::string_view json);

// "30000/1001", "25" -> rate; 0 when unreadable or not positive.
double RateValue(std::string_view text);
// Seconds text -> milliseconds, halves away from zero; 0 when unreadable.
int64_t DurationValue(std::string_view text);

}  // namespace zolvex::mediatools
