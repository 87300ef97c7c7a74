// The operation session: the application's side of the operations Domain,
// bound to the handle an operation runs on (its transaction, or the plain
// handle for reads and replay projections), with the ports of each area it
// offers the operations, and the binder through which the operations
// registry binds one over the parts the builder built before it.
//
// A session and its ports live for one operation on one thread; the binder
// is shared and safe from any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "agents/ops/generation_estimate.h"
#include "agents/ops/generation_orders.h"
#include "agents/ops/generation_propose.h"
#include "agents/ops/generation_submit.h"
#include "agents/ops/media_ops.h"
#include "agents/ops/ports.h"
#include "agents/ops/project_export_op.h"
#include "agents/ops/skill_ops.h"
#include "agents/ops/task_wait_op.h"
#include "agents/ops/timeline_ops.h"
#include "agents/skills/agent.h"
#include "agents/skills/catalogue.h"
#include "agents/skills/script_run.h"
#include "app/app/read_memo.h"
#include "app/app/service_options.h"
#include "base/kernel/clock.h"
#include "store/repository/core/repository.h"
#include "workbench/canvas/service.h"

namespace zolvex::asset {
class Service;
}
namespace zolvex::assistant {
class AssistantModels;
}
namespace zolvex::assistantturns {
class Service;
}
namespace zolvex::modelcatalog {
class LogicalModelRoutes;
}
namespace zolvex::project {
class Service;
}
namespace zolvex::resource {
class WakeQueue;
}
namespace zolvex::skills {
class AgentSkillChecks;
class Service;
}  // namespace zolvex::skills
namespace zolvex::task {
class RetryAndCancel;
class Service;
}  // namespace zolvex::task
namespace zolvex::taskdelivery {
class Deliverer;
}

namespace zolvex::app {

class GenerationRoad;
class WorkspaceRuntime;

// What the operation sessions work over besides their handle: the parts
// the builder built before the operations step, each by reference, and
// the settings they read. They outlive the binder and every session.
struct OperationSessionParts {
  // The shared canvas store; a session on a transaction binds a copy of it
  // to the transaction.
  const canvas::Service& canvas;
  // The workspace's repository; none before the workspace is initialised.
  std::optional<repository::Repository> repo;
  const Clock& clock;
  // Where an export writes its temporary archive and a skill draft its
  // files.
  std::filesystem::path data_dir;
  bool local_mode;
  // The runtime a production admission's task ports run on, and the
  // settings, road and deliverer those ports are filled from.
  WorkspaceRuntime& runtime;
  const ServiceOptions& settings;
  const GenerationRoad& road;
  const taskdelivery::Deliverer& deliverer;
  // The task service's reads and the user's cancel.
  const task::Service& tasks;
  const task::RetryAndCancel& retry_cancel;
  // The delivery pass's wake-up, which paces a task wait.
  resource::WakeQueue& delivery_wakeup;
  // The resource service's jailed open of a user's media.
  asset::Service& resources;
  const assistant::AssistantModels& assistant_models;
  const project::Service* projects;  // none without a repository
  const assistantturns::Service& turns;
  const modelcatalog::LogicalModelRoutes& logical_models;
  // The skills library and the checks of its pinned skills.
  skills::Service& skills;
  const skills::AgentSkillChecks& skill_checks;
  // The managed service's estimate of targets on the managed channel;
  // unset, nothing is sent and the estimate fails with "zolvex connection
  // unavailable".
  const ServerPricing& server_pricing;
};

// A canvas document's node objects by the text of their "id".
using ProductionNodes = std::unordered_map<std::string, boost::json::object*>;

class OperationSession;

// The session's capabilities, one class per area, each over the session's
// handle and services; OperationSession::OfferedPorts hands them out.

// Canvases as wholes: making one from a document, deleting one, the search
// of its project (agents/project/project_search.h, with the archived-project
// check) and its project archive. The archive is stored among the user's
// resources under "project-export:" and the operation id, inside the
// session's transaction (operation_session_export.cc); it is written to a
// private temporary file in the data folder's "tmp", which never outlives
// the call. The search reads the project service of the session's parts,
// the archive their data folder.
class OperationProjectPorts final : public ops::ZadavuProjectCreator,
                                    public ops::CanvasProjectDeleter,
                                    public ops::ProjectSearch,
                                    public ops::ZadavuProjectExporter {
 public:
  explicit OperationProjectPorts(OperationSession& session) : session_(session) {}

  Result<ops::CanvasWriteSummary> UpsertUserZadavuProject(std::string_view user_id,
                                                          std::string_view document) override;
  Status DeleteUserZadavuProject(std::string_view user_id, std::string_view zadavu_id) override;
  Result<boost::json::value> SearchAgentProject(std::string_view user_id,
                                                std::string_view zadavu_id, std::string_view scope,
                                                std::string_view query, std::string_view kind,
                                                int64_t page, int64_t page_size) override;
  Result<model::Resource> ExportZadavuProjectArchive(const Context& ctx, std::string_view user_id,
                                                     std::string_view operation_id,
                                                     std::string_view document) override;

 private:
  OperationSession& session_;
};

// Tasks (operation_session_render.cc): a timeline render admitted inside
// the session's transaction, through the task service over the session's
// repository with the project check, the active-task limit and the insert
// on that repository too (outside a transaction the project check refuses
// "render_transaction_required"); and the pace of a task wait, which
// reads the session's clock and pauses until its time, the next delivery
// wake-up, or the end of the request.
class OperationTaskPorts final : public ops::TimelineRenderAdmission, public ops::TaskWaitPacer {
 public:
  explicit OperationTaskPorts(OperationSession& session) : session_(session) {}

  Result<model::Task> CreateZadavuTimelineRender(
      std::string_view user_id, const task::TimelineRenderCreateRequest& request) override;
  const Clock& TaskWaitClock() override;
  bool PauseTaskWait(const Context& ctx, TimePoint until) override;

 private:
  OperationSession& session_;
};

// Generation: the assistant's model for a node of a kind and the agent
// model catalogue as JSON; the generation orders of the operation journal
// on the session's handle (operation_session_orders.cc); the managed
// service's estimate (without its port nothing is sent and the estimate
// fails with "zolvex connection unavailable"); the user's task a
// generation node links to, read on the session's handle, and its outcome
// as the turn ledger projects it; and production targets made tasks on the
// session's transaction (operation_session_production.cc). An outside
// caller's targets are admitted under a proposal key derived from the
// operation id after their nodes are released; a turn's targets only
// within the plan the owner confirmed for it.
class OperationGenerationPorts final : public ops::GenerationModelResolver,
                                       public ops::ModelCatalogReader,
                                       public ops::GenerationOrderRecorder,
                                       public ops::ServerPricingEstimator,
                                       public ops::GenerationTaskLinks,
                                       public ops::ExternalGenerationAdmission,
                                       public ops::AuthorizedGenerationAdmission,
                                       public ops::ProductionAdmission {
 public:
  explicit OperationGenerationPorts(OperationSession& session) : session_(session) {}

  Result<ops::ResolvedGenerationModel> ResolveAssistantGenerationModel(
      std::string_view kind, std::string_view selected_model_key) override;
  Result<std::optional<boost::json::value>> AgentModelCatalog() override;
  Result<std::optional<ops::GenerationOrder>> LookupGenerationOrder(
      std::string_view user_id, std::string_view order_ref) override;
  Status RecordGenerationOrder(std::string_view user_id,
                               const ops::GenerationOrder& order) override;
  Result<ops::ServerPriceAnswer> EstimateServerPricing(const Context& ctx,
                                                       const boost::json::array& targets) override;
  Result<std::optional<model::Task>> LinkedGenerationTask(std::string_view user_id,
                                                          std::string_view client_operation_id,
                                                          std::string_view task_id) override;
  Result<model::TaskOutcome> GenerationTaskOutcome(std::string_view user_id,
                                                   const model::Task& task) override;
  Result<boost::json::value> SubmitExternalGeneration(
      std::string_view user_id, std::string_view operation_id, std::string_view zadavu_id,
      const std::vector<ops::GenerationTarget>& targets, bool regenerate) override;
  Result<boost::json::value> SubmitAuthorizedGeneration(
      std::string_view user_id, std::string_view turn_id, std::string_view zadavu_id,
      const std::vector<ops::GenerationTarget>& targets) override;

  // The batch admitted on the session's transaction.
  Result<boost::json::value> AdmitProductionTargets(
      std::string_view user_id, std::string_view zadavu_id,
      const std::vector<ops::GenerationTarget>& batch,
      const ops::GenerationAuthorization& authorization) override;
  // The task input of one target: mode, prompt, the generation
  // configuration, the metadata naming its node, and its saved references.
  Result<boost::json::object> ProductionTaskInput(std::string_view user_id,
                                                  const ProductionNodes& nodes,
                                                  const ops::GenerationTarget& target);

 private:
  OperationSession& session_;
};

// The media ports (media_review.h): the user's ready resource through the
// resource service's jailed open, and one review by the media review model.
class OperationMediaPorts final : public ops::MediaSourceOpener, public ops::MediaReviewer {
 public:
  explicit OperationMediaPorts(OperationSession& session) : session_(session) {}

  Result<std::unique_ptr<editing::SourceStream>> OpenMediaResource(
      const Context& ctx, std::string_view user_id, std::string_view resource_id) override;
  Result<ops::MediaReviewObservation> ReviewMedia(const Context& ctx,
                                                  const mediaread::MediaPart& clip,
                                                  std::string_view question) override;

 private:
  OperationSession& session_;
};

// Skills (operation_skill_ports.cc): pinned reads for agents, scripts, drafts, the
// market and publication.
class OperationSkillPorts final : public ops::SkillCatalog,
                                  public ops::SkillResources,
                                  public ops::SkillMarketDiscovery,
                                  public ops::SkillPublishing,
                                  public ops::SkillScriptExecutor {
 public:
  explicit OperationSkillPorts(OperationSession& session) : session_(session) {}

  // Pinned skills for agents: the requirement check of the pin, then the
  // skills library's read; the catalogue has no requirement check.
  Result<skills::AgentResource> AgentSkillVersion(std::string_view user_id, const skills::Pin& pin,
                                                  const skills::SkillReadOptions& options);
  Result<skills::AgentFile> AgentSkillFile(std::string_view user_id, const skills::Pin& pin,
                                           std::string_view path,
                                           const skills::SkillReadOptions& options);
  Result<std::vector<skills::AgentCatalogItem>> AgentSkillCatalog(std::string_view user_id);
  // The same reads as the skill operations' ports.
  Result<std::vector<ops::SkillCatalogEntry>> ReadSkillCatalog(std::string_view user_id) override;
  Result<std::string> ReadPinnedSkill(std::string_view user_id, const ops::SkillPinRef& pin,
                                      const ops::SkillReadRange& range) override;
  Result<std::string> ReadPinnedSkillFile(std::string_view user_id, const ops::SkillPinRef& pin,
                                          std::string_view path,
                                          const ops::SkillReadRange& range) override;
  // The requirement check of the request's pin, then the script proposal
  // or run of ops::ProposeOrRunSkillScript over the session's handle.
  Result<std::string> ProposeOrRunSkillScript(const Context& ctx, std::string_view user_id,
                                              std::string_view turn_id,
                                              const skills::ScriptRunRequest& request);
  Result<std::string> ProposeOrRunScript(const Context& ctx, std::string_view user_id,
                                         std::string_view turn_id,
                                         const ops::SkillScriptRunParams& run) override;
  // A Markdown skill made on the session's handle.
  Result<skills::SkillItem> DraftSkill(std::string_view user_id,
                                       skills::SkillMutationRequest request);
  // A private "others" draft with no link, media or extra information.
  Result<std::string> CreateSkillDraft(std::string_view user_id,
                                       const ops::SkillDraftRequest& draft) override;
  // The market reads (the skills library's, as JSON, each within 10 s; a
  // market refusal as its operation error) and publication (the plan as
  // JSON; preparation checks the canvas first).
  Result<std::string> SearchSkillMarket(std::string_view query, int page, int page_size) override;
  Result<std::string> GetSkillMarketRelease(std::string_view market_skill_id,
                                            std::string_view release_id) override;
  Result<std::string> ReadSkillMarketFile(std::string_view market_skill_id,
                                          std::string_view release_id, std::string_view path,
                                          int64_t offset, int64_t limit) override;
  Result<std::string> SkillPublicationStatus(std::string_view user_id,
                                             std::string_view plan_id) override;
  Result<std::string> PrepareSkillPublication(std::string_view user_id,
                                              const ops::SkillPublicationRequest& request) override;

 private:
  OperationSession& session_;
};

class OperationSession final : public ops::Domain {
 public:
  // Over `parts`, with `canvas` and `repo` bound to the session's handle.
  OperationSession(const OperationSessionParts& parts, canvas::Service canvas,
                   repository::Repository repo, bool in_transaction);
  // Over `parts` on a read connection's `repo`, outside any transaction of
  // the session's own; the canvas service is bound to `repo` by its first
  // use, since most reads never reach it.
  OperationSession(const OperationSessionParts& parts, repository::Repository repo);
  // The ports keep a reference to their session.
  OperationSession(const OperationSession&) = delete;
  OperationSession& operator=(const OperationSession&) = delete;

  // Every optional capability: the ports of each area below.
  ops::Ports OfferedPorts() override;
  OperationProjectPorts& projects() { return projects_; }
  OperationTaskPorts& tasks() { return tasks_; }
  OperationGenerationPorts& generation() { return generation_; }
  OperationMediaPorts& media() { return media_; }
  OperationSkillPorts& skills() { return skills_; }

  Result<std::string> UserZadavuProject(std::string_view user_id,
                                        std::string_view zadavu_id) override;
  Result<std::string> UserZadavuClientText(std::string_view user_id,
                                           std::string_view zadavu_id) override;
  Result<model::Task> WorkspaceTask(std::string_view user_id, std::string_view task_id) override;
  // The task by its id whoever owns it, so that a bind refuses another
  // user's task as foreign rather than as missing.
  Result<model::Task> Task(std::string_view user_id, std::string_view task_id) override;
  Result<std::vector<task::CanonicalOutput>> GenerationOutputs(std::string_view task_id) override;
  Result<model::Resource> OwnedReadyResource(std::string_view user_id,
                                             std::string_view resource_id) override;
  Result<model::Asset> OwnedAsset(std::string_view user_id, std::string_view asset_id) override;
  Result<std::vector<ops::CreatedCanvasNode>> CreateUserZadavuNodes(
      std::string_view user_id, std::string_view zadavu_id,
      const std::vector<ops::CanvasNodeDraft>& drafts, int64_t expected_revision) override;
  Result<ops::CanvasWriteSummary> UpdateUserZadavuNodeFields(std::string_view user_id,
                                                             std::string_view zadavu_id,
                                                             std::string_view node_id,
                                                             std::string_view fields,
                                                             int64_t expected_revision) override;
  // The patch completed from the stored task, then written through the
  // session's canvas service; the canvas's refusal comes back as a binding
  // refusal (CanvasRefusalAsBinding).
  Result<taskbinding::NodeBindResult> BindExistingZadavuNode(
      std::string_view user_id, const taskbinding::NodePatch& patch) override;
  // The result written into the message by the conversation service, bound
  // to the session's transaction when it has one; a conversation that moved
  // is a stale revision, one that is gone "conversation_deleted".
  Result<taskbinding::ConversationView> AttachMessageResult(
      std::string_view user_id, const taskbinding::MessageAttachInput& input) override;

  Result<taskbinding::ConversationView> UserConversation(std::string_view user_id,
                                                         std::string_view conversation_id) override;
  // The task service's view of the user's task.
  Result<std::optional<model::Task>> UserTask(std::string_view user_id,
                                              std::string_view task_id) override;
  // Its state alone; the fields the view would rewrite before showing them
  // come back empty.
  Result<std::optional<model::Task>> UserTaskState(std::string_view user_id,
                                                   std::string_view task_id) override;
  std::vector<Result<std::optional<model::Task>>> UserTasks(
      std::string_view user_id, const std::vector<std::string>& task_ids) override;
  Result<std::string> UserZadavuProjectsPage(std::string_view user_id, int64_t page,
                                             int64_t page_size, std::string_view project_filter,
                                             std::string_view query,
                                             std::string_view sort) override;
  Result<std::string> UserAsset(std::string_view user_id, std::string_view asset_id) override;
  Result<boost::json::value> UserAssetsPage(std::string_view user_id, int64_t page,
                                            int64_t page_size,
                                            const ops::AssetPageFilter& filter) override;
  Result<ops::CanvasWriteSummary> CommitUserZadavuDocument(std::string_view user_id,
                                                           std::string_view zadavu_id,
                                                           int64_t expected_revision,
                                                           std::string_view document) override;
  Result<ops::CanvasWriteSummary> CommitUserZadavuDocumentOver(std::string_view user_id,
                                                               std::string_view zadavu_id,
                                                               int64_t expected_revision,
                                                               std::string_view document,
                                                               std::string_view current) override;
  Result<ops::CanvasWriteSummary> CommitDecodedUserZadavuDocumentOver(
      std::string_view user_id, std::string_view zadavu_id, int64_t expected_revision,
      const boost::json::object& document, std::string_view current) override;
  Result<ops::CanvasPatchOutcome> PatchUserZadavuDocument(
      std::string_view user_id, std::string_view zadavu_id,
      const ops::CanvasDocumentPatch& patch) override;
  Result<ops::CanvasWriteSummary> ConnectUserZadavuNodesAtRevision(
      std::string_view user_id, std::string_view zadavu_id, std::string_view from_node_id,
      std::string_view to_node_id, int64_t expected_revision) override;

  // The storyboard writes of the session's canvas service
  // (operation_session_storyboard.cc).
  Result<std::vector<canvas::StoryboardRowIdentity>> AppendUserZadavuStoryboardRows(
      std::string_view user_id, std::string_view zadavu_id, std::string_view node_id,
      const std::vector<canvas::StoryboardRowDraft>& rows, int64_t expected_revision) override;
  Result<canvas::StoryboardRowUpdate> UpdateUserZadavuStoryboardRows(
      std::string_view user_id, std::string_view zadavu_id, std::string_view node_id,
      const std::vector<canvas::StoryboardRowPatch>& patches, int64_t expected_revision) override;
  Result<int64_t> RemoveUserZadavuStoryboardRows(std::string_view user_id,
                                                 std::string_view zadavu_id,
                                                 std::string_view node_id,
                                                 const std::vector<std::string>& row_ids,
                                                 int64_t expected_revision) override;
  Result<canvas::StoryboardPreparationResult> PrepareUserZadavuStoryboard(
      std::string_view user_id, std::string_view zadavu_id, std::string_view node_id,
      const canvas::StoryboardPreparation& preparation, int64_t expected_revision) override;

  // Whether the session is bound to a transaction; operations that must
  // write atomically refuse a session without one.
  bool InTransaction() const { return in_transaction_; }

  // What the ports work on: the session's canvas service, its handle, its
  // clock and the parts it was bound over.
  canvas::Service& canvas();
  repository::Repository& repo() { return repo_; }
  const Clock& clock() const { return parts_.clock; }
  const OperationSessionParts& parts() const { return parts_; }

  // The task service of an admission on the session's transaction
  // (operation_session_render.cc).
  Result<std::shared_ptr<const task::Service>> ProductionTaskService();

  // The session's task reads (UserTask, UserTasks) go through its own
  // repository, a read connection, as its canvas and library reads do, in
  // place of the task service's own handle.
  void ReadTasksOnRepository() { tasks_on_repo_ = true; }
  // On a read connection: task states and canvas row forms are taken from
  // `memo` while the file is unchanged, and kept there when read.
  void KeepReadsIn(ReadMemo* memo) { memo_ = memo; }

 private:
  const OperationSessionParts& parts_;
  // Empty until canvas() binds it, for a session made on a read connection.
  std::optional<canvas::Service> canvas_;
  repository::Repository repo_;
  bool in_transaction_;
  // With ReadTasksOnRepository, the task service over repo_, made by the
  // first task read (most read operations never read a task).
  bool tasks_on_repo_ = false;
  std::shared_ptr<const task::Service> repo_tasks_;
  ReadMemo* memo_ = nullptr;
  OperationProjectPorts projects_{*this};
  OperationTaskPorts tasks_{*this};
  OperationGenerationPorts generation_{*this};
  OperationMediaPorts media_{*this};
  OperationSkillPorts skills_{*this};
  const task::Service& Tasks();
  // The canvas row the last read in the session's transaction came from,
  // which a node update of that canvas edits in place of reading it again
  // (the service checks it is still the stored one).
  model::ZadavuProject read_canvas_;
};

// The request configuration of a production target: its local channel's
// connection values from the model configuration `document`, the model,
// the channel model's protocol and capability configuration, and the
// target's parameters as texts (frame node ids left to the metadata);
// "count" is "1" unless given.
Result<boost::json::object> ProductionGenerationConfig(std::string_view document,
                                                       const ops::GenerationTarget& target);

// Removes the temporary export archives an interrupted run left in the
// data folder's "tmp"; run when the workspace opens.
void SweepProjectExportLeftovers(const std::filesystem::path& data_dir);

// The operation session over `handle`: with a transaction, a canvas
// service and a repository bound to it; with the plain handle, the shared
// canvas service and the workspace's repository. The session reaches
// `parts` when its calls run; they outlive it.
std::shared_ptr<OperationSession> BindOperationSession(const OperationSessionParts& parts,
                                                       const repository::Repository& handle);

// The sessions' parts as the registry's DomainBinder. It also stands as
// the turn guard (a write inside a turn needs the turn open in the ledger)
// and as the task controller handlers are given.
class OperationDomainBinder final : public ops::DomainBinder,
                                    public ops::TurnGuard,
                                    public ops::TaskController {
 public:
  explicit OperationDomainBinder(const OperationSessionParts& parts) : parts_(parts) {}
  std::shared_ptr<ops::Domain> BindDomain(const repository::Repository& handle) override;
  std::shared_ptr<ops::Domain> BindReadDomain(const repository::Repository& reader) override;
  ops::TurnGuard* OpenTurnGuard() override { return this; }
  ops::TaskController* TaskControl() override { return this; }
  Status VerifyOpenAssistantTurnInTx(const repository::Repository& tx, std::string_view user_id,
                                     std::string_view turn_id, std::string_view zadavu_id) override;
  // The user's cancel: a succeeded task has its output downloads paused,
  // any other task is cancelled by the task service.
  Result<model::Task> CancelTask(const Context& ctx, std::string_view user_id,
                                 std::string_view task_id) override;

 private:
  const OperationSessionParts& parts_;
  // The reads of every session on a read connection.
  ReadMemo memo_;
};

}  // namespace zolvex::app
