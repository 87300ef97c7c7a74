// The owner's side of assistant production: the confirmation of a turn's
// production plan (the first batch admitted as tasks, the target nodes
// marked loading, a continuation armed when the plan goes on and the order
// marked submitted, all in one transaction), the readiness gate through
// which a production continuation submits its later batches, and the
// approval of a generation order, which for a turn's order is that
// confirmation and for an outside agent's order the operations' own
// approval.
//
// The flows hold only their ports and the ledger, which outlive them; each
// call runs its writes in one transaction of the workspace database, so
// they are safe from any thread.
#pragma once

#include <boost/json/fwd.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agents/assistantturns/record.h"
#include "agents/ops/generation_targets.h"
#include "base/kernel/error.h"
#include "store/model/assistant_records.h"
#include "store/repository/core/repository.h"

namespace zolvex::ops {
class Domain;
}

namespace zolvex::assistantturns {

class Service;

// The owner's confirmation of an assistant turn's production plan, as the
// confirmation card sends it. JSON: "zadavuId", "proposalId", "kind" (the
// kind of the first batch), "nodeIds" (the first batch), "targets" (the
// plan as the card showed it; may be empty), "continuePlan" (left out when
// false).
struct ProductionConfirmation {
  std::string zadavu_id;
  std::string proposal_id;
  std::string kind;
  std::vector<std::string> node_ids;
  std::vector<ops::GenerationTarget> targets;
  bool continue_plan = false;
};

// The confirmation a route body gives, the path's proposal id in place of
// the body's; 400 "请求体不是合法 JSON" when its targets do not read.
Result<ProductionConfirmation> ProductionConfirmationFromJson(const boost::json::object& body,
                                                              std::string_view proposal_id);

// The operations' domain bound to a handle: with a transaction, every read
// and write of the domain goes through it.
using DomainBinding =
    std::function<std::shared_ptr<ops::Domain>(const repository::Repository& handle)>;

// What the owner's routes ask of assistant production: Production below is
// the workspace's; a route test stands in its own.
class ProductionPort {
 public:
  virtual ~ProductionPort() = default;
  // The confirmation of the user's turn by `approver` ("ui" from the page,
  // "owner" for an order approved without a name). The admission answer,
  // with "continuationId" when the plan goes on.
  virtual Result<boost::json::value> ConfirmAssistantProduction(
      const std::string& user_id, const std::string& turn_id,
      const ProductionConfirmation& confirmation, std::string_view approver) const = 0;
  // The owner's approval of an order, in one transaction: an order already
  // submitted answers its stored summary; an assistant turn's order runs
  // the production confirmation of its turn; an outside agent's order is
  // checked against the current canvas and model configuration and
  // submitted. `approver` names who approved, "owner" when empty.
  virtual Result<boost::json::value> ApproveGenerationOrder(std::string_view user_id,
                                                            std::string_view proposal_id,
                                                            std::string_view approver) const = 0;
};

class Production final : public ProductionPort {
 public:
  struct Deps {
    // The workspace's turn ledger.
    const Service* ledger = nullptr;
    repository::Repository repo;
    // The domain that admits production targets (ops::ProductionAdmission).
    DomainBinding bind_domain;
  };
  explicit Production(Deps deps) : deps_(std::move(deps)) {}

  Result<boost::json::value> ConfirmAssistantProduction(const std::string& user_id,
                                                        const std::string& turn_id,
                                                        const ProductionConfirmation& confirmation,
                                                        std::string_view approver) const override;
  // The readiness gate of a production continuation's claim, inside the
  // claim's transaction: failures brought into the canvas, targets whose
  // references became ready submitted, and whether the assistant may go
  // on now.
  Result<bool> PrepareAssistantProduction(const repository::Repository& tx,
                                          const model::AssistantContinuation& row) const;
  Result<boost::json::value> ApproveGenerationOrder(std::string_view user_id,
                                                    std::string_view proposal_id,
                                                    std::string_view approver) const override;

 private:
  // The user's turn on the canvas, read on `tx`; another user's or
  // canvas's turn is the store's not-found error.
  Result<Record> TurnInTx(const repository::Repository& tx, const std::string& user_id,
                          const std::string& zadavu_id, const std::string& turn_id) const;
  Result<std::shared_ptr<ops::Domain>> Bind(const repository::Repository& handle) const;

  Deps deps_;
};

}  // namespace zolvex::assistantturns
