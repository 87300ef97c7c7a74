/*
 * Puts one output of a succeeded task into a conversation message. The request is checked first,
 * then the task it names, then the target that the task's input fixed; only after that is the
 * output turned into a patch and written through the port. A refusal on the way returns at once
 * with a status and a reason, before anything is written. The receipt joins the checked ids, the
 * patch and the revision which the write returned.
 */
#include "tasks/taskbinding/message_attach.h"

#include <utility>

#include "base/kernel/text.h"
#include "tasks/task/output_identity.h"
#include "tasks/task/output_placement.h"

namespace zolvex::taskbinding {
namespace {

// Counts the first call too, so a stale revision is retried at most three times.
constexpr int kAttachCalls = 4;

// Returns the bare unexpected value, so the same helper can end functions with different Result
// types.
std::unexpected<Error> RefuseAttach(int status, std::string reason, std::string message) {
  return Fail(BindError(status, std::move(reason), std::move(message)));
}

// A type not listed here takes the media path in AttachMessage.
bool IsTextOutputTask(std::string_view type) {
  const std::string t = Trim(type);
  return t == "text" || t == "zadavu_text" || t == "text_replay";
}

// A text output fills only media_type and content; the ids, storage key and URLs then stay empty
// in the receipt as well.
struct MessagePatch {
  std::string media_type;
  std::string asset_id;
  std::string resource_id;
  std::string storage_key;
  std::string content;
  std::vector<std::string> result_urls;
};

Result<MessagePatch> TextMessagePatch(const model::Task& t, int64_t output_index) {
  if (output_index != 0) {
    return RefuseAttach(400, "invalid_params", "文本任务只能绑定 outputIndex 0");
  }
  DurableText text = ReadDurableText(t.result_json);
  // Tested before `any`, so that a damaged result is not reported as one that is not ready yet.
  if (text.unreadable) {
    return RefuseAttach(412, "delivery_unreadable", "任务结果无法读取，不能绑定到消息");
  }
  if (!text.any) return RefuseAttach(412, "output_not_ready", "文本任务还没有可绑定的结果");
  MessagePatch p;
  p.media_type = "text";
  p.content = std::move(text.text);
  return p;
}

Result<MessagePatch> MediaMessagePatch(const Ports& ports, const model::Task& t,
                                       std::string_view user, int64_t output_index) {
  ZX_ASSIGN_OR_RETURN(DurableOutput out, DurableMediaOutput(ports, t, user, output_index, "消息"));
  MessagePatch p;
  p.media_type = std::move(out.media_type);
  p.asset_id = std::move(out.asset_id);
  // Copied rather than moved, because the storage key and the URL below are built from the same
  // id: "r1" gives "resource:r1" and "/api/resources/r1/file".
  p.resource_id = out.resource.id;
  p.storage_key = "resource:" + out.resource.id;
  p.result_urls = {"/api/resources/" + out.resource.id + "/file"};
  const std::string kind = Trim(p.media_type);
  // Any kind other than audio or video, a blank one included, gets the image text.
  p.content = kind == "audio" ? "音频已生成" : kind == "video" ? "视频已生成" : "图片已生成";
  return p;
}

}  // namespace

// Ids and effect key are trimmed once at the top, and the trimmed copies are used from there on,
// in comparisons, the key and the receipt. The effect key may be blank; the ids may not.
Result<MessageReceipt> AttachMessage(const MessagePorts* ports, std::string_view user_id,
                                     std::string_view conversation_id, std::string_view message_id,
                                     std::string_view task_id, int64_t output_index,
                                     std::string_view effect_key) {
  if (ports == nullptr) return RefuseAttach(400, "bind_ports_unavailable", "绑定端口不可用");
  const std::string user = Trim(user_id);
  const std::string conversation = Trim(conversation_id);
  const std::string message = Trim(message_id);
  const std::string task_key = Trim(task_id);
  std::string key = Trim(effect_key);
  if (user.empty()) return RefuseAttach(400, "missing_scope", "缺少用户/工作区作用域");
  if (conversation.empty() || task_key.empty() || message.empty()) {
    return RefuseAttach(400, "invalid_params", "conversationId、taskId、messageId 必填");
  }
  if (output_index < 0) return RefuseAttach(400, "invalid_params", "outputIndex 无效");

  ZX_ASSIGN_OR_RETURN(std::optional<model::Task> found, ports->reads.task(user, task_key));
  if (!found || Trim(found->id).empty()) return RefuseAttach(404, "task_not_found", "任务不存在");
  const model::Task& t = *found;
  // The owner is compared here again, although the read was already given the user, so the check
  // does not depend on how the port filters.
  if (Trim(t.user_id) != user) return RefuseAttach(403, "task_foreign", "任务不属于当前用户");
  // Compared exactly, without the trimming the ids get.
  if (t.status != "succeeded") {
    return RefuseAttach(412, "task_not_succeeded", "只有成功的任务才能绑定到消息");
  }
  const task::TargetBinding target = task::TargetBindingFromInput(t.input_json);
  // A blank target in the input restricts nothing; a named one must match. A task made for
  // conversation "c" is refused with 409 for "d", and the message id below follows the same rule.
  if (const std::string c = Trim(target.conversation_id); !c.empty() && c != conversation) {
    return RefuseAttach(409, "conversation_mismatch", "只能绑定到任务原先指定的对话");
  }
  if (const std::string m = Trim(target.message_id); !m.empty() && m != message) {
    return RefuseAttach(409, "message_mismatch", "只能绑定到任务原先指定的消息");
  }
  // The key is derived from the trimmed task id, message id and output index, so the same attach
  // has the same key each time. A caller's key is accepted only when it equals this one.
  const std::string canonical = task::AttachMessageEffectKey(task_key, message, output_index);
  if (!key.empty() && key != canonical) {
    return RefuseAttach(400, "effect_identity_mismatch",
                        "操作身份必须是 attach-message:任务:消息:输出序号");
  }
  key = canonical;

  ZX_ASSIGN_OR_RETURN(MessagePatch patch,
                      IsTextOutputTask(t.type)
                          ? TextMessagePatch(t, output_index)
                          : MediaMessagePatch(ports->reads, t, user, output_index));
  // The values are matched by position, so their order must follow the fields of
  // MessageAttachInput. The patch is copied, not moved, since the receipt reads it again below.
  MessageAttachInput in{conversation,      message, task_key,     key,
                        patch.result_urls, "done",  patch.content};
  // Gives `written` a value before the loop; the first call replaces it.
  Result<ConversationView> written = Fail("message attach was not attempted");
  for (int call = 0; call < kAttachCalls; ++call) {
    written = ports->attach_message_result(user, in);
    if (written) break;
    const AppError* refusal = FindAppError(written.error());
    // Only a stale revision is worth another call, and each one sends the same input and key. Any
    // other error, or one that holds no AppError, ends the loop and is returned as it came, as is
    // a stale revision on the fourth call.
    if (refusal == nullptr || refusal->reason != "stale_revision") break;
  }
  if (!written) return Fail(std::move(written).error());

  MessageReceipt r;
  // Reached only after a write succeeded.
  r.applied = true;
  r.conversation_id = conversation;
  r.message_id = message;
  r.task_id = task_key;
  r.output_index = output_index;
  r.effect_key = key;
  r.media_type = patch.media_type;
  r.asset_id = patch.asset_id;
  r.resource_id = patch.resource_id;
  r.storage_key = patch.storage_key;
  r.content = patch.content;
  r.result_urls = patch.result_urls;
  r.revision = written->revision;
  return r;
}

}  // namespace zolvex::taskbinding
