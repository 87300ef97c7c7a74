/*
 * Admits new generation tasks: a create request is checked, shaped by the model catalogue, turned
 * into a queued row, stored and returned in its presented form. A request that repeats an earlier
 * client operation is answered with the task it already has, either by a lookup at the start or,
 * when the store detects the repeat, through the mapping of the store's error. The checks run on a
 * working copy of the input, which is sealed before it is encoded into the row. Optional parts
 * such as the activity record and the task log come after the row is stored.
 */
#include "tasks/task/service.h"

#include <boost/json.hpp>
#include <utility>

#include "base/kernel/json.h"
#include "base/kernel/random.h"
#include "base/kernel/text.h"
#include "store/repository/core/store_errors.h"
#include "store/repository/tasks/task_admission.h"
#include "tasks/task/admission_errors.h"
#include "tasks/task/admission_rules.h"

namespace zolvex::task {
namespace {

inline const Error kErrTaskPersistenceRequired = Error::New("task persistence is required");

constexpr char kRetiredAgentMessage[] = "Agent 能力已下线，请在画布中手动创建节点并生成";
constexpr char kPromptRequiredMessage[] = "请填写提示词";
constexpr char kModelUnavailableMessage[] = "所选模型已停用、归档或配置已更新，请重新选择";
constexpr char kQueuedLogMessage[] = "任务已进入队列";
constexpr char kTextReplayLogMessage[] = "文本持久化任务已创建（前端自管）";

// A JSON null counts as absent, like a missing key or a missing input; any other value, even false
// or an empty object, counts as present.
bool InputHasCloudAgent(const json::object* input) {
  if (input == nullptr) return false;
  const json::value* agent = JsonFind(*input, "cloudAgent");
  return agent != nullptr && !agent->is_null();
}

}  // namespace

// Null ports and a null store are accepted here; each method tests what it needs and answers with
// an error.
Service::Service(std::shared_ptr<const Store> store, Dependencies deps)
    : store_(std::move(store)), deps_(std::move(deps)) {}

std::string Service::NewID() const { return zolvex::NewID(); }

Result<model::Task> Service::CreateTask(std::string_view user_id,
                                        const CreateRequest& request) const {
  return Admit(user_id, request);
}

// Fails when there is no presenter and also when the presenter gives no view. In the second case a
// newly admitted task is already stored.
Result<model::Task> Service::PresentTask(const model::Task& task) const {
  if (!deps_.present) return Fail(ServiceUnavailable());
  std::optional<model::Task> view = deps_.present->Task(task);
  if (!view) return Fail(ServiceUnavailable());
  return std::move(*view);
}

// The same operation id is not enough: the request must hash to the value kept on the row. A row
// without a hash cannot be matched, so it is treated as a conflict too.
Result<model::Task> Service::AdmitExisting(const model::Task& existing,
                                           const CreateRequest& request) const {
  ZX_ASSIGN_OR_RETURN(std::string hash, ClientOperationHash(request));
  if (existing.client_operation_hash.empty() || existing.client_operation_hash != hash) {
    return Fail(ClientOperationConflict());
  }
  return PresentTask(existing);
}

// A missing, null or blank retryOf means the request is no retry and passes. Otherwise the
// original must be found for this user and have the same type, compared with the trimmed new one,
// before the image port has the last word.
Status Service::ValidateRetryType(std::string_view user_id, std::string_view type,
                                  const json::object& input) const {
  const json::value* meta = JsonFind(input, "metadata");
  if (meta == nullptr || !meta->is_object()) return Ok();
  const json::value* retry_of = JsonFind(meta->get_object(), "retryOf");
  if (retry_of == nullptr || retry_of->is_null()) return Ok();
  if (!retry_of->is_string()) return Fail(InvalidArgument("retryOf 必须是字符串"));
  const std::string original_id = Trim(std::string_view(retry_of->get_string()));
  if (original_id.empty()) return Ok();
  if (!store_) return Fail(InvalidArgument("找不到原始重试任务"));
  auto original = store_->TaskForUser(user_id, original_id);
  // Any lookup error gets the same "not found" message, with the real error kept as its cause.
  if (!original) return Fail(InvalidArgument("找不到原始重试任务", original.error()));
  const std::string new_type = Trim(type);
  if (original->type != new_type) {
    return Fail(InvalidArgument("重试任务类型不一致：原任务为 " + original->type + "，新任务为 " +
                                new_type));
  }
  if (!deps_.images) return Fail(ServiceUnavailable());
  return deps_.images->ValidateRetry(*original);
}

Result<model::Task> Service::MapPersistError(const Error& err, const CreateRequest& request,
                                             int limit) const {
  // Comes first because it can turn the failure into a success: the store found the operation
  // already recorded, and its task is returned if the hashes agree.
  if (const auto* replay = repository::FindClientOperationReplay(err)) {
    return AdmitExisting(replay->task, request);
  }
  if (err.Is(repository::kErrActiveTaskLimitReached)) return Fail(ActiveLimitError(limit));
  if (err.Is(repository::kErrLogicalModelUnavailable)) {
    return Fail(InvalidArgument(kModelUnavailableMessage, err));
  }
  if (auto scope = MapTaskScopeError(err)) return Fail(*scope);
  if (auto resource = MapTaskResourceError(err)) return Fail(*resource);
  // Errors already meant for the caller pass unchanged; whatever is left is reported as a storage
  // failure.
  if (FindAppError(err) != nullptr) return Fail(err);
  return Fail(LocalStorageFailed(err));
}

Result<model::Task> Service::Admit(std::string_view user_id, const CreateRequest& request) const {
  const json::object* received = request.input.get();

  // A repeated request is answered before any other check, so a client
  // retrying after a drain, an archive or a full queue still gets the
  // task it already has.
  ZX_ASSIGN_OR_RETURN(std::optional<std::string> operation_id, ClientOperationID(received));
  // Stays empty without an operation id, and no lookup is made then.
  std::string operation_hash;
  if (operation_id) {
    ZX_ASSIGN_OR_RETURN(operation_hash, ClientOperationHash(request));
    if (!store_) return Fail(ServiceUnavailable(kErrTaskStoreRequired));
    ZX_ASSIGN_OR_RETURN(auto existing, store_->TaskByClientOperation(user_id, *operation_id));
    if (existing) return AdmitExisting(*existing, request);
  }

  // A request that carries an admission id is let past this refusal; an id of spaces alone counts
  // as none.
  if (Trim(request.admission_id).empty() &&
      (IsRetiredAgentOperation(request.operation) || InputHasCloudAgent(received))) {
    return Fail(InvalidArgument(kRetiredAgentMessage));
  }
  // Persistence and the presenter are left out because a prepared task does without them; they are
  // tested just before the store. Activity and logs may be missing altogether.
  if (!deps_.runtime || !deps_.catalog || !deps_.secrets || !deps_.media || !deps_.projects ||
      !deps_.policy || !deps_.text_replay) {
    return Fail(ServiceUnavailable());
  }
  if (deps_.runtime->IsDraining()) return Fail(DrainingError());

  const std::string prompt = Trim(request.prompt);
  const std::string type = Trim(request.type);
  if (prompt.empty() && !AllowsEmptyPrompt(type, received)) {
    return Fail(InvalidArgument(kPromptRequiredMessage));
  }
  if (Status valid = ValidateType(type); !valid) {
    return Fail(InvalidArgument(valid.error().Text(), valid.error()));
  }

  ZX_ASSIGN_OR_RETURN(generation::JsonMap normalized, NormalizeInput(request.input));
  ZX_RETURN_IF_ERROR(ValidateRetryType(user_id, type, *normalized.get()));
  // Runs before the selection, so the catalogue sees the resolved input. From here on the input
  // may hold a key and must not leave this method unsealed.
  ZX_RETURN_IF_ERROR(deps_.secrets->ResolveManaged(normalized.Mutable()));

  SelectRequest select;
  select.input = normalized;
  select.model = request.model;
  select.logical_model_id = Trim(request.logical_model_id);
  select.type = type;
  select.operation = request.operation;
  ZX_ASSIGN_OR_RETURN(SelectResult selected, deps_.catalog->Select(user_id, select));
  // A full copy, so sealing it later changes neither the selection's input nor the normalized one.
  // The checks below read this copy because the selection may have replaced the input.
  json::object working = selected.input ? *selected.input.get() : *normalized.get();

  // Only types that begin with "video_" are checked; "zadavu_video" does not. The mode picks the
  // message: with "video" the configuration is missing, with another mode or none the mode itself
  // is wrong.
  if (std::string_view(type).starts_with("video_") &&
      !deps_.catalog->HasExecutableVideoConfig(working)) {
    auto mode = JsonString(working, "mode");
    return Fail(InvalidArgument(mode && *mode == "video" ? "视频任务缺少可执行的模型配置"
                                                         : "视频任务必须使用 video 模式"));
  }
  ZX_RETURN_IF_ERROR(deps_.catalog->RequireCustomChannels(working));
  ZX_RETURN_IF_ERROR(deps_.catalog->ValidateCapability(working));
  if (deps_.media->ContainsInlineData(working)) return Fail(InvalidArgument(kInlineMediaMessage));
  ZX_RETURN_IF_ERROR(deps_.media->ValidateTransport(user_id, working));

  const bool text_replay = deps_.text_replay->IsRequest(working);
  // Read for text replays as well, since the store call below takes the limit for both kinds.
  ZX_ASSIGN_OR_RETURN(const int limit, deps_.policy->ActiveTaskLimit());
  if (!text_replay) {
    if (!store_) return Fail(LocalStorageFailed(kErrTaskStoreRequired));
    auto active = store_->ActiveTaskCount(user_id);
    if (!active) return Fail(LocalStorageFailed(active.error()));
    // An early refusal: with a limit of 3, a third task passes at two active ones and a fourth is
    // refused. Another request may be admitted between this count and the insert, so the store
    // gets the limit too and can still report it as reached.
    if (*active >= limit) return Fail(ActiveLimitError(limit));
  }

  model::Task row;
  const std::string admission_id = Trim(request.admission_id);
  row.id = admission_id.empty() ? NewID() : admission_id;
  row.user_id = std::string(user_id);
  row.trace_id = request.trace_id;
  row.request_id = request.request_id;
  row.project_id = request.project_id;
  row.operation = request.operation;
  row.provider = request.provider;
  row.model = request.model;
  row.type = type;
  row.prompt = prompt;
  row.status = std::string(model::kTaskStatusQueued);
  row.stage = kAdmittedStage;
  row.progress = kAdmittedProgress;
  // The id and the hash are stored together, because a later repeat is found by the first and
  // verified by the second.
  if (operation_id) {
    row.client_operation_id = *operation_id;
    row.client_operation_hash = operation_hash;
  }
  // A text replay takes precedence over a route binding: even if the selection returned one, the
  // row gets no route and keeps the requested model.
  if (text_replay) {
    row.status = std::string(model::kTaskStatusTextReplay);
    row.stage = std::string(model::kTaskStageTextReplay);
    row.model = Trim(request.model);
  } else if (selected.binding) {
    const RouteBinding& b = *selected.binding;
    row.logical_model_id = b.logical_model_id;
    row.logical_model_revision_id = b.logical_model_revision_id;
    row.route_id = b.route_id;
    row.channel_model_id = b.channel_model_id;
    // The first route run of the task. The model now comes from the binding, and the provider
    // becomes the fixed routed value in place of the requested one.
    row.route_run = 1;
    row.model = b.model;
    row.provider = kRoutedProvider;
  }

  ZX_RETURN_IF_ERROR(deps_.projects->EnsureActive(user_id, request.project_id));

  // Sealed before anything leaves admission, a prepared task included: its
  // input may hold the managed account's key that ResolveManaged put there.
  ZX_RETURN_IF_ERROR(deps_.secrets->Protect(working));
  ZX_ASSIGN_OR_RETURN(row.input_json, EncodeTaskInput(working));
  // A prepared task is handed back as the bare row: nothing is stored, counted or logged, and it
  // does not go through the presenter.
  if (request.prepare_only) return row;

  if (!deps_.persist) return Fail(LocalStorageFailed(kErrTaskPersistenceRequired));
  // Tested before the insert, so a missing presenter cannot turn an already stored task into an
  // error.
  if (!deps_.present) return Fail(ServiceUnavailable());
  // The mapping may return an existing task instead of an error. It leaves here either way, so a
  // repeat is not counted or logged a second time.
  if (Status stored = deps_.persist->CreateAdmitted(row, limit); !stored) {
    return MapPersistError(stored.error(), request, limit);
  }
  if (!text_replay && deps_.activity) deps_.activity->Record(user_id, "task", 1);
  // The result of the log call is dropped on purpose: the task is stored by now, and a lost log
  // line must not make its creation look failed.
  if (deps_.logs) {
    (void)deps_.logs->Log(user_id, row.id, model::kTaskLogInfo,
                          text_replay ? kTextReplayLogMessage : kQueuedLogMessage, "");
  }
  return PresentTask(row);
}

}  // namespace zolvex::task
