// The application's bridges to short-drama projects: the project service
// the service holds, the detail and chapter workspace read models with
// their task summaries, the checks a task's project must pass, the built-in
// workflow at opening, the registration of finished tasks with their
// workflow step, and the binding of character turnaround images.
#include "app/project_bridge.h"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <set>
#include <utility>

#include "app/service.h"
#include "kernel/json.h"
#include "kernel/text.h"
#include "localcrypto/task_codec.h"
#include "project/json.h"
#include "repository/catalogue/project_store.h"
#include "repository/projects/characters.h"
#include "task/service.h"

namespace zolvex::app {
namespace {

namespace json = boost::json;

// Used twice: as a text search over the stored input, then as an exact match on
// metadata.operation.
constexpr std::string_view kTurnaroundOperation = "character_turnaround";
constexpr char kTurnaroundMissingIDs[] = "三视图任务缺少项目或角色标识";
constexpr char kTurnaroundMissingImage[] = "三视图任务没有返回已持久化的图片资源";
constexpr char kTurnaroundRestored[] = "已将历史三视图任务恢复到角色卡";

// Each element type needs its own Boost.JSON conversion. An empty vector gives an empty array, so
// the key written from it is still present.
template <class T>
json::array JsonList(const std::vector<T>& items) {
  json::array out;
  out.reserve(items.size());
  for (const T& item : items) out.push_back(json::value_from(item));
  return out;
}

// The first image's resource id of a turnaround result ({"images":
// [{"resourceId"}]}); empty when it names none. A member of the wrong
// shape is an error.
Result<std::string> FirstTurnaroundImage(const json::object* result) {
  // A null result, a missing "images" and a null "images" all give the empty string, which the
  // caller turns into its missing-image error.
  if (result == nullptr) return std::string();
  const json::value* images = result->if_contains("images");
  if (images == nullptr || images->is_null()) return std::string();
  if (!images->is_array()) return Fail("三视图任务结果的 images 不是列表");
  std::string first;
  // Marks the first element, not the first id found: [{}, {"resourceId":"r2"}] gives an empty
  // string. The loop still runs to the end so that a malformed later image is reported.
  bool seen = false;
  for (const json::value& image : images->get_array()) {
    if (!image.is_object()) return Fail("三视图任务结果的图片不是对象");
    const json::value* id = image.get_object().if_contains("resourceId");
    if (id != nullptr && !id->is_null() && !id->is_string()) {
      return Fail("三视图任务结果的 resourceId 不是文本");
    }
    if (!seen) {
      seen = true;
      if (id != nullptr && id->is_string()) first = std::string(id->get_string());
    }
  }
  return first;
}

}  // namespace

// Both lists are taken by value because matching summaries are moved out of them.
std::vector<task::Summary> ChapterTaskSummaries(std::vector<task::Summary> active,
                                                std::vector<task::Summary> recent,
                                                std::string_view unit_id,
                                                const std::vector<std::string>& shot_ids) {
  const std::set<std::string, std::less<>> shots(shot_ids.begin(), shot_ids.end());
  std::set<std::string, std::less<>> seen;
  std::vector<task::Summary> out;
  auto take = [&](std::vector<task::Summary>& list) {
    for (task::Summary& s : list) {
      // The id is recorded before the filter, so a summary that is dropped still hides later ones
      // with the same id. If active t1 names chapter c9 and recent t1 names c1, a request for c1
      // gets no t1.
      if (!seen.insert(s.id).second) continue;
      if (!s.client_context) continue;
      const task::ClientContext& c = *s.client_context;
      // Either name is enough: with shots s1 and s2, a task naming only s2 belongs. The emptiness
      // test keeps an empty unit_id from matching every task that names no chapter.
      const bool mine = (!c.chapter_id.empty() && c.chapter_id == unit_id) ||
                        (!c.shot_id.empty() && shots.contains(c.shot_id));
      if (mine) out.push_back(std::move(s));
    }
  };
  // This order decides both the order of the answer and which of two summaries with the same id
  // wins.
  take(active);
  take(recent);
  return out;
}

void tag_invoke(json::value_from_tag, json::value& out, const ProjectDetail& d) {
  json::value v = json::value_from(d.snapshot);
  // The snapshot must convert to a JSON object. `o` points into `v`, so `v` may be moved out only
  // after the last key is set.
  json::object& o = v.as_object();
  o["assets"] = JsonList(d.assets);
  o["workflows"] = JsonList(d.workflows);
  o["tasks"] = JsonList(d.tasks);
  out = std::move(v);
}

void tag_invoke(json::value_from_tag, json::value& out, const ProjectUnitWorkspace& w) {
  json::value v = json::value_from(w.workspace);
  v.as_object()["tasks"] = JsonList(w.tasks);
  out = std::move(v);
}

const project::Service* Service::ProjectService() const { return projects_.get(); }

void Service::BuildProjects() {
  // Without a repository projects_ stays null; Projects then answers with an error and
  // ProjectService with null.
  if (!options_.repo) return;
  projects_ = std::make_unique<project::Service>(*options_.repo);
  projects_->SetLogger(options_.log.WithComponent("project"));
}

zolvex::Result<const project::Service*> Service::Projects() const {
  if (projects_ == nullptr) return Fail(WorkspaceNotInitialized());
  return projects_.get();
}

zolvex::Result<ProjectDetail> Service::ProjectDetail(std::string_view user_id,
                                                     std::string_view project_id) {
  ZX_ASSIGN_OR_RETURN(const project::Service* projects, Projects());
  // Only its failure matters here. Running it first means nothing is assembled when the project
  // cannot be had for this user.
  ZX_RETURN_IF_ERROR(repository::ProjectForUser(projects->repo(), user_id, project_id));
  // The namespace is needed: inside this method the plain name finds the member function, not the
  // struct.
  app::ProjectDetail out;
  ZX_ASSIGN_OR_RETURN(out.snapshot, projects->Inspect(user_id, project_id));
  // The reads below use the id from the loaded snapshot, not the caller's text. The reference
  // stays good because the snapshot is not assigned again.
  const std::string& id = out.snapshot.project.id;
  ZX_ASSIGN_OR_RETURN(out.assets, projects->ProjectAssets(user_id, id));
  ZX_ASSIGN_OR_RETURN(out.workflows, projects->ProjectWorkflows(user_id, id));
  ZX_ASSIGN_OR_RETURN(out.tasks, TaskService().TasksWithOptions(
                                     user_id, task::ListOptions{kProjectTaskSummaryLimit, id}));
  return out;
}

zolvex::Result<ProjectUnitWorkspace> Service::ProjectUnitWorkspace(std::string_view user_id,
                                                                   std::string_view project_id,
                                                                   std::string_view unit_id) {
  ZX_ASSIGN_OR_RETURN(const project::Service* projects, Projects());
  app::ProjectUnitWorkspace out;
  ZX_ASSIGN_OR_RETURN(out.workspace, projects->ProjectUnitWorkspace(user_id, project_id, unit_id));
  const std::string id(project_id);
  // Each read has its own limit of 100, so an active task that falls outside the first read can
  // still arrive through the second. Tasks found by both are merged below.
  ZX_ASSIGN_OR_RETURN(
      std::vector<task::Summary> recent,
      TaskService().TasksWithOptions(user_id, task::ListOptions{kProjectTaskSummaryLimit, id}));
  ZX_ASSIGN_OR_RETURN(std::vector<task::Summary> active,
                      TaskService().TasksWithOptions(
                          user_id, task::ListOptions{kProjectTaskSummaryLimit, id, true}));
  std::vector<std::string> shot_ids;
  shot_ids.reserve(out.workspace.shots.size());
  for (const model::Shot& shot : out.workspace.shots) shot_ids.push_back(shot.id);
  out.tasks = ChapterTaskSummaries(std::move(active), std::move(recent), unit_id, shot_ids);
  return out;
}

zolvex::Result<model::Project> Service::ActiveProjectForUser(std::string_view user_id,
                                                             std::string_view project_id) {
  ZX_ASSIGN_OR_RETURN(const project::Service* projects, Projects());
  return projects->Active(user_id, project_id);
}

Status Service::RegisterTaskOutputFromTask(const model::Task& task) {
  // None of these cases is an error: there is simply nothing to register. Text of blanks only
  // counts as empty, and the test runs before Projects, so it passes even without a workspace.
  if (Trim(task.project_id).empty() || task.status != model::kTaskStatusSucceeded ||
      Trim(task.input_json).empty()) {
    return Ok();
  }
  ZX_ASSIGN_OR_RETURN(const project::Service* projects, Projects());
  const localcrypto::TaskCodec codec{DataDir().string()};
  // The decoded input travels as its own argument, because task.input_json still holds the stored
  // form.
  ZX_ASSIGN_OR_RETURN(std::string input, codec.DecryptInputJSON(task.input_json));
  return projects->RegisterTaskOutputFromTask(input, task);
}

// True means that this call made the binding. False means that the task is of another kind or is
// bound already, so a repeated call does no harm.
zolvex::Result<bool> Service::FinalizeCharacterTurnaroundTask(const generation::JsonMap& result,
                                                              const model::Task& task) {
  // A cheap test on the stored text that spares other tasks the decoding. A hit proves nothing,
  // since a prompt may contain the word too, so the metadata decides below.
  if (task.input_json.find(kTurnaroundOperation) == std::string::npos) return false;
  const localcrypto::TaskCodec codec{DataDir().string()};
  ZX_ASSIGN_OR_RETURN(std::string input, codec.DecryptInputJSON(task.input_json));
  ZX_ASSIGN_OR_RETURN(json::object body, ParseJsonObject(input));
  std::string operation;
  std::string character;
  // Missing or null metadata leaves both strings empty, and the task then fails the operation test
  // and counts as another kind.
  if (const json::value* meta = body.if_contains("metadata"); meta != nullptr && !meta->is_null()) {
    if (!meta->is_object()) return Fail("三视图任务的 metadata 不是对象");
    const json::object& m = meta->get_object();
    for (auto [key, dest] :
         {std::pair{"operation", &operation}, std::pair{"characterAssetId", &character}}) {
      const json::value* v = m.if_contains(key);
      if (v == nullptr || v->is_null()) continue;
      if (!v->is_string()) return Fail(fmt::format("三视图任务的 {} 不是文本", key));
      *dest = std::string(v->get_string());
    }
  }
  if (operation != kTurnaroundOperation) return false;
  const std::string project_id = Trim(task.project_id);
  character = Trim(character);
  // Checked only once the operation matches, so tasks of other kinds without a project do not fail
  // here.
  if (project_id.empty() || character.empty()) return Fail(kTurnaroundMissingIDs);
  ZX_ASSIGN_OR_RETURN(std::string image, FirstTurnaroundImage(result.get()));
  image = Trim(image);
  if (image.empty()) return Fail(kTurnaroundMissingImage);
  ZX_ASSIGN_OR_RETURN(const project::Service* projects, Projects());

  // Held over the check, the write and the second check, so two callers in this service cannot
  // both find the task unbound. Decoding is finished before the lock is taken.
  std::lock_guard lock(character_task_mu_);
  ZX_ASSIGN_OR_RETURN(bool bound, projects->CharacterTurnaroundBound(task.id));
  if (bound) return false;
  Status done = projects->BindCharacterTurnaround(task.user_id, project_id, character, task.id,
                                                  image, task.prompt);
  if (!done) {
    // Another caller may have bound it between the check and the write.
    auto again = projects->CharacterTurnaroundBound(task.id);
    if (again && *again) return false;
    return Fail(std::move(done).error());
  }
  return true;
}

// Failures never reach the caller: they are logged, or give false when there is no workspace. True
// means that at least one task was bound.
bool Service::ReconcileCharacterTurnaroundTasks(std::string_view user_id,
                                                std::string_view project_id) {
  auto projects = Projects();
  if (!projects) return false;
  auto tasks =
      repository::UnboundCharacterTurnaroundTasks((*projects)->repo(), user_id, project_id);
  if (!tasks) {
    WriteLog(fmt::format("reconcile character turnaround tasks failed: user={} project={} error={}",
                         user_id, project_id, tasks.error().Text()));
    return false;
  }
  bool any = false;
  for (const model::Task& t : *tasks) {
    // A result that does not parse costs only its own task; the loop goes on with the rest.
    auto decoded = ParseJsonObject(t.result_json);
    if (!decoded) {
      WriteLog(fmt::format(
          "restore character turnaround result failed: user={} project={} task={} error={}",
          user_id, project_id, t.id, decoded.error().Text()));
      continue;
    }
    // Takes the same road as a single finished task, with its lock and its bound check. A task
    // bound in the meantime gives false and gets no log entry.
    auto bound = FinalizeCharacterTurnaroundTask(generation::JsonMap(std::move(*decoded)), t);
    if (!bound) {
      WriteLog(fmt::format(
          "restore character turnaround task failed: user={} project={} task={} error={}", user_id,
          project_id, t.id, bound.error().Text()));
      continue;
    }
    if (*bound) {
      any = true;
      (void)Log(t.user_id, t.id, model::kTaskLogInfo, kTurnaroundRestored, "");
    }
  }
  return any;
}

}  // namespace zolvex::app
