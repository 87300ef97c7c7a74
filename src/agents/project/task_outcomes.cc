#include "agents/project/task_outcomes.h"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <utility>

#include "agents/project/service.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "base/localcrypto/task_codec.h"
#include "store/repository/projects/characters.h"
#include "store/repository/resources/generation_delivery_store.h"
#include "tasks/task/canonical_output.h"

namespace zolvex::project {
namespace {

namespace json = boost::json;

constexpr std::string_view kTurnaroundOperation = "character_turnaround";
constexpr char kTurnaroundMissingIDs[] = "三视图任务缺少项目或角色标识";
constexpr char kTurnaroundMissingImage[] = "三视图任务没有返回已持久化的图片资源";
constexpr char kTurnaroundRestored[] = "已将历史三视图任务恢复到角色卡";

// The first image of a turnaround result ({"images": [{"resourceId"}]}):
// its resource id, empty when it names none, and whether it is a link the
// delivery still has to fetch (read as every task output is read). A
// member of the wrong shape is an error.
struct TurnaroundImage {
  std::string resource_id;
  bool linked = false;
};
Result<TurnaroundImage> FirstTurnaroundImage(const json::object* result,
                                             std::string_view task_type) {
  if (result == nullptr) return TurnaroundImage{};
  const json::value* images = result->if_contains("images");
  if (images == nullptr || images->is_null()) return TurnaroundImage{};
  if (!images->is_array()) return Fail("三视图任务结果的 images 不是列表");
  TurnaroundImage first;
  bool seen = false;
  for (const json::value& image : images->get_array()) {
    if (!image.is_object()) return Fail("三视图任务结果的图片不是对象");
    const json::value* id = image.get_object().if_contains("resourceId");
    if (id != nullptr && !id->is_null() && !id->is_string()) {
      return Fail("三视图任务结果的 resourceId 不是文本");
    }
    if (!seen) {
      seen = true;
      if (id != nullptr && id->is_string()) first.resource_id = std::string(id->get_string());
    }
  }
  if (seen && Trim(first.resource_id).empty()) {
    const json::value whole(*result);
    const task::ResultInspection outputs = task::InspectParsedResult(&whole, task_type);
    first.linked = !outputs.outputs.empty() && outputs.outputs.front().resource_id.empty() &&
                   task::PersistableArtifactURL(outputs.outputs.front().provider_artifact_ref);
  }
  return first;
}

// The medium the delivery stored for the task's first output: a provider
// that answered with a link leaves the result as it was and records the
// downloaded image among the task's results. Empty before the delivery.
Result<std::string> DeliveredFirstImage(const repository::Repository& repo,
                                        std::string_view task_id) {
  ZX_ASSIGN_OR_RETURN(std::vector<model::Result> rows,
                      repository::GenerationOutputResults(repo, task_id));
  ZX_ASSIGN_OR_RETURN(std::vector<task::CanonicalOutput> outputs, task::DecodeOutputResults(rows));
  for (const task::CanonicalOutput& o : outputs) {
    if (o.output_index == 0 && !Trim(o.resource_id).empty()) return Trim(o.resource_id);
  }
  return std::string();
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
  return Finalize(result, task, true);
}

Result<bool> TaskOutcomes::Finalize(const json::object* result, const model::Task& task,
                                    bool in_its_run) const {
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
  ZX_ASSIGN_OR_RETURN(TurnaroundImage first, FirstTurnaroundImage(result, task.type));
  ZX_ASSIGN_OR_RETURN(const Service* projects, Projects());
  std::string image = Trim(first.resource_id);
  if (image.empty()) {
    ZX_ASSIGN_OR_RETURN(image, DeliveredFirstImage(projects->repo(), task.id));
  }
  if (image.empty()) {
    if (!first.linked) return Fail(kTurnaroundMissingImage);
    // The sheet is a link not fetched yet: its delivery comes after the
    // task's success, and the pass that follows the delivery binds it.
    if (in_its_run) {
      std::lock_guard lock(character_task_mu_);
      awaiting_delivery_.insert(task.id);
    }
    return false;
  }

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

bool TaskOutcomes::TakeAwaitingDelivery(const std::string& task_id) const {
  std::lock_guard lock(character_task_mu_);
  return awaiting_delivery_.erase(task_id) > 0;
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
    auto bound = Finalize(&*decoded, t, false);
    if (!bound) {
      log.Warn(fmt::format(
          "restore character turnaround task failed: user={} project={} task={} error={}", user_id,
          project_id, t.id, bound.error().Text()));
      continue;
    }
    if (*bound) {
      any = true;
      // A sheet that only waited for its delivery in this run is bound in
      // its course; one the program never bound (it stopped, or the task
      // was recovered later) is told as restored.
      if (!TakeAwaitingDelivery(t.id) && deps_.task_note) deps_.task_note(t, kTurnaroundRestored);
    }
  }
  return any;
}

}  // namespace zolvex::project
