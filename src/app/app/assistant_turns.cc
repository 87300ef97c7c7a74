// The workspace's turn ledger, over the repository and a copy of the
// canvas store.
#include "app/app/service.h"
#include "agents/assistantturns/ledger.h"
#include "agents/assistantturns/store.h"
#include "workbench/canvas/service.h"

namespace zolvex::app {

void Service::BuildTurns() {
  assistantturns::ServiceOptions o;
  o.store = std::shared_ptr<assistantturns::Store>(
      assistantturns::NewRepositoryStore(options_.repo ? Repo() : repository::Repository()));
  o.clock = clock_;
  if (!options_.data_dir.empty()) o.json_dir = options_.data_dir / "assistant-turns";
  if (options_.repo) o.zadavu = std::make_shared<const canvas::Service>(CanvasStore());
  o.log = options_.log.WithComponent("app");
  turns_ = std::make_shared<assistantturns::Service>(std::move(o));
}

assistantturns::Service& Service::TurnService() { return *turns_; }

}  // namespace zolvex::app
