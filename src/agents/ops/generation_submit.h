// The one gate through which planned generations become tasks:
// zadavu.generation.submit (and its in-place form zadavu.generation.regenerate)
// rebuilds the targets from the current canvas, checks that nothing changed
// since the order was proposed, checks the approval the caller's mode asks
// for and the readiness of the references, and hands the targets to the
// workspace's task admission, exactly once per order. Also the owner's
// approval of an outside agent's order, the listing of orders and the
// release of canvas nodes that are to receive a new generation.
//
// Handlers run inside the operation's transaction; every port call goes
// through the bound domain. No state is kept between calls.
#pragma once

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/ops/generation_orders.h"
#include "agents/ops/generation_targets.h"
#include "agents/ops/ports.h"
#include "agents/ops/registry.h"
#include "base/kernel/error.h"
#include "store/model/task_records.h"
#include "store/repository/core/repository.h"

namespace zolvex::ops {

// Optional domain capability: the admission of an outside caller's targets
// (releasing their nodes first), one task per target.
class ExternalGenerationAdmission {
 public:
  virtual ~ExternalGenerationAdmission() = default;
  virtual Result<boost::json::value> SubmitExternalGeneration(
      std::string_view user_id, std::string_view operation_id, std::string_view zadavu_id,
      const std::vector<GenerationTarget>& targets, bool regenerate) = 0;
};

// Optional domain capability: the admission of a confirmed assistant turn's
// targets.
class AuthorizedGenerationAdmission {
 public:
  virtual ~AuthorizedGenerationAdmission() = default;
  virtual Result<boost::json::value> SubmitAuthorizedGeneration(
      std::string_view user_id, std::string_view turn_id, std::string_view zadavu_id,
      const std::vector<GenerationTarget>& targets) = 0;
};

// Optional domain capability: the task a canvas node is linked to and the
// outcome that decides whether it may be generated again.
class GenerationTaskLinks {
 public:
  virtual ~GenerationTaskLinks() = default;
  // The user's task by client operation id when that is not empty, else by
  // id; nullopt when there is none.
  virtual Result<std::optional<model::Task>> LinkedGenerationTask(
      std::string_view user_id, std::string_view client_operation_id, std::string_view task_id) = 0;
  virtual Result<model::TaskOutcome> GenerationTaskOutcome(std::string_view user_id,
                                                           const model::Task& task) = 0;
};

// An assistant turn's confirmed plan.
struct GenerationAuthorization {
  std::string source_turn_id;
  std::string proposal_id;
  std::vector<GenerationTarget> targets;
  bool SamePlan(const GenerationAuthorization& other) const;
};

// Optional domain capability: a batch of a plan's targets made tasks on the
// domain's transaction (each found again by its client operation id
// "proposal:<proposal>:<node>" when it exists), the target nodes marked
// loading and the canvas committed once when anything changed. The
// confirmation of an assistant's production plan and its continuations
// submit through it.
class ProductionAdmission {
 public:
  virtual ~ProductionAdmission() = default;
  virtual Result<boost::json::value> AdmitProductionTargets(
      std::string_view user_id, std::string_view zadavu_id,
      const std::vector<GenerationTarget>& batch, const GenerationAuthorization& authorization) = 0;
};

// The 36 node metadata keys that tie a node to a generation task.
const std::vector<std::string_view>& GenerationTaskMetadataKeys();

Result<boost::json::value> AdmitGeneration(OpContext& ctx, std::string_view params,
                                           bool regenerate);
Result<boost::json::value> OpGenerationSubmit(OpContext& ctx, std::string_view params);
Result<boost::json::value> OpGenerationRegenerate(OpContext& ctx, std::string_view params);
Result<boost::json::value> OpGenerationOrderList(OpContext& ctx, std::string_view params);

// Release of the target nodes before a new generation: the failed variant
// releases failures that may be retried, the ended variant also finished
// results (clearing their output) and every failure not blocked. The first
// node that may not be released refuses the whole release.
Status ReleaseFailedGenerationNodes(Domain* domain, std::string_view user_id,
                                    std::string_view zadavu_id,
                                    const std::vector<GenerationTarget>& targets);
Status ReleaseEndedGenerationNodes(Domain* domain, std::string_view user_id,
                                   std::string_view zadavu_id,
                                   const std::vector<GenerationTarget>& targets);

// The owner's approval of an outside order, in the caller's transaction:
// the targets rebuilt from the current canvas are submitted when the canvas
// revision, the model configuration and the frozen targets still hold.
Result<boost::json::value> ApproveExternalGenerationOrderInTx(const repository::Repository& tx,
                                                              Domain* domain,
                                                              std::string_view user_id,
                                                              std::string_view proposal_id,
                                                              std::string_view approver);

// The rules that bind an assistant turn to the one plan the owner
// confirmed for it, over the order rows and, for turns recorded before
// orders, the turn's authorisation JSON.
struct ConfirmedPlan {
  GenerationAuthorization plan;
  bool from_legacy = false;
};
// nullopt unless the trimmed text decodes as an authorisation.
std::optional<GenerationAuthorization> ParseLegacyAuthorization(std::string_view text);
// The turn's submitted, owner-confirmed order, newest first.
Result<std::optional<GenerationOrder>> LookupTurnSubmittedOrderInTx(
    const repository::Repository& tx, std::string_view user_id, std::string_view zadavu_id,
    std::string_view turn_id);
// The plan targets a confirmation of the proposal in the turn stands for.
Result<std::vector<GenerationTarget>> ResolveProposalTargetsForConfirmInTx(
    const repository::Repository& tx, std::string_view user_id, std::string_view zadavu_id,
    std::string_view turn_id, std::string_view proposal_id,
    const std::vector<GenerationTarget>& targets, std::string_view legacy_json);
// Ok when the candidate plan is the one the turn already confirmed, or
// when the turn confirmed none.
Status ValidateTurnOrderConflictInTx(const repository::Repository& tx, std::string_view user_id,
                                     std::string_view zadavu_id, std::string_view turn_id,
                                     std::string_view legacy_json, std::string_view source_turn_id,
                                     std::string_view proposal_id,
                                     const std::vector<GenerationTarget>& targets);
Result<std::optional<ConfirmedPlan>> LookupConfirmedOrderPlanInTx(
    const repository::Repository& tx, std::string_view user_id, std::string_view zadavu_id,
    std::string_view source_turn_id, std::string_view proposal_id, std::string_view legacy_json);
// The plan a turn (or the continuation it runs) may submit.
Result<std::optional<ConfirmedPlan>> ResolveAuthorizedOrderForTurnInTx(
    const repository::Repository& tx, std::string_view user_id, std::string_view zadavu_id,
    std::string_view turn_id, std::string_view legacy_json);

// Whether an existing production task still is the task of the target.
Status ValidateProductionTask(const model::Task& task, std::string_view zadavu_id,
                              const GenerationTarget& target);

}  // namespace zolvex::ops
