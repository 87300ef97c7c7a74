// The owner's confirmation of an assistant turn's production plan, as the
// confirmation card sends it. JSON: "zadavuId", "proposalId", "kind" (the
// kind of the first batch), "nodeIds" (the first batch), "targets" (the
// plan as the card showed it; may be empty), "continuePlan" (left out when
// false).
#pragma once

#include <string>
#include <vector>

#include "ops/generation_targets.h"

namespace zolvex::app {

struct AssistantProductionConfirmation {
  std::string zadavu_id;
  std::string proposal_id;
  std::string kind;
  std::vector<std::string> node_ids;
  std::vector<ops::GenerationTarget> targets;
  bool continue_plan = false;
};

}  // namespace zolvex::app
