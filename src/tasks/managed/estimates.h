// The managed service's price estimates of generation orders: the targets
// sent to its estimate endpoint and the answer as it came, once checked.
// Plain values.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/error.h"

namespace zolvex::managed {

// One target; every key is always written.
struct PricingEstimateTarget {
  std::string model;             // "model"
  std::string kind;              // "kind"
  std::string size;              // "size"
  std::string quality;           // "quality"
  bool layers = false;           // "layers"
  int64_t count = 0;             // "count"
  int64_t reference_images = 0;  // "referenceImages"
  int64_t reference_videos = 0;  // "referenceVideos"
  std::string resolution;        // "resolution"
  double seconds = 0;            // "seconds"
  int64_t characters = 0;        // "characters"
};

// The answer: one estimate per target in order and the summary, as JSON.
struct PricingEstimateAnswer {
  std::string items_json = "[]";
  std::string summary_json = "{}";
};

inline constexpr char kMsgNoEstimateTargets[] = "估价目标不能为空";
inline constexpr std::chrono::seconds kEstimateTimeout{3};

// {"targets":[…]} in the targets' order.
std::string PricingEstimateRequestJson(const std::vector<PricingEstimateTarget>& targets);
// Targets from their JSON list; a member of the wrong type fails.
Result<std::vector<PricingEstimateTarget>> PricingEstimateTargetsFromJson(std::string_view text);
// The answer's checks: the count, then per item a finite, non-negative
// "amount" and "reserve" when present and a "text" or "basis".
Status ValidatePricingEstimateResponse(std::string_view items_json, size_t targets);

}  // namespace zolvex::managed
