// The application's side of assistant continuations: the workspace's turn
// ledger and the pass that claims pending continuations for the submitter.
#include "app/service.h"
#include "assistantturns/ledger.h"
#include "assistantturns/store.h"

namespace zolvex::app {

assistantturns::Service& Service::TurnService() {
  std::call_once(turns_once_, [this] {
    assistantturns::ServiceOptions o;
    o.store = std::shared_ptr<assistantturns::Store>(assistantturns::NewRepositoryStore(
        options_.repo ? Repo() : repository::Repository()));
    o.clock = clock_;
    if (!options_.data_dir.empty()) o.json_dir = options_.data_dir / "assistant-turns";
    turns_ = std::make_shared<assistantturns::Service>(std::move(o));
  });
  return *turns_;
}


zolvex::Result<assistantturns::ContinuationView> Service::ClaimAssistantContinuation(
    const std::string& user_id, const std::string& id) {
  // The production readiness of the continuation's confirmed order is not
  // decided here yet: the claim answers on its tasks' results alone.
  return TurnService().ClaimContinuation(user_id, id, nullptr);
}

void Service::SetAssistantContinuationSubmitter(ContinuationSubmitter submitter) {
  RecoverAssistantContinuations(Context::Background());  // makes the pass; no submitter yet
  continuation_pass_->SetSubmitter(std::move(submitter));
}

void Service::RecoverAssistantContinuations(const Context& ctx) {
  std::call_once(continuation_pass_once_, [this] {
    ContinuationPassPorts ports;
    ports.pending = [this](const std::string& after, int limit) {
      return TurnService().PendingContinuations(after, limit);
    };
    ports.claim = [this](const std::string& user_id, const std::string& id) {
      return ClaimAssistantContinuation(user_id, id);
    };
    ports.run_task = [this](std::function<void()> job) { return RunWorkerTask(std::move(job)); };
    ports.draining = [this] { return IsDraining(); };
    ports.log = options_.log.WithComponent("app");
    continuation_pass_ = std::make_unique<AssistantContinuationPass>(std::move(ports));
  });
  continuation_pass_->Run(ctx);
}

}  // namespace zolvex::app
