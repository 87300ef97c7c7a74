// Feature switches: seven named parts of the product that a workspace
// outside local mode can turn off through its stored setting
// "feature_availability". FeatureAvailability holds the switches,
// PublicFeatureAvailability the form shown to the front end, and
// DecodeFeatureAvailability lays a stored document over the defaults.
//
// Pure values and functions; safe from any thread.
#pragma once

#include <boost/json/fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/kernel/clock.h"
#include "base/kernel/error.h"

namespace zolvex::platform {

struct FeatureAvailability {
  bool short_drama_enabled = true;
  bool task_center_enabled = true;
  bool custom_channels_enabled = true;
  bool frontend_models_enabled = false;
  bool plugin_center_enabled = true;
  bool system_plugins_visible_to_users = true;
  bool timeline_transcription_enabled = true;

  bool operator==(const FeatureAvailability&) const = default;
};

// One switch: the key callers ask about, its JSON key, where it lives, its
// answer in local mode and the message when it is off.
struct FeatureSwitch {
  std::string_view key;
  std::string_view json_key;
  bool FeatureAvailability::*member;
  bool local;
  std::string_view off_message;
};

// The seven switches, in their JSON order.
std::span<const FeatureSwitch> FeatureSwitches();
const FeatureSwitch* FindFeatureSwitch(std::string_view key);

struct PublicFeatureAvailability {
  FeatureAvailability switches;
  bool configured = false;
  std::string updated_by;
  // nullopt when nothing is configured; written as 0001-01-01T00:00:00Z.
  std::optional<TimePoint> updated_at;
};
// One flat object: the seven switches, "configured", "updatedBy" (left out
// when empty) and "updatedAt".
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out,
                const PublicFeatureAvailability& features);

inline constexpr char kFeatureAvailabilitySettingKey[] = "feature_availability";
inline constexpr char kFeatureFormatMessage[] = "功能开放配置格式无效";

// The stored switches over the defaults (missing keys and nulls keep them);
// a blank or malformed document fails with "功能开放配置格式无效".
Result<FeatureAvailability> DecodeFeatureAvailability(std::string_view value_json);

}  // namespace zolvex::platform
