// The managed service's hosted image contracts: for each hosted image model
// its protocol, request path, output counts, reference limits and allowed
// pixel sizes, and for the Midjourney model how the prompt is prepared.
// The table is decoded once at start-up from text compiled into the
// program; lookups hand out copies. Safe from any thread.
//
// The errors of PixelSize and GenerationPrompt are plain errors whose text
// is the message the user sees; callers turn them into invalid-argument
// errors.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/error.h"

namespace zolvex::providerpreset {

struct ImagePreset {
  std::string tier;   // "tier", such as "1k"
  std::string ratio;  // "ratio", such as "16:9"
  std::string size;   // "size", such as "1456x816"
  int width = 0;      // "width"
  int height = 0;     // "height"
};

struct ImageContract {
  std::string model;                         // "model"
  std::string protocol;                      // "protocol"
  std::string path;                          // "path"
  std::vector<int> generation_outputs;       // "generationOutputs"
  int fixed_outputs = 0;                     // "fixedOutputs"; 0 when not fixed
  int prompt_max_chars = 0;                  // "promptMaxChars"
  int max_images = 0;                        // "maxImages"
  int64_t max_image_bytes = 0;               // "maxImageBytes"
  int min_side = 0;                          // "minSide"
  int max_side = 0;                          // "maxSide"
  int64_t max_pixels = 0;                    // "maxPixels"
  std::map<std::string, std::string> sizes;  // "sizes": ratio -> pixel size
  std::vector<ImagePreset> presets;          // "presets"

  // The pixel size ("WxH") to send for a size choice, or the refusal.
  Result<std::string> PixelSize(std::string_view size) const;
  // The prompt to send for a prompt and size choice, or the refusal.
  Result<std::string> GenerationPrompt(std::string_view prompt, std::string_view size) const;
};

// The compiled contracts as JSON text, in list order.
std::string_view ImageContractJSON();
// Decodes a contract list; keys a contract does not declare are ignored.
Result<std::vector<ImageContract>> DecodeImageContracts(std::string_view text);

// The first contract whose model equals the trimmed id ignoring case.
std::optional<ImageContract> ZolvexImageContract(std::string_view model_id);

}  // namespace zolvex::providerpreset
