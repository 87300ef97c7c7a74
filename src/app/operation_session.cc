#include "app/operation_session.h"

#include "app/service.h"
#include "kernel/not_built.h"
#include "ops/default_table.h"
#include "ops/journal.h"
#include "ops/registry.h"
#include "repository/tasks/task_completion.h"

namespace zolvex::app {

OperationSession::OperationSession(canvas::Service canvas, repository::Repository repo,
                                   bool in_transaction)
    : canvas_(std::move(canvas)), repo_(std::move(repo)), in_transaction_(in_transaction) {}

Result<std::string> OperationSession::UserZadavuProject(std::string_view user_id,
                                                        std::string_view zadavu_id) {
  return canvas_.UserZadavuProject(user_id, zadavu_id);
}

Result<model::Task> OperationSession::WorkspaceTask(std::string_view user_id,
                                                    std::string_view task_id) {
  if (!repo_.valid()) return Fail(repository::kErrNotFound);
  return repository::TaskForUser(repo_, user_id, task_id);
}

std::shared_ptr<ops::Domain> OperationDomainBinder::BindDomain(
    const repository::Repository& handle) {
  if (service_ == nullptr) return nullptr;
  return service_->BindDomain(handle);
}

Status OperationDomainBinder::VerifyOpenAssistantTurnInTx(const repository::Repository&,
                                                          std::string_view, std::string_view,
                                                          std::string_view) {
  return Fail(NotBuilt("助手轮次校验"));
}

std::shared_ptr<ops::Domain> Service::BindDomain(const repository::Repository& handle) {
  // The journal's transactions are immediate ones, which HoldsTransaction
  // does not count; any transaction the handle is bound to must be the one
  // the session reads and writes through.
  if (handle.conn().AsTx() != nullptr) {
    return std::make_shared<OperationSession>(CanvasStore().WithRepository(handle), handle, true);
  }
  return std::make_shared<OperationSession>(
      CanvasStore(), options_.repo.value_or(repository::Repository()), false);
}

ops::Registry& Service::OperationRegistry() {
  std::call_once(operations_once_, [&] {
    ops::Store store(options_.repo.value_or(repository::Repository()));
    operations_ = std::make_shared<ops::Registry>(std::move(store),
                                                  std::make_shared<OperationDomainBinder>(this));
    ops::RegisterDefaultOps(*operations_);
  });
  return *operations_;
}

}  // namespace zolvex::app
