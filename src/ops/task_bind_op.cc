/*
 * Attaches a task's generation output to a zadavu node or a conversation message, and reports how
 * a message attachment stands now. Both handlers decode parameters, build ports whose closures
 * call the bound domain, and leave the decision and the write to taskbinding. The node handler
 * answers its receipt directly. The message handler sends its receipt through a projection that
 * reads the conversation again. The replay function runs a stored receipt through the same
 * projection, so a repeated answer shows the present state beside the recorded one.
 */
#include "ops/task_bind_op.h"

#include <algorithm>

#include "kernel/json.h"
#include "kernel/text.h"
#include "ops/error.h"
#include "ops/params.h"

namespace zolvex::ops {

namespace {

struct BindArgs {
  std::string zadavu_id;
  std::string task_id;
  std::string node_id;
  int64_t output_index = 0;
  template <class F>
  void Fields(F& f) {
    f("zadavuId", zadavu_id);
    f("taskId", task_id);
    f("nodeId", node_id);
    f("outputIndex", output_index);
  }
};

// The bind asks for rows that may be missing; a missing row is its
// refusal to make, not an error of the read.
template <class T>
Result<std::optional<T>> Optional(Result<T> r) {
  // A found row is moved into the optional. Not-found becomes a success holding an empty optional,
  // while other errors pass through, so a failed read is not mistaken for a missing row.
  if (r) return std::optional<T>(std::move(*r));
  if (IsNotFoundError(r.error())) return std::optional<T>();
  return zolvex::Fail(r.error());
}

struct AttachArgs {
  std::string conversation_id;
  std::string task_id;
  std::string message_id;
  int64_t output_index = 0;
  template <class F>
  void Fields(F& f) {
    f("conversationId", conversation_id);
    f("taskId", task_id);
    f("messageId", message_id);
    f("outputIndex", output_index);
  }
};

// The bind's reads through the bound domain.
taskbinding::Ports DomainReads(Domain* d) {
  // The closures keep the raw domain pointer, so it must be non-null and outlive the ports. Both
  // handlers test it first and hold the ports as locals.
  taskbinding::Ports ports;
  ports.task = [d](std::string_view user, std::string_view id) {
    return Optional(d->Task(user, id));
  };
  ports.generation_outputs = [d](std::string_view id) { return d->GenerationOutputs(id); };
  // Refusals of the ownership and readiness reads are the bind's answer.
  ports.owned_ready_resource = [d](std::string_view user,
                                   std::string_view id) -> Result<std::optional<model::Resource>> {
    // Unlike the task read above, a not-found here stays an error; a successful read yields a
    // filled optional.
    ZX_ASSIGN_OR_RETURN(model::Resource r, d->OwnedReadyResource(user, id));
    return std::optional<model::Resource>(std::move(r));
  };
  ports.owned_asset = [d](std::string_view user,
                          std::string_view id) -> Result<std::optional<model::Asset>> {
    ZX_ASSIGN_OR_RETURN(model::Asset a, d->OwnedAsset(user, id));
    return std::optional<model::Asset>(std::move(a));
  };
  return ports;
}

// The output a bind or an attach placed, in the order both receipts keep.
template <class Receipt>
void WriteOutputFields(boost::json::object& o, const Receipt& r) {
  o["taskId"] = r.task_id;
  o["outputIndex"] = r.output_index;
  o["effectKey"] = r.effect_key;
  o["mediaType"] = r.media_type;
  // Empty identifiers are left out, so a reader must expect these three keys to be absent rather
  // than blank.
  if (!r.asset_id.empty()) o["assetId"] = r.asset_id;
  if (!r.resource_id.empty()) o["resourceId"] = r.resource_id;
  if (!r.storage_key.empty()) o["storageKey"] = r.storage_key;
}

}  // namespace

Result<boost::json::value> OpConversationMessageAttach(OpContext& ctx, std::string_view params) {
  AttachArgs args;
  ZX_RETURN_IF_ERROR(DecodeParams(params, args));
  if (ctx.domain == nullptr) {
    return zolvex::Fail(MakeError(kInternal, "op_domain_unavailable", "操作域绑定不可用"));
  }
  Domain* d = ctx.domain;
  taskbinding::MessagePorts ports;
  ports.reads = DomainReads(d);
  ports.attach_message_result = [d](std::string_view user,
                                    const taskbinding::MessageAttachInput& in) {
    return d->AttachMessageResult(user, in);
  };
  auto receipt =
      taskbinding::AttachMessage(&ports, ctx.user_id, args.conversation_id, args.message_id,
                                 args.task_id, args.output_index, ctx.operation_id);
  if (!receipt) return zolvex::Fail(MapDomainError(receipt.error()));
  boost::json::object o;
  o["applied"] = receipt->applied;
  o["conversationId"] = receipt->conversation_id;
  o["messageId"] = receipt->message_id;
  WriteOutputFields(o, *receipt);
  if (!receipt->content.empty()) o["content"] = receipt->content;
  if (!receipt->result_urls.empty()) {
    boost::json::array urls;
    for (const std::string& u : receipt->result_urls) urls.emplace_back(u);
    o["resultUrls"] = std::move(urls);
  }
  o["revision"] = receipt->revision;
  // The receipt alone is not the answer: the projection looks the conversation up again and nests
  // the receipt under "historical".
  ZX_ASSIGN_OR_RETURN(
      boost::json::object answer,
      ProjectConversationMessageAttachOutcome(ctx, args.conversation_id, args.message_id, o));
  return SanitizeForClient(answer);
}

namespace {

// The non-blank strings of a list, trimmed; nothing for anything else.
std::vector<std::string> StringListValue(const boost::json::value* v) {
  // For example, [" a ", "", 3, "b"] gives "a" and "b": the blank string and the number are
  // skipped without an error.
  std::vector<std::string> out;
  if (v == nullptr || !v->is_array()) return out;
  for (const auto& e : v->get_array()) {
    if (!e.is_string()) continue;
    std::string s = Trim(std::string_view(e.get_string()));
    if (!s.empty()) out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

// Compares a receipt with the conversation as it is now. The status starts as "deleted" and stays
// so on the early returns for a null domain, an absent or deleted conversation, and a message that
// cannot be found. It becomes "replaced" when the message no longer lists the receipt's task, and
// "bound" otherwise.
Result<boost::json::object> ProjectConversationMessageAttachOutcome(
    OpContext& ctx, std::string_view conversation_id, std::string_view message_id,
    const boost::json::object& receipt) {
  boost::json::object historical = receipt;
  // A receipt that already carries these two keys, such as an earlier answer of this function,
  // would otherwise nest its old history and status inside the new history.
  historical.erase("historical");
  historical.erase("bindingStatus");
  boost::json::object answer;
  // These eight keys are present in every successful answer, as null where the receipt lacks them.
  // The attach handler's receipt sets no alreadyBound, so that key is null there.
  for (std::string_view key : {"applied", "conversationId", "messageId", "taskId", "outputIndex",
                               "effectKey", "mediaType", "alreadyBound"}) {
    const boost::json::value* v = JsonFind(historical, key);
    answer[key] = v != nullptr ? *v : boost::json::value();
  }
  answer["historical"] = historical;
  answer["bindingStatus"] = "deleted";
  if (ctx.domain == nullptr) return answer;
  auto view = ctx.domain->UserConversation(ctx.user_id, Trim(conversation_id));
  if (!view) {
    if (IsNotFoundError(view.error())) return answer;
    return zolvex::Fail(MapDomainError(view.error()));
  }
  // The top-level revision is the conversation's current one; the receipt's own revision remains
  // under "historical".
  answer["revision"] = view->revision;
  // Tested before the document, so a deleted conversation with a blank document is answered as
  // deleted instead of failing below.
  if (view->deleted) return answer;
  if (Trim(view->document).empty()) {
    return zolvex::Fail(MakeError(kInternal, "operation_failed", "conversation document missing"));
  }
  auto doc = ParseJson(view->document);
  if (!doc) return zolvex::Fail(MakeError(kInternal, "operation_failed", doc.error().Text()));
  // The JSON text null parses without an error, so it needs its own test to be treated like a
  // blank document.
  if (doc->is_null()) {
    return zolvex::Fail(MakeError(kInternal, "operation_failed", "conversation document missing"));
  }
  answer["conversation"] = *doc;
  // Points into doc, not into the copy just placed in the answer, so doc must stay alive and
  // unmodified until the last use of message.
  const boost::json::object* message = nullptr;
  const std::string wanted = Trim(message_id);
  if (doc->is_object()) {
    if (const auto* list = JsonFind(doc->get_object(), "messages"); list && list->is_array()) {
      for (const auto& m : list->get_array()) {
        if (!m.is_object()) continue;
        auto id = JsonString(m.get_object(), "id");
        if (id && Trim(*id) == wanted) {
          message = &m.get_object();
          break;
        }
      }
    }
  }
  if (message == nullptr) return answer;
  answer["message"] = *message;
  std::string task_id;
  if (const auto* t = JsonFind(historical, "taskId"); t && t->is_string()) {
    task_id = Trim(std::string_view(t->get_string()));
  }
  const std::vector<std::string> tasks = StringListValue(JsonFind(*message, "taskIds"));
  // With taskId "t1" and taskIds ["t2"] the status is "replaced". A receipt without a task id
  // cannot be compared and goes on to "bound".
  if (!task_id.empty() && std::find(tasks.begin(), tasks.end(), task_id) == tasks.end()) {
    answer["bindingStatus"] = "replaced";
    return answer;
  }
  answer["bindingStatus"] = "bound";
  // The content and lists come from the message as it stands, not from the receipt. Blank content
  // is omitted; other content is copied untrimmed.
  if (auto content = JsonString(*message, "content"); content && !Trim(*content).empty()) {
    answer["content"] = *content;
  }
  for (std::string_view key : {"resultUrls", "generationEffectKeys"}) {
    const std::vector<std::string> list = StringListValue(JsonFind(*message, key));
    if (list.empty()) continue;
    boost::json::array a;
    for (const auto& s : list) a.emplace_back(s);
    answer[key] = std::move(a);
  }
  return answer;
}

// Refreshes a stored answer for a repeated request. Parameters that are not a JSON object, or hold
// an id of the wrong type, give the stored value back unchanged; a missing or null id counts as an
// empty string.
Result<boost::json::value> ProjectConversationMessageAttachReplay(
    OpContext& ctx, std::string_view params, const boost::json::value& stored) {
  auto parsed = ParseJson(params);
  if (!parsed || !parsed->is_object()) return stored;
  const boost::json::object& p = parsed->get_object();
  const boost::json::value* conversation = JsonFind(p, "conversationId");
  const boost::json::value* message = JsonFind(p, "messageId");
  const boost::json::value* task = JsonFind(p, "taskId");
  // The task id is checked for its type only; the projection takes the task to compare from the
  // receipt.
  for (const auto* v : {conversation, message, task}) {
    if (v != nullptr && !v->is_string() && !v->is_null()) return stored;
  }
  auto text = [](const boost::json::value* v) {
    return (v != nullptr && v->is_string()) ? std::string(v->get_string()) : std::string();
  };
  // A stored value that is not an object acts as an empty receipt, so the copied fields come out
  // null.
  boost::json::object receipt = stored.is_object() ? stored.get_object() : boost::json::object();
  ZX_ASSIGN_OR_RETURN(
      boost::json::object answer,
      ProjectConversationMessageAttachOutcome(ctx, text(conversation), text(message), receipt));
  return SanitizeForClient(answer);
}

Result<boost::json::value> OpZadavuTaskBind(OpContext& ctx, std::string_view params) {
  BindArgs args;
  ZX_RETURN_IF_ERROR(DecodeParams(params, args));
  if (ctx.domain == nullptr) {
    return zolvex::Fail(MakeError(kInternal, "op_domain_unavailable", "操作域绑定不可用"));
  }
  Domain* d = ctx.domain;
  // The shared reads are completed with the one write this operation needs; the message handler
  // wraps the same reads in MessagePorts with its own write.
  taskbinding::Ports ports = DomainReads(d);
  ports.bind_existing_node = [d](std::string_view user, const taskbinding::NodePatch& patch) {
    return d->BindExistingZadavuNode(user, patch);
  };
  auto receipt = taskbinding::Bind(&ports, ctx.user_id, args.zadavu_id, args.task_id, args.node_id,
                                   args.output_index, ctx.operation_id);
  if (!receipt) return zolvex::Fail(MapDomainError(receipt.error()));
  boost::json::object o;
  o["zadavuId"] = receipt->zadavu_id;
  o["nodeId"] = receipt->node_id;
  WriteOutputFields(o, *receipt);
  o["revision"] = receipt->revision;
  o["alreadyBound"] = receipt->already_bound;
  o["node"] = receipt->node;
  return o;
}

}  // namespace zolvex::ops
