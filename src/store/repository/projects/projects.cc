/*
 * Stores projects and their folders through the query builder, with handwritten SQL where a
 * statement needs a subquery or a compare-and-set. Each write runs its checks and its changes
 * inside one transaction, so an error returned from the lambda undoes what was done before it. The
 * revision column ties the writes together: an update names the revision it was based on in its
 * WHERE clause, and a count of zero changed rows means that somebody else was faster.
 * ProjectFolderForUser serves both as a read and as the ownership check of the writes that name a
 * folder.
 */
#include "store/repository/projects/projects.h"

#include <fmt/format.h>

#include <map>

#include "base/kernel/random.h"
#include "base/kernel/utf8.h"
#include "store/repository/projects/guards.h"
#include "store/repository/tasks/task_completion.h"
#include "store/sqldb/query.h"

namespace zolvex::repository {

Result<std::vector<model::Project>> Projects(const Repository& repo, std::string_view user_id) {
  return sqldb::Query<model::Project>()
      .Where("user_id", user_id)
      .OrderByDesc("updated_at")
      .All(repo.conn());
}

// The links are matched through IN and not a join, so a project appears once however many of its
// links name the asset. The values are bound in the order of the placeholders, user first.
Result<std::vector<model::Project>> ProjectsLinkingAsset(const Repository& repo,
                                                         std::string_view user_id,
                                                         std::string_view asset_id) {
  const std::vector<sqldb::Value> args{sqldb::Value(user_id), sqldb::Value(asset_id)};
  return QueryRecords<model::Project>(
      repo,
      "SELECT " + model::Project::Table().select_list() +
          " FROM projects WHERE user_id = ? AND id IN (SELECT project_id FROM "
          "project_asset_links WHERE asset_id = ?) ORDER BY updated_at DESC",
      args);
}

Result<ProjectsPageRows> ProjectsPage(const Repository& repo, std::string_view user_id,
                                      int64_t page, int64_t page_size) {
  ProjectsPageRows out;
  ZX_ASSIGN_OR_RETURN(out.total,
                      sqldb::Query<model::Project>().Where("user_id", user_id).Count(repo.conn()));
  // Pages count from 1, so the offset is the size of the pages before: page 3 of 10 skips 20 rows,
  // and page 1 skips none.
  ZX_ASSIGN_OR_RETURN(out.projects, sqldb::Query<model::Project>()
                                        .Where("user_id", user_id)
                                        .OrderByDesc("updated_at")
                                        .Offset(page_size * (page - 1))
                                        .Limit(page_size)
                                        .All(repo.conn()));
  return out;
}

Result<std::vector<model::ProjectFolder>> ProjectFolders(const Repository& repo,
                                                         std::string_view user_id) {
  return sqldb::Query<model::ProjectFolder>()
      .Where("user_id", user_id)
      .OrderBy("created_at")
      .All(repo.conn());
}

// Both conditions sit in one query, so another user's folder looks the same to the caller as a
// missing one.
Result<model::ProjectFolder> ProjectFolderForUser(const Repository& repo, std::string_view user_id,
                                                  std::string_view folder_id) {
  return sqldb::Query<model::ProjectFolder>()
      .Where("id", folder_id)
      .Where("user_id", user_id)
      .First(repo.conn());
}

Status CreateProjectWithWorkflow(const Repository& repo, model::Project& project,
                                 const model::WorkflowInstance* instance,
                                 std::span<const model::WorkflowStepInstance> steps) {
  // The work is done on a copy. If the transaction fails, the caller's record keeps its old
  // revision and time; the stored values are moved into it after the commit.
  model::Project stored = project;
  ZX_RETURN_IF_ERROR(repo.Transaction([&](const Repository& tx) -> Status {
    ZX_RETURN_IF_ERROR(sqldb::Insert(tx.conn(), stored));
    // Without a workflow the insert is the whole job: the steps are not looked at and the revision
    // stays as given.
    if (instance == nullptr) return Ok();
    ZX_RETURN_IF_ERROR(sqldb::Insert(tx.conn(), *instance));
    ZX_RETURN_IF_ERROR(InsertBatched(tx, steps));
    // One time goes into both the row and the copy, so the record handed back matches what is
    // stored. A project that came in with revision 1 leaves with 2.
    const TimePoint now = tx.Now();
    ZX_RETURN_IF_ERROR(BumpProjectRevisionTx(tx, stored.id, now));
    stored.revision += 1;
    stored.updated_at = now;
    return Ok();
  }));
  project = std::move(stored);
  return Ok();
}

Status CreateProjectFolderChecked(const Repository& repo, model::ProjectFolder& folder) {
  // Trimming comes first so that a parent of spaces counts as no parent, and so that the check and
  // the insert use the same id. A parent " f1 " is stored as "f1".
  folder.parent_id = std::string(TrimSpace(folder.parent_id));
  return repo.Transaction([&](const Repository& tx) -> Status {
    if (!folder.parent_id.empty()) {
      // The parent is looked up through the transaction's handle under the new folder's own user,
      // so the check and the insert belong to one unit.
      ZX_RETURN_IF_ERROR(ProjectFolderForUser(tx, folder.user_id, folder.parent_id));
    }
    return sqldb::Insert(tx.conn(), folder);
  });
}

Status MoveProjectAndBump(const Repository& repo, std::string_view user_id,
                          std::string_view project_id, std::string_view folder_id,
                          std::optional<int64_t> expected_revision) {
  return repo.Transaction([&](const Repository& tx) -> Status {
    ZX_ASSIGN_OR_RETURN(model::Project project, OwnedProjectTx(tx, user_id, project_id));
    // Without an expected revision the one just read is used, so the move is based on the current
    // state. With one, a change since the caller's own read is refused before the folder is looked
    // up.
    if (expected_revision && *expected_revision != project.revision) {
      return Fail(kErrProjectRevisionChanged);
    }
    const std::string folder(TrimSpace(folder_id));
    // A blank id means the top level and has no folder row to look up, so the check is skipped for
    // it.
    if (!folder.empty()) ZX_RETURN_IF_ERROR(ProjectFolderForUser(tx, user_id, folder));
    ZX_ASSIGN_OR_RETURN(
        sqldb::ExecResult r,
        tx.conn().Exec(
            "UPDATE \"projects\" SET \"folder_id\" = ?, \"revision\" = ?, "
            "\"updated_at\" = ? WHERE \"id\" = ? AND \"user_id\" = ? AND \"revision\" "
            "= ?",
            {folder, project.revision + 1, tx.Now(), project.id, user_id, project.revision}));
    // The WHERE clause repeats the revision read above. A row at revision 3 is written as 4; if it
    // no longer stands at 3, no row changes and the move reports the conflict.
    if (r.changes != 1) return Fail(kErrProjectRevisionChanged);
    return Ok();
  });
}

// The new revision is computed from expected_revision, and project.revision is not consulted, so a
// caller may pass a record whose own revision is out of date. The update time, by contrast, is
// taken from the record.
Status UpdateProjectCAS(const Repository& repo, std::string_view user_id, int64_t expected_revision,
                        const model::Project& project) {
  return repo.Transaction([&](const Repository& tx) -> Status {
    ZX_ASSIGN_OR_RETURN(model::Project stored, OwnedProjectTx(tx, user_id, project.id));
    // Checked after the ownership read, so a project the user does not own fails there and not as
    // a revision conflict.
    if (stored.revision != expected_revision) return Fail(kErrProjectRevisionChanged);
    ZX_ASSIGN_OR_RETURN(
        sqldb::ExecResult r,
        tx.conn().Exec(
            "UPDATE \"projects\" SET \"name\" = ?, \"type\" = ?, \"aspect_ratio\" = ?, "
            "\"source_type\" = ?, \"description\" = ?, \"cover_resource_id\" = ?, "
            "\"style_preset_id\" = ?, \"style_profile_json\" = ?, \"default_image_model\" = ?, "
            "\"default_video_model\" = ?, \"status\" = ?, \"revision\" = ?, \"updated_at\" = ? "
            "WHERE \"id\" = ? AND \"user_id\" = ? AND \"revision\" = ?",
            {project.name, project.type, project.aspect_ratio, project.source_type,
             project.description, project.cover_resource_id, project.style_preset_id,
             project.style_profile_json, project.default_image_model, project.default_video_model,
             project.status, expected_revision + 1, project.updated_at, project.id, user_id,
             expected_revision}));
    if (r.changes != 1) return Fail(kErrProjectRevisionChanged);
    return Ok();
  });
}

Status CloneProject(const Repository& repo, std::string_view /*user_id*/,
                    std::string_view source_project_id, const model::Project& copy) {
  return repo.Transaction([&](const Repository& tx) -> Status {
    ZX_ASSIGN_OR_RETURN(
        std::vector<model::ProjectUnit> units,
        sqldb::Query<model::ProjectUnit>().Where("project_id", source_project_id).All(tx.conn()));
    ZX_RETURN_IF_ERROR(sqldb::Insert(tx.conn(), copy));
    // Maps old unit ids to new ones. It has to be complete before the second loop, because a unit
    // may come before its parent in the list, and that parent would otherwise look as if it lay
    // outside the source.
    std::map<std::string, std::string> new_ids;
    for (const model::ProjectUnit& unit : units) {
      ZX_ASSIGN_OR_RETURN(std::string id, RandomUUID());
      new_ids[unit.id] = std::move(id);
    }
    for (model::ProjectUnit& unit : units) {
      // Uses the old parent id, which is the map's key. If a became X, a unit with parent a gets
      // parent X; an id that is not in the map, a blank one included, becomes blank.
      auto parent = new_ids.find(unit.parent_id);
      unit.parent_id = parent == new_ids.end() ? std::string() : parent->second;
      // The old id is still needed as the key here, so it is replaced by its own lookup. The
      // fields not assigned in this loop, such as text and position, go into the copy unchanged.
      unit.id = new_ids[unit.id];
      unit.project_id = copy.id;
      ZX_RETURN_IF_ERROR(sqldb::Insert(tx.conn(), unit));
    }
    return Ok();
  });
}

namespace {

// The bulk deletes of a project's production data, children before the
// rows their subqueries find them through.
constexpr std::string_view kProjectCascade[] = {
    "DELETE FROM \"production_task_links\" WHERE \"project_id\" = ?1",
    "DELETE FROM \"shot_artifacts\" WHERE \"project_id\" = ?1",
    "DELETE FROM \"shot_revisions\" WHERE \"shot_id\" IN (SELECT \"id\" FROM \"shots\" WHERE "
    "\"project_id\" = ?1)",
    "DELETE FROM \"shot_asset_references\" WHERE \"shot_id\" IN (SELECT \"id\" FROM \"shots\" "
    "WHERE \"project_id\" = ?1)",
    "DELETE FROM \"shots\" WHERE \"project_id\" = ?1",
    "DELETE FROM \"workflow_step_tasks\" WHERE \"workflow_step_id\" IN (SELECT \"id\" FROM "
    "\"workflow_step_instances\" WHERE \"workflow_instance_id\" IN (SELECT \"id\" FROM "
    "\"workflow_instances\" WHERE \"project_id\" = ?1))",
    "DELETE FROM \"workflow_step_instances\" WHERE \"workflow_instance_id\" IN (SELECT \"id\" "
    "FROM \"workflow_instances\" WHERE \"project_id\" = ?1)",
    "DELETE FROM \"workflow_instances\" WHERE \"project_id\" = ?1",
    "DELETE FROM \"project_asset_links\" WHERE \"project_id\" = ?1",
    "DELETE FROM \"project_asset_folders\" WHERE \"project_id\" = ?1",
    "DELETE FROM \"project_asset_candidates\" WHERE \"project_id\" = ?1",
    "DELETE FROM \"project_units\" WHERE \"project_id\" = ?1",
};

}  // namespace

Status DeleteProject(const Repository& repo, std::string_view user_id, std::string_view project_id,
                     std::span<const DetachedCanvas> canvases) {
  return repo.Transaction([&](const Repository& tx) -> Status {
    // A task's project column can hold the id of a canvas as well as that of a project, so the ids
    // of both are gathered before active tasks are counted.
    std::vector<std::string> scope{std::string(project_id)};
    ZX_RETURN_IF_ERROR(tx.conn().Query(
        "SELECT \"id\" FROM \"zadavu_projects\" WHERE \"user_id\" = ? AND \"project_id\" = ?",
        {user_id, project_id}, [&](const sqldb::Stmt& st) -> Status {
          scope.emplace_back(st.Text(0));
          return Ok();
        }));
    // Counted before the first change, and in the same transaction as the deletes that follow.
    ZX_ASSIGN_OR_RETURN(int64_t active, ActiveTaskCountForProjectIDs(tx, user_id, scope));
    if (active > 0) return Fail(kErrProjectHasActiveTasks);
    ZX_RETURN_IF_ERROR(
        tx.conn().Exec("DELETE FROM \"zadavu_unit_links\" WHERE \"project_id\" = ?", {project_id}));
    // The update applies while the canvas still belongs to this project and stands at the revision
    // the caller read. If either changed, no row matches and the whole delete is undone, so a
    // rewritten payload cannot replace a newer one.
    for (const DetachedCanvas& canvas : canvases) {
      ZX_ASSIGN_OR_RETURN(
          sqldb::ExecResult r,
          tx.conn().Exec("UPDATE \"zadavu_projects\" SET \"project_id\" = '', \"payload_json\" = "
                         "?, \"updated_at\" = ?, \"revision\" = ? WHERE \"id\" = ? AND "
                         "\"user_id\" = ? AND \"project_id\" = ? AND \"revision\" = ?",
                         {canvas.payload_json, canvas.updated_at, canvas.revision + 1, canvas.id,
                          user_id, project_id, canvas.revision}));
      if (r.changes == 0) return Fail(kErrNotFound);
    }
    // Catches canvases that were not in the caller's list. With two attached and one passed in,
    // one is still attached here, and the error carries that count.
    ZX_ASSIGN_OR_RETURN(
        std::optional<sqldb::Value> left,
        tx.conn().QueryValue(
            "SELECT COUNT(*) FROM \"zadavu_projects\" WHERE \"user_id\" = ? AND \"project_id\" = ?",
            {user_id, project_id}));
    if (left && left->AsInt() > 0) {
      return Fail(fmt::format("项目删除时仍有 {} 个画布关联未处理", left->AsInt()));
    }
    // The array order matters: shots, for instance, go after the revisions and references that are
    // found through them. Every statement uses the numbered parameter ?1, so a single bound id is
    // enough.
    for (std::string_view sql : kProjectCascade) {
      ZX_RETURN_IF_ERROR(tx.conn().Exec(sql, {project_id}));
    }
    // The project row goes last, once the rows that carry its id have been removed.
    ZX_RETURN_IF_ERROR(tx.conn().Exec(
        "DELETE FROM \"projects\" WHERE \"id\" = ? AND \"user_id\" = ?", {project_id, user_id}));
    return Ok();
  });
}

}  // namespace zolvex::repository
