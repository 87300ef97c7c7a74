// The canvas service: the one object through which canvas documents are
// read and written. Every write ends in one save: the revision the writer
// read is checked (a stale writer is refused), the document is rewritten
// into its stored form, the version it replaces is kept as a history
// snapshot when one is due, and the row and snapshot are written in one
// transaction under the workspace storage lock.
//
// Threading contract: a Service is a small immutable value (repository,
// host, asset checks) and may be used from any thread; the host's storage
// lock serialises the writes. A service bound to a transaction's
// repository never takes the lock again.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/error.h"
#include "library/asset/library.h"
#include "store/model/resource_records.h"
#include "store/repository/canvas/canvas_store.h"
#include "store/repository/core/repository.h"
#include "workbench/canvas/document.h"
#include "workbench/canvas/document_merge.h"
#include "workbench/canvas/graph_edits.h"
#include "workbench/canvas/host.h"
#include "workbench/canvas/library_page.h"
#include "workbench/canvas/output_placeholders.h"
#include "workbench/canvas/storyboard.h"
#include "workbench/canvas/storyboard_preparation.h"
#include "workbench/canvas/task_failures.h"

namespace zolvex::canvas {

inline constexpr char kReasonAutomatic[] = "automatic";
inline constexpr char kReasonBeforeMerge[] = "before_merge";
inline constexpr char kReasonBeforeRestore[] = "before_restore";

struct ZadavuSaveAudit {
  int64_t nodes_before = 0;
  int64_t nodes_after = 0;
};

struct UserDataSummary {
  std::string id;
  std::string folder_id;
  std::string kind;
  std::string category;
  std::string status;
  std::string title;
  TimePoint created_at{};
  TimePoint updated_at{};
  int64_t revision = 0;
  std::optional<ZadavuSaveAudit> save_audit;  // not serialised
};
// "folderId", "kind", "category", "status" left out when empty, "revision"
// when 0.
std::string SummaryJson(const UserDataSummary& s);
// The same text appended to `out`, for a list written whole.
void AppendSummaryJson(std::string& out, const UserDataSummary& s);

// What AppendSummaryJson writes of the summary of the listed canvas `row`,
// as its value would be written (a text that is no UTF-8 gets the
// replacement character itself); a stored time that is no time fails it
// (having written part of the entry), as it fails the summaries.
Status AppendListEntryJson(std::string& out, const repository::ZadavuProjectListRow& row);

struct SaveOutcome {
  std::optional<std::string> document;  // the row form, when asked for
  bool captured = false;
  UserDataSummary summary;
};

struct DocumentPatchResult {
  UserDataSummary summary;
  bool server_advanced = false;  // the current revision was above the base
  bool media_preserved = false;  // a node kept the server's output or upload
  bool snapshot_captured = false;
  int64_t merged_from_revision = 0;
  std::optional<std::string> document;  // row form; when advanced or preserved
};

struct ZadavuHistoryList {
  std::vector<model::ZadavuSnapshot> snapshots;
  int64_t current_revision = 0;
};

class Service {
 public:
  // Without a host the do-nothing host; without asset checks the saves
  // fail as "not available". A repository not bound to a transaction
  // loads the cached document limit.
  static Service New(std::optional<repository::Repository> repo,
                     std::shared_ptr<const Host> host = nullptr,
                     std::shared_ptr<const AssetChecks> assets = nullptr);
  Service WithHost(std::shared_ptr<const Host> host) const;
  const std::shared_ptr<const Host>& host() const { return host_; }
  // Bound to another repository (a transaction's), with the host rebound.
  Service WithRepository(const repository::Repository& repo) const;

  // ---- Document size limit
  int64_t ZadavuDocumentLimitMB() const;
  Result<int64_t> UpdateZadavuDocumentLimitMBBy(std::string_view actor, int64_t mb) const;
  Result<int64_t> UpdateZadavuDocumentLimitMB(int64_t mb) const;
  int64_t RequestMaxBodyBytes() const;

  // ---- Documents
  Result<std::string> UserZadavuProject(std::string_view user_id, std::string_view id) const;
  // The same, keeping the row it was read from in `row`, for an edit later in
  // the same transaction that would otherwise read the megabytes again.
  Result<std::string> UserZadavuProject(std::string_view user_id, std::string_view id,
                                        model::ZadavuProject* row) const;
  Result<std::vector<std::string>> UserZadavuProjects(std::string_view user_id) const;
  Result<std::vector<UserDataSummary>> UserZadavuProjectSummaries(std::string_view user_id) const;
  // The same canvases in the same order written as the list's answer,
  // {"projects":[...]} of their entries (AppendListEntryJson), appended to
  // `out` straight from the rows.
  Status AppendUserZadavuProjectListJson(std::string_view user_id, std::string& out) const;
  Result<int64_t> UserZadavuProjectRevision(std::string_view user_id, std::string_view id) const;
  // The ordinary save ("automatic").
  Result<UserDataSummary> UpsertUserZadavuProject(std::string_view user_id,
                                                  std::string_view document) const;
  Result<UserDataSummary> UpsertUserCanvasProjectWithReason(std::string_view user_id,
                                                            std::string_view document,
                                                            std::string_view reason) const;
  // The save itself.
  Result<SaveOutcome> UpsertUserZadavuProjectAndPayloadWithCapture(std::string_view user_id,
                                                                   std::string_view document,
                                                                   std::string_view reason,
                                                                   bool return_document) const;
  // The same save of a decoded document: the text saved is WriteJson's,
  // and its top-level members are taken from that writing instead of being
  // parsed out of it again. `loaded`, when given, is the row the document
  // was read from: while the stored row still has its metadata (every
  // write of a document raises the revision and the time), the save takes
  // its document (moved out) instead of reading the megabytes again.
  Result<SaveOutcome> SaveDecodedCanvasDocument(std::string_view user_id,
                                                const boost::json::object& doc,
                                                std::string_view reason, bool return_document,
                                                model::ZadavuProject* loaded = nullptr) const;
  // The same save of a text the writer wrote for a decoded document (as
  // SaveDecodedCanvasDocument writes it), given with its top-level members
  // as views into it: for a caller that holds the writer's text already.
  // `loaded_members`, when given with `loaded`, are the top-level members of
  // the loaded row's document as views into its payload, as
  // ParseValidRawObjectViews reads them: the save takes them instead of
  // scanning those megabytes again.
  Result<SaveOutcome> SaveWrittenCanvasDocument(
      std::string_view user_id, std::string_view document, RawMemberViews members,
      std::string_view reason, bool return_document, model::ZadavuProject* loaded = nullptr,
      const RawMemberViews* loaded_members = nullptr) const;
  Status DeleteUserZadavuProject(std::string_view user_id, std::string_view id) const;

  // ---- Library page
  // `page` from 1 (0 or less is 1, above 1,000,000 refused), `page_size`
  // 1..50 (0 or less is 40). A card whose document cannot be read shows
  // no nodes rather than failing the page.
  Result<ZadavuLibraryPage> UserZadavuProjectsPage(std::string_view user_id, int64_t page,
                                                   int64_t page_size,
                                                   std::string_view project_filter,
                                                   std::string_view search,
                                                   std::string_view sort) const;

  // ---- The asset library, over this service's repository, whose writes
  // take this service's lock and quotas.
  asset::Library Library() const;
  Result<std::string> UserAsset(std::string_view user_id, std::string_view asset_id) const;
  Result<std::vector<std::string>> UserAssets(std::string_view user_id) const;
  Result<std::vector<std::string>> UserAssetsByIDs(std::string_view user_id,
                                                   const std::vector<std::string>& ids) const;
  Result<std::vector<UserDataSummary>> UserAssetSummaries(std::string_view user_id) const;
  Result<asset::UserAssetPage> UserAssetsPage(std::string_view user_id, int page, int page_size,
                                              const asset::UserAssetPageFilter& filter) const;
  Result<UserDataSummary> UpsertUserAsset(std::string_view user_id,
                                          std::string_view document) const;
  Status DeleteUserAsset(std::string_view user_id, std::string_view asset_id,
                         const std::vector<std::string>& expected_statuses = {}) const;
  Result<std::vector<std::string>> ReplaceUserAssets(
      std::string_view user_id, const std::vector<std::string>& documents) const;

  // ---- Server-side graph edits, each at the revision its caller read
  struct CreatedNodes {
    std::vector<CreatedNode> nodes;
    UserDataSummary summary;
  };
  Result<CreatedNodes> CreateUserZadavuNodes(std::string_view user_id, std::string_view zadavu_id,
                                             const std::vector<NodeDraft>& drafts,
                                             int64_t expected_revision) const;
  // `patch`: a JSON object text.
  Result<UserDataSummary> UpdateUserZadavuNodeFields(std::string_view user_id,
                                                     std::string_view zadavu_id,
                                                     std::string_view node_id,
                                                     std::string_view patch,
                                                     int64_t expected_revision) const;
  Result<UserDataSummary> ConnectUserZadavuNodesAtRevision(std::string_view user_id,
                                                           std::string_view zadavu_id,
                                                           std::string_view source_id,
                                                           std::string_view target_id,
                                                           int64_t expected_revision) const;
  // The document as a JSON object; numbers beyond 64-bit integers are
  // refused, so that no edit writes one back rounded.
  Result<boost::json::object> LoadZadavuDoc(std::string_view user_id,
                                            std::string_view zadavu_id) const;
  // The same, keeping the row it was read from in `row`.
  Result<boost::json::object> LoadZadavuDoc(std::string_view user_id, std::string_view zadavu_id,
                                            model::ZadavuProject* row) const;
  // The same over `read`, a row of this canvas read earlier in the
  // transaction: its document is taken (moved out) while the stored row
  // still has its metadata (every write of a document raises the revision),
  // and read again otherwise.
  Result<boost::json::object> LoadZadavuDoc(std::string_view user_id, std::string_view zadavu_id,
                                            model::ZadavuProject* row,
                                            model::ZadavuProject* read) const;
  // `loaded` as for SaveDecodedCanvasDocument.
  Result<UserDataSummary> SaveZadavuDocWithRevision(std::string_view user_id,
                                                    std::string_view zadavu_id,
                                                    boost::json::object& doc,
                                                    int64_t expected_revision,
                                                    model::ZadavuProject* loaded = nullptr) const;
  Result<UserDataSummary> ZadavuSummary(std::string_view user_id, std::string_view zadavu_id) const;
  // Gives output 0 of a task with several outputs to the root node and each
  // further output a node of its own (output_placeholders.h), in one write
  // retried on revision conflicts; saves nothing when nothing changes. A
  // root that is gone or shows another task is no error.
  Status PrepareSeedreamOutputs(std::string_view user_id, std::string_view zadavu_id,
                                std::string_view root_node_id, std::string_view task_id,
                                const std::vector<TaskOutputBind>& outputs,
                                const OutputLayers& layers) const;

  // Places a delivered task output into the node that asked for it
  // (task_output_bind.h) and saves at the revision read, retrying on
  // revision conflicts. A second bind of an output in place saves nothing
  // and answers the current revision. Before the save the media asset ids
  // of the document are reconciled with the library
  // (ReconcileBoundZadavuDocMediaAssets), or `repair` runs in its place.
  Result<TaskOutputBindResult> BindTaskOutputToExistingNode(
      std::string_view user_id, const TaskOutputBind& bind,
      const BindMediaRepair& repair = {}) const;
  // One attempt of the bind, at the revision it reads.
  Result<TaskOutputBindResult> BindTaskOutputOnce(std::string_view user_id,
                                                  const TaskOutputBind& bind,
                                                  const BindMediaRepair& repair = {}) const;

  // Marks the nodes still waiting for failed tasks as failed (task_failures.h),
  // in one write retried on revision conflicts. `outcomes[i]` is the outcome
  // of `tasks[i]`; a task without one is skipped. Nodes that show media,
  // are being submitted again, or belong to another client request are left
  // alone. Gives the canvas revision: the saved one, the current one when
  // nothing changed, 0 for a canvas that is gone.
  Result<int64_t> RecordTaskFailures(
      std::string_view user_id, std::string_view zadavu_id, const std::vector<model::Task>& tasks,
      const std::vector<std::optional<model::TaskOutcome>>& outcomes) const;

  // ---- Merging writes for callers holding part of a document
  // (document_merge.h). The commit lays `document` over the stored one key
  // by key at `revision` and is never retried; the patch applies its
  // changes to the current version, retrying on revision conflicts.
  struct CommitResult {
    std::string document;  // the row form
    UserDataSummary summary;
    // The canvas as the write read it, decoded, when the edit could be put
    // back after the save; null otherwise.
    std::shared_ptr<const boost::json::object> earlier = {};
    // For a node update given back with `earlier`: the edited node as a
    // parse of the stored text gives it, the one change between the two.
    std::shared_ptr<const boost::json::object> edited_node = {};
  };
  Result<CommitResult> CommitUserZadavuDocument(std::string_view user_id,
                                                std::string_view zadavu_id, int64_t revision,
                                                std::string_view document) const;
  // The same commit over `current`, the canvas as UserZadavuProject gave it
  // within this service's transaction, in place of reading it once more.
  Result<CommitResult> CommitUserZadavuDocumentOver(std::string_view user_id,
                                                    std::string_view zadavu_id, int64_t revision,
                                                    std::string_view document,
                                                    std::string_view current) const;
  // The same with the document decoded, which is not written and parsed
  // again where its writing reads back as itself.
  Result<CommitResult> CommitDecodedUserZadavuDocumentOver(std::string_view user_id,
                                                           std::string_view zadavu_id,
                                                           int64_t revision,
                                                           const boost::json::object& document,
                                                           std::string_view current) const;
  // UpdateUserZadavuNodeFields, also giving the row form of what it stored,
  // so that a caller answering from the document need not read it again.
  // `read`, when given, as for LoadZadavuDoc.
  Result<CommitResult> UpdateUserZadavuNodeFieldsStored(std::string_view user_id,
                                                        std::string_view zadavu_id,
                                                        std::string_view node_id,
                                                        std::string_view patch,
                                                        int64_t expected_revision,
                                                        model::ZadavuProject* read = nullptr) const;
  Result<DocumentPatchResult> PatchUserZadavuDocument(std::string_view user_id,
                                                      std::string_view zadavu_id,
                                                      const DocumentPatch& patch) const;
  // One attempt of the patch, at the revision it reads.
  Result<DocumentPatchResult> PatchUserZadavuDocumentOnce(std::string_view user_id,
                                                          std::string_view zadavu_id,
                                                          const DocumentPatch& patch) const;

  // ---- History
  Result<ZadavuHistoryList> ZadavuHistory(std::string_view user_id, std::string_view id) const;
  Result<model::ZadavuSnapshot> ZadavuHistorySnapshot(std::string_view user_id, std::string_view id,
                                                      std::string_view snapshot_id) const;
  Result<UserDataSummary> RestoreZadavuHistory(std::string_view user_id, std::string_view id,
                                               std::string_view snapshot_id,
                                               std::optional<int64_t> expected_revision) const;
  // ---- Storyboard tables of script nodes (storyboard.h), each write at
  // the revision its caller read
  // The document and the table of the script node, made when missing.
  Result<StoryboardTable> LoadStoryboardRows(std::string_view user_id, std::string_view zadavu_id,
                                             std::string_view node_id) const;
  // Writes the working rows into the table and saves the document.
  Result<UserDataSummary> SaveStoryboardRows(std::string_view user_id, std::string_view zadavu_id,
                                             StoryboardTable& table,
                                             int64_t expected_revision) const;
  struct AppendedStoryboardRows {
    std::vector<StoryboardRowIdentity> rows;
    UserDataSummary summary;
  };
  Result<AppendedStoryboardRows> AppendUserZadavuStoryboardRows(
      std::string_view user_id, std::string_view zadavu_id, std::string_view node_id,
      const std::vector<StoryboardRowDraft>& drafts, int64_t expected_revision) const;
  struct UpdatedStoryboardRows {
    StoryboardRowUpdate update;
    UserDataSummary summary;
  };
  Result<UpdatedStoryboardRows> UpdateUserZadavuStoryboardRows(
      std::string_view user_id, std::string_view zadavu_id, std::string_view node_id,
      const std::vector<StoryboardRowPatch>& patches, int64_t expected_revision) const;
  struct RemovedStoryboardRows {
    int64_t rows_left = 0;
    UserDataSummary summary;
  };
  Result<RemovedStoryboardRows> RemoveUserZadavuStoryboardRows(
      std::string_view user_id, std::string_view zadavu_id, std::string_view node_id,
      const std::vector<std::string>& row_ids, int64_t expected_revision) const;
  // Storyboard preparation (storyboard_preparation.h): `node_id` names the
  // script node of existing rows; empty with a new storyboard.
  struct PreparedStoryboard {
    StoryboardPreparationResult result;
    UserDataSummary summary;
  };
  Result<PreparedStoryboard> PrepareUserZadavuStoryboard(std::string_view user_id,
                                                         std::string_view zadavu_id,
                                                         std::string_view node_id,
                                                         const StoryboardPreparation& request,
                                                         int64_t expected_revision) const;

  // ---- Media asset ids (media_assets.h)
  // Points the media references of the loaded document at the library
  // assets that hold their resources, in place; answers the other nodes
  // changed (never `bound_node_id`). Never fails: a failed query only
  // narrows the repair.
  std::vector<writechange::Node> ReconcileBoundZadavuDocMediaAssets(
      std::string_view user_id, boost::json::object* doc, std::string_view bound_node_id) const;

  // ---- Library folders
  Result<std::vector<model::ZadavuLibraryFolder>> UserZadavuFolders(std::string_view user_id) const;
  // `body`: "id", "name", "coverResourceId", "createdAt" ("updatedAt" is
  // ignored).
  Result<model::ZadavuLibraryFolder> UpsertUserZadavuFolder(std::string_view user_id,
                                                            std::string_view folder_id,
                                                            std::string_view body) const;
  // Moves the folder's canvases out (each a save that advances its
  // revision), then tombstones it; all or nothing.
  Status DeleteUserZadavuFolder(std::string_view user_id, std::string_view folder_id) const;

  // ---- Drawing boards (documents in their API form, see drawings.h)
  Result<std::vector<std::string>> UserZadavuDrawings(std::string_view user_id,
                                                      std::string_view zadavu_id) const;
  Result<std::string> UserZadavuDrawing(std::string_view user_id, std::string_view zadavu_id,
                                        std::string_view drawing_id) const;
  Result<std::string> UpsertUserZadavuDrawing(std::string_view user_id, std::string_view zadavu_id,
                                              std::string_view drawing_id,
                                              std::string_view body) const;
  Status DeleteUserZadavuDrawing(std::string_view user_id, std::string_view zadavu_id,
                                 std::string_view drawing_id) const;

  // ---- Building blocks of the library writes
  // The user's canvas row without its document.
  Result<model::ZadavuProject> OwnedZadavu(std::string_view user_id, std::string_view id) const;
  // Under the storage lock in one transaction, on a service bound to it;
  // directly when already bound to a transaction.
  Status WithWriteTx(const std::function<Status(const Service&)>& fn) const;
  Status AdmitStructuredBytes(std::string_view user_id, std::string_view kind, bool new_item,
                              int64_t change_bytes) const;
  // A blank id passes; otherwise the user's ready resource.
  Status OwnedReadyResource(std::string_view user_id, std::string_view resource_id,
                            std::string_view label) const;

  Status ValidateAssetZadavuReferences(std::string_view user_id, const model::Asset& asset) const;
  Status ValidateAssetReplacementZadavuReferences(std::string_view user_id,
                                                  const std::vector<model::Asset>& assets) const;

 private:
  // The save of a document and its top-level members (views into it, as
  // ParseRawObjectViews gives them).
  Result<SaveOutcome> SaveCanvasMembers(std::string_view user_id, std::string_view document,
                                        RawMemberViews members, std::string_view reason,
                                        bool return_document, model::ZadavuProject* loaded,
                                        const RawMemberViews* loaded_members = nullptr) const;
  const repository::Repository& repo() const {
    static const repository::Repository kAbsent;
    return repo_ ? *repo_ : kAbsent;
  }
  Status LibraryReady() const;
  Result<model::ZadavuProject> ScopedProject(std::string_view user_id, std::string_view id) const;
  // Whether `row` is the stored row of its canvas but for the document.
  bool StillStored(std::string_view user_id, const model::ZadavuProject& row) const;

  std::optional<repository::Repository> repo_;
  std::shared_ptr<const Host> host_;
  std::shared_ptr<const AssetChecks> assets_;
  // The library pages' card summaries, shared by the services bound from
  // this one.
  std::shared_ptr<CanvasSummaryCache> summaries_;
};

// The summary of a canvas row (id, folder, title, times, revision).
UserDataSummary CanvasRowSummary(const model::ZadavuProject& row);

// The history save: writes `next` at the revision it carries (0 for a new
// canvas) and keeps `previous` as a snapshot when one is due. On success
// `next` holds its new revision; the answer says whether a snapshot was
// built.
Result<bool> SaveDocumentWithHistory(const repository::Repository& repo,
                                     const model::ZadavuProject* previous,
                                     model::ZadavuProject& next, std::string_view reason);

}  // namespace zolvex::canvas
