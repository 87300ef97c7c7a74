// One generation task as the capability checks see it. The generation
// executor and the canvas workflows build it from a task's input document;
// it has no JSON form of its own.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "providers/modelcatalog/capability_config.h"

namespace zolvex::modelcatalog {

// One reference medium; zero means unknown.
struct MediaRef {
  std::string url;
  std::string storage_key;
  int64_t bytes = 0;
  int width = 0;
  int height = 0;
  int64_t duration_ms = 0;
};

struct TaskConfig {
  std::optional<std::string> image_capabilities_version;
  std::optional<std::string> video_capabilities_version;
  std::string channel_id;
  std::string channel_model_key;
  std::string model;
  std::string interface_type;  // the provider protocol
  std::string api_format;
  std::string base_url;
  std::string size;
  std::string quality;
  std::string count;  // decimal text
  std::string video_seconds;
  std::string vquality;
  std::optional<ModelCapabilityConfig> capability_config;  // custom channels carry one
  std::string system_prompt;
  int64_t composed_prompt_bytes = 0;
};

struct TaskInput {
  // Set by the canvas workflows: reference metadata checks wait.
  bool defer_reference_metadata = false;
  std::string mode;  // image, video, audio or text
  std::string prompt;
  TaskConfig config;
  std::vector<MediaRef> reference_images;
  std::vector<MediaRef> reference_videos;
  std::vector<MediaRef> reference_audios;
  std::optional<MediaRef> mask;
  boost::json::object metadata;  // task switches such as "maskEditMode"
};

}  // namespace zolvex::modelcatalog
