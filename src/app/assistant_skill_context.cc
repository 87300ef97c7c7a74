// The application's side of a change to an assistant session's skill
// context: the validator the turn ledger runs inside its transaction, which
// checks the requested pins against the skills library and the skills'
// requirements and names the one pin that cannot be used.
#include <boost/json.hpp>
#include <set>

#include "app/service.h"
#include "assistantturns/ledger.h"
#include "kernel/app_error.h"
#include "repository/core/repository.h"
#include "skills/service.h"

namespace zolvex::app {
namespace {

// A pin that names something missing or unusable, as opposed to a failure
// of the system.
bool IsSkillContextResourceError(const zolvex::Error& e) {
  const AppError* a = FindAppError(e);
  if (a == nullptr || a->status < 400 || a->status > 499) return false;
  if (a->reason != "conflict" && a->reason != "forbidden" && a->reason != "invalid_argument") {
    return false;
  }
  return !a->cause || a->cause->Is(repository::kErrNotFound);
}

}  // namespace

zolvex::Result<std::vector<skills::Pin>> Service::ValidateAssistantSkillContextPins(
    const skills::Service& bound, std::string_view user_id, const std::vector<skills::Pin>& pins) {
  auto validated = bound.ValidateAgentSkills(user_id, pins);
  if (!validated) {
    if (!IsSkillContextResourceError(validated.error())) return Fail(validated.error());
    std::set<std::string> skill_ids;
    for (const skills::Pin& pin : pins) {
      if (!skills::ValidatePin(pin) || !skill_ids.insert(pin.skill_id).second) {
        return Fail(validated.error());
      }
    }
    // Read through the ledger's transaction too: it holds the one
    // connection until it ends.
    for (const skills::Pin& pin : pins) {
      auto version = bound.AgentVersion(user_id, pin);
      if (version) continue;
      if (!IsSkillContextResourceError(version.error())) return Fail(version.error());
      AppError named = *FindAppError(version.error());
      named.reason = "skill_context_pin_unavailable";
      named.details = std::make_shared<const boost::json::object>(
          boost::json::object{{"skillId", pin.skill_id}});
      named.cause = version.error();
      return Fail(named);
    }
    return Fail(validated.error());
  }
  for (const skills::Pin& pin : *validated) {
    ZX_RETURN_IF_ERROR(CheckAgentSkillRequirements(bound, user_id, pin));
  }
  return validated;
}

namespace {

// The validator over the skills library bound to the ledger's transaction.
assistantturns::SkillPinValidator PinValidator(Service* service, const std::string& user_id) {
  return [service, user_id](
             const repository::Repository& tx,
             const std::vector<skills::Pin>& pins) -> zolvex::Result<std::vector<skills::Pin>> {
    const skills::Service bound = service->SkillsDomain()->WithRepo(tx);
    return service->ValidateAssistantSkillContextPins(bound, user_id, pins);
  };
}

}  // namespace

zolvex::Result<assistantturns::SkillContext> Service::ChangeAssistantSkillContext(
    const std::string& user_id, const std::string& zadavu_id,
    const assistantturns::SkillContextChange& change) {
  return TurnService().ChangeSkillContextValidated(user_id, zadavu_id, change,
                                                   PinValidator(this, user_id));
}

zolvex::Result<assistantturns::SkillContext> Service::LoadAssistantTurnSkillContext(
    const std::string& user_id, const std::string& zadavu_id, const std::string& turn_id,
    const assistantturns::SkillContextChange& change) {
  return TurnService().LoadTurnSkillContextValidated(user_id, zadavu_id, turn_id, change,
                                                     PinValidator(this, user_id));
}

}  // namespace zolvex::app
