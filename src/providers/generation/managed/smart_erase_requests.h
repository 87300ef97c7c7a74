// The smart erase routes' side of the tool: the capability table the page
// is offered (SubtitleEraseCapabilities), the check of a request against
// it, the task input and payload of a confirmed erase, and its price.
//
// The table is built anew for every call from the service's live answer,
// asked for at most 2.5 s; without an account, or with a failing or slow
// service, the built-in vocabulary serves with "available" false and no
// "capabilitiesLoaded", and such a table checks nothing. Refusals are
// AppError 400 "invalid_argument" with the user's message.
//
// The service itself is reached through SmartErasePorts, which the
// application fills with classes over the managed media client; any
// member may be null. No state; safe from any thread the ports are safe from.
#pragma once

#include <boost/json/object.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "providers/generation/json_map.h"
#include "providers/generation/managed/smart_erase.h"
#include "providers/generation/managed/upscale_config.h"
#include "providers/generation/types.h"
#include "store/model/resource_records.h"

namespace zolvex::generation {

inline constexpr int64_t kDefaultSmartEraseVideoMs = 600'000;

// The service's capability answer and the erase matrix resolved from it
// (its "smart_erase" member or its flat lists; none without either).
struct SubtitleEraseCapabilityAnswer {
  boost::json::object answer;
  std::optional<boost::json::object> matrix;
};

// The service's capability answer for a managed configuration (request
// kind "capabilities").
class SubtitleEraseCapabilitySource {
 public:
  virtual ~SubtitleEraseCapabilitySource() = default;
  virtual zolvex::Result<SubtitleEraseCapabilityAnswer> Capabilities(
      const Context& ctx, const Config& config) const = 0;
};

// The service's estimate object of a task input; `upload` first sends the
// source to the service (which measures what the record lacks).
// Preparation failures come as RequestPreparationError.
class SubtitleEraseEstimator {
 public:
  virtual ~SubtitleEraseEstimator() = default;
  virtual zolvex::Result<boost::json::object> Estimate(const Context& ctx, const Input& input,
                                                       bool upload) const = 0;
};

// Classes held by reference, kept alive by the owner for the call.
struct SmartErasePorts {
  const ZolvexCredentialLookup* credentials = nullptr;
  const UpscaleRuntimeBinder* bind = nullptr;
  const UpscaleResourceLookup* resources = nullptr;
  const SubtitleEraseCapabilitySource* capabilities = nullptr;
  const SubtitleEraseEstimator* estimate = nullptr;
};

// Helpers of the table (exposed for their tests).
std::vector<std::string> IntersectAllowedStrings(const std::vector<std::string>& offered,
                                                 std::span<const std::string_view> allowed);
std::vector<std::string> IntersectPrivacyTargets(const std::vector<std::string>& offered);
std::vector<std::string> FilterEraseTypesByModels(const std::vector<std::string>& types,
                                                  const std::vector<std::string>& models);
std::vector<std::string> FilterSubtitleModelsByAvailable(const std::vector<std::string>& tiers,
                                                         const std::vector<std::string>& models);
// The texts of a list value, and whether the value was a list.
std::pair<std::vector<std::string>, bool> StringSliceFromAny(const boost::json::value* value);

// The table before or without a live answer.
boost::json::object DefaultSubtitleEraseCapabilities();
// The table of a live answer.
boost::json::object SubtitleEraseCapabilitiesFromAnswer(const SubtitleEraseCapabilityAnswer& live);
// The table for the user of the context's call metadata; never fails.
boost::json::object SubtitleEraseCapabilities(const Context& ctx, const SmartErasePorts& ports);

// Fills the request's unset choices from the table and refuses what the
// table does not offer; also sets the request's video byte limit.
Status ValidateSmartEraseRequestCapabilities(SubtitleEraseRequest* request,
                                             const boost::json::object* table);

struct SubtitleEraseTaskInputs {
  Input input;
  model::Resource resource;
};
zolvex::Result<SubtitleEraseTaskInputs> SubtitleEraseTaskInput(const Context& ctx,
                                                               std::string_view user_id,
                                                               const SmartErasePorts& ports,
                                                               const SubtitleEraseRequest& request);

struct SubtitleEraseTaskPayload {
  JsonMap payload;
  Input input;
};
// The payload of the erase task: the input's JSON form with the managed
// credential reference and the confirmation's metadata.
zolvex::Result<SubtitleEraseTaskPayload> BuildVideoSubtitleEraseTaskPayload(
    const Context& ctx, std::string_view user_id, const SmartErasePorts& ports,
    const SubtitleEraseRequest& request);

// The page's estimate object (twelve keys) of a request.
zolvex::Result<boost::json::object> EstimateVideoSubtitleErase(const Context& ctx,
                                                               std::string_view user_id,
                                                               const SmartErasePorts& ports,
                                                               const SubtitleEraseRequest& request);

}  // namespace zolvex::generation
