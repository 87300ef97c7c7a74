// Reads the facts a render's output is checked for (which tracks it has
// and how long it is) straight from the movie box of an MP4 that ffmpeg
// wrote, so the check after the run does not pay for another ffprobe
// start. The answer is the one ffprobe gives for such a file: the
// duration is the movie header's, turned into ffprobe's printed seconds
// and read back as Probe reads them.
//
// Only the shape our render command writes is answered (one movie box, no
// fragments, every track an H.264 video or AAC audio track with a movie
// header of a positive time scale and duration); anything else is nullopt
// and the caller asks ffprobe instead.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "media/editing/renderer.h"

namespace zolvex::editing {

// The facts of the MP4 at path, or nullopt when it is not one this reader
// answers for.
std::optional<SourceFacts> ReadMovieFacts(const std::string& path);

// Milliseconds from ffprobe's printed duration in seconds ("30.023000");
// 0 when it is empty, "N/A", not a positive finite number or has trailing
// text.
int64_t DurationMsFromProbeText(std::string_view text);

}  // namespace zolvex::editing
