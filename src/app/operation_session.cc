/*
 * Gives the operations registry the domain it works on: task and resource reads, canvas node
 * writes, and the binding of results to nodes and messages. The service builds the registry once,
 * with a binder that turns a repository handle into a session. A handle bound to a transaction
 * gives a session whose canvas and repository both go through it; any other handle gives one over
 * the service's own store. Refusals met while binding a result are turned into binding errors
 * before they leave the session.
 */
#include "app/operation_session.h"

#include "app/service.h"
#include "app/task_output_ports.h"
#include "conversation/service.h"
#include "kernel/app_error.h"
#include "kernel/not_built.h"
#include "ops/default_table.h"
#include "ops/journal.h"
#include "ops/registry.h"
#include "repository/tasks/task_completion.h"

namespace zolvex::app {

// The clock is kept as a pointer and must outlive the session. When `in_transaction` is true, the
// canvas and the repository must already be over the same handle, since nothing here checks it.
OperationSession::OperationSession(canvas::Service canvas, repository::Repository repo,
                                   bool in_transaction, const Clock& clock)
    : canvas_(std::move(canvas)),
      repo_(std::move(repo)),
      in_transaction_(in_transaction),
      clock_(&clock) {}

Result<std::string> OperationSession::UserZadavuProject(std::string_view user_id,
                                                        std::string_view zadavu_id) {
  return canvas_.UserZadavuProject(user_id, zadavu_id);
}

// The user is part of the lookup here, while `Task` below goes by the task id alone. In both, a
// repository that is not valid is answered as "not found".
Result<model::Task> OperationSession::WorkspaceTask(std::string_view user_id,
                                                    std::string_view task_id) {
  if (!repo_.valid()) return Fail(repository::kErrNotFound);
  return repository::TaskForUser(repo_, user_id, task_id);
}

Result<model::Task> OperationSession::Task(std::string_view, std::string_view task_id) {
  if (!repo_.valid()) return Fail(repository::kErrNotFound);
  return repository::Task(repo_, task_id);
}

Result<std::vector<task::CanonicalOutput>> OperationSession::GenerationOutputs(
    std::string_view task_id) {
  return app::GenerationOutputs(&repo_, task_id);
}

Result<model::Resource> OperationSession::OwnedReadyResource(std::string_view user_id,
                                                             std::string_view resource_id) {
  return app::OwnedReadyResource(&repo_, user_id, resource_id);
}

Result<model::Asset> OperationSession::OwnedAsset(std::string_view user_id,
                                                  std::string_view asset_id) {
  return app::OwnedAsset(&repo_, user_id, asset_id);
}

Result<std::vector<ops::CreatedZadavuNode>> OperationSession::CreateUserZadavuNodes(
    std::string_view user_id, std::string_view zadavu_id,
    const std::vector<ops::ZadavuNodeDraft>& drafts, int64_t expected_revision) {
  std::vector<canvas::NodeDraft> in;
  // Filled by position, so the four values must stay in the order in which `canvas::NodeDraft`
  // declares its members.
  for (const auto& d : drafts) in.push_back({d.title, d.type, d.prompt, d.plugin_data});
  ZX_ASSIGN_OR_RETURN(auto created,
                      canvas_.CreateUserZadavuNodes(user_id, zadavu_id, in, expected_revision));
  std::vector<ops::CreatedZadavuNode> out;
  for (const auto& n : created.nodes) out.push_back({n.id, n.title, n.type});
  return out;
}

Status OperationSession::UpdateUserZadavuNodeFields(std::string_view user_id,
                                                    std::string_view zadavu_id,
                                                    std::string_view node_id,
                                                    std::string_view fields,
                                                    int64_t expected_revision) {
  ZX_RETURN_IF_ERROR(
      canvas_.UpdateUserZadavuNodeFields(user_id, zadavu_id, node_id, fields, expected_revision));
  return Ok();
}

// Works in two steps: the patch is prepared against the repository, then the canvas writes the
// prepared form. An error from preparing is returned as it is; only a refusal by the canvas is
// translated.
Result<taskbinding::NodeBindResult> OperationSession::BindExistingZadavuNode(
    std::string_view user_id, const taskbinding::NodePatch& p) {
  canvas::TaskOutputBind b = TaskOutputBindFromPatch(p);
  ZX_ASSIGN_OR_RETURN(PreparedNodeBind prepared,
                      PrepareZadavuNodeBind(repo_, user_id, std::move(b)));
  auto written = canvas_.BindTaskOutputToExistingNode(user_id, prepared.bind);
  if (!written) return Fail(CanvasRefusalAsBinding(written.error()));
  return taskbinding::NodeBindResult{written->revision, std::move(written->node)};
}

namespace {

// A conversation refusal in the form the binding pass reads: a conversation
// that moved is a stale revision to try again, one that is gone is deleted
// for the pass.
Error ConversationRefusalAsBinding(const Error& err) {
  const conversation::Error* c = err.As<conversation::Error>();
  // An error of another kind, such as one from storage, passes through unchanged and is not made
  // to look like a refusal.
  if (c == nullptr) return err;
  int status = c->status;
  std::string reason = c->reason;
  // Both reasons end as 409 "stale_revision", whatever status came with them. A reason not named
  // in either branch keeps its own status and text.
  if (reason == "conflict" || reason == "stale_revision") {
    status = 409;
    reason = "stale_revision";
  } else if (reason == "not_found") {
    status = 404;
    reason = "conversation_deleted";
  }
  AppError out = taskbinding::BindError(status, reason, c->message);
  // Keeps the conversation's own error within reach, since its first reason may have been replaced
  // above.
  out.cause = err;
  return out;
}

}  // namespace

Result<taskbinding::ConversationView> OperationSession::AttachMessageResult(
    std::string_view user_id, const taskbinding::MessageAttachInput& in) {
  if (!repo_.valid()) return Fail(WorkspaceNotInitialized());
  const conversation::Service over_repo = conversation::Service::New(&repo_, *clock_);
  // Inside a transaction the conversation service is bound to the session's handle through
  // `WithTx`, so the attached result is kept or undone together with the session's other writes.
  const conversation::Service conversations = in_transaction_ ? over_repo.WithTx(repo_) : over_repo;
  conversation::AttachInput input{in.conversation_id, in.message_id, in.task_id, in.effect_key,
                                  in.result_urls,     in.status,     in.content};
  auto written = conversations.AttachMessageResult(user_id, input);
  if (!written) return Fail(ConversationRefusalAsBinding(written.error()));
  return taskbinding::ConversationView{written->id, written->revision, written->deleted,
                                       written->document};
}

std::shared_ptr<ops::Domain> OperationDomainBinder::BindDomain(
    const repository::Repository& handle) {
  // Without a service the answer is a null domain and not an error, so the caller has to test the
  // pointer; `CancelTask` below reports the same state as an error.
  if (service_ == nullptr) return nullptr;
  return service_->BindDomain(handle);
}

Status OperationDomainBinder::VerifyOpenAssistantTurnInTx(const repository::Repository&,
                                                          std::string_view, std::string_view,
                                                          std::string_view) {
  return Fail(NotBuilt("助手轮次校验"));
}

Result<model::Task> OperationDomainBinder::CancelTask(const Context& ctx, std::string_view user_id,
                                                      std::string_view task_id) {
  if (service_ == nullptr) return Fail(WorkspaceNotInitialized());
  return service_->CancelTask(ctx, user_id, task_id);
}

std::shared_ptr<ops::Domain> Service::BindDomain(const repository::Repository& handle) {
  // The journal's transactions are immediate ones, which HoldsTransaction
  // does not count; any transaction the handle is bound to must be the one
  // the session reads and writes through.
  if (handle.conn().AsTx() != nullptr) {
    // The canvas store is rebound to the handle as well; otherwise node writes would go past the
    // transaction that the other writes use. The flag tells the session's users not to open one of
    // their own.
    return std::make_shared<OperationSession>(CanvasStore().WithRepository(handle), handle, true,
                                              GetClock());
  }
  // The handle is not used on this path. A service without a repository passes a default one, the
  // case that the `valid()` checks in the session are for.
  return std::make_shared<OperationSession>(
      CanvasStore(), options_.repo.value_or(repository::Repository()), false, GetClock());
}

ops::Registry& Service::OperationRegistry() {
  // Callers that arrive together wait for the first one, and the default operations are registered
  // inside the same block, so nobody gets a half-filled registry. The repository is read at this
  // moment: one set later would not reach the registry.
  std::call_once(operations_once_, [&] {
    ops::Store store(options_.repo.value_or(repository::Repository()));
    operations_ = std::make_shared<ops::Registry>(std::move(store),
                                                  std::make_shared<OperationDomainBinder>(this));
    ops::RegisterDefaultOps(*operations_);
  });
  return *operations_;
}

}  // namespace zolvex::app
