/*
 * Reads records through the project service, fetches task summaries separately from the task
 * service, and joins the two in memory. Detail takes the project's summaries as they come, while
 * ChapterWorkspace makes two task queries and passes both lists through ChapterTaskSummaries. The
 * results become JSON either as a value tree or, for the workspace, as text appended directly; the
 * two forms have to stay in step.
 */
#include "agents/project/project_reads.h"

#include <boost/json.hpp>
#include <set>
#include <utility>

#include "agents/project/json.h"
#include "base/kernel/not_built.h"
#include "store/repository/catalogue/project_store.h"
#include "tasks/task/service.h"

namespace zolvex::project {
namespace {

namespace json = boost::json;

// An empty list becomes an empty array, so clients find the member present rather than null.
template <class T>
json::array SummaryList(const std::vector<T>& items) {
  json::array out;
  out.reserve(items.size());
  for (const T& item : items) out.push_back(json::value_from(item));
  return out;
}

}  // namespace

// Takes both lists by value so that matching summaries can be moved out. With a1 active and a1, r1
// recent, all of this chapter, the result is a1, r1.
std::vector<task::Summary> ChapterTaskSummaries(std::vector<task::Summary> active,
                                                std::vector<task::Summary> recent,
                                                std::string_view unit_id,
                                                const std::vector<std::string>& shot_ids) {
  const std::set<std::string, std::less<>> shots(shot_ids.begin(), shot_ids.end());
  std::set<std::string, std::less<>> seen;
  std::vector<task::Summary> out;
  auto take = [&](std::vector<task::Summary>& list) {
    for (task::Summary& s : list) {
      // The id is recorded before the filter runs, so the first copy decides: if it is dropped, a
      // later copy with the same id is not looked at.
      if (!seen.insert(s.id).second) continue;
      if (!s.client_context) continue;
      const task::ClientContext& c = *s.client_context;
      // The emptiness checks keep a blank unit_id or a blank shot id from matching tasks that name
      // none. Either match is enough, so a task under another chapter id still counts if its shot
      // is in this chapter.
      const bool mine = (!c.chapter_id.empty() && c.chapter_id == unit_id) ||
                        (!c.shot_id.empty() && shots.contains(c.shot_id));
      if (mine) out.push_back(std::move(s));
    }
  };
  take(active);
  take(recent);
  return out;
}

// The snapshot must serialize to an object, since as_object() throws otherwise; the three lists
// are then set beside its members.
void tag_invoke(json::value_from_tag, json::value& out, const ProjectDetail& d) {
  json::value v = json::value_from(d.snapshot);
  json::object& o = v.as_object();
  o["assets"] = SummaryList(d.assets);
  o["workflows"] = SummaryList(d.workflows);
  o["tasks"] = SummaryList(d.tasks);
  out = std::move(v);
}

void tag_invoke(json::value_from_tag, json::value& out, const ProjectUnitWorkspace& w) {
  json::value v = json::value_from(w.workspace);
  v.as_object()["tasks"] = SummaryList(w.tasks);
  out = std::move(v);
}

// The tasks are written through a callback so that the unit writer can place them among its own
// keys. A member added to the value form above needs its counterpart here.
void AppendSortedChapterWorkspaceJson(std::string& out, const ProjectUnitWorkspace& w) {
  AppendSortedUnitWorkspaceJson(
      out, w.workspace, [&](std::string& text) { task::AppendSummariesJson(text, w.tasks); });
}

Result<ProjectDetail> ProjectReads::Detail(std::string_view user_id,
                                           std::string_view project_id) const {
  if (deps_.projects == nullptr || deps_.tasks == nullptr) return Fail(NotBuilt("项目详情"));
  const Service& projects = *deps_.projects;
  // Only the error matters: a project this user cannot read ends the call before the larger reads
  // start.
  ZX_RETURN_IF_ERROR(repository::ProjectForUser(projects.repo(), user_id, project_id));
  ProjectDetail out;
  ZX_ASSIGN_OR_RETURN(out.snapshot, projects.Inspect(user_id, project_id));
  // Refers into out.snapshot, which is not assigned again below.
  const std::string& id = out.snapshot.project.id;
  ZX_ASSIGN_OR_RETURN(out.assets, projects.ProjectAssets(user_id, id));
  ZX_ASSIGN_OR_RETURN(out.workflows, projects.ProjectWorkflows(user_id, id));
  ZX_ASSIGN_OR_RETURN(out.tasks, deps_.tasks->TasksWithOptions(
                                     user_id, task::ListOptions{kProjectTaskSummaryLimit, id}));
  return out;
}

Result<ProjectUnitWorkspace> ProjectReads::ChapterWorkspace(std::string_view user_id,
                                                            std::string_view project_id,
                                                            std::string_view unit_id) const {
  if (deps_.projects == nullptr || deps_.tasks == nullptr) return Fail(NotBuilt("章节工作台"));
  ProjectUnitWorkspace out;
  ZX_ASSIGN_OR_RETURN(out.workspace,
                      deps_.projects->ProjectUnitWorkspace(user_id, project_id, unit_id));
  const std::string id(project_id);
  const task::Service& tasks = *deps_.tasks;
  ZX_ASSIGN_OR_RETURN(
      std::vector<task::Summary> recent,
      tasks.TasksWithOptions(user_id, task::ListOptions{kProjectTaskSummaryLimit, id}));
  // The same query limited to active tasks, so one that falls outside the first list can still
  // appear. The limit applies to the project's tasks before the chapter filter, so a chapter may
  // show far fewer than 100.
  ZX_ASSIGN_OR_RETURN(
      std::vector<task::Summary> active,
      tasks.TasksWithOptions(user_id, task::ListOptions{kProjectTaskSummaryLimit, id, true}));
  std::vector<std::string> shot_ids;
  shot_ids.reserve(out.workspace.shots.size());
  for (const model::Shot& shot : out.workspace.shots) shot_ids.push_back(shot.id);
  out.tasks = ChapterTaskSummaries(std::move(active), std::move(recent), unit_id, shot_ids);
  return out;
}

}  // namespace zolvex::project
