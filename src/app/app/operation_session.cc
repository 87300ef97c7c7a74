/*
 * Carries the calls of the operations registry to the canvas, task, library and conversation
 * services, and converts inputs, results and refusals between the two sides. BuildOperations gives
 * the registry a binder, which makes an OperationSession for a repository handle. A session on a
 * transaction reads and writes the canvas through it; a session on a read connection also looks in
 * a memo shared by the binder's read sessions. The ports a session offers are its own members, so
 * they live only as long as it does. Inside a transaction, UserZadavuProject leaves the row it
 * read for UpdateUserZadavuNodeFields to use once.
 */
#include "app/app/operation_session.h"

#include "agents/assistant/assistant_models.h"
#include "agents/assistantturns/error.h"
#include "agents/assistantturns/ledger.h"
#include "agents/ops/default_table.h"
#include "agents/ops/error.h"
#include "agents/ops/journal.h"
#include "agents/ops/registry.h"
#include "agents/project/project_search.h"
#include "agents/project/service.h"
#include "app/app/application.h"
#include "app/app/generation_road.h"
#include "app/app/service_steps.h"
#include "app/app/task_output_ports.h"
#include "app/app/task_road.h"
#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "base/kernel/not_built.h"
#include "base/kernel/text.h"
#include "library/asset/library.h"
#include "store/repository/creation/creation_conversation_store.h"
#include "store/repository/tasks/task_completion.h"
#include "tasks/task/progress.h"
#include "tasks/task/retry_and_cancel.h"
#include "tasks/task/service.h"
#include "workbench/canvas/library_page.h"
#include "workbench/conversation/service.h"

namespace zolvex::app {

// Takes a canvas service that BindOperationSession has already matched to the repository. The flag
// in_transaction must agree with the handle: it decides whether canvas reads keep their row and
// whether conversation writes are bound to the transaction.
OperationSession::OperationSession(const OperationSessionParts& parts, canvas::Service canvas,
                                   repository::Repository repo, bool in_transaction)
    : parts_(parts),
      canvas_(std::move(canvas)),
      repo_(std::move(repo)),
      in_transaction_(in_transaction) {}

// The form for read sessions. canvas_ stays empty until canvas() is first called, so a session
// that reads only tasks does not build a canvas service.
OperationSession::OperationSession(const OperationSessionParts& parts, repository::Repository repo)
    : parts_(parts), repo_(std::move(repo)), in_transaction_(false) {}

canvas::Service& OperationSession::canvas() {
  // Built once over the session's own repository and then kept, so later calls share one service.
  // The reference handed out is to a member and ends with the session.
  if (!canvas_) canvas_ = parts_.canvas.WithRepository(repo_);
  return *canvas_;
}

// The pointers lead to members of this session, with one object filling several slots: tasks_
// serves both the render and the wait. A caller has to keep the session alive while it uses any of
// them. The designated initializers must stay in the order in which ops::Ports declares its
// fields, or the code does not compile.
ops::Ports OperationSession::OfferedPorts() {
  return {.project_creator = &projects_,
          .project_deleter = &projects_,
          .project_search = &projects_,
          .project_exporter = &projects_,
          .timeline_render = &tasks_,
          .model_catalog = &generation_,
          .model_resolver = &generation_,
          .order_recorder = &generation_,
          .server_pricing = &generation_,
          .task_links = &generation_,
          .external_generation = &generation_,
          .authorized_generation = &generation_,
          .production_admission = &generation_,
          .media_opener = &media_,
          .media_reviewer = &media_,
          .task_wait = &tasks_,
          .skill_catalog = &skills_,
          .skill_resources = &skills_,
          .skill_market = &skills_,
          .skill_publishing = &skills_,
          .skill_scripts = &skills_};
}

Result<std::string> OperationSession::UserZadavuProject(std::string_view user_id,
                                                        std::string_view zadavu_id) {
  // Dropped before anything else, so that a memo hit or a failed read cannot leave the row of an
  // earlier canvas behind for the next UpdateUserZadavuNodeFields.
  read_canvas_ = {};
  // Without a memo there is no stamp, and the call is a plain read. The stamp is taken before the
  // read and used again to keep the text, so a write that lands in between cannot get the older
  // text filed under a newer stamp.
  const std::optional<ReadMemo::Stamp> stamp =
      memo_ != nullptr ? ReadMemo::StampOf(repo_) : std::nullopt;
  if (stamp) {
    if (std::optional<std::string> kept = memo_->Canvas(*stamp, user_id, zadavu_id)) return *kept;
  }
  // The row is asked for only in a transaction, where a write by the same session may follow.
  // Elsewhere a null pointer is passed and read_canvas_ stays empty.
  Result<std::string> text =
      canvas().UserZadavuProject(user_id, zadavu_id, in_transaction_ ? &read_canvas_ : nullptr);
  // Only a successful read is kept; after a failure the next call goes to the repository again.
  if (stamp && text) memo_->KeepCanvas(*stamp, user_id, zadavu_id, *text);
  return text;
}

// Works in two layers. A hit on the client text skips both the read and the sanitizing; a miss
// goes through UserZadavuProject, which may still find the stored text in the memo, so that only
// the sanitizing is done again.
Result<std::string> OperationSession::UserZadavuClientText(std::string_view user_id,
                                                           std::string_view zadavu_id) {
  const std::optional<ReadMemo::Stamp> stamp =
      memo_ != nullptr ? ReadMemo::StampOf(repo_) : std::nullopt;
  if (stamp) {
    if (std::optional<std::string> kept = memo_->ClientCanvas(*stamp, user_id, zadavu_id)) {
      return *kept;
    }
  }
  ZX_ASSIGN_OR_RETURN(std::string text, UserZadavuProject(user_id, zadavu_id));
  ZX_ASSIGN_OR_RETURN(std::string shown, ops::SanitizedJsonText(text));
  // The sanitized text has an entry of its own, apart from the stored text, so the two forms of
  // one canvas do not replace each other.
  if (stamp) memo_->KeepClientCanvas(*stamp, user_id, zadavu_id, shown);
  return shown;
}

Result<model::Task> OperationSession::WorkspaceTask(std::string_view user_id,
                                                    std::string_view task_id) {
  // A service without a repository gets a default one from BindOperationSession, which is not
  // valid. Such a session answers "not found" here and does not query it.
  if (!repo_.valid()) return Fail(repository::kErrNotFound);
  return repository::TaskForUser(repo_, user_id, task_id);
}

Result<model::Task> OperationSession::Task(std::string_view, std::string_view task_id) {
  if (!repo_.valid()) return Fail(repository::kErrNotFound);
  return repository::Task(repo_, task_id);
}

Result<std::vector<task::CanonicalOutput>> OperationSession::GenerationOutputs(
    std::string_view task_id) {
  // The app:: prefix is needed. Inside this member the bare name would find the member itself and
  // not the free function; the two lookups below are qualified for the same reason.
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

// All drafts go to the canvas in a single call under one expected revision, so there is one
// revision check for the batch and not one per node. Only the id, title and type of each created
// node are passed back.
Result<std::vector<ops::CreatedCanvasNode>> OperationSession::CreateUserZadavuNodes(
    std::string_view user_id, std::string_view zadavu_id,
    const std::vector<ops::CanvasNodeDraft>& drafts, int64_t expected_revision) {
  std::vector<canvas::NodeDraft> in;
  for (const auto& d : drafts) in.push_back({d.title, d.type, d.prompt, d.plugin_data});
  ZX_ASSIGN_OR_RETURN(auto created,
                      canvas().CreateUserZadavuNodes(user_id, zadavu_id, in, expected_revision));
  std::vector<ops::CreatedCanvasNode> out;
  for (const auto& n : created.nodes) out.push_back({n.id, n.title, n.type});
  return out;
}

Result<taskbinding::NodeBindResult> OperationSession::BindExistingZadavuNode(
    std::string_view user_id, const taskbinding::NodePatch& p) {
  canvas::TaskOutputBind b = TaskOutputBindFromPatch(p);
  // The bind is prepared against the session's repository first, and the canvas is written only if
  // that succeeds. A failure here goes back as it is, while a refusal of the write below is turned
  // into the form the binding pass reads.
  ZX_ASSIGN_OR_RETURN(PreparedNodeBind prepared,
                      PrepareZadavuNodeBind(repo_, user_id, std::move(b)));
  auto written = canvas().BindTaskOutputToExistingNode(user_id, prepared.bind);
  if (!written) return Fail(CanvasRefusalAsBinding(written.error()));
  return taskbinding::NodeBindResult{written->revision, std::move(written->node),
                                     std::move(written->also_changed)};
}

namespace {

// Fills only the five summary fields. The document, the earlier state and the edited node keep
// their defaults unless the caller sets them.
ops::CanvasWriteSummary WriteSummary(const canvas::UserDataSummary& s) {
  return ops::CanvasWriteSummary{s.id, s.title, s.revision, s.created_at, s.updated_at};
}

// A commit's summary with the row form it stored, taken out of it; what
// else the commit hands back is the caller's to take.
ops::CanvasWriteSummary TakeWriteSummary(canvas::Service::CommitResult& c) {
  ops::CanvasWriteSummary out = WriteSummary(c.summary);
  out.document = std::move(c.document);
  return out;
}

// A task the user does not have is no task, not a failure.
Result<std::optional<model::Task>> Found(Result<model::Task> task) {
  if (task) return std::optional<model::Task>(std::move(*task));
  if (task.error().Is(repository::kErrNotFound)) return std::optional<model::Task>();
  return Fail(task.error());
}

}  // namespace

Result<taskbinding::ConversationView> OperationSession::UserConversation(
    std::string_view user_id, std::string_view conversation_id) {
  if (!repo_.valid()) return Fail(repository::kErrNotFound);
  ZX_ASSIGN_OR_RETURN(
      model::CreationConversation c,
      repository::CreationConversation(repo_, Trim(user_id), Trim(conversation_id)));
  // A deleted conversation still returns its id, revision and deleted flag, but with an empty
  // document, so a caller can tell that it is gone without being handed its old content.
  return taskbinding::ConversationView{c.conversation_id, c.revision, c.deleted,
                                       c.deleted ? std::string() : c.document};
}

// Chooses where task reads go. Unless ReadTasksOnRepository was called, they use the service's
// shared task service; otherwise a read-only one over the session's repository is built on first
// use and kept, so repeated reads do not build it again.
const task::Service& OperationSession::Tasks() {
  if (!tasks_on_repo_) return parts_.tasks;
  if (!repo_tasks_) {
    repo_tasks_ = ReadOnlyTaskService(
        TaskDomainParts{
            .options = parts_.settings, .road = parts_.road, .deliverer = parts_.deliverer},
        repo_);
  }
  return *repo_tasks_;
}

Result<std::optional<model::Task>> OperationSession::UserTask(std::string_view user_id,
                                                              std::string_view task_id) {
  return Found(Tasks().Get(user_id, task_id));
}

// A lighter read than UserTask, meant to be repeated: it asks the task service for the state only,
// and a task unchanged since the last stamp comes from the memo. What is returned is stripped in
// the same way on both paths.
Result<std::optional<model::Task>> OperationSession::UserTaskState(std::string_view user_id,
                                                                   std::string_view task_id) {
  const std::optional<ReadMemo::Stamp> stamp =
      memo_ != nullptr ? ReadMemo::StampOf(repo_) : std::nullopt;
  if (stamp) {
    if (std::optional<model::Task> kept = memo_->TaskState(*stamp, user_id, task_id)) {
      // A download's progress lives in memory, not in the file: it is
      // never kept.
      kept->delivery = parts_.road.DeliveryProgress().ForTask(kept->id);
      return kept;
    }
  }
  // A task that is not found returns on the next statement and is not kept, so asking again for
  // the same id goes back to the repository.
  ZX_ASSIGN_OR_RETURN(std::optional<model::Task> task, Found(Tasks().State(user_id, task_id)));
  if (!task) return task;
  // Nothing the client view would have made fit to show leaves here.
  model::Task& t = *task;
  // The fields are cleared before the copy for the memo is made below, so the memo does not hold
  // them either. Moving that copy ahead of this block would let a later hit return what a first
  // read leaves out.
  t.input_json.clear();
  t.result_json.clear();
  t.text_draft.clear();
  t.error.clear();
  t.error_code.clear();
  t.failure_diagnostics.reset();
  t.workflow_source_cipher.clear();
  t.logical_model_revision_id.clear();
  t.route_id.clear();
  t.channel_model_id.clear();
  if (stamp) {
    // The copy loses its delivery progress while the task returned now keeps it. A hit then fills
    // the progress in fresh; a kept value would show a download standing still until the stamp
    // changed.
    model::Task kept = t;
    kept.delivery.reset();
    memo_->KeepTaskState(*stamp, user_id, task_id, std::move(kept));
  }
  return task;
}

// Returns one result per entry of GetEach, in the same order, so one bad id does not spoil the
// rest. If the entries are a task, a "not found" and another error, the caller gets a task, an
// empty optional and a failure.
std::vector<Result<std::optional<model::Task>>> OperationSession::UserTasks(
    std::string_view user_id, const std::vector<std::string>& task_ids) {
  std::vector<Result<std::optional<model::Task>>> out;
  out.reserve(task_ids.size());
  for (Result<model::Task>& task : Tasks().GetEach(user_id, task_ids)) {
    out.push_back(Found(std::move(task)));
  }
  return out;
}

Result<std::string> OperationSession::UserZadavuProjectsPage(std::string_view user_id, int64_t page,
                                                             int64_t page_size,
                                                             std::string_view project_filter,
                                                             std::string_view query,
                                                             std::string_view sort) {
  ZX_ASSIGN_OR_RETURN(
      canvas::ZadavuLibraryPage found,
      canvas().UserZadavuProjectsPage(user_id, page, page_size, project_filter, query, sort));
  return canvas::CanvasLibraryPageSortedJson(found);
}

Result<std::string> OperationSession::UserAsset(std::string_view user_id,
                                                std::string_view asset_id) {
  return canvas().UserAsset(user_id, asset_id);
}

Result<boost::json::value> OperationSession::UserAssetsPage(std::string_view user_id, int64_t page,
                                                            int64_t page_size,
                                                            const ops::AssetPageFilter& f) {
  // The registry's filter and the library's are separate types, copied field by field. A filter
  // field added to one side has no effect on this page until it is copied here too.
  asset::UserAssetPageFilter filter;
  filter.kind = f.kind;
  filter.category = f.category;
  filter.query = f.query;
  filter.favorite = f.favorite;
  filter.recent = f.recent;
  filter.project = f.project;
  filter.generated = f.generated;
  ZX_ASSIGN_OR_RETURN(asset::UserAssetPage found,
                      canvas().UserAssetsPage(user_id, static_cast<int>(page),
                                              static_cast<int>(page_size), filter));
  // The library produces the page as JSON text, while this port promises a value, so the text is
  // parsed once more before it leaves.
  return ParseJson(asset::UserAssetPageJson(found));
}

Result<ops::CanvasWriteSummary> OperationSession::UpdateUserZadavuNodeFields(
    std::string_view user_id, std::string_view zadavu_id, std::string_view node_id,
    std::string_view fields, int64_t expected_revision) {
  // Takes the row that the last UserZadavuProject left, so that the canvas service can work from
  // it. It is moved out and the member reset, so a second update cannot start from a row that this
  // one has made out of date. When no read came before, an empty project is passed.
  model::ZadavuProject read = std::move(read_canvas_);
  read_canvas_ = {};
  ZX_ASSIGN_OR_RETURN(auto updated,
                      canvas().UpdateUserZadavuNodeFieldsStored(user_id, zadavu_id, node_id, fields,
                                                                expected_revision, &read));
  // TakeWriteSummary moves only the document out of the result, so the earlier state and the
  // edited node are still there to be moved afterwards.
  ops::CanvasWriteSummary out = TakeWriteSummary(updated);
  out.earlier = std::move(updated.earlier);
  out.edited_node = std::move(updated.edited_node);
  return out;
}

Result<ops::CanvasWriteSummary> OperationSession::CommitUserZadavuDocument(
    std::string_view user_id, std::string_view zadavu_id, int64_t expected_revision,
    std::string_view document) {
  ZX_ASSIGN_OR_RETURN(auto committed, canvas().CommitUserZadavuDocument(
                                          user_id, zadavu_id, expected_revision, document));
  return TakeWriteSummary(committed);
}

// Takes the new document already decoded, together with the text of the current one, so the caller
// does not have to write its object out as text first. The expected revision is still passed along
// with both.
Result<ops::CanvasWriteSummary> OperationSession::CommitDecodedUserZadavuDocumentOver(
    std::string_view user_id, std::string_view zadavu_id, int64_t expected_revision,
    const boost::json::object& document, std::string_view current) {
  ZX_ASSIGN_OR_RETURN(auto committed,
                      canvas().CommitDecodedUserZadavuDocumentOver(
                          user_id, zadavu_id, expected_revision, document, current));
  return TakeWriteSummary(committed);
}

// The same commit for a caller that holds the new document as text. Compared with
// CommitUserZadavuDocument it hands on the current text as well.
Result<ops::CanvasWriteSummary> OperationSession::CommitUserZadavuDocumentOver(
    std::string_view user_id, std::string_view zadavu_id, int64_t expected_revision,
    std::string_view document, std::string_view current) {
  ZX_ASSIGN_OR_RETURN(auto committed,
                      canvas().CommitUserZadavuDocumentOver(user_id, zadavu_id, expected_revision,
                                                            document, current));
  return TakeWriteSummary(committed);
}

Result<ops::CanvasPatchOutcome> OperationSession::PatchUserZadavuDocument(
    std::string_view user_id, std::string_view zadavu_id, const ops::CanvasDocumentPatch& p) {
  // The patch is copied field by field between two separate types. The expected_ fields carry what
  // the caller believes is stored, so one left out here would drop its check without any error.
  canvas::DocumentPatch patch;
  patch.base_revision = p.base_revision;
  patch.upsert_nodes = p.upsert_nodes;
  patch.delete_node_ids = p.delete_node_ids;
  patch.upsert_connections = p.upsert_connections;
  patch.delete_connection_ids = p.delete_connection_ids;
  patch.upsert_chat_sessions = p.upsert_chat_sessions;
  patch.delete_chat_session_ids = p.delete_chat_session_ids;
  patch.fields = p.fields;
  patch.expected_nodes = p.expected_nodes;
  patch.expected_connections = p.expected_connections;
  patch.expected_chat_sessions = p.expected_chat_sessions;
  patch.expected_fields = p.expected_fields;
  patch.force_history_snapshot = p.force_history_snapshot;
  ZX_ASSIGN_OR_RETURN(canvas::DocumentPatchResult r,
                      canvas().PatchUserZadavuDocument(user_id, zadavu_id, patch));
  // Filled by position, so the order must follow the fields of ops::CanvasPatchOutcome. The
  // document is a field of the outcome itself; the summary inside it leaves its own document
  // empty.
  return ops::CanvasPatchOutcome{WriteSummary(r.summary), r.server_advanced,      r.media_preserved,
                                 r.snapshot_captured,     r.merged_from_revision, r.document};
}

Result<ops::CanvasWriteSummary> OperationSession::ConnectUserZadavuNodesAtRevision(
    std::string_view user_id, std::string_view zadavu_id, std::string_view from_node_id,
    std::string_view to_node_id, int64_t expected_revision) {
  ZX_ASSIGN_OR_RETURN(canvas::UserDataSummary s,
                      canvas().ConnectUserZadavuNodesAtRevision(user_id, zadavu_id, from_node_id,
                                                                to_node_id, expected_revision));
  // Only the summary comes back from this call, so the document in the result is empty, unlike
  // after the commits above.
  return WriteSummary(s);
}

// No expected revision is passed beside the document, so the caller has nothing but the document
// itself in which to state one.
Result<ops::CanvasWriteSummary> OperationProjectPorts::UpsertUserZadavuProject(
    std::string_view user_id, std::string_view document) {
  ZX_ASSIGN_OR_RETURN(canvas::UserDataSummary s,
                      session_.canvas().UpsertUserZadavuProject(user_id, document));
  return WriteSummary(s);
}

Status OperationProjectPorts::DeleteUserZadavuProject(std::string_view user_id,
                                                      std::string_view zadavu_id) {
  return session_.canvas().DeleteUserZadavuProject(user_id, zadavu_id);
}

Result<ops::ResolvedGenerationModel> OperationGenerationPorts::ResolveAssistantGenerationModel(
    std::string_view kind, std::string_view selected_model_key) {
  ZX_ASSIGN_OR_RETURN(
      assistant::GenerationModelChoice m,
      session_.parts().assistant_models.ResolveAssistantGenerationModel(kind, selected_model_key));
  // A model of another kind than the one asked for is not refused here. The flag kind_mismatch
  // goes back with the choice, and the caller has to look at it.
  return ops::ResolvedGenerationModel{m.display, m.model_key, m.revision, m.kind_mismatch};
}

Result<boost::json::value> OperationProjectPorts::SearchAgentProject(
    std::string_view user_id, std::string_view zadavu_id, std::string_view scope,
    std::string_view query, std::string_view kind, int64_t page, int64_t page_size) {
  project::ProjectSearchPorts ports;
  // The search gets its checks as callbacks that return a plain Status: the project or resource
  // they look up is dropped, and only success or failure counts. A service without projects
  // answers with the error for a workspace that is not initialized.
  ports.active_project = [projects = session_.parts().projects](
                             std::string_view user, std::string_view project) -> Status {
    if (projects == nullptr) return Fail(WorkspaceNotInitialized());
    ZX_RETURN_IF_ERROR(projects->Active(user, project));
    return Ok();
  };
  // The callback holds a pointer to the session's repository, so it checks resources on the same
  // handle as the search. The ports are local to this call, and the session outlives them.
  repository::Repository* repo = &session_.repo();
  ports.ready_resource = [repo](std::string_view user, std::string_view resource) -> Status {
    ZX_RETURN_IF_ERROR(app::OwnedReadyResource(repo, user, resource));
    return Ok();
  };
  // The arguments are not in the order of this method's own: page comes before scope, and
  // page_size stays last.
  return project::SearchProject(session_.repo(), session_.canvas(), ports, user_id, zadavu_id, page,
                                scope, query, kind, page_size);
}

namespace {

// A conversation refusal in the form the binding pass reads: a conversation
// that moved is a stale revision to try again, one that is gone is deleted
// for the pass.
Error ConversationRefusalAsBinding(const Error& err) {
  const conversation::Error* c = err.As<conversation::Error>();
  if (c == nullptr) return err;
  int status = c->status;
  std::string reason = c->reason;
  if (reason == "conflict" || reason == "stale_revision") {
    status = 409;
    reason = "stale_revision";
  } else if (reason == "not_found") {
    status = 404;
    reason = "conversation_deleted";
  }
  AppError out = taskbinding::BindError(status, reason, c->message);
  // The original error stays attached as the cause, so the conversation's own reason is not lost
  // in the new form.
  out.cause = err;
  return out;
}

}  // namespace

Result<taskbinding::ConversationView> OperationSession::AttachMessageResult(
    std::string_view user_id, const taskbinding::MessageAttachInput& in) {
  if (!repo_.valid()) return Fail(WorkspaceNotInitialized());
  const conversation::Service over_repo = conversation::Service::New(&repo_, parts_.clock);
  // In a transaction the service is bound to it, so the attached result belongs to the same
  // transaction as the session's other writes. Outside one, the service works on the plain
  // repository.
  const conversation::Service conversations = in_transaction_ ? over_repo.WithTx(repo_) : over_repo;
  conversation::AttachInput input{in.conversation_id, in.message_id, in.task_id, in.effect_key,
                                  in.result_urls,     in.status,     in.content};
  auto written = conversations.AttachMessageResult(user_id, input);
  if (!written) return Fail(ConversationRefusalAsBinding(written.error()));
  // Unlike UserConversation, this passes the document on even when the conversation is marked
  // deleted.
  return taskbinding::ConversationView{written->id, written->revision, written->deleted,
                                       written->document};
}

std::shared_ptr<ops::Domain> OperationDomainBinder::BindDomain(
    const repository::Repository& handle) {
  return BindOperationSession(parts_, handle);
}

std::shared_ptr<ops::Domain> OperationDomainBinder::BindReadDomain(
    const repository::Repository& reader) {
  // The canvas, library and task reads go through the read connection;
  // what the session reaches through other services reads on their own
  // handles.
  auto session = std::make_shared<OperationSession>(parts_, reader);
  // Both switches must be set before the session is handed out. Without this one, Tasks() would
  // answer from the shared task service and not from the read connection.
  session->ReadTasksOnRepository();
  // The memo belongs to the binder, so what one read session keeps can serve the next. The session
  // holds only a pointer to it and must not outlive the binder.
  session->KeepReadsIn(&memo_);
  return session;
}

Status OperationDomainBinder::VerifyOpenAssistantTurnInTx(const repository::Repository& tx,
                                                          std::string_view user_id,
                                                          std::string_view turn_id,
                                                          std::string_view zadavu_id) {
  // The check runs on the transaction passed in, so it sees the turn as the operation's own
  // transaction does. The views are copied because the ledger is given strings of its own.
  Status verified = parts_.turns.VerifyOpenTurnInTx(&tx, std::string(user_id), std::string(turn_id),
                                                    std::string(zadavu_id));
  if (verified) return verified;
  // A refusal of the ledger reaches the caller as the operation's unmet
  // precondition, with the ledger's reason and message.
  if (const assistantturns::Error* refusal = assistantturns::FindTurnError(verified.error())) {
    return Fail(ops::MakeError(ops::kPreconditionFailed, refusal->reason, refusal->message));
  }
  // A failure that is not a refusal of the ledger, such as a storage error, keeps its own form, so
  // it is not mistaken for an unmet precondition.
  return verified;
}

Result<model::Task> OperationDomainBinder::CancelTask(const Context& ctx, std::string_view user_id,
                                                      std::string_view task_id) {
  // Goes to the service's own cancel path and takes no repository handle, so it is not bound to
  // the transaction of any session.
  return parts_.retry_cancel.Cancel(ctx, user_id, task_id);
}

std::shared_ptr<OperationSession> BindOperationSession(const OperationSessionParts& parts,
                                                       const repository::Repository& handle) {
  // The journal's transactions are immediate ones, which HoldsTransaction
  // does not count; any transaction the handle is bound to must be the one
  // the session reads and writes through.
  if (handle.conn().AsTx() != nullptr) {
    return std::make_shared<OperationSession>(parts, parts.canvas.WithRepository(handle), handle,
                                              true);
  }
  // A handle without a transaction is not used at all: the session gets the service's own canvas
  // and repository. If the service has no repository, a default one stands in, which the valid()
  // checks in the session's methods catch.
  return std::make_shared<OperationSession>(parts, parts.canvas,
                                            parts.repo.value_or(repository::Repository()), false);
}

// Builds from the inside out: first the shared session parts, then the store, then the registry
// with a binder made from those same parts. Both are returned, so the application can bind
// sessions of its own with the parts the registry uses.
OperationParts BuildOperations(OperationSessionParts sessions, const ServiceOptions& o) {
  OperationParts out;
  out.sessions = std::make_shared<const OperationSessionParts>(std::move(sessions));
  ops::Store store(o.repo.value_or(repository::Repository()));
  // The readers have to be set before the store is moved into the registry below; after that, this
  // local no longer holds it.
  store.SetReaders(o.readers);
  out.registry = std::make_shared<ops::Registry>(
      std::move(store), std::make_shared<OperationDomainBinder>(*out.sessions));
  // The operations are registered before the registry is returned, so nobody can reach it through
  // these parts while it is still empty.
  ops::RegisterDefaultOps(*out.registry);
  return out;
}

// Hands out a reference to the registry held in operations_, so that pointer must have been filled
// before the first call, and the reference is good only while the registry lives.
ops::Registry& Application::OperationRegistry() { return *operations_.registry; }

}  // namespace zolvex::app
