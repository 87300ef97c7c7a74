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

#include "kernel/error.h"
#include "modelcatalog/capability_spec.h"

namespace zolvex::modelcatalog {

using LogicalDefaults = std::map<std::string, boost::json::value>;

Result<CapabilitySpec> channelModelCapabilitySpec(const model::ChannelModel& channel_model);
CapabilitySpec capabilitySpecWithVariants(CapabilitySpec spec,
                                          const model::ChannelModel& channel_model);
CapabilitySpec capabilitySpecWithRoutePresets(const CapabilitySpec& product,
                                              const std::vector<CapabilitySpec>& routes);
std::optional<CapabilityImageSize> mergeCapabilityImageSize(
    const std::vector<const CapabilitySpec*>& specs);
Status validateProductSpecWithinRoutes(const CapabilitySpec& product,
                                       const std::vector<CapabilitySpec>& routes);

bool isWildcardOptionConstraint(const OptionConstraint& constraint);
bool optionConstraintCovered(const OptionConstraint& product, std::string_view name,
                             const std::vector<CapabilitySpec>& routes);
bool optionValueSupported(std::string_view name, const boost::json::value& value,
                          const std::vector<const OptionConstraint*>& routes);
bool continuousOptionRangeCovered(const std::vector<const OptionConstraint*>& routes, double low,
                                  double high);
bool inputConstraintCovered(const InputConstraint& product, std::string_view kind,
                            const std::vector<CapabilitySpec>& routes);

Result<LogicalDefaults> decodeLogicalDefaults(std::string_view text, const CapabilitySpec& product);
Result<LogicalDefaults> normalizeLogicalDefaults(const CapabilitySpec& product,
                                                 const boost::json::object& defaults);

std::string capabilityFingerprint(const CapabilitySpec& spec);

std::vector<std::string> decodeLegacyModelIDs(std::string_view text);
std::vector<std::string> normalizeLegacyModelIDs(const std::vector<std::string>& ids);

}  // namespace zolvex::modelcatalog
