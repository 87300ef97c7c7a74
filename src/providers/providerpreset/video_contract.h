// The managed service's hosted video contracts: the protocol of each hosted
// video model on the managed service and, for some models, its references,
// operations, resolutions, ratios and durations. Decoded once at start-up
// from text compiled into the program; lookups hand out copies. Safe from
// any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/error.h"

namespace zolvex::providerpreset {

struct VideoContractDuration {
  int min = 0;            // "min", seconds
  int max = 0;            // "max"
  int default_value = 0;  // "default"
};

struct VideoContract {
  std::vector<std::string> models;                // "models", lower case
  bool allow_suffix = false;                      // "allowSuffix": "<id>-..." is covered too
  std::string protocol;                           // "protocol"
  bool inline_media = false;                      // "inlineMedia"
  bool requires_http_references = false;          // "requiresHTTPReferences"
  std::map<std::string, int> max_references;      // "maxReferences": image, video, audio
  std::vector<std::string> operations;            // "operations"
  std::vector<std::string> resolutions;           // "resolutions"
  std::string reference_resolution;               // "referenceResolution"
  std::vector<std::string> ratios;                // "ratios"
  std::optional<VideoContractDuration> duration;  // "duration"
  int max_image_duration = 0;                     // "maxImageDuration", seconds
  bool generate_audio = false;                    // "generateAudio"
};

std::string_view VideoContractJSON();
Result<std::vector<VideoContract>> DecodeVideoContracts(std::string_view text);

// The first contract covering the trimmed, lower-cased id.
std::optional<VideoContract> ZolvexVideoContract(std::string_view model_id);

struct HostedVideoProfile {
  std::string capability;  // "video"
  std::string protocol;
};
// The capability and protocol of a model the managed service hosts at the
// given base address, or nullopt.
std::optional<HostedVideoProfile> HostedZolvexVideoProfile(std::string_view base_url,
                                                           std::string_view model_id);

}  // namespace zolvex::providerpreset
