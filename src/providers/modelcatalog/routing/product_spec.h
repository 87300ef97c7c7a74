// What ties a logical model's product spec to its routes: the route spec of
// one channel model (its capability document turned into a spec and
// adjusted to its enabled SKU variants), the product spec completed with
// the choices of its routes, the check that a product spec promises no
// more than its routes can do, the revision's default options, the
// fingerprint by which equal route specs are recognised, and the legacy
// model ids. Pure functions, safe from any thread; the given specs are
// never changed. Refusals are 400 "invalid_argument" AppErrors unless an
// inner step's error is passed on.
#pragma once

#include <boost/json/value.hpp>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/error.h"
#include "providers/modelcatalog/capability_spec.h"

namespace zolvex::modelcatalog {

using LogicalDefaults = std::map<std::string, boost::json::value>;

Result<CapabilitySpec> ChannelModelCapabilitySpec(const model::ChannelModel& channel_model);
CapabilitySpec CapabilitySpecWithVariants(CapabilitySpec spec,
                                          const model::ChannelModel& channel_model);
CapabilitySpec CapabilitySpecWithRoutePresets(const CapabilitySpec& product,
                                              const std::vector<CapabilitySpec>& routes);
std::optional<CapabilityImageSize> MergeCapabilityImageSize(
    const std::vector<const CapabilitySpec*>& specs);
Status ValidateProductSpecWithinRoutes(const CapabilitySpec& product,
                                       const std::vector<CapabilitySpec>& routes);

bool IsWildcardOptionConstraint(const OptionConstraint& constraint);
bool OptionConstraintCovered(const OptionConstraint& product, std::string_view name,
                             const std::vector<CapabilitySpec>& routes);
bool OptionValueSupported(std::string_view name, const boost::json::value& value,
                          const std::vector<const OptionConstraint*>& routes);
bool ContinuousOptionRangeCovered(const std::vector<const OptionConstraint*>& routes, double low,
                                  double high);
bool InputConstraintCovered(const InputConstraint& product, std::string_view kind,
                            const std::vector<CapabilitySpec>& routes);

Result<LogicalDefaults> DecodeLogicalDefaults(std::string_view text, const CapabilitySpec& product);
Result<LogicalDefaults> NormalizeLogicalDefaults(const CapabilitySpec& product,
                                                 const boost::json::object& defaults);

std::string CapabilityFingerprint(const CapabilitySpec& spec);

std::vector<std::string> DecodeLegacyModelIDs(std::string_view text);
std::vector<std::string> NormalizeLegacyModelIDs(const std::vector<std::string>& ids);

}  // namespace zolvex::modelcatalog
