#include "agents/project/task_outcomes.h"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <utility>

#include "agents/project/service.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "base/localcrypto/task_codec.h"
#include "store/repository/projects/characters.h"

namespace zolvex::project {
namespace {

namespace json = boost::json;

constexpr std::string_view kTurnaroundOperation = "character_turnaround";
constexpr char kTurnaroundMissingIDs[] = "三视图任务缺少项目或角色标识";
constexpr char kTurnaroundMissingImage[] = "三视图任务没有返回已持久化的图片资源";
constexpr char kTurnaroundRestored[] = "已将历史三视图任务恢复到角色卡";

// The first image's resource id of a turnaround result ({"images":
// [{"resourceId"}]}); empty when it names none. A member of the wrong
// shape is an error.
Result<std::string> FirstTurnaroundImage(const json::object* result) {
  if (result == nullptr) return std::string();
  const json::value* images = result->if_contains("images");
  if (images == nullptr || images->is_null()) return std::string();
  if (!images->is_array()) return Fail("三视图任务结果的 images 不是列表");
  std::string first;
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

TaskOutcomes::TaskOutcomes(Deps deps) : deps_(std::move(deps)) {}

Result<const Service*> TaskOutcomes::Projects() const {
  if (deps_.projects == nullptr) {
    if (deps_.not_initialized) return Fail(deps_.not_initialized());
    return Fail("no project service");
  }
  return deps_.projects;
}

Status TaskOutcomes::RegisterTaskOutput(const model::Task& task) const {
  if (Trim(task.project_id).empty() || task.status != model::kTaskStatusSucceeded ||
      Trim(task.input_json).empty()) {
    return Ok();
  }
  ZX_ASSIGN_OR_RETURN(const Service* projects, Projects());
  const localcrypto::TaskCodec codec{deps_.data_dir.string()};
  ZX_ASSIGN_OR_RETURN(std::string input, codec.DecryptInputJSON(task.input_json));
  return projects->RegisterTaskOutputFromTask(input, task);
}

Result<bool> TaskOutcomes::FinalizeCharacterTurnaround(const json::object* result,
                                                       const model::Task& task) const {
  if (task.input_json.find(kTurnaroundOperation) == std::string::npos) return false;
  const localcrypto::TaskCodec codec{deps_.data_dir.string()};
  ZX_ASSIGN_OR_RETURN(std::string input, codec.DecryptInputJSON(task.input_json));
  ZX_ASSIGN_OR_RETURN(json::object body, ParseJsonObject(input));
  std::string operation;
  std::string character;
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
  if (project_id.empty() || character.empty()) return Fail(kTurnaroundMissingIDs);
  ZX_ASSIGN_OR_RETURN(std::string image, FirstTurnaroundImage(result));
  image = Trim(image);
  if (image.empty()) return Fail(kTurnaroundMissingImage);
  ZX_ASSIGN_OR_RETURN(const Service* projects, Projects());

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

bool TaskOutcomes::ReconcileCharacterTurnarounds(std::string_view user_id,
                                                 std::string_view project_id) const {
  auto projects = Projects();
  if (!projects) return false;
  const Logger log = deps_.log.WithComponent("app");
  auto tasks =
      repository::UnboundCharacterTurnaroundTasks((*projects)->repo(), user_id, project_id);
  if (!tasks) {
    log.Warn(fmt::format("reconcile character turnaround tasks failed: user={} project={} error={}",
                         user_id, project_id, tasks.error().Text()));
    return false;
  }
  bool any = false;
  for (const model::Task& t : *tasks) {
    auto decoded = ParseJsonObject(t.result_json);
    if (!decoded) {
      log.Warn(fmt::format(
          "restore character turnaround result failed: user={} project={} task={} error={}",
          user_id, project_id, t.id, decoded.error().Text()));
      continue;
    }
    auto bound = FinalizeCharacterTurnaround(&*decoded, t);
    if (!bound) {
      log.Warn(fmt::format(
          "restore character turnaround task failed: user={} project={} task={} error={}", user_id,
          project_id, t.id, bound.error().Text()));
      continue;
    }
    if (*bound) {
      any = true;
      if (deps_.task_note) deps_.task_note(t, kTurnaroundRestored);
    }
  }
  return any;
}

}  // namespace zolvex::project
