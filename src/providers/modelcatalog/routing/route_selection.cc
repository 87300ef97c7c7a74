#include "providers/modelcatalog/routing/route_selection.h"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <cstring>
#include <limits>

#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"

namespace zolvex::modelcatalog {

namespace json = boost::json;

namespace {

constexpr char kProductMismatchPrefix[] = "所选模型不支持当前请求：";
constexpr Duration kDefaultThrottleBlock = std::chrono::seconds(30);

bool RouteUsable(const CachedLogicalRoute& r) { return r.route.enabled && r.route.weight > 0; }

std::optional<uint64_t> DrawUint64(const RandomSource& random) {
  uint8_t bytes[8];
  if (!random || !random(std::span<uint8_t>(bytes, sizeof bytes))) return std::nullopt;
  uint64_t x = 0;
  for (int i = 7; i >= 0; --i) x = (x << 8) | bytes[i];  // little-endian
  return x;
}

}  // namespace

ModelRequestIntent IntentWithLogicalDefaults(const ModelRequestIntent& intent,
                                             const LogicalDefaults& defaults) {
  ModelRequestIntent merged = intent;
  merged.options.clear();
  for (const auto& [name, value] : defaults) merged.options[name] = value;
  for (const auto& [name, value] : intent.options) merged.options[name] = value;
  return merged;
}

// ---- Draw

const CachedLogicalRoute* WeightedRoute(std::span<const CachedLogicalRoute* const> routes,
                                        const RandomSource& random) {
  if (routes.empty()) return nullptr;
  if (routes.size() == 1) return routes.front();
  int64_t total = 0;  // 32-bit weights summed in 64 bits cannot overflow
  for (const CachedLogicalRoute* r : routes) total += r->route.weight;
  if (total <= 0) return routes.front();
  const uint64_t sum = static_cast<uint64_t>(total);
  // Numbers below 2^64 mod sum would make the first routes a little more
  // likely; they are drawn again.
  const uint64_t threshold = (0 - sum) % sum;
  std::optional<uint64_t> x = DrawUint64(random);
  while (x && *x < threshold) x = DrawUint64(random);
  if (!x) return routes.front();
  uint64_t n = *x % sum;
  for (const CachedLogicalRoute* r : routes) {
    const uint64_t w = r->route.weight > 0 ? static_cast<uint64_t>(r->route.weight) : 0;
    if (n < w) return r;
    n -= w;
  }
  return routes.back();
}

// ---- Selection

std::vector<const CachedLogicalRoute*> Router::EligibleLogicalRoutes(
    const std::vector<CachedLogicalRoute>& routes,
    const std::set<std::string, std::less<>>* excluded, const ModelRequestIntent& intent) const {
  std::vector<const CachedLogicalRoute*> out;
  int64_t top = std::numeric_limits<int64_t>::min();
  for (const CachedLogicalRoute& r : routes) {
    if (!RouteUsable(r)) continue;
    // Below the tier found so far a route cannot be chosen: skipped before
    // the health and capability checks, which cost the most.
    if (r.route.priority < top) continue;
    if (excluded && excluded->contains(r.route.id)) continue;
    if (LogicalRouteBlocked(r)) continue;
    if (!MatchCapability(r.capability_spec, intent).accepted) continue;
    if (!r.channel_model.variants.empty() &&
        ChannelModelVariantForIntent(intent, r.channel_model) == nullptr) {
      continue;
    }
    if (r.route.priority > top) {
      top = r.route.priority;
      out.clear();
    }
    out.push_back(&r);
  }
  return out;
}

zolvex::Result<RoutedModel> Router::ResolveLogicalModel(std::string_view logical_model_id,
                                                        const ModelRequestIntent& intent) const {
  ZX_ASSIGN_OR_RETURN(std::shared_ptr<const RouteCatalog> catalog, Snapshot());
  auto it = catalog->models.find(Trim(logical_model_id));
  if (it == catalog->models.end()) return Fail(ModelUnavailableError());
  const CachedLogicalModel& m = it->second;
  const ModelRequestIntent merged = IntentWithLogicalDefaults(intent, m.defaults);
  CapabilityMatch match = MatchCapability(m.product_spec, merged);
  if (!match.accepted) {
    return Fail(BadAuthRequest(
        fmt::format("{}{}", kProductMismatchPrefix, fmt::join(match.reasons, "；"))));
  }
  std::vector<const CachedLogicalRoute*> eligible =
      EligibleLogicalRoutes(m.routes, nullptr, merged);
  const CachedLogicalRoute* chosen = WeightedRoute(eligible, random_);
  if (chosen == nullptr) return Fail(BadAuthRequest(kNoEligibleRouteMessage));
  RoutedModel routed;
  routed.logical_model = m.model;
  routed.revision = m.revision;
  routed.route = chosen->route;
  routed.channel_model = chosen->channel_model;
  if (const model::ChannelModelVariant* v =
          ChannelModelVariantForIntent(merged, chosen->channel_model)) {
    routed.variant = *v;
  }
  routed.defaults = m.defaults;
  return routed;
}

// ---- Public list

std::vector<CapabilitySpec> EnabledLogicalRouteSpecs(
    const std::vector<CachedLogicalRoute>& routes) {
  std::vector<CapabilitySpec> out;
  for (const CachedLogicalRoute& r : routes) {
    if (RouteUsable(r)) out.push_back(r.capability_spec);
  }
  return out;
}

std::vector<CapabilitySpec> AvailableCachedRouteSpecs(
    const std::vector<CachedLogicalRoute>& routes) {
  return EnabledLogicalRouteSpecs(routes);
}

bool LogicalModelCapabilityCovered(const CapabilitySpec& product,
                                   const std::vector<CapabilitySpec>& routes) {
  return !routes.empty() && ValidateProductSpecWithinRoutes(product, routes).has_value();
}

bool Router::HasHealthyCachedRoute(const std::vector<CachedLogicalRoute>& routes) const {
  for (const CachedLogicalRoute& r : routes) {
    if (RouteUsable(r) && !LogicalRouteBlocked(r)) return true;
  }
  return false;
}

PublicLogicalModel ProjectPublicLogicalModel(const CachedLogicalModel& m, bool available) {
  PublicLogicalModel p;
  p.id = m.model.id;
  p.code = m.model.code;
  p.name = m.model.name;
  p.icon = m.model.icon;
  p.description = m.model.description;
  p.capability = m.model.capability;
  p.sort_order = m.model.sort_order;
  p.legacy_model_ids = DecodeLegacyModelIDs(m.model.legacy_model_ids_json);
  std::vector<CapabilitySpec> specs = EnabledLogicalRouteSpecs(m.routes);
  p.capability_spec = CapabilitySpecWithRoutePresets(m.product_spec, specs);
  std::set<std::string> seen;
  for (CapabilitySpec& s : specs) {
    if (seen.insert(CapabilityFingerprint(s)).second) p.capability_profiles.push_back(std::move(s));
  }
  for (const auto& [name, value] : m.defaults) p.default_options[name] = value;
  p.available = available;
  return p;
}

zolvex::Result<std::vector<PublicLogicalModel>> Router::PublicLogicalModels(
    const ModelRequestIntent* intent) const {
  ZX_ASSIGN_OR_RETURN(std::shared_ptr<const RouteCatalog> catalog, Snapshot());
  std::vector<PublicLogicalModel> out;
  for (const std::string& id : catalog->ordered) {
    const CachedLogicalModel& m = catalog->models.at(id);
    const bool covered =
        LogicalModelCapabilityCovered(m.product_spec, AvailableCachedRouteSpecs(m.routes));
    bool available = false;
    if (intent == nullptr) {
      available = covered && HasHealthyCachedRoute(m.routes);
    } else {
      const ModelRequestIntent merged = IntentWithLogicalDefaults(*intent, m.defaults);
      if (!MatchCapability(m.product_spec, merged).accepted) continue;
      if (covered) {
        for (const CachedLogicalRoute& r : m.routes) {
          if (RouteUsable(r) && !LogicalRouteBlocked(r) &&
              MatchCapability(r.capability_spec, merged).accepted) {
            available = true;
            break;
          }
        }
      }
    }
    out.push_back(ProjectPublicLogicalModel(m, available));
  }
  return out;
}

// ---- Provider selection

std::string ProviderConfigOptionValue(const json::value& value) {
  if (value.is_string()) return std::string(value.get_string());
  // Numbers, booleans, lists and objects in their compact JSON form.
  return WriteJson(value);
}

void ApplyRoutedProviderSelection(json::object& input, const RoutedModel* routed) {
  if (routed == nullptr) return;
  // The client's own provider fields never reach the routed channel; a
  // managed-account reference ("credentialRef") would carry one account's
  // access into another channel's configuration.
  static constexpr std::string_view kDropped[] = {
      "model",         "apiKey",          "baseUrl",          "headers",
      "secretKey",     "variantId",       "apiFormat",        "channelId",
      "interfaceType", "channelModelKey", "capabilityConfig", "providerModelKey",
      "credentialRef"};
  json::object config;
  if (const json::value* old = input.if_contains("config"); old && old->is_object()) {
    for (const auto& [key, value] : old->get_object()) {
      bool drop = false;
      for (std::string_view d : kDropped) drop = drop || key == d;
      if (!drop) config[key] = value;
    }
  }
  for (const auto& [name, value] : routed->defaults) {
    const std::string canonical = CanonicalCapabilityOptionName(name);
    const json::value* existing = config.if_contains(canonical);
    if (existing == nullptr || existing->is_null() ||
        Trim(ProviderConfigOptionValue(*existing)).empty()) {
      config[canonical] = ProviderConfigOptionValue(value);
    }
  }
  if (const json::value* options = input.if_contains("capabilityOptions");
      options && options->is_object()) {
    for (const auto& [name, value] : options->get_object()) {
      const std::string canonical = CanonicalCapabilityOptionName(name);
      if (IsProviderCapabilityOption(canonical)) {
        config[canonical] = ProviderConfigOptionValue(value);
      }
    }
  }
  config["channelId"] = routed->channel_model.channel_id;
  config["model"] = routed->channel_model.model_key;
  config["channelModelKey"] = routed->channel_model.model_key;
  if (routed->variant) {
    config["variantId"] = routed->variant->id;
    config["providerModelKey"] = routed->variant->provider_model_key;
  }
  input["config"] = std::move(config);
}

// ---- Route health

bool Router::LogicalRouteBlocked(const CachedLogicalRoute& route) const {
  const TimePoint now = clock_.Now();
  std::string made[2];
  std::string_view keys[2] = {route.channel_health_key, route.channel_model_health_key};
  if (keys[0].empty()) keys[0] = made[0] = ChannelHealthKey(route.channel_model.channel_id);
  if (keys[1].empty()) keys[1] = made[1] = ChannelModelHealthKey(route.channel_model.id);
  bool expired = false;
  {
    std::shared_lock lock(health_mu_);
    for (std::string_view key : keys) {
      auto it = health_blocked_.find(key);
      if (it == health_blocked_.end()) continue;
      if (it->second > now) return true;
      expired = true;
    }
  }
  if (!expired) return false;
  // Another thread may have renewed or removed an entry in between.
  std::unique_lock lock(health_mu_);
  for (std::string_view key : keys) {
    auto it = health_blocked_.find(key);
    if (it == health_blocked_.end()) continue;
    if (it->second > now) return true;
    health_blocked_.erase(it);
  }
  return false;
}

std::optional<TimePoint> Router::BlockedUntil(std::string_view key) const {
  const TimePoint now = clock_.Now();
  std::shared_lock lock(health_mu_);
  auto it = health_blocked_.find(key);
  if (it == health_blocked_.end() || it->second <= now) return std::nullopt;
  return it->second;
}

void Router::BlockLogicalRouteForFailure(const model::RouteAttempt& attempt,
                                         const FailureInfo& failure) const {
  const std::string& code = attempt.failure_code;
  std::string key;
  Duration duration{};
  if (code == "upstream_401" || code == "upstream_403") {
    key = ChannelHealthKey(attempt.channel_id);
    duration = kMaxRouteBlock;
  } else if (code == "upstream_404" || code == "upstream_405" || code == "upstream_501") {
    key = ChannelModelHealthKey(attempt.channel_model_id);
    duration = kMaxRouteBlock;
  } else if (code == "upstream_429") {
    key = ChannelHealthKey(attempt.channel_id);
    duration = failure.retry_after > Duration::zero()
                   ? std::min(failure.retry_after, kMaxRouteBlock)
                   : kDefaultThrottleBlock;
  } else {
    return;
  }
  const TimePoint until = clock_.Now() + duration;
  std::unique_lock lock(health_mu_);
  health_blocked_[key] = until;
}

std::string RouteFailureCode(const FailureInfo& f) {
  if (!f.slot_code.empty()) return f.slot_code;
  if (f.status_code > 0) return "upstream_" + std::to_string(f.status_code);
  if (f.preparation_failed && !f.image_recovery) return "request_not_sent";
  if (f.terminal_provider_failure || f.explicit_rejection) return "upstream_failed";
  return "submission_unknown";
}

bool SafeRouteRejection(const FailureInfo& f) {
  if (f.image_recovery) return false;
  if (f.explicit_rejection || f.preparation_failed || !f.slot_code.empty()) return true;
  return (f.status_code >= 401 && f.status_code <= 405) || f.status_code == 429 ||
         f.status_code == 501;
}

}  // namespace zolvex::modelcatalog
