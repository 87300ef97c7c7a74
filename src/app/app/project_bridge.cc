// The application's bridges to short-drama projects: the project service
// the service holds, the checks a task's project must pass, the
// registration of finished tasks with their workflow step, and the binding
// of character turnaround images.
#include <fmt/format.h>

#include <boost/json.hpp>
#include <utility>

#include "agents/project/service.h"
#include "app/app/service.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "base/localcrypto/task_codec.h"
#include "providers/generation/json_map.h"
#include "store/repository/projects/characters.h"

namespace zolvex::app {
namespace {

namespace json = boost::json;

// Serves twice in FinalizeCharacterTurnaroundTask: as a substring looked for in the stored input,
// then as the exact value metadata.operation must have.
constexpr std::string_view kTurnaroundOperation = "character_turnaround";
constexpr char kTurnaroundMissingIDs[] = "三视图任务缺少项目或角色标识";
constexpr char kTurnaroundMissingImage[] = "三视图任务没有返回已持久化的图片资源";
constexpr char kTurnaroundRestored[] = "已将历史三视图任务恢复到角色卡";

// The first image's resource id of a turnaround result ({"images":
// [{"resourceId"}]}); empty when it names none. A member of the wrong
// shape is an error.
Result<std::string> FirstTurnaroundImage(const json::object* result) {
  // A null result, or one with no images member, gives an empty id rather than an error. The
  // caller turns that into kTurnaroundMissingImage.
  if (result == nullptr) return std::string();
  const json::value* images = result->if_contains("images");
  if (images == nullptr || images->is_null()) return std::string();
  if (!images->is_array()) return Fail("三视图任务结果的 images 不是列表");
  std::string first;
  bool seen = false;
  // The loop runs on after the first image so that a malformed later entry still fails the result:
  // ids "a" and then 5 give an error, not "a".
  for (const json::value& image : images->get_array()) {
    if (!image.is_object()) return Fail("三视图任务结果的图片不是对象");
    const json::value* id = image.get_object().if_contains("resourceId");
    if (id != nullptr && !id->is_null() && !id->is_string()) {
      return Fail("三视图任务结果的 resourceId 不是文本");
    }
    // Only the first entry can supply the id. With [{}, {"resourceId":"b"}] the answer is empty,
    // not "b".
    if (!seen) {
      seen = true;
      if (id != nullptr && id->is_string()) first = std::string(id->get_string());
    }
  }
  return first;
}

}  // namespace

zolvex::Result<const project::Service*> Service::Projects() const {
  if (options_.projects == nullptr) return Fail(WorkspaceNotInitialized());
  return options_.projects;
}

Status Service::RegisterTaskOutputFromTask(const model::Task& task) {
  // These tasks have nothing to register and count as success. The test comes before Projects(),
  // so they succeed even when no project service is held.
  if (Trim(task.project_id).empty() || task.status != model::kTaskStatusSucceeded ||
      Trim(task.input_json).empty()) {
    return Ok();
  }
  ZX_ASSIGN_OR_RETURN(const project::Service* projects, Projects());
  const localcrypto::TaskCodec codec{DataDir().string()};
  ZX_ASSIGN_OR_RETURN(std::string input, codec.DecryptInputJSON(task.input_json));
  return projects->RegisterTaskOutputFromTask(input, task);
}

// True means this call made the binding. False without an error means the task is no turnaround or
// is bound already, so repeating the call is harmless.
zolvex::Result<bool> Service::FinalizeCharacterTurnaroundTask(const generation::JsonMap& result,
                                                              const model::Task& task) {
  // Spares other tasks the decryption and parsing. The operation's name must therefore appear
  // literally in input_json as stored for a task to get any further.
  if (task.input_json.find(kTurnaroundOperation) == std::string::npos) return false;
  const localcrypto::TaskCodec codec{DataDir().string()};
  ZX_ASSIGN_OR_RETURN(std::string input, codec.DecryptInputJSON(task.input_json));
  ZX_ASSIGN_OR_RETURN(json::object body, ParseJsonObject(input));
  std::string operation;
  std::string character;
  if (const json::value* meta = body.if_contains("metadata"); meta != nullptr && !meta->is_null()) {
    if (!meta->is_object()) return Fail("三视图任务的 metadata 不是对象");
    const json::object& m = meta->get_object();
    // A missing or null member leaves its string empty, while one of another type is an error that
    // names the key.
    for (auto [key, dest] :
         {std::pair{"operation", &operation}, std::pair{"characterAssetId", &character}}) {
      const json::value* v = m.if_contains(key);
      if (v == nullptr || v->is_null()) continue;
      if (!v->is_string()) return Fail(fmt::format("三视图任务的 {} 不是文本", key));
      *dest = std::string(v->get_string());
    }
  }
  // The substring test may have matched some other field, such as a prompt, so the parsed
  // operation decides.
  if (operation != kTurnaroundOperation) return false;
  const std::string project_id = Trim(task.project_id);
  character = Trim(character);
  if (project_id.empty() || character.empty()) return Fail(kTurnaroundMissingIDs);
  ZX_ASSIGN_OR_RETURN(std::string image, FirstTurnaroundImage(result.get()));
  image = Trim(image);
  if (image.empty()) return Fail(kTurnaroundMissingImage);
  ZX_ASSIGN_OR_RETURN(const project::Service* projects, Projects());

  // Held from the check to the end of the write, so two callers on this Service cannot both find
  // the task unbound and both bind it.
  std::lock_guard lock(character_task_mu_);
  ZX_ASSIGN_OR_RETURN(bool bound, projects->CharacterTurnaroundBound(task.id));
  if (bound) return false;
  Status done = projects->BindCharacterTurnaround(task.user_id, project_id, character, task.id,
                                                  image, task.prompt);
  if (!done) {
    // Another caller may have bound it between the check and the write.
    auto again = projects->CharacterTurnaroundBound(task.id);
    // The failure is dropped only when the second look succeeds and finds a binding. Otherwise the
    // error of the write is returned, even if the second look failed too.
    if (again && *again) return false;
    return Fail(std::move(done).error());
  }
  return true;
}

// Returns whether this pass bound at least one task. Failures are not returned: a failed listing
// is logged and gives false, and a failed task is logged and passed over so that the others still
// get their turn.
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
    auto decoded = ParseJsonObject(t.result_json);
    if (!decoded) {
      WriteLog(fmt::format(
          "restore character turnaround result failed: user={} project={} task={} error={}",
          user_id, project_id, t.id, decoded.error().Text()));
      continue;
    }
    auto bound = FinalizeCharacterTurnaroundTask(generation::JsonMap(std::move(*decoded)), t);
    if (!bound) {
      WriteLog(fmt::format(
          "restore character turnaround task failed: user={} project={} task={} error={}", user_id,
          project_id, t.id, bound.error().Text()));
      continue;
    }
    // False here means there was nothing for this pass to bind, so no restored entry is written. A
    // failure to write the entry does not change the result.
    if (*bound) {
      any = true;
      (void)Log(t.user_id, t.id, model::kTaskLogInfo, kTurnaroundRestored, "");
    }
  }
  return any;
}

}  // namespace zolvex::app
