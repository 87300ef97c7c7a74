// What a pinned skill must pass before an agent uses it: the library's own
// checks (enabled, the user's, of the pinned content), then every
// requirement the skill's release declares, against what this workspace can
// confirm. Also the check of the pins a change of an assistant session's
// skill context asks for, which names the one pin that cannot be used.
//
// AgentSkillChecks holds a pointer to the library, which outlives it, and
// its one port; it is safe from any thread when they are.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/skills/agent.h"
#include "base/kernel/error.h"
#include "store/repository/core/repository.h"

namespace zolvex::skills {

class Service;

// Checks pins inside the change's transaction (the ledger's skill pin
// validator) and answers the pins to store.
using ContextPinValidator = std::function<Result<std::vector<Pin>>(const repository::Repository& tx,
                                                                   const std::vector<Pin>& pins)>;

// What the assistant's routes ask of the skills agents may use: a turn's
// pins checked, the user's installed pins and the validator of a skill
// context change. AgentSkillChecks below is the workspace's; a route test
// stands in its own.
class AgentSkillsPort {
 public:
  virtual ~AgentSkillsPort() = default;
  // The library's check of one turn's pins, then the requirements of each
  // pin in order.
  virtual Result<std::vector<Pin>> ValidateAgentSkills(std::string_view user_id,
                                                       const std::vector<Pin>& pins) const = 0;
  // The pins of the user's installed agent skills, each with its name.
  virtual Result<std::vector<Pin>> InstalledAgentPins(std::string_view user_id) const = 0;
  // The check of a skill context change's pins over the library bound to
  // the ledger's transaction.
  virtual ContextPinValidator ContextValidator(std::string user_id) const = 0;
};

class AgentSkillChecks final : public AgentSkillsPort {
 public:
  struct Deps {
    // The workspace's skills library.
    const Service* library = nullptr;
    // Whether media review can run now: a default multimodal model of the
    // fixed review model resolves. Unset, it cannot.
    std::function<bool()> media_review_available;
  };
  explicit AgentSkillChecks(Deps deps) : deps_(std::move(deps)) {}

  Result<std::vector<Pin>> ValidateAgentSkills(std::string_view user_id,
                                               const std::vector<Pin>& pins) const override;
  Result<std::vector<Pin>> InstalledAgentPins(std::string_view user_id) const override;
  // Refuses (409 "skill_capability_unavailable") a pinned version that
  // requires what this workspace cannot confirm.
  Status CheckAgentSkillRequirements(const Service& library, std::string_view user_id,
                                     const Pin& pin) const;
  // The library's check of the pins (`bound` to the ledger's transaction),
  // then each pin's requirements. A pin whose version is missing or
  // unusable is named: reason "skill_context_pin_unavailable" with details
  // {"skillId"}, the library's status and message kept.
  Result<std::vector<Pin>> ValidateSkillContextPins(const Service& bound, std::string_view user_id,
                                                    const std::vector<Pin>& pins) const;
  // ValidateSkillContextPins over the library bound to each transaction.
  ContextPinValidator ContextValidator(std::string user_id) const override;

 private:
  Deps deps_;
};

}  // namespace zolvex::skills
