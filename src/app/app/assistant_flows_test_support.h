// The assistant's flows over an application service, built by the
// composition root's own builder (BuildAssistantTurnFlows): the production
// confirmation and order approval, the turn media checks and the turn
// lifecycle, each over the service's ledger, its operation sessions and
// registry, its project service and the workspace's support trace. For the
// package's tests.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "agents/assistantturns/ledger.h"
#include "app/app/application.h"
#include "app/app/builder.h"
#include "app/app/workspace_diagnostics.h"

namespace zolvex::app::testsupport {

class AssistantFlows {
 public:
  AssistantFlows(Application& svc, WorkspaceDiagnostics& diagnostics, repository::Repository repo,
                 assistantturns::ScopeFactory scope = nullptr)
      : ledger_(svc.Options().turns) {
    BuildAssistantTurnFlows(flows_, svc, diagnostics, std::move(repo), std::move(scope), Logger());
  }

  assistantturns::Production& production() { return *flows_.production; }
  assistantturns::TurnMedia& media() { return *flows_.media; }
  assistantturns::TurnLifecycle& lifecycle() { return *flows_.lifecycle; }
  // The claim of the continuation pass, through the production's gate.
  Result<assistantturns::ContinuationView> Claim(const std::string& user_id,
                                                 const std::string& id) {
    return ledger_->ClaimContinuation(
        user_id, id,
        [this](const repository::Repository& tx, const model::AssistantContinuation& row) {
          return flows_.production->PrepareAssistantProduction(tx, row);
        });
  }

 private:
  AssistantTurnFlows flows_;
  const assistantturns::Service* ledger_;
};

}  // namespace zolvex::app::testsupport
