// Projects and project folders: listings with their counts, creation with
// the built-in workflow, edits (archiving and reactivating included),
// moves, duplicates and deletion.
#include "store/repository/projects/projects.h"

#include <fmt/format.h>

#include "agents/project/canvas_document.h"
#include "agents/project/service.h"
#include "base/kernel/app_error.h"
#include "base/kernel/random.h"
#include "base/kernel/utf8.h"
#include "library/prompts/style_profile.h"
#include "store/repository/catalogue/project_store.h"
#include "store/repository/projects/canvas_links.h"
#include "store/repository/projects/guards.h"
#include "store/repository/projects/summaries.h"
#include "store/repository/resources/resource_store.h"
#include "store/repository/tasks/task_completion.h"
#include "store/sqldb/errors.h"

namespace zolvex::project {

namespace {

// Measured in UTF-8 bytes after trimming, so a name in Chinese reaches the limit with fewer
// characters than one in ASCII.
constexpr size_t kMaxDefaultModelBytes = 500;
// Tried after " 副本" itself: " 副本 2" up to " 副本 99".
constexpr int kLastDuplicateNumber = 99;

// Names are unique per user through the one unique index of the projects
// and folders tables besides their keys, so a unique violation (never a
// key's, whose ids are fresh) of an insert or edit there is a taken name.
bool IsNameTaken(const Error& err) {
  return sqldb::SqliteCode(err) == sqldb::kSqliteConstraintUnique;
}

Error ProjectNameTaken(const Error& cause) { return WrapAppError(409, "已存在同名项目", cause); }

// Empty text passes and stays empty, which lets an update clear a default model by sending a blank
// one.
Result<std::string> NormalizeProjectDefaultModel(std::string_view model) {
  std::string trimmed(TrimSpace(model));
  if (trimmed.size() > kMaxDefaultModelBytes) {
    return Fail(NewAppError(400, "项目默认模型标识过长"));
  }
  return trimmed;
}

// A validator's refusal told to the user in its own words.
Error StyleRefusal(const Error& err) { return NewAppError(400, err.Text()); }

}  // namespace

// Takes the projects by value because each is moved into its summary; the order is kept. Every
// project costs three further repository reads, and the first failure discards the whole list
// instead of leaving a project out.
Result<std::vector<Summary>> Service::SummarizeProjects(
    std::vector<model::Project> projects) const {
  std::vector<Summary> out;
  out.reserve(projects.size());
  for (model::Project& project : projects) {
    ZX_RETURN_IF_ERROR(RequireDurableRevision(project));
    Summary s;
    ZX_ASSIGN_OR_RETURN(std::vector<model::ProjectUnit> units,
                        repository::ProjectUnitSummaries(repo_, project.id));
    s.unit_count = static_cast<int>(units.size());
    // The comparison adds 1 or 0, so three units of which two are "completed" add 2.
    for (const model::ProjectUnit& u : units) s.completed_unit_count += u.status == "completed";
    ZX_ASSIGN_OR_RETURN(std::vector<model::ZadavuProject> canvases,
                        repository::ProjectZadavuSummaries(repo_, project.user_id, project.id));
    s.zadavu_count = static_cast<int>(canvases.size());
    ZX_ASSIGN_OR_RETURN(s.asset_count, repository::ProjectAssetCount(repo_, project.id));
    // Must stay after the reads above, which still use the project's id and user_id.
    s.project = std::move(project);
    out.push_back(std::move(s));
  }
  return out;
}

Result<std::vector<Summary>> Service::ListProjects(std::string_view user_id) const {
  ZX_ASSIGN_OR_RETURN(std::vector<model::Project> projects, repository::Projects(repo_, user_id));
  return SummarizeProjects(std::move(projects));
}

Result<std::vector<Summary>> Service::ListProjectsLinkingAsset(std::string_view user_id,
                                                               std::string_view asset_id) const {
  ZX_ASSIGN_OR_RETURN(std::vector<model::Project> projects,
                      repository::ProjectsLinkingAsset(repo_, user_id, TrimSpace(asset_id)));
  return SummarizeProjects(std::move(projects));
}

Result<ListPage> Service::ListProjectsPage(std::string_view user_id, int page,
                                           int page_size) const {
  ZX_ASSIGN_OR_RETURN(repository::ProjectsPageRows rows,
                      repository::ProjectsPage(repo_, user_id, page, page_size));
  ListPage out;
  ZX_ASSIGN_OR_RETURN(out.projects, SummarizeProjects(std::move(rows.projects)));
  out.page = page;
  out.page_size = page_size;
  out.total = rows.total;
  // Widened before multiplying so the product is not computed in int. With size 20 and 45 rows,
  // page 2 gives 40 < 45 and has more; page 3 gives 60 and does not.
  out.has_more = static_cast<int64_t>(page) * page_size < rows.total;
  return out;
}

Result<std::vector<model::ProjectFolder>> Service::ListProjectFolders(
    std::string_view user_id) const {
  return repository::ProjectFolders(repo_, user_id);
}

Result<model::ProjectFolder> Service::CreateProjectFolder(std::string_view user_id,
                                                          std::string_view name,
                                                          std::string_view parent_id) const {
  model::ProjectFolder folder;
  folder.name = std::string(TrimSpace(name));
  if (folder.name.empty()) return Fail(NewAppError(400, "文件夹名称不能为空"));
  folder.parent_id = std::string(TrimSpace(parent_id));
  // An empty parent needs no lookup. A given one is looked up for this user, so a folder cannot be
  // placed under another user's folder.
  if (!folder.parent_id.empty()) {
    ZX_RETURN_IF_ERROR(repository::ProjectFolderForUser(repo_, user_id, folder.parent_id));
  }
  folder.id = NewID();
  folder.user_id = std::string(user_id);
  folder.created_at = folder.updated_at = repo_.Now();
  auto stored = repository::CreateProjectFolderChecked(repo_, folder);
  if (!stored) {
    // The name is not checked beforehand; the store's unique index decides, which also holds when
    // two requests create the same name at once.
    if (IsNameTaken(stored.error())) {
      return Fail(WrapAppError(409, "已存在同名文件夹", stored.error()));
    }
    return Fail(stored.error());
  }
  return folder;
}

Status Service::MoveProjectToFolder(std::string_view user_id, std::string_view project_id,
                                    std::string_view folder_id,
                                    std::optional<int64_t> expected_revision) const {
  ZX_ASSIGN_OR_RETURN(model::Project project, Owned(user_id, project_id));
  // Refuses a stale client early, on the row just read. The same expected revision goes to the
  // write as well, because the project can change between the two.
  ZX_RETURN_IF_ERROR(RequireReadRevision(project, expected_revision));
  auto moved = repository::MoveProjectAndBump(repo_, user_id, project_id, TrimSpace(folder_id),
                                              expected_revision);
  if (!moved) return Fail(MapProjectWriteError(moved.error()));
  return Ok();
}

Result<model::Project> Service::DuplicateProject(std::string_view user_id,
                                                 std::string_view source_project_id) const {
  ZX_ASSIGN_OR_RETURN(model::Project source, Owned(user_id, source_project_id));
  // Starts from the whole source row, so whatever is not reset below, such as the aspect ratio,
  // style and default models, carries over. The status is reset, so a copy of an archived project
  // starts out active.
  model::Project copy = source;
  copy.id = NewID();
  copy.status = std::string(repository::kProjectStatusActive);
  copy.revision = 1;
  copy.created_at = copy.updated_at = repo_.Now();
  const std::string base = std::string(TrimSpace(source.name)) + " 副本";
  // Finds a free name by trying to store it. For "A" the tries are "A 副本", "A 副本 2", "A 副本 3" and
  // so on, 99 in all. Only a taken name leads to another try; any other error ends the loop at
  // once, and a clash on the last try is returned to the user.
  for (int number = 1;; ++number) {
    copy.name = number == 1 ? base : fmt::format("{} {}", base, number);
    auto cloned = repository::CloneProject(repo_, user_id, source.id, copy);
    if (cloned) return copy;
    if (!IsNameTaken(cloned.error())) return Fail(cloned.error());
    if (number == kLastDuplicateNumber) return Fail(ProjectNameTaken(cloned.error()));
  }
}

Result<model::Project> Service::CreateProject(std::string_view user_id,
                                              const CreateProjectRequest& request) const {
  // Comes before PrepareDefault further down. It also comes before the request is validated, so it
  // has run even when the request is then refused.
  if (workflows_ != nullptr) ZX_RETURN_IF_ERROR(workflows_->EnsureBuiltinTemplate());
  model::Project project;
  project.name = std::string(TrimSpace(request.name));
  if (project.name.empty()) return Fail(NewAppError(400, "项目名称不能为空"));
  project.type = std::string(TrimSpace(request.type));
  project.aspect_ratio = std::string(TrimSpace(request.aspect_ratio));
  project.source_type = std::string(TrimSpace(request.source_type));
  auto profile = prompts::ValidateStyleProfileJSON(request.style_profile_json);
  if (!profile) return Fail(StyleRefusal(profile.error()));
  // Keeps the text the validator returned, not the request's own, and the preset check below
  // compares against that.
  project.style_profile_json = std::move(*profile);
  project.style_preset_id = std::string(TrimSpace(request.style_preset_id));
  if (auto ok =
          prompts::ValidateStyleProfilePreset(project.style_preset_id, project.style_profile_json);
      !ok) {
    return Fail(StyleRefusal(ok.error()));
  }
  ZX_ASSIGN_OR_RETURN(project.default_image_model,
                      NormalizeProjectDefaultModel(request.default_image_model));
  ZX_ASSIGN_OR_RETURN(project.default_video_model,
                      NormalizeProjectDefaultModel(request.default_video_model));
  // The id must be set before PrepareDefault, which receives it for the workflow seed.
  project.id = NewID();
  project.user_id = std::string(user_id);
  // Defaults apply to the trimmed values, so a field of spaces counts as not given.
  if (project.type.empty()) project.type = "short-drama";
  if (project.aspect_ratio.empty()) project.aspect_ratio = "9:16";
  if (project.source_type.empty()) project.source_type = "blank";
  project.description = std::string(TrimSpace(request.description));
  project.status = std::string(repository::kProjectStatusActive);
  project.revision = 1;
  project.created_at = project.updated_at = repo_.Now();

  std::optional<WorkflowSeed> seed;
  if (workflows_ != nullptr) {
    ZX_ASSIGN_OR_RETURN(seed, workflows_->PrepareDefault(project.id));
  }
  // Project and workflow go to the repository in one call. Without a workflow service the instance
  // is null and the steps are empty. Otherwise both point into `seed`, which has to stay alive
  // until the call returns.
  auto stored = repository::CreateProjectWithWorkflow(
      repo_, project, seed ? &seed->instance : nullptr,
      seed ? std::span<const model::WorkflowStepInstance>(seed->steps)
           : std::span<const model::WorkflowStepInstance>());
  if (!stored) {
    if (IsNameTaken(stored.error())) return Fail(ProjectNameTaken(stored.error()));
    return Fail(stored.error());
  }
  return project;
}

Result<model::Project> Service::UpdateProject(std::string_view user_id, std::string_view project_id,
                                              const UpdateProjectRequest& request) const {
  ZX_ASSIGN_OR_RETURN(model::Project project, Owned(user_id, project_id));
  ZX_RETURN_IF_ERROR(RequireReadRevision(project, request.revision));
  // Saved now because project.revision is overwritten before the write.
  const int64_t read_revision = project.revision;
  // For these plain text fields blank means "leave as it is", so they cannot be cleared. The
  // optional fields below differ: absent leaves the value alone, while a blank description, cover
  // or preset id replaces it with empty text.
  auto replace_when_given = [](std::string& field, std::string_view value) {
    std::string trimmed(TrimSpace(value));
    if (!trimmed.empty()) field = std::move(trimmed);
  };
  replace_when_given(project.name, request.name);
  replace_when_given(project.type, request.type);
  replace_when_given(project.aspect_ratio, request.aspect_ratio);
  replace_when_given(project.source_type, request.source_type);
  if (request.description) project.description = std::string(TrimSpace(*request.description));
  if (request.cover_resource_id) {
    std::string cover(TrimSpace(*request.cover_resource_id));
    // A blank cover removes the current one without a lookup. Any other must be the user's own
    // resource, ready, and an image.
    if (!cover.empty()) {
      auto resource = repository::ResourceForUser(repo_, user_id, cover);
      if (!resource) {
        // Only a missing resource is the client's mistake; other repository errors are passed on
        // so that a storage failure is not reported as a bad cover.
        if (resource.error().Is(repository::kErrNotFound)) {
          return Fail(NewAppError(400, "项目主图不存在或不属于当前用户"));
        }
        return Fail(resource.error());
      }
      if (resource->status != "ready" || resource->kind != "image") {
        return Fail(NewAppError(400, "项目主图必须是已就绪的图片资源"));
      }
    }
    project.cover_resource_id = std::move(cover);
  }
  if (request.style_preset_id) {
    project.style_preset_id = std::string(TrimSpace(*request.style_preset_id));
  }
  if (request.style_profile_json) {
    auto profile = prompts::ValidateStyleProfileJSON(*request.style_profile_json);
    if (!profile) return Fail(StyleRefusal(profile.error()));
    project.style_profile_json = std::move(*profile);
  }
  if (request.default_image_model) {
    ZX_ASSIGN_OR_RETURN(project.default_image_model,
                        NormalizeProjectDefaultModel(*request.default_image_model));
  }
  if (request.default_video_model) {
    ZX_ASSIGN_OR_RETURN(project.default_video_model,
                        NormalizeProjectDefaultModel(*request.default_video_model));
  }
  // Runs even when the request touches neither field, and only after both were applied: changing
  // just the preset must still be checked against the stored profile, and the other way round.
  if (auto ok =
          prompts::ValidateStyleProfilePreset(project.style_preset_id, project.style_profile_json);
      !ok) {
    return Fail(StyleRefusal(ok.error()));
  }
  const std::string status(TrimSpace(request.status));
  if (!status.empty()) {
    if (status != repository::kProjectStatusActive &&
        status != repository::kProjectStatusArchived) {
      return Fail(NewAppError(400, "不支持的项目状态"));
    }
    project.status = status;
  }
  // The client's revision guards what the user saw, not what this call
  // happened to read a moment ago.
  const int64_t expected = request.revision.value_or(read_revision);
  // If the client saw revision 7, the write expects 7 and stores 8. Without a client revision, the
  // one read at the start of this call is expected, so a change made since then is still noticed.
  project.revision = expected + 1;
  project.updated_at = repo_.Now();
  auto stored = repository::UpdateProjectCAS(repo_, user_id, expected, project);
  if (!stored) {
    if (IsNameTaken(stored.error())) return Fail(ProjectNameTaken(stored.error()));
    return Fail(MapProjectWriteError(stored.error()));
  }
  return project;
}

// Prepares everything before writing anything: each canvas gets a document rewritten with an empty
// project id, and these go to the repository together with the deletion. A document that cannot be
// rewritten therefore stops the call while the project is still untouched.
Status Service::DeleteProject(std::string_view user_id, std::string_view project_id) const {
  ZX_ASSIGN_OR_RETURN(model::Project project, Owned(user_id, project_id));
  ZX_ASSIGN_OR_RETURN(std::vector<model::ZadavuProject> canvases,
                      repository::ProjectZadavuDocuments(repo_, user_id, project.id));
  const TimePoint now = repo_.Now();
  std::vector<repository::DetachedCanvas> detached;
  std::vector<std::string> scope{project.id};
  for (const model::ZadavuProject& canvas : canvases) {
    ZX_ASSIGN_OR_RETURN(std::string document,
                        RewriteZadavuPayloadProjectID(canvas.payload_json, "", now, false));
    // The revision as read goes along with the new document, and all canvases share one timestamp.
    detached.push_back({canvas.id, canvas.revision, std::move(document), now});
    // Tasks are counted under the project's id and under each canvas's id, so the project's id
    // alone would miss those recorded against a canvas.
    scope.push_back(canvas.id);
  }
  // Built once because two checks return it: the count here, and the repository's own refusal
  // during deletion, which covers a task that starts after the count.
  const AppError busy = NewAppError(400, "项目仍有进行中的生成任务，请等待任务完成或取消后再删除");
  ZX_ASSIGN_OR_RETURN(int64_t active,
                      repository::ActiveTaskCountForProjectIDs(repo_, user_id, scope));
  if (active > 0) return Fail(busy);
  auto deleted = repository::DeleteProject(repo_, user_id, project.id, detached);
  if (!deleted) {
    if (deleted.error().Is(repository::kErrProjectHasActiveTasks)) return Fail(busy);
    return Fail(deleted.error());
  }
  return Ok();
}

}  // namespace zolvex::project
