// The routing contract of one model: its capability, the operations it
// offers, how many inputs of each kind it takes, the values or ranges each
// option may have and its image size presets. Every route carries the spec
// of its channel model and every logical model revision stores one as
// JSON. A request is reduced to an intent, and MatchCapability says whether
// a spec accepts it and, when not, why (in Chinese). The SKU variant choice
// picks the variant of a channel model that fits an intent best.
//
// All functions are pure and safe from any thread; none changes its
// arguments.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/error.h"

namespace zolvex::model {
struct ChannelModel;
struct ChannelModelVariant;
}  // namespace zolvex::model

namespace zolvex::modelcatalog {

struct InputConstraint {
  int64_t min = 0;  // "min", always written
  int64_t max = 0;  // "max", always written
};

// Either an enumeration or a numeric range, never both.
struct OptionConstraint {
  std::vector<boost::json::value> values;  // "values"; "*" allows anything
  std::optional<double> min;               // "min"
  std::optional<double> max;               // "max"
  std::optional<double> step;              // "step", counted from min
};

struct CapabilityImageSizePreset {
  std::string size;    // "size"
  std::string tier;    // "tier"
  std::string ratio;   // "ratio"
  int64_t width = 0;   // "width"
  int64_t height = 0;  // "height"
};

struct CapabilityImageSize {
  std::string parameter;                           // "parameter", left out when empty
  bool allow_custom = false;                       // "allowCustom", left out when false
  std::vector<CapabilityImageSizePreset> presets;  // "presets", left out when empty
};

struct CapabilitySpec {
  int64_t version = 0;                              // "version"; only 1
  std::string capability;                           // "capability"
  std::vector<std::string> operations;              // "operations"; empty: any
  std::map<std::string, InputConstraint> inputs;    // "inputs"
  std::map<std::string, OptionConstraint> options;  // "options", canonical names
  std::optional<CapabilityImageSize> image_size;    // "imageSize"
};

struct ModelRequestIntent {
  std::string capability;                             // "capability"
  std::string operation;                              // "operation"
  std::map<std::string, int64_t> inputs;              // "inputs": kind -> count
  std::map<std::string, boost::json::value> options;  // "options": canonical name -> value
};

// Decodes a spec's JSON text and normalises it.
Result<CapabilitySpec> DecodeCapabilitySpec(std::string_view text);
// Validates and normalises a decoded spec; the error is a 400
// "invalid_argument" AppError.
Result<CapabilitySpec> NormalizeCapabilitySpec(CapabilitySpec spec);
boost::json::value CapabilitySpecToJson(const CapabilitySpec& spec);
std::string EncodeCapabilitySpec(const CapabilitySpec& spec);
boost::json::value ModelRequestIntentToJson(const ModelRequestIntent& intent);

// The intent of a task input document ("mode", "config",
// "capabilityOptions", the reference lists and "mask").
ModelRequestIntent ModelRequestIntentFromTaskInput(const boost::json::object& input,
                                                   std::string_view task_type,
                                                   std::string_view operation);

struct CapabilityMatch {
  bool accepted = false;
  std::vector<std::string> reasons;  // empty exactly when accepted
};
CapabilityMatch MatchCapability(const CapabilitySpec& spec, const ModelRequestIntent& intent);

// The option vocabulary.
std::string CanonicalCapabilityOptionName(std::string_view name);
bool IsCapabilityOptionFor(std::string_view capability, std::string_view option);
bool IsProviderCapabilityOption(std::string_view option);
std::string CapabilityOptionLabel(std::string_view name);
std::string CapabilityInputLabel(std::string_view kind);

// The value rules.
bool MatchOptionConstraint(std::string_view option, const OptionConstraint& constraint,
                           const boost::json::value& value);
bool CapabilityOptionValuesEqual(std::string_view option, const boost::json::value& a,
                                 const boost::json::value& b);
// The comparison form of a value: trimmed lower-case text, "true"/"false",
// integers in decimal, floats in their shortest plain decimal, "null", or
// compact JSON.
std::string NormalizedScalar(const boost::json::value& value);
std::optional<double> NumericScalar(const boost::json::value& value);
std::string NormalizeCapabilityValue(std::string_view text);
boost::json::value NormalizeModelRequestOption(std::string_view option,
                                               const boost::json::value& value);
// The plain text form of a value ("" for null).
std::string PlainTextOf(const boost::json::value& value);

// The SKU variant choice.
using SKUSelector = std::map<std::string, std::string>;
const model::ChannelModelVariant* ChannelModelVariantForIntent(const ModelRequestIntent& intent,
                                                               const model::ChannelModel& model);
SKUSelector SkuSelectorForIntent(const ModelRequestIntent& intent);
SKUSelector SkuSelectorForTier(const model::ChannelModelVariant& variant);
struct SKUMatch {
  bool matched = false;
  int score = 0;
};
SKUMatch MatchSKUSelector(const SKUSelector& variant_selector, const SKUSelector& request_selector);
std::string NormalizeImagePriceQuality(std::string_view quality, std::string_view size);
std::string NormalizeChannelModelTierResolution(std::string_view text);

}  // namespace zolvex::modelcatalog
