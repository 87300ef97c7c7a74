// Reads the facts a render needs of a media file (which tracks it has and
// how long it is) straight from the file's own header, so the render does
// not pay for an ffprobe start for each staged source and for its output.
// The answer is the one ffprobe gives for such a file: the duration is
// the header's, turned into ffprobe's printed seconds and read back as
// Probe reads them.
//
// Only plain shapes are answered:
// - an MP4 as our render command writes it (one movie box, no fragments,
//   every track an H.264 video or AAC audio track, a movie header of a
//   positive time scale and duration);
// - a PNG still (its signature and header chunk): one video track and no
//   duration, as ffprobe reports any PNG;
// - a PCM WAV whose format chunk comes before its sample data and whose
//   sample data is the file's last chunk, whole.
// Anything else is nullopt and the caller asks ffprobe instead.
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

// The facts of the file at path when it is any of the shapes above.
std::optional<SourceFacts> ReadHeaderFacts(const std::string& path);

// Milliseconds from ffprobe's printed duration in seconds ("30.023000");
// 0 when it is empty, "N/A", not a positive finite number or has trailing
// text.
int64_t DurationMsFromProbeText(std::string_view text);

}  // namespace zolvex::editing
