/*
 * Decides whether pinned skills can be used, adding capability requirements to the checks the
 * skill library makes itself. Pins first go through the library's own validation, and each
 * validated pin then has its stored requirements compared with what is available here. The context
 * path does the same against a library bound to a caller's transaction, and on failure tries the
 * pins again to name the one at fault.
 */
#include "agents/skills/agent_skill_checks.h"

#include <boost/json.hpp>
#include <memory>
#include <set>
#include <utility>

#include "agents/skills/service.h"
#include "base/kernel/app_error.h"
#include "base/kernel/not_built.h"

namespace zolvex::skills {
namespace {

Error CapabilityUnavailable(std::string message) {
  AppError e = NewAppError(409, std::move(message));
  e.reason = "skill_capability_unavailable";
  return e.ToError();
}

// A pin that names something missing or unusable, as opposed to a failure
// of the system.
bool IsSkillContextResourceError(const zolvex::Error& e) {
  // Status and reason alone don't settle it: a cause other than "not found" means the store failed
  // underneath, and that must not be blamed on the pin.
  const AppError* a = FindAppError(e);
  if (a == nullptr || a->status < 400 || a->status > 499) return false;
  if (a->reason != "conflict" && a->reason != "forbidden" && a->reason != "invalid_argument") {
    return false;
  }
  return !a->cause || a->cause->Is(repository::kErrNotFound);
}

}  // namespace

Result<std::vector<Pin>> AgentSkillChecks::ValidateAgentSkills(std::string_view user_id,
                                                               const std::vector<Pin>& pins) const {
  if (deps_.library == nullptr) return Fail(NotBuilt("技能库"));
  ZX_ASSIGN_OR_RETURN(std::vector<Pin> validated,
                      deps_.library->ValidateAgentSkills(user_id, pins));
  for (const Pin& pin : validated) {
    ZX_RETURN_IF_ERROR(CheckAgentSkillRequirements(*deps_.library, user_id, pin));
  }
  return validated;
}

Result<std::vector<Pin>> AgentSkillChecks::InstalledAgentPins(std::string_view user_id) const {
  if (deps_.library == nullptr) return Fail(NotBuilt("技能库"));
  ZX_ASSIGN_OR_RETURN(std::vector<AgentCatalogItem> items, deps_.library->AgentCatalog(user_id));
  std::vector<Pin> pins;
  pins.reserve(items.size());
  for (const AgentCatalogItem& item : items) pins.push_back(item.pin);
  return pins;
}

// The library is a parameter so that the context path can pass its transaction-bound one. The
// first unmet requirement decides the error, an empty list passes, and a requirement not known
// here is refused, not ignored.
Status AgentSkillChecks::CheckAgentSkillRequirements(const Service& library,
                                                     std::string_view user_id,
                                                     const Pin& pin) const {
  ZX_ASSIGN_OR_RETURN(std::vector<std::string> requirements,
                      library.AgentRequirements(user_id, pin));
  for (const std::string& requirement : requirements) {
    if (requirement == "zolvex.zadavu") continue;
    if (requirement == "model.image") {
      return Fail(CapabilityUnavailable(
          "无法确认当前模型的图片输入支持。请暂时选择不要求图片理解的技能。"));
    }
    if (requirement != "model.audio" && requirement != "model.video") {
      return Fail(CapabilityUnavailable("这个技能要求尚未确认的能力：" + requirement));
    }
    // An unset callback counts as unavailable.
    if (!deps_.media_review_available || !deps_.media_review_available()) {
      return Fail(CapabilityUnavailable(
          "这个技能需要影音理解能力。请在模型配置中选择可用的默认多模态模型，再使用此技能。"));
    }
  }
  return Ok();
}

Result<std::vector<Pin>> AgentSkillChecks::ValidateSkillContextPins(
    const Service& bound, std::string_view user_id, const std::vector<Pin>& pins) const {
  auto validated = bound.ValidateAgentSkills(user_id, pins);
  if (!validated) {
    if (!IsSkillContextResourceError(validated.error())) return Fail(validated.error());
    std::set<std::string> skill_ids;
    for (const Pin& pin : pins) {
      // With a malformed pin or a repeated skill the list itself is at fault, so the first error
      // is returned without naming a pin.
      if (!ValidatePin(pin) || !skill_ids.insert(pin.skill_id).second) {
        return Fail(validated.error());
      }
    }
    // Read through the ledger's transaction too: it holds the one
    // connection until it ends.
    for (const Pin& pin : pins) {
      auto version = bound.AgentVersion(user_id, pin);
      if (version) continue;
      if (!IsSkillContextResourceError(version.error())) return Fail(version.error());
      AppError named = *FindAppError(version.error());
      // The reason is replaced and the skill id added, so the caller can tell which pin to drop;
      // the underlying error stays as the cause.
      named.reason = "skill_context_pin_unavailable";
      named.details = std::make_shared<const boost::json::object>(
          boost::json::object{{"skillId", pin.skill_id}});
      named.cause = version.error();
      return Fail(named);
    }
    // Every pin passed on the second try, so none can be named and the first error stands.
    return Fail(validated.error());
  }
  for (const Pin& pin : *validated) {
    ZX_RETURN_IF_ERROR(CheckAgentSkillRequirements(bound, user_id, pin));
  }
  return validated;
}

ContextPinValidator AgentSkillChecks::ContextValidator(std::string user_id) const {
  // The validator holds a copy of the user id but only a pointer to this object, which must
  // therefore outlive it.
  return [this, user_id = std::move(user_id)](
             const repository::Repository& tx,
             const std::vector<Pin>& pins) -> Result<std::vector<Pin>> {
    if (deps_.library == nullptr) return Fail(NotBuilt("技能库"));
    const Service bound = deps_.library->WithRepo(tx);
    return ValidateSkillContextPins(bound, user_id, pins);
  };
}

}  // namespace zolvex::skills
