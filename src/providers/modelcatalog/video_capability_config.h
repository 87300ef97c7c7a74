// The video section of the capability document: the generation modes
// (operations) a video model offers, the output durations, ratios and
// resolutions it accepts, its switches, and how many reference images,
// videos and audio clips it takes and what each file may be. Besides the
// records this file holds the small queries other code asks of a section
// (the limits of one operation, the audio-only limit, whether a duration is
// chosen), the resolution words and the rules a section must pass before
// it is stored or trusted.
//
// Values are plain data; every function is pure and safe from any thread.
// A byte, size, aspect, pixel or duration limit of 0 means no limit; a
// maximum count of 0 allows none of that kind.
#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/error.h"

namespace zolvex::modelcatalog {

// A switch the request may carry, with its value when the task sets none.
// The image section uses the same record.
struct VideoBooleanConfig {
  bool supported = false;      // "supported"
  bool default_value = false;  // "default"

  bool operator==(const VideoBooleanConfig&) const = default;
};

// Keys marked "omitted when 0" are left out of the JSON when zero.
struct VideoReferenceConfig {
  int64_t prompt_max_chars = 0;          // "promptMaxChars"
  int64_t prompt_max_utf16_units = 0;    // "promptMaxUtf16Units"
  int64_t min_images = 0;                // "minImages"
  int64_t max_images = 0;                // "maxImages"
  int64_t max_image_bytes = 0;           // "maxImageBytes"
  int64_t min_image_width = 0;           // "minImageWidth", omitted when 0
  int64_t max_image_width = 0;           // "maxImageWidth", omitted when 0
  int64_t min_image_height = 0;          // "minImageHeight", omitted when 0
  int64_t max_image_height = 0;          // "maxImageHeight", omitted when 0
  double min_image_aspect = 0;           // "minImageAspect", omitted when 0
  double max_image_aspect = 0;           // "maxImageAspect", omitted when 0
  int64_t min_image_pixels = 0;          // "minImagePixels", omitted when 0
  int64_t max_image_pixels = 0;          // "maxImagePixels", omitted when 0
  int64_t max_videos = 0;                // "maxVideos"
  int64_t max_video_bytes = 0;           // "maxVideoBytes"
  int64_t max_video_duration = 0;        // "maxVideoDurationSeconds"
  int64_t min_video_duration = 0;        // "minVideoDurationSeconds", omitted when 0
  int64_t max_video_total_duration = 0;  // "maxVideoTotalDurationSeconds", omitted when 0
  int64_t min_video_width = 0;           // "minVideoWidth", omitted when 0
  int64_t max_video_width = 0;           // "maxVideoWidth", omitted when 0
  int64_t min_video_height = 0;          // "minVideoHeight", omitted when 0
  int64_t max_video_height = 0;          // "maxVideoHeight", omitted when 0
  double min_video_aspect = 0;           // "minVideoAspect", omitted when 0
  double max_video_aspect = 0;           // "maxVideoAspect", omitted when 0
  int64_t min_video_pixels = 0;          // "minVideoPixels", omitted when 0
  int64_t max_video_pixels = 0;          // "maxVideoPixels", omitted when 0
  int64_t max_audios = 0;                // "maxAudios"
  int64_t max_audio_bytes = 0;           // "maxAudioBytes"
  int64_t max_audio_duration = 0;        // "maxAudioDurationSeconds"
  double min_audio_duration = 0;         // "minAudioDurationSeconds", omitted when 0
  int64_t max_audio_total_duration = 0;  // "maxAudioTotalDurationSeconds", omitted when 0

  bool operator==(const VideoReferenceConfig&) const = default;
};

// Counts of one operation that replace those of the shared references; an
// absent count keeps the shared one.
struct VideoOperationReferences {
  std::optional<int64_t> min_images;  // "minImages"
  std::optional<int64_t> max_images;  // "maxImages"
  std::optional<int64_t> max_videos;  // "maxVideos"
  std::optional<int64_t> max_audios;  // "maxAudios"

  bool operator==(const VideoOperationReferences&) const = default;
};

struct VideoDurationConfig {
  std::string selection;        // "selection": "range" or "enum"
  int64_t min = 0;              // "min", omitted when 0
  int64_t max = 0;              // "max", omitted when 0
  int64_t step = 0;             // "step", omitted when 0
  double fractional_min = 0;    // "fractionalMin", omitted when 0
  bool continuous = false;      // "continuous", omitted when false
  std::vector<int64_t> values;  // "values", omitted when empty; -1 is automatic
  int64_t default_value = 0;    // "default"

  bool operator==(const VideoDurationConfig&) const = default;
};

struct VideoGenerationControlsCapability {
  std::optional<bool> seed;                         // "seed"
  std::vector<std::string> prompt_expansion_modes;  // "promptExpansionModes", omitted when empty
  std::vector<std::string> damage_levels;           // "damageLevels", omitted when empty

  bool operator==(const VideoGenerationControlsCapability&) const = default;
};

struct VideoCapabilityConfig {
  VideoReferenceConfig references;  // "references"
  // "operationReferences". A present map, even an empty one, is kept and
  // written: the key-frame limits read its presence.
  std::optional<std::map<std::string, VideoOperationReferences>> operation_references;
  VideoDurationConfig duration;               // "duration"
  std::optional<bool> duration_supported;     // "durationSupported"
  std::vector<std::string> ratios;            // "ratios"
  std::string default_ratio;                  // "defaultRatio"
  std::vector<std::string> resolutions;       // "resolutions"
  std::string default_resolution;             // "defaultResolution"
  VideoBooleanConfig generate_audio;          // "generateAudio"
  VideoBooleanConfig watermark;               // "watermark"
  VideoBooleanConfig draft;                   // "draft"
  VideoBooleanConfig return_last_frame;       // "returnLastFrame"
  std::vector<std::string> operations;        // "operations"
  std::string default_operation;              // "defaultOperation"
  bool task_type_constraints = false;         // "taskTypeConstraints", omitted when false
  std::optional<bool> middle_frame;           // "middleFrame"
  std::optional<bool> reference_order;        // "referenceOrder"
  std::optional<bool> prefer_reference_mode;  // "preferReferenceMode"
  std::optional<VideoGenerationControlsCapability> controls;  // "controls"

  bool operator==(const VideoCapabilityConfig&) const = default;
};

// Operation words.
inline constexpr char kOpTextToVideo[] = "text_to_video";
inline constexpr char kOpImageToVideo[] = "image_to_video";
inline constexpr char kOpReferenceToVideo[] = "reference_to_video";
inline constexpr char kOpAudioToVideo[] = "audio_to_video";
inline constexpr char kOpDraftToFinal[] = "draft_to_final";
inline constexpr char kOpInpaint[] = "inpaint";
inline constexpr char kOpExtend[] = "extend";

// Reads a non-null "video" member of the document (keys without regard to
// letter case, except the operation words of "operationReferences").
Status DecodeVideoCapabilityConfig(const boost::json::value& value, VideoCapabilityConfig& out);
boost::json::value VideoCapabilityConfigToJson(const VideoCapabilityConfig& video);

// The rules a section passes before it is stored or used; a refusal is a
// 400 "invalid_argument" AppError with the user's message.
Status ValidateVideoCapabilityConfig(const VideoCapabilityConfig& video);

// The shared references with the counts of the operation's entry (exact
// key) in place; all zero without a section.
VideoReferenceConfig VideoReferencesForOperation(const VideoCapabilityConfig* video,
                                                 std::string_view operation);
// The most audio clips an audio-to-video task may carry.
int64_t VideoAudioMaxAudios(const VideoCapabilityConfig* video);
// False only when the section says the model takes no output duration.
bool VideoDurationSupported(const VideoCapabilityConfig& video);
bool VideoCapabilityAllowsAudioOnly(const VideoCapabilityConfig& video);
bool HasAny(const std::optional<VideoGenerationControlsCapability>& controls);
// The smallest duration of a range: the fractional minimum of a continuous
// range when set, else the minimum.
double DurationMinimum(const VideoDurationConfig& duration);

// Resolution words. "720" -> "720p", "4K" -> "2160p", "Auto" -> "720p".
std::string NormalizeVideoResolution(std::string_view text);
// The stricter form: lower case, one trailing "p" removed and put back.
std::string NormalizeResolution(std::string_view text);
bool IsAutomaticVideoResolution(std::string_view text);
// The section's own spelling of the requested resolution, or "".
std::string VideoResolutionNameRequest(const VideoCapabilityConfig* video,
                                       std::string_view requested);

// Appends text unless an element equals it exactly.
void AppendUniqueString(std::vector<std::string>& list, std::string_view text);

}  // namespace zolvex::modelcatalog
