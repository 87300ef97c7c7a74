// The capability document of a channel model: what the model accepts
// (prompt length, reference media, sizes, qualities, output counts and, in
// its video section, durations, ratios and resolutions). Stored as JSON
// text beside the channel model; validation, routing and the front end all
// read it. This file holds the envelope with its text and image sections,
// the capability names and the decoding of a stored document.
//
// Values are plain data; every function is pure and safe from any thread.
#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/error.h"
#include "providers/modelcatalog/video_capability_config.h"

namespace zolvex::modelcatalog {

struct TextReferenceConfig {
  int64_t prompt_max_chars = 0;  // "promptMaxChars"
  int64_t max_images = 0;        // "maxImages"
  int64_t max_image_bytes = 0;   // "maxImageBytes"
  int64_t max_videos = 0;        // "maxVideos"
  int64_t max_video_bytes = 0;   // "maxVideoBytes"
};

struct TextCapabilityConfig {
  std::optional<bool> streaming;   // "streaming", left out when unset
  std::optional<bool> thinking;    // "thinking", left out when unset
  TextReferenceConfig references;  // "references", always written
};

struct ImageReferenceConfig {
  int64_t prompt_max_chars = 0;  // "promptMaxChars"; 0 leaves it to the provider
  int64_t max_images = 0;        // "maxImages"; 0: text to image only
  int64_t max_image_bytes = 0;   // "maxImageBytes"; 0: no limit
  bool mask_supported = false;   // "maskSupported"

  bool operator==(const ImageReferenceConfig&) const = default;
};

struct ImageSizePreset {
  std::string tier;    // "tier": "1k", "2k" or "4k"
  std::string ratio;   // "ratio", such as "16:9"
  std::string size;    // "size", such as "1024x1024"
  int64_t width = 0;   // "width"
  int64_t height = 0;  // "height"

  bool operator==(const ImageSizePreset&) const = default;
};

struct ImageSizeConfig {
  std::string parameter;                 // "parameter": "size", "aspect_ratio" or "none"
  std::vector<std::string> values;       // "values", always written
  std::string default_value;             // "default"
  bool allow_custom = false;             // "allowCustom"
  std::vector<ImageSizePreset> presets;  // "presets", left out when empty

  bool operator==(const ImageSizeConfig&) const = default;
};

struct ImageQualityConfig {
  bool supported = false;           // "supported"
  std::vector<std::string> values;  // "values", always written
  std::string default_value;        // "default"

  bool operator==(const ImageQualityConfig&) const = default;
};

struct ImageResponseFormat {
  bool supported = false;  // "supported"
  std::string value;       // "value", left out when empty: "b64_json" or "url"

  bool operator==(const ImageResponseFormat&) const = default;
};

struct ParameterSupport {
  bool supported = false;  // "supported"

  bool operator==(const ParameterSupport&) const = default;
};

struct ImageCapabilityConfig {
  ImageReferenceConfig references;            // "references"
  ImageSizeConfig size;                       // "size"
  ImageQualityConfig quality;                 // "quality"
  VideoBooleanConfig transparent_background;  // "transparentBackground"
  VideoBooleanConfig sequential_generation;   // "sequentialGeneration"
  ImageResponseFormat response_format;        // "responseFormat"
  ParameterSupport output_format;             // "outputFormat"
  int64_t max_outputs = 0;                    // "maxOutputs"
  std::vector<int64_t> generation_outputs;    // "generationOutputs", left out when empty
  int64_t fixed_outputs = 0;                  // "fixedOutputs", left out when 0

  bool operator==(const ImageCapabilityConfig&) const = default;
};

struct ModelCapabilityConfig {
  int64_t version = 0;                         // "version"
  std::optional<TextCapabilityConfig> text;    // "text"
  std::optional<ImageCapabilityConfig> image;  // "image"
  std::optional<VideoCapabilityConfig> video;  // "video"
};

// No document and no error for a blank text. Otherwise the JSON text is
// decoded: keys match without regard to letter case, unknown keys are
// ignored, null leaves a section absent, and a wrong type or an integer
// that does not fit its field is an error.
Result<std::optional<ModelCapabilityConfig>> DecodeModelCapabilityConfig(std::string_view text);
// The document's JSON text, keys as listed above, empty optional keys left
// out.
std::string EncodeModelCapabilityConfig(const ModelCapabilityConfig& config);
boost::json::value ModelCapabilityConfigToJson(const ModelCapabilityConfig& config);
boost::json::value ImageCapabilityConfigToJson(const ImageCapabilityConfig& image);

// Capability names: "text", "image", "video", "audio".
inline constexpr char kCapabilityText[] = "text";
inline constexpr char kCapabilityImage[] = "image";
inline constexpr char kCapabilityVideo[] = "video";
inline constexpr char kCapabilityAudio[] = "audio";

// The canonical name of a trimmed, lowered capability text, or "".
std::string NormalizeCapability(std::string_view text);
// The capability a task type names: the first of video, image, audio, text
// that it contains; else "text" for storyboard and agent types; else "".
std::string CapabilityFromTaskType(std::string_view task_type);

// True when some entry, trimmed, equals the trimmed value ignoring case.
bool ContainsCapabilityString(const std::vector<std::string>& list, std::string_view value);
// The trimmed text under key when it is a string, else "".
std::string MetadataString(const boost::json::object* metadata, std::string_view key);
// The same text as a view into the metadata, for the checks that only
// compare it.
std::string_view MetadataText(const boost::json::object* metadata, std::string_view key);

}  // namespace zolvex::modelcatalog
