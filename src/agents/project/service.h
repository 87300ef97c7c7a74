// The project service: the one object through which routes and the
// application reach short-drama projects. It validates and normalises
// requests before any write, stamps ids and times, runs the guarded writes
// of repository_projects and turns their refusals into AppError values
// (MapProjectWriteError). Errors that are no AppError (kErrNotFound for a
// missing or foreign row, database errors) pass on unchanged and the caller
// chooses its answer.
//
// Every operation takes the caller's user id and works on that user's rows
// only. Times come from the repository's clock.
//
// Threading contract: a Service holds no mutable state and no locks; any
// number of threads may call one at once. Consistency between requests
// rests on the store's transactions and revision counters.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/kernel/clock.h"
#include "base/kernel/error.h"
#include "base/kernel/logger.h"
#include "store/model/project_records.h"
#include "store/model/resource_records.h"
#include "store/model/task_records.h"
#include "store/repository/core/repository.h"
#include "store/repository/projects/summaries.h"

namespace zolvex::repository {
struct CharacterCardRows;
}

namespace zolvex::project {

// The seed of a workflow: an instance and its steps, not stored yet.
struct WorkflowSeed {
  model::WorkflowInstance instance;
  std::vector<model::WorkflowStepInstance> steps;
};

// One workflow instance with its steps in position order.
struct WorkflowDetail {
  model::WorkflowInstance instance;
  std::vector<model::WorkflowStepInstance> steps;
};

// The production workflow a new project receives. The service's own
// built-in workflow serves it unless a caller gives another.
class Workflows {
 public:
  virtual ~Workflows() = default;
  virtual Status EnsureBuiltinTemplate() = 0;
  virtual Result<WorkflowSeed> PrepareDefault(std::string_view project_id) = 0;
};

// JSON keys in lowerCamelCase of the field names ("aspectRatio", ...).
struct CreateProjectRequest {
  std::string name;
  std::string type;
  std::string aspect_ratio;
  std::string source_type;
  std::string description;
  std::string style_preset_id;
  std::string style_profile_json;
  std::string default_image_model;
  std::string default_video_model;
};

// Plain texts: blank keeps the stored value. Optional texts: absent keeps
// it, present (even empty) sets it.
struct UpdateProjectRequest {
  std::string name;
  std::string type;
  std::string aspect_ratio;
  std::string source_type;
  std::optional<std::string> description;
  std::optional<std::string> cover_resource_id;
  std::optional<std::string> style_preset_id;
  std::optional<std::string> style_profile_json;
  std::optional<std::string> default_image_model;
  std::optional<std::string> default_video_model;
  std::string status;  // blank keeps; "active" or "archived"
  // The revision the client read ("revision"): the compare-and-set value
  // when given, else the revision the service reads.
  std::optional<int64_t> revision;
};

struct MoveProjectToFolderRequest {
  std::string folder_id;  // "folderId"; blank: the top level
  // The project revision the client read ("revision"), as for an update.
  std::optional<int64_t> revision;
};

struct CreateProjectFolderRequest {
  std::string name;
  std::string parent_id;
};

struct LinkZadavuUnitRequest {
  std::string zadavu_id;
  std::string unit_id;
  std::string role;  // blank: "storyboard"
};

struct CreateProjectUnitRequest {
  std::string kind;  // blank: "chapter"
  std::string title;
  std::string source_text;
  int64_t position = 0;
};

// Every unit id of the project in the new order ("unitIds").
struct ReorderProjectUnitsRequest {
  std::vector<std::string> unit_ids;
  // The project revision the client read ("revision"), as for an update.
  std::optional<int64_t> revision;
};

struct UpdateProjectUnitRequest {
  std::string title;  // blank keeps
  // Absent keeps the text with its word count, artifacts and workflow;
  // present replaces it, so an empty text clears it.
  std::optional<std::string> source_text;
  std::string status;  // blank keeps; "draft", "ready" or "completed"
  // The project revision the client read ("revision"): the compare-and-set
  // value when given, else the revision the service reads, so a page that
  // edited a stale copy is refused instead of overwriting a newer text.
  std::optional<int64_t> revision;
};

// The content of a new shot revision. Blank texts and a zero duration take
// the shot's (or the request's) own values.
struct ShotRevisionInput {
  std::string plot_description;
  std::string action;
  std::string dialogue;
  std::string shot_size;
  std::string camera_angle;
  std::string camera_movement;
  int64_t duration_ms = 0;
  std::string image_prompt;
  std::string video_prompt;
  std::string negative_prompt;
  std::string continuity_notes;
  // Each a JSON object with free keys; absent is stored as "[]".
  std::optional<std::vector<std::string>> action_beats;
};

struct CreateProjectShotRequest {
  std::string id;       // blank creates; else the project's shot to save
  std::string unit_id;  // blank: none for a new shot, kept for a saved one
  std::string title;
  std::string description;
  int64_t position = 0;
  int64_t duration_ms = 0;
  std::string status;  // blank: "draft" for a new shot, kept for a saved one
  ShotRevisionInput revision;
  // Saving an existing shot: the current revision id the client read
  // ("expectedRevisionId"). Absent, the one the service reads is expected.
  std::optional<std::string> expected_revision_id;
};

struct CreateProjectAssetFolderRequest {
  std::string name;
  std::string parent_id;  // blank: top level
  std::string style;      // blank: "glass"
  std::string theme;      // blank: "aurora"
};

// Absent keeps; a present blank parent moves to the top level, a present
// blank style or theme sets the default.
struct UpdateProjectAssetFolderRequest {
  std::optional<std::string> name;
  std::optional<std::string> parent_id;
  std::optional<std::string> style;
  std::optional<std::string> theme;
};

// A change of one workflow step ("status", "outputJson", "error").
struct UpdateWorkflowStepRequest {
  std::string status;
  // Absent keeps the stored output; present is stored as given, blank as
  // "{}", and must otherwise be JSON.
  std::optional<std::string> output_json;
  std::string error;  // trimmed; blank clears
  // The project revision the client read ("revision"), as for a chapter
  // update: a move from a page that shows an older state is the conflict.
  std::optional<int64_t> revision;
};

struct LinkShotAssetRequest {
  std::string asset_version_id;
  std::string role;
};

// A shot with its revision as just written.
struct ShotWithRevision {
  model::Shot shot;
  model::ShotRevision revision;
};

// One entry of a project listing.
struct Summary {
  model::Project project;
  int zadavu_count = 0;
  int64_t asset_count = 0;
  int unit_count = 0;
  int completed_unit_count = 0;
};

struct ListPage {
  std::vector<Summary> projects;
  int page = 0;
  int page_size = 0;
  int64_t total = 0;
  bool has_more = false;
};

// ---- Project assets and characters

// Links a library asset, or imports the user's uploaded resource of that id
// when the library has no such asset.
struct LinkProjectAssetRequest {
  std::string asset_id;
  std::string category;  // blank: the asset's own
  // Absent or blank: the top level.
  std::optional<std::string> folder_id;
  std::string title;   // an imported resource only; blank: a fallback title
  std::string source;  // an imported resource only: "zadavu", else "uploaded"
};

// Exactly one of the two.
struct UpdateProjectAssetRequest {
  std::optional<std::string> category;
  std::optional<std::string> folder_id;
};

struct CreateAssetVersionRequest {
  std::string prompt;
  std::string definition_json;  // blank: "{}"
  std::string note;
  // A ready picture of the user's that the new version holds ("resourceId"),
  // such as a generation taken as a prop's or a scene's next look; blank
  // for none. A character's pictures go through its own versions.
  std::string resource_id;
};

// Exact comparisons; an empty field accepts every asset.
struct ProjectAssetFilter {
  std::string category;
  std::string media_type;
  std::string status;
  std::string usage;
};

struct VoiceProfileSummary {
  std::string id;
  std::string name;
  std::string provider;
  std::string voice_key;
  std::string language;
  std::string timbre;
  std::string sample_resource_id;
  std::vector<std::string> compatible_models;
  std::string status;
};

struct CharacterVoiceSummary {
  VoiceProfileSummary profile;
  std::string instructions;
};

struct CharacterRepresentationSummary {
  std::string id;
  std::string resource_id;
  std::string media_type;
  std::string role;
};

// The current version of a character: its definition (a JSON object, as
// compact text), images and voice, and how complete each is.
struct CharacterCardSummary {
  std::string version_id;
  int version = 0;
  std::string definition_json;
  std::vector<CharacterRepresentationSummary> representations;
  std::optional<CharacterVoiceSummary> voice;
  std::string visual_status;  // "ready", "partial", "missing"
  std::string voice_status;   // "ready", "missing", "unavailable"
};

// One asset as one project shows it.
struct AssetSummary {
  std::string id;
  std::string title;
  std::string media_type;  // the asset's kind
  std::string category;
  std::string status;
  std::string primary_version_id;
  int version_count = 0;
  std::vector<std::string> usages;
  std::string folder_id;
  int position = 0;
  std::string storage_key;
  int64_t duration_ms = 0;
  std::string preview_text;
  TimePoint updated_at{};
  std::string source;
  // The shot a workflow output was made for ("metadata"."shotId").
  std::string shot_id;
  std::optional<CharacterCardSummary> character;
};

struct AssetPage {
  std::vector<AssetSummary> assets;
  std::vector<std::pair<std::string, int64_t>> category_counts;  // by category word
  std::vector<std::pair<std::string, int64_t>> folder_counts;    // the top level under ""
  int page = 0;
  int page_size = 0;
  int64_t total = 0;
  bool has_more = false;
};

struct CharacterDetail {
  AssetSummary asset;  // its own card included
  CharacterCardSummary character;
};

struct CharacterRepresentationInput {
  std::string role;
  std::string resource_id;
  // The JSON text of any value; absent is stored as null.
  std::optional<std::string> metadata_json;
};

// The voice of a character: an uploaded sample (which wins) or one of the
// user's profiles.
struct BindCharacterVoiceRequest {
  std::string voice_profile_id;
  std::string sample_resource_id;
  std::string voice_name;  // a new sample profile's name; blank: from the id
  std::string instructions;
};

// The rows of a character's next version, not stored yet.
struct NextCharacterVersion {
  model::Asset asset;
  model::AssetVersion version;
  std::vector<model::AssetRepresentation> representations;
  std::optional<model::CharacterVoiceBinding> binding;
};

// ---- Task outputs in production

// A finished task's output on a workflow step. Every member is trimmed.
struct RegisterTaskOutputRequest {
  std::string task_id;
  std::string zadavu_id;  // blank: the task's own canvas, if any
  std::string unit_id;    // blank: the shot's chapter
  std::string shot_id;
  std::string shot_revision_id;  // blank: the shot's current revision
  std::string artifact_type;     // blank: the step's, when shot and resource are named
  std::string asset_version_id;  // a project asset version the output is a medium of
  std::string resource_id;
  std::string media_type;
  std::string role;           // blank: "output"
  std::string metadata_json;  // blank: "{}"
  std::string output_json;    // blank: the task's result
};

// Where a result made on a project canvas belongs for one shot and stage.
struct ZadavuProductionContext {
  std::string project_id;
  std::string zadavu_id;
  std::string unit_id;
  std::string shot_id;
  std::string shot_revision_id;
  std::string step_key;
  std::string workflow_step_id;  // empty when the chapter's workflow lacks the stage
  std::string artifact_type;
  bool linked = false;
  bool workflow_available = false;
};

struct ZadavuProductionTaskRequest {
  std::string unit_id;
  std::string shot_id;
  std::string shot_revision_id;  // the revision the user saw
  std::string step_key;
  std::string task_id;
  std::string resource_id;  // which output, when the task has several
};

struct ZadavuProductionTaskResult {
  ZadavuProductionContext context;
  model::WorkflowStepInstance step;
  std::string task_id;
  std::string resource_id;
};

// ---- Storyboard replacement and chapter apply

// One shot of a whole-chapter storyboard. Its id, chapter, position and
// status are the store's to give.
struct ReplaceProjectUnitShotInput {
  std::string title;
  std::string description;
  int64_t duration_ms = 0;
  ShotRevisionInput revision;
  // Absent: none sent (the apply payload writes null).
  std::optional<std::vector<std::string>> asset_version_ids;
};

// What a journalled chapter apply writes and runs under: once per user and
// operation id, the stored result answered again for the same payload.
struct ChapterApplyRun {
  std::string user_id;
  std::string op_id;         // "chapter-apply:<task id>"
  std::string op;            // the operation name of the kind
  std::string payload_json;  // canonical; the journal hashes it with the name
};
struct ChapterApplyOutcome {
  std::string result_json;  // the receipt
  bool replayed = false;
};

// The operations journal chapter apply writes under. Its refusals (another
// payload for a used operation id, a run still open) come back as AppError
// values; the write's own errors come back in its chain.
class ChapterApplyJournal {
 public:
  virtual ~ChapterApplyJournal() = default;
  // Runs `write` on the journal's transaction unless the journal holds the
  // run already, and stores its result with the row.
  virtual Result<ChapterApplyOutcome> Run(
      const ChapterApplyRun& run,
      const std::function<Result<std::string>(const repository::Repository& tx)>& write) = 0;
};

// One proposal of a chapter analysis.
struct AssetCandidateInput {
  std::string unit_id;
  std::string shot_id;
  std::string name;
  std::string category;
  // The JSON text of an object; absent is "{}".
  std::optional<std::string> details_json;
};

struct AssetCandidatePage {
  std::vector<model::ProjectAssetCandidate> candidates;
  int page = 0;
  int page_size = 0;
  int64_t total = 0;
  bool has_more = false;
};

// The version a shot reference names, with its images.
struct ShotAssetReferenceVersion {
  std::string id;
  std::string asset_id;
  int version = 0;
  std::vector<CharacterRepresentationSummary> representations;
};

// One asset reference of a shot, resolved: the row, the asset's summary and
// the referenced version. References to one asset share its summary.
struct ShotAssetReference {
  model::ShotAssetReference reference;
  std::shared_ptr<const AssetSummary> asset;
  ShotAssetReferenceVersion referenced_version;
};

// Everything the production screens of one chapter show.
struct UnitWorkspace {
  model::ProjectUnit unit;
  std::vector<WorkflowDetail> workflows;
  std::vector<model::Shot> shots;
  std::vector<model::ShotRevision> shot_revisions;
  std::vector<model::ShotArtifact> shot_artifacts;
  std::vector<ShotAssetReference> shot_references;
  std::vector<model::ProjectAssetCandidate> asset_candidates;
  std::vector<AssetSummary> assets;
};

// The bare project record of the workbench.
struct Core {
  model::Project project;
};

// The workbench's first chapters with their counts.
struct OverviewUnit {
  model::ProjectUnit unit;  // without its text
  int64_t shot_count = 0;
  int64_t candidate_count = 0;
  int64_t zadavu_count = 0;
};

// The fourteen counters of the overview ("renderSucceededCount" is the
// store's timeline render count) and the first 8 chapters.
struct Overview {
  repository::ProjectOverviewMetrics metrics;
  std::vector<OverviewUnit> units;
};

struct UnitSummaries {
  std::vector<model::ProjectUnit> units;  // without texts
  std::map<std::string, int64_t> zadavu_counts;
};

struct ZadavuPage {
  std::vector<model::ZadavuProject> zadavues;  // without documents
  std::vector<model::ZadavuUnitLink> zadavu_unit_links;
  int page = 0;
  int page_size = 0;
  int64_t total = 0;
  bool has_more = false;
};

// A project's production data as stored.
struct Snapshot {
  model::Project project;
  std::vector<model::ProjectUnit> units;
  std::vector<model::ZadavuProject> zadavues;
  std::vector<model::ZadavuUnitLink> zadavu_unit_links;
  std::vector<model::ProjectAssetFolder> asset_folders;
  std::vector<model::Shot> shots;
  std::vector<model::ShotRevision> shot_revisions;
  std::vector<model::ShotArtifact> shot_artifacts;
  std::vector<model::ShotAssetReference> shot_references;
  std::vector<model::ProjectAssetCandidate> asset_candidates;
};

// One applied task: {"taskId", "op", "kind", "applied"}.
struct ChapterApplyReceiptView {
  std::string task_id;
  std::string op;
  std::string kind;  // "storyboard" or "characters"
  bool applied = true;
};

// The resolved source of a chapter apply; empty for a plain write.
struct ChapterApplySource {
  std::string task_id;
  std::string chapter_id;
  std::string op_id;
  std::string op;
  std::string payload_json;
  bool empty() const { return task_id.empty(); }
};

class Service {
 public:
  // With the service's own built-in workflow as its Workflows port.
  explicit Service(repository::Repository repo);
  // With another port; nullptr creates projects without a workflow.
  Service(repository::Repository repo, Workflows* workflows);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  ~Service();

  const repository::Repository& repo() const { return repo_; }

  // The user's project (kErrNotFound when none).
  Result<model::Project> Owned(std::string_view user_id, std::string_view project_id) const;
  // Owned, refused with 400 when the project is archived.
  Result<model::Project> Active(std::string_view user_id, std::string_view project_id) const;
  // Whether a generation task may be created for the project or canvas.
  Status EnsureTaskScopeActive(std::string_view user_id, std::string_view scope_id) const;

  // ---- Projects and project folders
  Result<std::vector<Summary>> ListProjects(std::string_view user_id) const;
  // The projects the asset is linked to, as ListProjects gives them; none
  // for an asset that is not the user's or in no project.
  Result<std::vector<Summary>> ListProjectsLinkingAsset(std::string_view user_id,
                                                        std::string_view asset_id) const;
  // page and page_size of 1 or more.
  Result<ListPage> ListProjectsPage(std::string_view user_id, int page, int page_size) const;
  Result<std::vector<model::ProjectFolder>> ListProjectFolders(std::string_view user_id) const;
  Result<model::ProjectFolder> CreateProjectFolder(std::string_view user_id, std::string_view name,
                                                   std::string_view parent_id) const;
  // `expected_revision`: the project revision the client read, when it
  // sent one.
  Status MoveProjectToFolder(std::string_view user_id, std::string_view project_id,
                             std::string_view folder_id,
                             std::optional<int64_t> expected_revision = std::nullopt) const;
  // The copy with the chapters under new ids, named "<name> 副本" or, when
  // taken, "<name> 副本 2" and up.
  Result<model::Project> DuplicateProject(std::string_view user_id,
                                          std::string_view source_project_id) const;
  Result<model::Project> CreateProject(std::string_view user_id,
                                       const CreateProjectRequest& request) const;
  Result<model::Project> UpdateProject(std::string_view user_id, std::string_view project_id,
                                       const UpdateProjectRequest& request) const;
  // Refused while a task of the project or of its canvases is queued or
  // running; the canvases stay, detached.
  Status DeleteProject(std::string_view user_id, std::string_view project_id) const;

  // ---- Chapters
  Result<model::ProjectUnit> CreateProjectUnit(std::string_view user_id,
                                               std::string_view project_id,
                                               const CreateProjectUnitRequest& request) const;
  // Works on archived projects too.
  Result<model::ProjectUnit> GetProjectUnit(std::string_view user_id, std::string_view project_id,
                                            std::string_view unit_id) const;
  // 1 to 2500 units after the existing ones, in request order.
  Result<std::vector<model::ProjectUnit>> ImportProjectUnits(
      std::string_view user_id, std::string_view project_id,
      std::span<const CreateProjectUnitRequest> units) const;
  // The list must name every unit of the project once; `expected_revision`
  // as for a move.
  Status ReorderProjectUnits(std::string_view user_id, std::string_view project_id,
                             std::span<const std::string> unit_ids,
                             std::optional<int64_t> expected_revision = std::nullopt) const;
  Result<model::ProjectUnit> UpdateProjectUnit(std::string_view user_id,
                                               std::string_view project_id,
                                               std::string_view unit_id,
                                               const UpdateProjectUnitRequest& request) const;
  Status DeleteProjectUnit(std::string_view user_id, std::string_view project_id,
                           std::string_view unit_id) const;

  // ---- Canvas links
  // Assigns the canvas to the project (moving it out of another) and links
  // it to the unit with the role (blank: "storyboard").
  Result<model::ZadavuUnitLink> LinkZadavuUnit(std::string_view user_id,
                                               std::string_view project_id,
                                               std::string_view zadavu_id, std::string_view unit_id,
                                               std::string_view role) const;
  Status UnlinkZadavuUnit(std::string_view user_id, std::string_view project_id,
                          std::string_view zadavu_id, std::string_view unit_id) const;
  // Takes the canvas out of the project with all its links there.
  Status UnlinkZadavuProject(std::string_view user_id, std::string_view project_id,
                             std::string_view zadavu_id) const;

  // ---- Project asset folders (a tree at most 8 levels deep)
  // Archived projects are listed too.
  Result<std::vector<model::ProjectAssetFolder>> ProjectAssetFolders(
      std::string_view user_id, std::string_view project_id) const;
  Result<model::ProjectAssetFolder> CreateProjectAssetFolder(
      std::string_view user_id, std::string_view project_id,
      const CreateProjectAssetFolderRequest& request) const;
  Result<model::ProjectAssetFolder> UpdateProjectAssetFolder(
      std::string_view user_id, std::string_view project_id, std::string_view folder_id,
      const UpdateProjectAssetFolderRequest& request) const;
  // Refused while a folder or an asset link is in it.
  Status DeleteProjectAssetFolder(std::string_view user_id, std::string_view project_id,
                                  std::string_view folder_id) const;
  // The folder an asset is placed in: empty for none, else a folder of the
  // project.
  Result<std::string> ResolveAssetFolderID(std::string_view project_id,
                                           const std::optional<std::string>& folder_id) const;

  // ---- Shots
  // Creates a shot, or saves the project's shot named by `id`, with a new
  // revision of its content.
  Result<model::Shot> CreateProjectShot(std::string_view user_id, std::string_view project_id,
                                        const CreateProjectShotRequest& request) const;
  // The next revision of the shot, which goes back to "draft"; 409 when
  // another revision was written since the shot was read: since the
  // caller read it when `expected_revision_id` (the current revision id it
  // saw) is given, else since this call read it.
  Result<ShotWithRevision> CreateShotRevision(
      std::string_view user_id, std::string_view project_id, std::string_view shot_id,
      const ShotRevisionInput& input,
      const std::optional<std::string>& expected_revision_id = std::nullopt) const;
  Status DeleteProjectShot(std::string_view user_id, std::string_view project_id,
                           std::string_view shot_id) const;
  // Links a version of the project's library to the shot in the role; a
  // link it already has in that role is returned as stored.
  Result<model::ShotAssetReference> LinkShotAsset(std::string_view user_id,
                                                  std::string_view project_id,
                                                  std::string_view shot_id,
                                                  std::string_view asset_version_id,
                                                  std::string_view role) const;
  // 404 when the shot has no such reference.
  Status UnlinkShotAsset(std::string_view user_id, std::string_view project_id,
                         std::string_view shot_id, std::string_view reference_id) const;

  // ---- The built-in production workflow
  // Writes the template version once.
  Status EnsureBuiltinTemplate() const;
  // The project-wide instance of a new project, not stored.
  Result<WorkflowSeed> PrepareDefaultWorkflow(std::string_view project_id) const;
  Result<std::vector<WorkflowDetail>> ProjectWorkflows(std::string_view user_id,
                                                       std::string_view project_id) const;
  // For callers that have checked the project.
  Result<std::vector<WorkflowDetail>> WorkflowDetails(std::string_view project_id) const;
  // The chapter's instance, created on the first call.
  Result<WorkflowDetail> CreateUnitWorkflow(std::string_view user_id, std::string_view project_id,
                                            std::string_view unit_id) const;
  // Moves a step along the allowed transitions; completing a stage of a
  // chapter's workflow must pass that stage's gate. Returns the step as
  // written.
  Result<model::WorkflowStepInstance> UpdateWorkflowStep(
      std::string_view user_id, std::string_view project_id, std::string_view step_id,
      const UpdateWorkflowStepRequest& request) const;

  // ---- Project assets (reads also serve archived projects)
  // Newest update first.
  Result<std::vector<AssetSummary>> ProjectAssets(std::string_view user_id,
                                                  std::string_view project_id) const;
  Result<std::vector<AssetSummary>> FilterProjectAssets(std::string_view user_id,
                                                        std::string_view project_id,
                                                        const ProjectAssetFilter& filter) const;
  // page below 1 is 1; page_size below 1 is 40, above 80 is 80. Absent
  // folder: every folder; a blank one: the top level.
  Result<AssetPage> ProjectAssetsPage(std::string_view user_id, std::string_view project_id,
                                      int page, int page_size, std::string_view category,
                                      std::string_view media_type, std::string_view status,
                                      const std::optional<std::string>& folder_id,
                                      std::string_view search) const;
  // An asset linked already is returned as it stands, nothing applied.
  Result<AssetSummary> LinkProjectAsset(std::string_view user_id, std::string_view project_id,
                                        const LinkProjectAssetRequest& request) const;
  // Refused while a shot uses the asset or, for a character, while a canvas
  // of the project shows its card.
  Status UnlinkProjectAsset(std::string_view user_id, std::string_view project_id,
                            std::string_view asset_id) const;
  Result<AssetSummary> UpdateProjectAsset(std::string_view user_id, std::string_view project_id,
                                          std::string_view asset_id,
                                          const UpdateProjectAssetRequest& request) const;
  // A "draft" version after the highest, made the asset's primary one.
  Result<model::AssetVersion> CreateProjectAssetVersion(
      std::string_view user_id, std::string_view project_id, std::string_view asset_id,
      const CreateAssetVersionRequest& request) const;
  // The view of a linked asset; kErrNotFound when the project lacks it.
  Result<AssetSummary> AssetSummaryOf(std::string_view user_id, std::string_view project_id,
                                      const model::Asset& asset) const;
  // The views of many linked assets in their order, their versions, links
  // and roles read for all at once; kErrNotFound when the project lacks one.
  Result<std::vector<AssetSummary>> AssetSummariesOf(std::string_view user_id,
                                                     std::string_view project_id,
                                                     std::span<const model::Asset> assets) const;

  // ---- Characters: every change appends a version that copies forward
  // what it does not touch. Definitions are JSON objects as text.
  Result<CharacterDetail> CreateProjectCharacter(
      std::string_view user_id, std::string_view project_id, std::string_view name,
      const std::optional<std::string>& definition_json) const;
  Result<CharacterDetail> ProjectCharacter(std::string_view user_id, std::string_view project_id,
                                           std::string_view asset_id) const;
  // An absent definition keeps the current one; a present one replaces it.
  Result<CharacterDetail> UpdateProjectCharacter(
      std::string_view user_id, std::string_view project_id, std::string_view asset_id,
      std::string_view name, const std::optional<std::string>& definition_json) const;
  // 1 to 8 images, each role once.
  Result<CharacterDetail> ReplaceProjectCharacterRepresentations(
      std::string_view user_id, std::string_view project_id, std::string_view asset_id,
      std::span<const CharacterRepresentationInput> representations) const;
  // The turnaround task's image becomes the character's sheet and primary
  // image.
  Status BindCharacterTurnaround(std::string_view user_id, std::string_view project_id,
                                 std::string_view asset_id, std::string_view task_id,
                                 std::string_view resource_id, std::string_view prompt) const;
  // Whether the task's images are bound; an error when only half are.
  Result<bool> CharacterTurnaroundBound(std::string_view task_id) const;
  // Builds the next version of the character (nothing written). A blank
  // definition keeps the current one; absent representations are copied;
  // an absent binding is copied unless `clear_voice`.
  Result<NextCharacterVersion> PrepareNextCharacterVersion(
      const model::Asset& asset, std::string_view name, std::string_view definition_json,
      const std::optional<std::vector<model::AssetRepresentation>>& representations,
      const std::optional<model::CharacterVoiceBinding>& binding, bool clear_voice) const;
  // Prepares and stores it under the asset's primary version as read;
  // `asset` becomes the stored state.
  Result<model::AssetVersion> CreateNextCharacterVersion(
      std::string_view user_id, std::string_view project_id, model::Asset& asset,
      std::string_view name, const std::optional<model::CharacterVoiceBinding>& binding,
      std::string_view definition_json,
      const std::optional<std::vector<model::AssetRepresentation>>& representations,
      bool clear_voice) const;
  // The card of a character's version from its rows.
  static Result<CharacterCardSummary> CharacterCard(const repository::CharacterCardRows& rows);

  // ---- Voices
  // The user's active profiles, the built-in voices added on first use.
  Result<std::vector<VoiceProfileSummary>> ListVoiceProfiles(std::string_view user_id) const;
  Result<CharacterDetail> BindProjectCharacterVoice(std::string_view user_id,
                                                    std::string_view project_id,
                                                    std::string_view asset_id,
                                                    const BindCharacterVoiceRequest& request) const;
  Result<CharacterDetail> UnbindProjectCharacterVoice(std::string_view user_id,
                                                      std::string_view project_id,
                                                      std::string_view asset_id) const;

  // ---- Task outputs in production
  // Records the succeeded task as work of the step: its step task, asset
  // representation, production link and shot artifact, with the step's
  // progress. Registering a task again on the same step writes nothing.
  Result<model::WorkflowStepInstance> RegisterTaskOutput(
      std::string_view user_id, std::string_view project_id, std::string_view step_id,
      const RegisterTaskOutputRequest& request) const;
  // The task's stored medium as a project asset with one confirmed version,
  // its ids derived from the task; returns the version id. Repeating it
  // writes nothing; an asset of the task made for another project is
  // linked here as it stands.
  Result<std::string> EnsureGeneratedProjectAsset(
      std::string_view user_id, std::string_view project_id, std::string_view task_id,
      std::string_view shot_id, std::string_view resource_id, std::string_view kind,
      std::string_view prompt) const;
  // Registers a succeeded workflow task from the production context its
  // input carries; a task without a workflow step is left alone. The asset
  // and the registration commit together or not at all.
  Status RegisterTaskOutputFromTask(std::string_view input_json, const model::Task& task) const;
  // Registers a succeeded canvas task made for a chapter's shot (its input
  // names the shot and the artifact, "storyboard", "video" or "voice", but
  // no step) on the chapter workflow's step of that stage as the shot's
  // next version, linking the canvas and creating the workflow where
  // missing, all in one transaction. Any other task is left alone.
  Status RegisterShotTaskOutput(const model::Task& task, std::string_view domain_project_id,
                                const RegisterTaskOutputRequest& shot) const;
  Result<project::ZadavuProductionContext> ZadavuProductionContext(
      std::string_view user_id, std::string_view project_id, std::string_view zadavu_id,
      std::string_view unit_id, std::string_view shot_id, std::string_view step_key) const;
  // Links a finished task of the canvas to the chapter, shot and stage in
  // one transaction: the canvas link and the chapter's workflow when
  // missing, the generated asset and the registration.
  Result<ZadavuProductionTaskResult> RegisterZadavuProductionTask(
      std::string_view user_id, std::string_view project_id, std::string_view zadavu_id,
      const ZadavuProductionTaskRequest& request) const;

  // Where the service logs what it refuses on its own behalf.
  void SetLogger(Logger log) { log_ = std::move(log); }

  // ---- Storyboard replacement and chapter apply
  // Replaces the chapter's shots with 1 to 200 new ones, each with its first
  // revision and up to 6 asset versions, under the shots and the project
  // revision the caller read (absent `expected_shot_ids`: those read now).
  // With a source task the write runs once under the operations journal.
  Result<std::vector<model::Shot>> ReplaceProjectUnitShots(
      std::string_view user_id, std::string_view project_id, std::string_view unit_id,
      std::span<const ReplaceProjectUnitShotInput> shots,
      const std::optional<std::vector<std::string>>& expected_shot_ids, int64_t expected_revision,
      std::string_view source_task_id) const;
  // The finished task of the kind ("storyboard" or "characters") for this
  // project and chapter, with its journal identity; empty for a blank id.
  Result<ChapterApplySource> ResolveChapterApplySource(
      std::string_view user_id, std::string_view project_id, std::string_view chapter_id,
      std::string_view task_id, std::string_view kind, std::string payload_json) const;
  // ---- Workbench reads (archived projects too); the owner check first.
  Result<Core> ProjectCore(std::string_view user_id, std::string_view project_id) const;
  Result<UnitSummaries> ProjectUnitSummaries(std::string_view user_id,
                                             std::string_view project_id) const;
  Result<Overview> ProjectOverview(std::string_view user_id, std::string_view project_id) const;
  // page below 1 is 1; page_size below 1 is 40, above 100 is 100.
  Result<ZadavuPage> ProjectZadavuesPage(std::string_view user_id, std::string_view project_id,
                                         int page, int page_size) const;
  // In one read transaction, so its lists agree with each other.
  Result<Snapshot> Inspect(std::string_view user_id, std::string_view project_id) const;

  // ---- The chapter workspace (archived projects too)
  // Read in one read transaction, so a write committing meanwhile cannot
  // make the references disagree with the assets they name.
  Result<UnitWorkspace> ProjectUnitWorkspace(std::string_view user_id, std::string_view project_id,
                                             std::string_view unit_id) const;

  // ---- Asset candidates
  // Stores the proposals the project has neither as a candidate nor as an
  // asset (by name and alias keys per category); returns the rows stored.
  Result<std::vector<model::ProjectAssetCandidate>> CreateProjectAssetCandidates(
      std::string_view user_id, std::string_view project_id,
      std::span<const AssetCandidateInput> inputs, std::string_view source,
      std::string_view source_task_id) const;
  // page below 1 is 1; page_size below 1 is 40, above 200 is 200.
  Result<AssetCandidatePage> ProjectAssetCandidatesPage(std::string_view user_id,
                                                        std::string_view project_id, int page,
                                                        int page_size, std::string_view unit_id,
                                                        std::string_view status,
                                                        std::string_view category,
                                                        std::string_view name_query) const;
  // Into a new asset (blank asset id), a link to the user's asset, or, for
  // a character, a merge into the project's character.
  Result<AssetSummary> ConfirmProjectAssetCandidate(std::string_view user_id,
                                                    std::string_view project_id,
                                                    std::string_view candidate_id,
                                                    std::string_view asset_id) const;
  // Turns a pending proposal down: it stays stored (and keeps its name out
  // of later batches) but no longer holds the chapter's assets stage. A
  // dismissed one is answered as it stands; a confirmed one is refused.
  Result<model::ProjectAssetCandidate> DismissProjectAssetCandidate(
      std::string_view user_id, std::string_view project_id, std::string_view candidate_id) const;

  // Which of the tasks (the first 100 distinct non-blank ids) were applied
  // to a chapter of the project.
  Result<std::vector<ChapterApplyReceiptView>> ChapterApplyReceipts(
      std::string_view user_id, std::string_view project_id,
      std::span<const std::string> task_ids) const;
  // The journal chapter apply runs under; without one, the operations
  // journal over the service's repository.
  void SetChapterApplyJournal(ChapterApplyJournal* journal) { journal_ = journal; }

 private:
  Result<WorkflowSeed> NewWorkflowRecords(std::string_view project_id, std::string_view unit_id,
                                          std::string_view scope) const;
  Result<std::vector<Summary>> SummarizeProjects(std::vector<model::Project> projects) const;
  Result<CharacterDetail> CharacterDetailOf(std::string_view user_id, std::string_view project_id,
                                            const model::Asset& asset) const;
  Result<model::Asset> CharacterForWrite(std::string_view user_id, std::string_view project_id,
                                         std::string_view asset_id) const;

  repository::Repository repo_;
  std::unique_ptr<Workflows> builtin_;
  Workflows* workflows_ = nullptr;
  Logger log_ = ProcessLogger("project");
  ChapterApplyJournal* journal_ = nullptr;
};

// The user's error for a refusal of a guarded write: 409 "conflict" for a
// moved project or canvas revision (the storage error kept as its cause),
// 400 for an archived project and the other refusals; any other error
// returned as it is.
Error MapProjectWriteError(const Error& err);
// A revision record from a request, without its version (the store sets
// it): blank plot text and a zero duration fall back to the given ones.
Result<model::ShotRevision> NewShotRevision(std::string_view user_id, std::string_view shot_id,
                                            std::string_view fallback_plot,
                                            int64_t fallback_duration_ms,
                                            const ShotRevisionInput& input, TimePoint at);
// A listed project must carry an id and a stored revision above 0.
Status RequireDurableRevision(const model::Project& project);
// The conflict of a write whose client read the project at another
// revision than `project` (as just read) holds; nothing when it sent none.
Status RequireReadRevision(const model::Project& project, std::optional<int64_t> read);

// The character asset's stored document: eleven members in key order, the
// definition (a JSON object's text) under "data".
Result<std::string> CharacterAssetPayload(std::string_view asset_id, std::string_view version_id,
                                          std::string_view title, std::string_view definition_json,
                                          TimePoint created_at, TimePoint updated_at);
// The definition as compact JSON with sorted keys; absent is "{}". Anything
// but a JSON object within the parser's nesting limit is refused (400).
Result<std::string> NormalizedCharacterDefinition(const std::optional<std::string>& definition);
VoiceProfileSummary VoiceProfileSummaryOf(const model::VoiceProfile& profile);
// Whether an uploaded audio sample of this media type can voice a
// character (type and subtype in any case, parameters ignored).
bool SupportedVoiceSampleMimeType(std::string_view media_type);
// Whether some node of the canvas document is the character card of the
// asset; an unreadable document is an error.
Result<bool> ZadavuReferencesCharacterAsset(std::string_view document, std::string_view asset_id);

// The id of a task's generated row: the first 16 bytes of the SHA-256 of
// the trimmed prefix, ":" and the trimmed value, in hexadecimal.
std::string GeneratedEntityID(std::string_view prefix, std::string_view value);
// The first resource the result names, searched in document order, with
// the media type of the task's type ("video" when it says so, else
// "image"); both empty when it names none.
std::pair<std::string, std::string> CanonicalTaskOutputResource(std::string_view result_json,
                                                                std::string_view task_type);

// The refusal of a storyboard or candidate write: 409
// "project_unit_shots_changed" or "project_revision_conflict" (the error
// kept as cause), an AppError as it is, else MapProjectWriteError.
Error MapChapterApplyWriteError(const Error& err);
// The canonical apply payload of a storyboard: compact, members in order,
// map keys sorted, < > & escaped.
std::string StoryboardApplyPayload(std::string_view unit_id,
                                   std::span<const ReplaceProjectUnitShotInput> shots);
// The canonical apply payload of a candidate batch.
std::string CharacterApplyPayload(std::string_view source,
                                  std::span<const AssetCandidateInput> inputs);
// A candidate's details merged into a character definition: empty members
// filled, aliases joined without repeats (ignoring ASCII case) or the title.
Result<std::string> MergeCharacterCandidateDefinition(std::string_view current,
                                                      std::string_view details,
                                                      std::string_view asset_title,
                                                      std::string_view candidate_name);
inline constexpr std::string_view kStoryboardApplyOp = "project.chapter.storyboard.apply";
inline constexpr std::string_view kCharactersApplyOp = "project.chapter.characters.apply";

// The built-in template version.
inline constexpr std::string_view kBuiltinTemplateKey = "short-drama-production";
inline constexpr int kBuiltinTemplateVersion = 2;

}  // namespace zolvex::project
