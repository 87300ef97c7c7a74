// The built-in assistant's per-turn check: a turn is bound to one canvas
// and a permission mode, and may read or change only what belongs to that
// canvas or was referenced in the conversation. The operations registry
// consults it as the caller's Authorizer: Visible while listing, Allows
// before running (and for a bound asset, with "asset.get").
//
// A scope is built for one request and only read afterwards; safe from
// any thread while nobody changes it.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

#include "agents/ops/ports.h"
#include "base/kernel/error.h"

namespace zolvex::ops {
class Registry;
}

namespace zolvex::agentops {

inline constexpr char kPermissionFullAccess[] = "full-access";
inline constexpr char kPermissionReadOnly[] = "read-only";
inline constexpr char kPermissionCanvas[] = "zadavu";

// A pinned skill version; name and version text are not part of it.
struct SkillPin {
  std::string skill_id;
  std::string version_id;
  std::string content_hash;
  auto operator<=>(const SkillPin&) const = default;
};

class AssistantScope final : public ops::Authorizer {
 public:
  // The operations the scope judges, looked up by id; an id the registry
  // does not know is visible nowhere.
  explicit AssistantScope(const ops::Registry* registry) : registry_(registry) {}

  std::string permission_mode;  // "full-access", "read-only", "zadavu" ("" is "zadavu")
  std::string zadavu_id;        // without one, every call is refused
  std::set<std::string, std::less<>> asset_ids;
  std::set<std::string, std::less<>> zadavu_ids;
  std::set<std::string, std::less<>> task_ids;
  std::set<SkillPin> skill_pins;
  std::function<bool(const SkillPin&)> skill_installed;
  // Ok when the turn references the asset ("asset") or canvas ("zadavu")
  // through its project.
  std::function<Status(std::string_view kind, std::string_view id)> project_reference;

  bool Visible(std::string_view op) const override;
  // Ok, or permission_denied "scope_denied" with the refusal's message.
  Status Allows(std::string_view op, std::string_view params) const override;

  std::string Mode() const;

 private:
  bool ZadavuAllowed(std::string_view id) const;
  bool ProjectReferenceAllowed(std::string_view kind, std::string_view id) const;

  const ops::Registry* registry_;
};

}  // namespace zolvex::agentops
