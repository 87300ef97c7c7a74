// One ffmpeg run of a media read, the inline part made of a produced file,
// and the readings of ffmpeg's log (black frames, loudness, silences).
//
// Every run reads through "-protocol_whitelist file,pipe" and the demuxers
// of the formats a read accepts ("-format_whitelist"), so a source that is
// really a playlist can make ffmpeg neither fetch an address nor open
// another file. A run is its own process group under the process runner,
// killed whole when the context ends, and its combined output is kept to
// 1 MiB: more fails the run.
//
// All functions run on the caller's thread and share nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "media/mediaread/records.h"

namespace zolvex::mediaread {

// The demuxers ffmpeg may open a source with: the containers and picture
// formats a read accepts.
inline constexpr char kMediaDemuxers[] =
    "mov,matroska,ogg,flac,mp3,wav,png_pipe,jpeg_pipe,gif,gif_pipe,webp_pipe,bmp_pipe,tiff_pipe";

inline constexpr int64_t kMediaLogLimit = 1 << 20;
inline constexpr int64_t kMediaPartLimit = 8 << 20;

// The arguments with the whitelists put before every "-i" that does not
// already follow them.
std::vector<std::string> WithInputWhitelists(const std::vector<std::string>& args);

// Runs ffmpeg; its combined output, or `precondition_failed`
// "media_processing_failed" for any failure (not started, non-zero exit,
// the context's end, output past the limit).
Result<std::string> MediaCommand(const Context& ctx, const std::string& ffmpeg,
                                 const std::vector<std::string>& args);

// A produced file as an inline part: refused when missing or empty, above
// 8 MiB or unreadable.
Result<MediaPart> MediaFilePart(const std::string& path, std::string_view type,
                                std::string_view mime_type, const MediaSource& source);

// The bytes' lower-case hex SHA-256.
std::string Sha256Hex(std::string_view bytes);

struct MediaChecks {
  std::vector<MediaInterval> black;
  std::optional<double> mean_db;
  std::optional<double> peak_db;
};

// Black intervals shifted by offset_ms, and the last mean and max volume.
MediaChecks ParseMediaChecks(std::string_view log, int64_t offset_ms);
// Silences within [start_ms, end_ms] in source time; a silence open at
// either end of the interval is cut there.
std::vector<MediaInterval> ParseMediaSilence(std::string_view log, int64_t start_ms,
                                             int64_t end_ms);

// Milliseconds as ffmpeg seconds with three decimals ("1.500").
std::string Seconds(int64_t ms);

}  // namespace zolvex::mediaread
