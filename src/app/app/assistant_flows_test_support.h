// The assistant's flows over an application service, wired as the
// composition root wires them: the production confirmation and order
// approval, the turn media checks and the turn lifecycle, each over the
// service's ledger, its operation sessions and registry, its project
// service and its support trace. For the package's tests.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "app/app/diagnostics_glue.h"
#include "app/app/operation_session.h"
#include "app/app/service.h"
#include "agents/assistantturns/ledger.h"
#include "agents/assistantturns/production.h"
#include "agents/assistantturns/turn_lifecycle.h"
#include "agents/assistantturns/turn_media.h"
#include "agents/project/project_search.h"
#include "agents/project/service.h"

namespace zolvex::app::testsupport {

class AssistantFlows {
 public:
  AssistantFlows(Service& svc, WorkspaceDiagnostics& diagnostics, repository::Repository repo,
                 assistantturns::ScopeFactory scope = nullptr)
      : production_({&svc.TurnService(), repo, Binding(svc)}),
        media_({&svc.TurnService(), repo, Binding(svc), &svc.OperationRegistry(), std::move(scope),
                ProjectReference(svc, repo)}),
        lifecycle_({&svc.TurnService(), repo, [&diagnostics] { return diagnostics.SupportTrace(); },
                    &svc.GetClock(), Logger()}),
        ledger_(&svc.TurnService()) {}

  assistantturns::Production& production() { return production_; }
  assistantturns::TurnMedia& media() { return media_; }
  assistantturns::TurnLifecycle& lifecycle() { return lifecycle_; }
  // The claim of the continuation pass, through the production's gate.
  Result<assistantturns::ContinuationView> Claim(const std::string& user_id,
                                                 const std::string& id) {
    return ledger_->ClaimContinuation(
        user_id, id,
        [this](const repository::Repository& tx, const model::AssistantContinuation& row) {
          return production_.PrepareAssistantProduction(tx, row);
        });
  }

 private:
  static assistantturns::DomainBinding Binding(Service& svc) {
    return [&svc](const repository::Repository& handle) -> std::shared_ptr<ops::Domain> {
      return svc.BindDomain(handle);
    };
  }
  static decltype(assistantturns::TurnMedia::Deps::project_reference) ProjectReference(
      Service& svc, repository::Repository repo) {
    return [&svc, repo](std::string_view user, std::string_view zadavu, std::string_view kind,
                        std::string_view id) -> Status {
      project::ProjectSearchPorts ports;
      ports.active_project = [&svc](std::string_view u, std::string_view p) -> Status {
        const project::Service* projects = svc.ProjectService();
        if (projects == nullptr) return Fail(WorkspaceNotInitialized());
        ZX_RETURN_IF_ERROR(projects->Active(u, p));
        return Ok();
      };
      return project::ValidateProjectReference(repo, ports, user, zadavu, kind, id);
    };
  }

  assistantturns::Production production_;
  assistantturns::TurnMedia media_;
  assistantturns::TurnLifecycle lifecycle_;
  const assistantturns::Service* ledger_;
};

}  // namespace zolvex::app::testsupport
