// The records of one media read: where a result comes from, the inline
// parts it carries, the measured intervals and the image facts, and their
// JSON forms (empty members left out as the operations publish them).
//
// A read also refuses with a Refusal: the operation code, the reason word
// and the user's message that the operations gate shows as they are.
//
// Plain values; safe to copy between threads.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/error.h"

namespace zolvex::mediaread {

struct MediaSource {
  std::string zadavu_id;
  std::string node_id;
  std::string asset_id;
  std::string resource_id;
  std::string version;  // lower-case hex SHA-256 of the stored bytes
  int64_t start_ms = 0;
  int64_t end_ms = 0;
  std::string timestamp_kind;  // "requested_seek" for a still taken at a position
};

struct MediaPart {
  std::string type;       // "image" or "media"
  std::string mime_type;  // "image/jpeg", "image/png", "video/mp4", "audio/wav"
  std::string data;       // standard padded base64
  std::string sha256;     // of the decoded bytes
  MediaSource source;
};

struct MediaInterval {
  int64_t start_ms = 0;
  int64_t end_ms = 0;
  bool operator==(const MediaInterval&) const = default;
};

struct MediaSilenceDetection {
  double noise_db = 0;
  int64_t minimum_duration_ms = 0;
  std::string timestamp_kind;
};

// A region of a still image as fractions of its width and height.
struct MediaImageCrop {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  // Finite, starting inside the picture, of positive size and ending
  // within it.
  bool Valid() const;

  template <class F>
  void Fields(F& f) {
    f("x", x);
    f("y", y);
    f("width", width);
    f("height", height);
  }
};

struct MediaImageRead {
  std::string view;  // "original", "crop" or "preview"
  int width = 0;
  int height = 0;
  int original_width = 0;
  int original_height = 0;
  bool inspectable = false;
  std::optional<MediaImageCrop> crop;
};

struct MediaResult {
  MediaSource source;
  int64_t duration_ms = 0;
  bool has_video = false;
  bool has_audio = false;
  std::vector<MediaPart> content;
  std::vector<MediaInterval> black_intervals;
  std::vector<MediaInterval> silence_intervals;
  std::optional<MediaSilenceDetection> silence_detection;
  std::optional<double> mean_db;
  std::optional<double> peak_db;
  std::string note;
  std::vector<std::string> evidence;
  std::optional<MediaImageRead> image;
};

boost::json::object ToJson(const MediaSource& s);
boost::json::object ToJson(const MediaPart& p);
boost::json::object ToJson(const MediaImageCrop& c);
boost::json::object ToJson(const MediaResult& r);

// The decoded length of a part's padded base64 (length / 4 * 3).
int64_t DecodedSize(const MediaPart& p);
int64_t DecodedSize(const std::vector<MediaPart>& parts);

// ---- Refusals

inline constexpr char kInvalidArgument[] = "invalid_argument";
inline constexpr char kConflict[] = "conflict";
inline constexpr char kPreconditionFailed[] = "precondition_failed";
inline constexpr char kUnsupported[] = "unsupported";

struct Refusal {
  std::string code;
  std::string reason;
  std::string message;
};

// The error carrying the refusal; its text is the message.
Error Refuse(std::string_view code, std::string_view reason, std::string_view message);
// The refusal along the chain, or nullptr.
const Refusal* FindRefusal(const Error& e);

}  // namespace zolvex::mediaread
