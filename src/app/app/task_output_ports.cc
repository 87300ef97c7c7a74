/*
 * Turns store lookups into either a usable value or a binding refusal with a status and a reason,
 * and converts between the patch, canvas and binding shapes around a node bind. The resource and
 * asset lookups keep two kinds of failure apart: an absent, foreign or unready row becomes a
 * refusal, while other errors from the user-scoped read pass through as they came. For a node
 * bind, the task facts in the request are replaced from the stored row, so the caller's values for
 * them never survive. No state is kept between calls.
 */
#include "app/app/task_output_ports.h"

#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "base/kernel/time_text.h"
#include "store/repository/resources/asset_store.h"
#include "store/repository/resources/generation_delivery_store.h"
#include "store/repository/resources/resource_store.h"
#include "store/repository/tasks/task_completion.h"
#include "tasks/task/output_placement.h"
#include "tasks/taskbinding/node_bind.h"

namespace zolvex::app {

namespace {

std::unexpected<Error> Refuse(int status, std::string reason, std::string message) {
  return Fail(taskbinding::BindError(status, std::move(reason), std::move(message)));
}

}  // namespace

Result<std::vector<task::CanonicalOutput>> GenerationOutputs(const repository::Repository* repo,
                                                             std::string_view task_id) {
  // No repository is a successful empty list here, whereas the two ownership lookups below refuse
  // in the same situation.
  if (repo == nullptr || !repo->valid()) return std::vector<task::CanonicalOutput>{};
  ZX_ASSIGN_OR_RETURN(auto rows, repository::GenerationOutputResults(*repo, task_id));
  auto outputs = task::DecodeOutputResults(rows);
  if (!outputs) {
    // The decoder's own error is replaced by this refusal, and no partial list is returned, so a
    // caller cannot mistake the readable rows for the full delivery.
    return Refuse(412, "delivery_unreadable", "任务产物无法读取，不能当作已就绪结果绑定");
  }
  return std::move(*outputs);
}

Result<model::Resource> OwnedReadyResource(const repository::Repository* repo,
                                           std::string_view user_id, std::string_view resource_id) {
  // Trimming comes first, so " r1 " finds r1 and a blank id is refused without touching the store.
  const std::string id = Trim(resource_id);
  if (repo == nullptr || !repo->valid() || id.empty()) {
    return Refuse(412, "resource_missing", "任务资源不存在");
  }
  auto owned = repository::ResourceForUser(*repo, user_id, id);
  if (owned) {
    if (owned->status == "ready") return std::move(*owned);
    return Refuse(412, "resource_not_ready", "任务资源未就绪");
  }
  // Only a not-found goes on to the ownership probe; a failed read must not be reported as a
  // missing resource.
  if (!owned.error().Is(repository::kErrNotFound)) return Fail(owned.error());
  // This lookup ignores the user. It runs only after the user's own lookup found nothing, so a hit
  // means the row belongs to someone else.
  if (repository::Resource(*repo, id)) {
    return Refuse(403, "resource_foreign", "任务资源不属于当前用户");
  }
  return Refuse(412, "resource_missing", "任务资源不存在");
}

Result<model::Asset> OwnedAsset(const repository::Repository* repo, std::string_view user_id,
                                std::string_view asset_id) {
  const std::string id = Trim(asset_id);
  if (repo == nullptr || !repo->valid() || id.empty()) {
    return Refuse(412, "output_not_ready", "任务素材尚未就绪");
  }
  auto owned = repository::AssetForUser(*repo, user_id, id);
  if (owned) return std::move(*owned);
  if (!owned.error().Is(repository::kErrNotFound)) return Fail(owned.error());
  auto any = repository::Asset(*repo, id);
  if (any && any->user_id != user_id) {
    return Refuse(403, "asset_foreign", "任务素材不属于当前用户");
  }
  return Refuse(412, "output_not_ready", "任务素材尚未就绪");
}

Result<PreparedNodeBind> PrepareZadavuNodeBind(const repository::Repository& repo,
                                               std::string_view user_id,
                                               canvas::TaskOutputBind bind) {
  // Clearing happens before the task is read, so a fact the task lacks stays empty instead of
  // keeping what the caller sent.
  bind.allow_empty_video = false;
  bind.pending_client_operation_id.clear();
  bind.task_type.clear();
  bind.task_prompt.clear();
  bind.task_model.clear();
  bind.task_size.clear();
  bind.task_quality.clear();
  bind.task_completed_at.clear();
  ZX_ASSIGN_OR_RETURN(model::Task t, repository::TaskForUser(repo, user_id, bind.task_id));
  bind.task_type = t.type;
  bind.task_prompt = Trim(t.prompt);
  bind.task_model = Trim(t.model);
  // A zero time counts as unset. The creation time stands in for a missing completion time, and
  // with neither the field stays empty.
  if (t.completed_at && *t.completed_at != TimePoint{}) {
    bind.task_completed_at = FormatRfc3339Seconds(*t.completed_at);
  } else if (t.created_at != TimePoint{}) {
    bind.task_completed_at = FormatRfc3339Seconds(t.created_at);
  }
  if (!Trim(t.input_json).empty()) {
    // Input that does not parse, or has no config object, leaves size and quality empty and does
    // not fail the bind.
    if (auto input = ParseJsonObject(t.input_json)) {
      if (const auto* config = JsonFind(*input, "config"); config && config->is_object()) {
        bind.task_size = Trim(JsonString(config->get_object(), "size").value_or(""));
        bind.task_quality = Trim(JsonString(config->get_object(), "quality").value_or(""));
      }
    }
  }
  // The task must belong to the project being bound into: a task of project c2 bound into c1 gets
  // neither the empty-video allowance nor the pending operation id.
  const bool gate = t.user_id == user_id && t.project_id == bind.zadavu_id;
  const bool succeeded = t.status == model::kTaskStatusSucceeded;
  bind.allow_empty_video = gate && succeeded && t.type == "timeline_render" &&
                           t.provider == "local" && t.model == "ffmpeg";
  // The task's own request, for a node that waits for it by its operation.
  if (gate && succeeded && t.client_operation_id && !Trim(*t.client_operation_id).empty()) {
    // The stored target must name this very node, so binding the same task to another node carries
    // no pending operation id.
    const task::TargetBinding target = task::TargetBindingFromInput(t.input_json);
    if (target.node_id == bind.node_id && target.source == "zadavu") {
      bind.pending_client_operation_id = Trim(*t.client_operation_id);
    }
  }
  return PreparedNodeBind{std::move(bind), std::move(t)};
}

Error CanvasRefusalAsBinding(const Error& err) {
  const AppError* a = FindAppError(err);
  if (a == nullptr) return err;
  AppError out = taskbinding::BindError(a->status, a->reason, a->message);
  if (a->details) {
    // The details are nested one level down: details D become {"zadavuBinding": D}.
    out.details = std::make_shared<const boost::json::object>(
        boost::json::object{{"zadavuBinding", *a->details}});
  }
  // The original error stays reachable as the cause after the rewrap.
  out.cause = err;
  return out;
}

canvas::TaskOutputBind TaskOutputBindFromPatch(const taskbinding::NodePatch& p) {
  // Fields are copied by hand, so one added to both structs keeps its default here until a line is
  // added for it.
  canvas::TaskOutputBind b;
  b.zadavu_id = p.zadavu_id;
  b.node_id = p.node_id;
  b.task_id = p.task_id;
  b.output_index = static_cast<int>(p.output_index);
  b.effect_key = p.effect_key;
  b.media_type = p.media_type;
  b.asset_id = p.asset_id;
  b.resource_id = p.resource_id;
  b.storage_key = p.storage_key;
  b.content = p.content;
  b.mime_type = p.mime_type;
  b.bytes = p.bytes;
  b.width = p.width;
  b.height = p.height;
  b.duration_ms = p.duration_ms;
  b.storyboard = p.storyboard;
  b.smart_erase_subtitles = p.smart_erase_subtitles;
  return b;
}

}  // namespace zolvex::app
