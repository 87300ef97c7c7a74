// The ports through which operations reach the workspace. The application
// service implements them (its operation session is the Domain, the service
// itself the DomainBinder); the operations core only calls them.
//
// Beyond the Domain's own reads and writes, a workspace offers optional
// capabilities, each a small interface of its own. A bound domain hands
// them to operations in one Ports record; a null member is a capability
// the workspace lacks, and the operation that needs it answers
// `unsupported`.
//
// A Domain is bound to one handle (a transaction or the plain handle) and
// lives for one call on one thread. Binders, guards and authorisers are
// shared and must be safe from any thread.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/ops/error.h"
#include "base/kernel/clock.h"
#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "base/kernel/json.h"
#include "base/kernel/not_built.h"
#include "store/model/resource_records.h"
#include "store/model/task_records.h"
#include "tasks/task/canonical_output.h"
#include "tasks/taskbinding/message_attach.h"
#include "tasks/taskbinding/node_bind.h"
#include "workbench/canvas/storyboard.h"
#include "workbench/canvas/storyboard_preparation.h"

namespace zolvex::repository {
class Repository;
}

namespace zolvex::ops {

class AuthorizedGenerationAdmission;
class ExternalGenerationAdmission;
class GenerationModelResolver;
class GenerationOrderRecorder;
class GenerationTaskLinks;
class MediaReviewer;
class MediaSourceOpener;
class ModelCatalogReader;
class ProductionAdmission;
class ProjectSearch;
class ServerPricingEstimator;
class SkillCatalog;
class SkillMarketDiscovery;
class SkillPublishing;
class SkillResources;
class SkillScriptExecutor;
class TaskController;
class TaskWaitPacer;
class TimelineRenderAdmission;
class TurnGuard;
class ZadavuProjectCreator;
class CanvasProjectDeleter;
class ZadavuProjectExporter;

// The optional capabilities of a bound domain, one member each, living as
// long as the domain; null where the workspace does not offer one.
struct Ports {
  // Canvases and their project.
  ZadavuProjectCreator* project_creator = nullptr;
  CanvasProjectDeleter* project_deleter = nullptr;
  ProjectSearch* project_search = nullptr;
  ZadavuProjectExporter* project_exporter = nullptr;
  TimelineRenderAdmission* timeline_render = nullptr;
  // Generation: the model catalogue and its choices, orders, prices and
  // the admission of targets as tasks.
  ModelCatalogReader* model_catalog = nullptr;
  GenerationModelResolver* model_resolver = nullptr;
  GenerationOrderRecorder* order_recorder = nullptr;
  ServerPricingEstimator* server_pricing = nullptr;
  GenerationTaskLinks* task_links = nullptr;
  ExternalGenerationAdmission* external_generation = nullptr;
  AuthorizedGenerationAdmission* authorized_generation = nullptr;
  ProductionAdmission* production_admission = nullptr;
  // Media reads and reviews.
  MediaSourceOpener* media_opener = nullptr;
  MediaReviewer* media_reviewer = nullptr;
  // The pace of a task wait; without one the wait reads the real clock.
  TaskWaitPacer* task_wait = nullptr;
  // Skills: the library, the market, publication and scripts.
  SkillCatalog* skill_catalog = nullptr;
  SkillResources* skill_resources = nullptr;
  SkillMarketDiscovery* skill_market = nullptr;
  SkillPublishing* skill_publishing = nullptr;
  SkillScriptExecutor* skill_scripts = nullptr;
};

// A node a write adds, and the node it became.
struct CanvasNodeDraft {
  std::string title;
  std::string type;
  std::string prompt;
  std::string plugin_data;  // a JSON object text; empty for none
};
struct CreatedCanvasNode {
  std::string id;
  std::string title;
  std::string type;
};

// What a canvas write gives back: the canvas as it stands after it.
struct CanvasWriteSummary {
  std::string id;
  std::string title;
  int64_t revision = 0;
  TimePoint created_at{};
  TimePoint updated_at{};
  // The document as the write stored it, in the form a read of the canvas
  // gives, when the domain has it at hand; empty otherwise.
  std::string document = {};
  // The canvas as the write read it within its transaction, decoded, when
  // the domain still holds it so; null otherwise.
  std::shared_ptr<const boost::json::object> earlier = {};
  // With `earlier` from a node update: the node it edited, as a parse of
  // `document` gives it; null otherwise.
  std::shared_ptr<const boost::json::object> edited_node = {};
};

// A change to part of a document at the revision its caller read; empty
// lists and maps change nothing.
struct CanvasDocumentPatch {
  int64_t base_revision = 0;
  boost::json::array upsert_nodes;
  std::vector<std::string> delete_node_ids;
  boost::json::array upsert_connections;
  std::vector<std::string> delete_connection_ids;
  boost::json::array upsert_chat_sessions;
  std::vector<std::string> delete_chat_session_ids;
  boost::json::object fields;
  boost::json::object expected_nodes;
  boost::json::object expected_connections;
  boost::json::object expected_chat_sessions;
  boost::json::object expected_fields;
  bool force_history_snapshot = false;
};
struct CanvasPatchOutcome {
  CanvasWriteSummary summary;
  bool server_advanced = false;
  bool media_preserved = false;
  bool snapshot_captured = false;
  int64_t merged_from_revision = 0;
  std::optional<std::string> document;  // the merged document, when given
};

// The asset library filter an operation may set.
struct AssetPageFilter {
  std::string kind;
  std::string category;
  std::string query;
  bool favorite = false;
  bool recent = false;
  std::string project;
  bool generated = false;
};

// The workspace as handlers see it. Methods a handler needs beyond these are
// optional capabilities, which the domain offers in its Ports record.
class Domain {
 public:
  virtual ~Domain() = default;
  // The optional capabilities this domain offers; none unless overridden.
  virtual Ports OfferedPorts() { return {}; }
  // The user's canvas document as JSON text.
  virtual Result<std::string> UserZadavuProject(std::string_view user_id,
                                                std::string_view zadavu_id) = 0;
  // The same canvas as an outside caller is shown it (SanitizeForClient),
  // written with every object's members in sorted order. A domain that
  // can keeps it between reads of an unchanged file, since an agent
  // following a canvas asks for it again and again.
  virtual Result<std::string> UserZadavuClientText(std::string_view user_id,
                                                   std::string_view zadavu_id) {
    ZX_ASSIGN_OR_RETURN(std::string text, UserZadavuProject(user_id, zadavu_id));
    return SanitizedJsonText(text);
  }
  // The user's task, read through the bound handle.
  virtual Result<model::Task> WorkspaceTask(std::string_view user_id, std::string_view task_id) = 0;

  // The task-output bind's view of the store. A domain that does not offer
  // one answers the kernel's NotBuilt.
  virtual Result<model::Task> Task(std::string_view user_id, std::string_view task_id) {
    return WorkspaceTask(user_id, task_id);
  }
  virtual Result<std::vector<task::CanonicalOutput>> GenerationOutputs(std::string_view) {
    return zolvex::Fail(NotBuilt("任务产物读取"));
  }
  virtual Result<model::Resource> OwnedReadyResource(std::string_view, std::string_view) {
    return zolvex::Fail(NotBuilt("任务资源读取"));
  }
  virtual Result<model::Asset> OwnedAsset(std::string_view, std::string_view) {
    return zolvex::Fail(NotBuilt("任务素材读取"));
  }
  // Server-side node edits at the revision the caller read.
  virtual Result<std::vector<CreatedCanvasNode>> CreateUserZadavuNodes(
      std::string_view, std::string_view, const std::vector<CanvasNodeDraft>&, int64_t) {
    return zolvex::Fail(NotBuilt("画布节点创建"));
  }
  // `fields`: a JSON object text of the fields to change.
  virtual Result<CanvasWriteSummary> UpdateUserZadavuNodeFields(std::string_view, std::string_view,
                                                                std::string_view, std::string_view,
                                                                int64_t) {
    return zolvex::Fail(NotBuilt("画布节点修改"));
  }
  virtual Result<taskbinding::NodeBindResult> BindExistingZadavuNode(
      std::string_view, const taskbinding::NodePatch&) {
    return zolvex::Fail(NotBuilt("画布节点绑定"));
  }
  // The user's task as the task service presents it; nullopt when there
  // is none.
  virtual Result<std::optional<model::Task>> UserTask(std::string_view, std::string_view) {
    return zolvex::Fail(NotBuilt("任务读取"));
  }
  // UserTask's status, progress, outputs, result state and delivery, all
  // task.get answers; a domain that can reads only what those need.
  virtual Result<std::optional<model::Task>> UserTaskState(std::string_view user_id,
                                                           std::string_view task_id) {
    return UserTask(user_id, task_id);
  }
  // UserTask of each id, in their order; a domain that can reads them all
  // at once.
  virtual std::vector<Result<std::optional<model::Task>>> UserTasks(
      std::string_view user_id, const std::vector<std::string>& task_ids) {
    std::vector<Result<std::optional<model::Task>>> out;
    out.reserve(task_ids.size());
    for (const std::string& id : task_ids) out.push_back(UserTask(user_id, id));
    return out;
  }
  // A page of the user's canvas library ({"projects","page","pageSize",
  // "total","hasMore"}) as JSON text, every object's members in sorted
  // order; `project_filter` "" or "all", "independent", or a project id.
  virtual Result<std::string> UserZadavuProjectsPage(std::string_view, int64_t, int64_t,
                                                     std::string_view, std::string_view,
                                                     std::string_view) {
    return zolvex::Fail(NotBuilt("画布列表"));
  }
  // The user's asset document as JSON text, and a page of the library.
  virtual Result<std::string> UserAsset(std::string_view, std::string_view) {
    return zolvex::Fail(NotBuilt("素材读取"));
  }
  virtual Result<boost::json::value> UserAssetsPage(std::string_view, int64_t, int64_t,
                                                    const AssetPageFilter&) {
    return zolvex::Fail(NotBuilt("素材列表"));
  }
  // Whole-document writes: the commit lays `document`'s top-level keys over
  // the stored document at `expected_revision`.
  virtual Result<CanvasWriteSummary> CommitUserZadavuDocument(std::string_view, std::string_view,
                                                              int64_t, std::string_view) {
    return zolvex::Fail(NotBuilt("画布文档提交"));
  }
  // The same commit over `current`, the canvas as UserZadavuProject gave it
  // within this domain's transaction, which a domain may take in place of
  // reading it once more.
  virtual Result<CanvasWriteSummary> CommitUserZadavuDocumentOver(std::string_view user_id,
                                                                  std::string_view zadavu_id,
                                                                  int64_t expected_revision,
                                                                  std::string_view document,
                                                                  std::string_view /*current*/) {
    return CommitUserZadavuDocument(user_id, zadavu_id, expected_revision, document);
  }
  // The same with the document decoded, which a domain may take in place
  // of its writing.
  virtual Result<CanvasWriteSummary> CommitDecodedUserZadavuDocumentOver(
      std::string_view user_id, std::string_view zadavu_id, int64_t expected_revision,
      const boost::json::object& document, std::string_view current) {
    return CommitUserZadavuDocumentOver(user_id, zadavu_id, expected_revision, WriteJson(document),
                                        current);
  }
  virtual Result<CanvasPatchOutcome> PatchUserZadavuDocument(std::string_view, std::string_view,
                                                             const CanvasDocumentPatch&) {
    return zolvex::Fail(NotBuilt("画布增量提交"));
  }
  virtual Result<CanvasWriteSummary> ConnectUserZadavuNodesAtRevision(std::string_view,
                                                                      std::string_view,
                                                                      std::string_view,
                                                                      std::string_view, int64_t) {
    return zolvex::Fail(NotBuilt("画布连线"));
  }
  // The user's conversation read through the bound handle; deleted ones
  // too, without their document. The store's not-found when there is none.
  virtual Result<taskbinding::ConversationView> UserConversation(std::string_view,
                                                                 std::string_view) {
    return zolvex::Fail(NotBuilt("对话读取"));
  }
  // Writes a delivered result into a conversation message through the
  // bound handle; refusals come back as binding refusals.
  virtual Result<taskbinding::ConversationView> AttachMessageResult(
      std::string_view, const taskbinding::MessageAttachInput&) {
    return zolvex::Fail(NotBuilt("对话消息写入"));
  }

  // Storyboard rows of a script node and the storyboard preparation, each
  // one canvas write at the revision the caller read; refusals are the
  // canvas service's AppErrors.
  virtual Result<std::vector<canvas::StoryboardRowIdentity>> AppendUserZadavuStoryboardRows(
      std::string_view, std::string_view, std::string_view,
      const std::vector<canvas::StoryboardRowDraft>&, int64_t) {
    return zolvex::Fail(NotBuilt("分镜行追加"));
  }
  virtual Result<canvas::StoryboardRowUpdate> UpdateUserZadavuStoryboardRows(
      std::string_view, std::string_view, std::string_view,
      const std::vector<canvas::StoryboardRowPatch>&, int64_t) {
    return zolvex::Fail(NotBuilt("分镜行修改"));
  }
  // The number of rows left.
  virtual Result<int64_t> RemoveUserZadavuStoryboardRows(std::string_view, std::string_view,
                                                         std::string_view,
                                                         const std::vector<std::string>&, int64_t) {
    return zolvex::Fail(NotBuilt("分镜行删除"));
  }
  virtual Result<canvas::StoryboardPreparationResult> PrepareUserZadavuStoryboard(
      std::string_view, std::string_view, std::string_view, const canvas::StoryboardPreparation&,
      int64_t) {
    return zolvex::Fail(NotBuilt("分镜准备"));
  }
};

// The ports of `domain`; none when it is null.
inline Ports PortsOf(Domain* domain) {
  return domain != nullptr ? domain->OfferedPorts() : Ports{};
}

class DomainBinder {
 public:
  virtual ~DomainBinder() = default;
  // The domain over `handle` (a transaction, or the plain handle), or null
  // when binding is impossible.
  virtual std::shared_ptr<Domain> BindDomain(const repository::Repository& handle) = 0;
  // The domain of a concurrent read over a read-only connection: every read
  // it makes must go through `reader`, which refuses writes.
  virtual std::shared_ptr<Domain> BindReadDomain(const repository::Repository& reader) {
    return BindDomain(reader);
  }
  // The guard that checks an assistant turn before its writes, and the
  // task controller operations cancel through; null when the binder offers
  // none (a turn's writes are then refused, a cancel is unsupported).
  virtual TurnGuard* OpenTurnGuard() { return nullptr; }
  virtual TaskController* TaskControl() { return nullptr; }
};

// Verifies that an assistant turn is open before its first write lands.
class TurnGuard {
 public:
  virtual ~TurnGuard() = default;
  virtual Status VerifyOpenAssistantTurnInTx(const repository::Repository& tx,
                                             std::string_view user_id, std::string_view turn_id,
                                             std::string_view zadavu_id) = 0;
};

// Cancels a task on behalf of an operation.
class TaskController {
 public:
  virtual ~TaskController() = default;
  virtual Result<model::Task> CancelTask(const Context& ctx, std::string_view user_id,
                                         std::string_view task_id) = 0;
};

// A caller's scope: per-call permission checks (the assistant's turn).
class Authorizer {
 public:
  virtual ~Authorizer() = default;
  // Ok, or the refusal (an operation error).
  virtual Status Allows(std::string_view op, std::string_view params) const = 0;
  virtual bool Visible(std::string_view op) const = 0;
};

// Optional domain capability: the public model catalogue for agents
// ({"source","models","channels"}); nullopt when there is none.
class ModelCatalogReader {
 public:
  virtual ~ModelCatalogReader() = default;
  virtual Result<std::optional<boost::json::value>> AgentModelCatalog() = 0;
};

// Optional domain capability: creating a canvas from a whole document.
class ZadavuProjectCreator {
 public:
  virtual ~ZadavuProjectCreator() = default;
  virtual Result<CanvasWriteSummary> UpsertUserZadavuProject(std::string_view user_id,
                                                             std::string_view document) = 0;
};

// Optional domain capability: deleting a canvas.
class CanvasProjectDeleter {
 public:
  virtual ~CanvasProjectDeleter() = default;
  virtual Status DeleteUserZadavuProject(std::string_view user_id, std::string_view zadavu_id) = 0;
};

// Optional domain capability: a search of the canvas's project for media
// or canvases (scope word "media" or "zadavu"); the answer as JSON.
class ProjectSearch {
 public:
  virtual ~ProjectSearch() = default;
  virtual Result<boost::json::value> SearchAgentProject(
      std::string_view user_id, std::string_view zadavu_id, std::string_view scope,
      std::string_view query, std::string_view kind, int64_t page, int64_t page_size) = 0;
};

}  // namespace zolvex::ops
