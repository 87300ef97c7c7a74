/*
 * Asks the provider to cancel a task's job and records when the outcome stays open. The request
 * first claims the cancellation in the repository, then reads the task's input and configuration,
 * picks the cancel route and sends. After the claim, failures to read, route or send are not
 * returned: they are stored as an "uncertain" state with a reason, and the caller gets Ok unless
 * that write fails.
 */
#include "generation/provider_cancellation_request.h"

#include "generation/provider_request_log.h"
#include "generation/runtime.h"
#include "kernel/text.h"
#include "kernel/utf8.h"
#include "repository/tasks/provider_cancellation.h"
#include "repository/tasks/task_progress.h"

namespace zolvex::generation {
namespace {

// Asked only for tasks that are neither erase nor upscale, since those two go through the managed
// client whatever their interface type.
bool IsCancellableInterface(std::string_view type) {
  return type == "gemini-veo" || type == "volcengine-ark-video" ||
         type == "volcengine-ark-agent-plan-video";
}

}  // namespace

// With base "读取上游取消配置失败" and cause "x" the result is "读取上游取消配置失败，取消状态待确认：x"; an empty cause drops
// the last colon too.
std::string ProviderCancelReason(std::string_view base, std::string_view cause) {
  std::string out = std::string(base) + "，取消状态待确认";
  if (!cause.empty()) out += "：" + std::string(cause);
  return out;
}

// Both callbacks are required. The resolved configuration replaces the stored one, so what follows
// sees the channel's settings as resolved now.
zolvex::Result<Input> ProviderCancellationInput(const model::Task& task,
                                                const ProviderCancellationCallbacks& callbacks) {
  if (!callbacks.decrypt_input || !callbacks.resolve_config)
    return Fail("provider cancellation needs an input decryptor and a configuration resolver");
  ZX_ASSIGN_OR_RETURN(std::string json, callbacks.decrypt_input(task.input_json));
  ZX_ASSIGN_OR_RETURN(Input input, ParseInput(json));
  ZX_ASSIGN_OR_RETURN(Config resolved, callbacks.resolve_config(input.config));
  input.config = std::move(resolved);
  return input;
}

Status MarkProviderCancellationUncertain(const repository::Repository& repo,
                                         const model::Task& task, std::string_view reason,
                                         const ProviderCancellationCallbacks& callbacks) {
  // Cut once, so the stored reason and the log line carry the same text of at most 1000 runes.
  std::string text = FirstRunes(reason, 1000);
  // The state is written before the log; if this fails, the error goes back and nothing is logged.
  ZX_RETURN_IF_ERROR(repository::UpdateTaskProviderCancellation(
      repo, task.id, "requested", "uncertain", text, std::nullopt, std::nullopt));
  if (callbacks.log_task) {
    // A log line that cannot be written does not undo the recorded state.
    (void)callbacks.log_task(task.user_id, task.id, "warn", "上游取消无法确认", text);
  }
  return Ok();
}

Status RequestProviderCancellation(const Context& ctx, const repository::Repository& repo,
                                   const model::Task* task_in,
                                   const ProviderCancellationCallbacks& callbacks) {
  if (task_in == nullptr || task_in->id.empty()) return Fail(kErrInvalidCancellationTask);
  model::Task task = *task_in;
  // May fill in a job id the row lacks, which is why it works on a copy of the caller's task.
  if (callbacks.fill_request_id) callbacks.fill_request_id(task);
  if (!Trim(task.provider_request_id).empty()) {
    // Saves the id before the claim, passing the poll stage and next poll time on as they stand.
    ZX_RETURN_IF_ERROR(repository::UpdateTaskProviderState(repo, task.id, task.provider_request_id,
                                                           task.poll_stage, task.next_poll_at));
  }
  Status claimed =
      repository::ClaimTaskProviderCancellation(repo, task.user_id, task.id, repo.clock().Now());
  if (!claimed) {
    // Another request already holds the claim, so this one ends in success without sending a
    // second cancel.
    if (claimed.error().Is(repository::kErrTaskProviderCancellationClaimed)) return Ok();
    return claimed;
  }

  zolvex::Result<Input> input = ProviderCancellationInput(task, callbacks);
  if (!input) {
    return MarkProviderCancellationUncertain(
        repo, task, ProviderCancelReason("读取上游取消配置失败", input.error().Text()), callbacks);
  }
  const Config& config = input->config;
  const bool erase = input->subtitle_erase.has_value() || task.IsSubtitleErase() ||
                     IsManagedEraseModel(config.model);
  // Erase wins: an input with both subtitle_erase and upscale set is cancelled as an erase only.
  const bool upscale = !erase && (input->upscale.has_value() || task.IsUpscale() ||
                                  IsManagedUpscaleModel(config.model));
  if (!erase && !upscale && !IsCancellableInterface(config.interface_type)) {
    return MarkProviderCancellationUncertain(
        repo, task, ProviderCancelReason("当前上游协议不支持取消"), callbacks);
  }

  // The caller may give up at once; the cancel still gets its own time.
  Context call = ctx.WithoutCancel().WithTimeout(kProviderCancelCallTimeout);
  if (callbacks.build_call_context) {
    model::Task copy = task;
    // The callback gets the decrypted input with the resolved configuration; `task` keeps the
    // stored form.
    copy.input_json = EncodeInput(*input);
    call = callbacks.build_call_context(call, copy);
  }
  // Set after the callback, so a context it built also carries the kind.
  call = WithRequestKind(call, "cancel");

  std::string job_id = Trim(task.provider_request_id);
  bool usable = !job_id.empty();
  // A Gemini id must also parse as an operation path; for the others a non-blank id is enough.
  if (usable && !erase && !upscale && config.interface_type == "gemini-veo")
    usable = GeminiOperationPath(job_id).has_value();
  if (!usable) {
    return MarkProviderCancellationUncertain(
        repo, task, ProviderCancelReason("上游未返回任务 ID，无法发送取消请求"), callbacks);
  }

  Status sent;
  if (erase || upscale) {
    if (callbacks.managed == nullptr) {
      sent = Fail(kErrManagedMediaControlUnavailable);
    } else if (erase) {
      sent = callbacks.managed->CancelSubtitleErase(call, job_id, config);
    } else {
      sent = callbacks.managed->CancelUpscale(call, job_id, config);
    }
  } else {
    sent = CancelProviderTask(call, job_id, config, callbacks.managed);
  }
  // A failed send does not prove that the job goes on, so it is recorded as uncertain, with the
  // error in its log-safe form.
  if (!sent) {
    return MarkProviderCancellationUncertain(
        repo, task,
        ProviderCancelReason("上游取消请求结果不明确", SafeProviderLogError(sent.error())),
        callbacks);
  }
  if (callbacks.log_task) {
    (void)callbacks.log_task(task.user_id, task.id, "info", "已请求上游取消，等待供应商确认",
                             job_id);
  }
  return Ok();
}

}  // namespace zolvex::generation
