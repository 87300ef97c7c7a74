/*
 * Places one output of a generation task on a canvas node or in a conversation message and reports
 * where it stands now. Both handlers wrap the domain in callbacks, let taskbinding do the work and
 * turn its receipt into JSON. A projection then rereads the canvas or conversation, keeps the
 * receipt under "historical" and sets "bindingStatus" to deleted, replaced or bound. The replay
 * functions run the same projection on a stored receipt, so a repeated request shows the present
 * state without binding again. A canvas bind refused over its node is answered with evidence about
 * that node.
 */
#include "agents/ops/task_bind_op.h"

#include <algorithm>
#include <boost/json/value_from.hpp>
#include <optional>
#include <utility>

#include "agents/ops/error.h"
#include "agents/ops/params.h"
#include "agents/ops/zadavu_ops.h"
#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "workbench/canvas/document_merge.h"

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
  // Gives three outcomes: the row, an empty optional when it was not found, and an error for any
  // other failure. Folding the last two together would make a failed read look like a missing
  // task.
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
  // The callbacks hold the raw pointer, so `d` must be non-null and outlive the ports. The
  // handlers test the domain first and keep the ports on their own stack.
  taskbinding::Ports ports;
  ports.task = [d](std::string_view user, std::string_view id) {
    return Optional(d->Task(user, id));
  };
  // Passed through without Optional, so a not-found error from this read stays an error.
  ports.generation_outputs = [d](std::string_view id) { return d->GenerationOutputs(id); };
  // Refusals of the ownership and readiness reads are the bind's answer.
  ports.owned_ready_resource = [d](std::string_view user,
                                   std::string_view id) -> Result<std::optional<model::Resource>> {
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
  // Boost.JSON keeps members in insertion order, so the order of these assignments shows in the
  // serialized receipt. Empty asset, resource and storage values leave their key out instead of
  // writing an empty string.
  o["taskId"] = r.task_id;
  o["outputIndex"] = r.output_index;
  o["effectKey"] = r.effect_key;
  o["mediaType"] = r.media_type;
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
  // The attach uses the same reads as the canvas bind and adds its one write below; both must be
  // set before AttachMessage receives the ports.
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
  // This is the receipt's own revision. The projection keeps it under "historical", and the
  // "revision" at the top of the answer comes from its fresh read of the conversation.
  o["revision"] = receipt->revision;
  ZX_ASSIGN_OR_RETURN(
      boost::json::object answer,
      ProjectConversationMessageAttachOutcome(ctx, args.conversation_id, args.message_id, o));
  return SanitizeForClient(answer);
}

namespace {

// The non-blank strings of a list, trimmed; nothing for anything else.
std::vector<std::string> StringListValue(const boost::json::value* v) {
  // Entries that are not strings are skipped without failing the list: ["t1 ", "", 5] gives just
  // "t1".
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

Result<boost::json::object> ProjectConversationMessageAttachOutcome(
    OpContext& ctx, std::string_view conversation_id, std::string_view message_id,
    const boost::json::object& receipt) {
  // Drops the members a projection adds, so projecting an already projected answer does not nest
  // one "historical" or an old status inside another.
  boost::json::object historical = receipt;
  historical.erase("historical");
  historical.erase("bindingStatus");
  boost::json::object answer;
  // These keys are written in any case, with null for one the receipt lacks, so the answer keeps a
  // fixed core.
  for (std::string_view key : {"applied", "conversationId", "messageId", "taskId", "outputIndex",
                               "effectKey", "mediaType", "alreadyBound"}) {
    const boost::json::value* v = JsonFind(historical, key);
    answer[key] = v != nullptr ? *v : boost::json::value();
  }
  answer["historical"] = historical;
  // The starting status, left in place by the returns for no domain, no conversation, a deleted
  // conversation and no matching message. It changes only once the message has been found.
  answer["bindingStatus"] = "deleted";
  if (ctx.domain == nullptr) return answer;
  auto view = ctx.domain->UserConversation(ctx.user_id, Trim(conversation_id));
  if (!view) {
    // A conversation that is gone is a valid answer, while any other read failure is an error;
    // otherwise a passing fault would be reported as a deletion.
    if (IsNotFoundError(view.error())) return answer;
    return zolvex::Fail(MapDomainError(view.error()));
  }
  // Set before the deletion test, so a deleted conversation still reports its revision.
  answer["revision"] = view->revision;
  if (view->deleted) return answer;
  // A conversation that is not deleted must have a document, so blank text, or a JSON null below,
  // is an internal error and not a "deleted" answer.
  if (Trim(view->document).empty()) {
    return zolvex::Fail(MakeError(kInternal, "operation_failed", "conversation document missing"));
  }
  auto doc = ParseJson(view->document);
  if (!doc) return zolvex::Fail(MakeError(kInternal, "operation_failed", doc.error().Text()));
  if (doc->is_null()) {
    return zolvex::Fail(MakeError(kInternal, "operation_failed", "conversation document missing"));
  }
  answer["conversation"] = *doc;
  const boost::json::object* message = nullptr;
  // Both sides are trimmed for the comparison, so spaces around an id do not hide the message. The
  // first match wins.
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
  // With t1 in the receipt, taskIds of [t1, t2] give "bound" and [t2] gives "replaced". A receipt
  // without a task id has nothing to compare and counts as bound.
  if (!task_id.empty() && std::find(tasks.begin(), tasks.end(), task_id) == tasks.end()) {
    answer["bindingStatus"] = "replaced";
    return answer;
  }
  answer["bindingStatus"] = "bound";
  // Taken from the message as it is now, so it can differ from the content under "historical".
  // Trim serves just the blank test; the text itself is copied unchanged.
  if (auto content = JsonString(*message, "content"); content && !Trim(*content).empty()) {
    answer["content"] = *content;
  }
  for (std::string_view key : {"resultUrls", "generationEffectKeys"}) {
    const std::vector<std::string> list = StringListValue(JsonFind(*message, key));
    // An empty list leaves its key out, so a caller must not expect "resultUrls" on each bound
    // message.
    if (list.empty()) continue;
    boost::json::array a;
    for (const auto& s : list) a.emplace_back(s);
    answer[key] = std::move(a);
  }
  return answer;
}

Result<boost::json::value> ProjectConversationMessageAttachReplay(
    OpContext& ctx, std::string_view params, const boost::json::value& stored) {
  auto parsed = ParseJson(params);
  // When the request cannot be read as an object there are no ids to look up, so the stored answer
  // goes back as it is.
  if (!parsed || !parsed->is_object()) return stored;
  const boost::json::object& p = parsed->get_object();
  const boost::json::value* conversation = JsonFind(p, "conversationId");
  const boost::json::value* message = JsonFind(p, "messageId");
  const boost::json::value* task = JsonFind(p, "taskId");
  // An id of the wrong type also returns the stored answer; null and absent are allowed and become
  // empty text. "taskId" is checked here but not used further, because the projection takes the
  // task from the receipt.
  for (const auto* v : {conversation, message, task}) {
    if (v != nullptr && !v->is_string() && !v->is_null()) return stored;
  }
  auto text = [](const boost::json::value* v) {
    return (v != nullptr && v->is_string()) ? std::string(v->get_string()) : std::string();
  };
  // A stored value that is not an object becomes an empty receipt, which leaves the receipt fields
  // of the answer null.
  boost::json::object receipt = stored.is_object() ? stored.get_object() : boost::json::object();
  ZX_ASSIGN_OR_RETURN(
      boost::json::object answer,
      ProjectConversationMessageAttachOutcome(ctx, text(conversation), text(message), receipt));
  return SanitizeForClient(answer);
}

namespace {

// Accepts a null object, so the result of BindNodeMetadata can be passed in without a test; a
// missing member also reads as empty text.
std::string BindTextOr(const boost::json::object* o, std::string_view key) {
  if (o == nullptr) return std::string();
  auto v = JsonString(*o, key);
  return v ? *v : std::string();
}

// The pointer refers into `node` and is valid only while the document holding it lives unmoved.
const boost::json::object* BindNodeMetadata(const boost::json::object& node) {
  const boost::json::value* m = JsonFind(node, "metadata");
  return m != nullptr && m->is_object() ? &m->get_object() : nullptr;
}

// The "zadavuBinding" evidence of a refused bind: the node as the canvas
// shows it now; nothing when the canvas cannot be read.
std::optional<boost::json::object> ZadavuBindConflictEvidence(OpContext& ctx,
                                                              std::string_view zadavu_id,
                                                              std::string_view node_id,
                                                              int64_t output_index) {
  auto text = ctx.domain->UserZadavuProject(ctx.user_id, zadavu_id);
  // A failed read or parse gives no evidence at all, and the bind handler then returns the plain
  // refusal instead of a second error.
  if (!text) return std::nullopt;
  auto doc = ParseJsonObject(*text);
  if (!doc) return std::nullopt;
  boost::json::object e{{"source", "server"}, {"nodeId", node_id}};
  const boost::json::object* node = FindCanvasNodeObject(*doc, node_id);
  // For a node that is absent, this false stands alone: the node's type, task, status and media
  // members are written only when it was found.
  e["nodePresent"] = node != nullptr;
  if (node != nullptr) {
    const boost::json::object* meta = BindNodeMetadata(*node);
    e["nodeType"] = BindTextOr(node, "type");
    e["nodeTaskId"] = BindTextOr(meta, "taskId");
    e["nodeClientOperationId"] = BindTextOr(meta, "taskClientOperationId");
    e["nodeStatus"] = BindTextOr(meta, "status");
    e["nodeHasMedia"] = canvas::NodeHasMedia(*node);
  }
  // The revision of this later read; the bind handler overwrites it when the refusal carries one.
  e["revision"] = ZadavuRevision(*doc);
  e["outputIndex"] = output_index;
  return e;
}

// The canvas revision a binding refusal reports in its own details, or 0.
int64_t RefusalRevision(const zolvex::Error& err) {
  // A link of the error chain counts only if its details hold "revision" as a positive signed
  // integer: 7 is taken, while "7" in quotes, 0 and -1 are passed over. A result of 0 therefore
  // means that none was found.
  int64_t revision = 0;
  err.Walk([&](const zolvex::Error& link) {
    const AppError* a = link.OwnDetail<AppError>();
    if (a == nullptr || !a->details) return false;
    const boost::json::value* r = a->details->if_contains("revision");
    if (r == nullptr || !r->is_int64() || r->get_int64() <= 0) return false;
    revision = r->get_int64();
    return true;
  });
  return revision;
}

// The receipt in its JSON form.
boost::json::object BindReceiptMap(const taskbinding::Receipt& r) {
  boost::json::object o;
  o["applied"] = r.applied;
  o["zadavuId"] = r.zadavu_id;
  o["nodeId"] = r.node_id;
  o["taskId"] = r.task_id;
  o["outputIndex"] = r.output_index;
  o["effectKey"] = r.effect_key;
  // The first pair spells out its type so the braced pairs after it can take the same one. The
  // values are pointers, which avoids copying the strings; empty ones leave their key out.
  for (const auto& [key, value] :
       {std::pair<std::string_view, const std::string*>{"mediaType", &r.media_type},
        {"assetId", &r.asset_id},
        {"resourceId", &r.resource_id},
        {"storageKey", &r.storage_key},
        {"content", &r.content}}) {
    if (!value->empty()) o[key] = *value;
  }
  o["revision"] = r.revision;
  // Written only when true. The projection then shows the key as null for a first bind, never as
  // false.
  if (r.already_bound) o["alreadyBound"] = true;
  if (!r.node.empty()) o["node"] = r.node;
  if (!r.also_changed.empty()) o["alsoChanged"] = boost::json::value_from(r.also_changed);
  return o;
}

}  // namespace

// Returns a copy the caller may change; null and non-object values become an empty receipt.
boost::json::object CloneReceiptMap(const boost::json::value* v) {
  if (v == nullptr || !v->is_object()) return boost::json::object();
  return v->get_object();
}

Result<boost::json::object> ProjectZadavuTaskBindOutcome(OpContext& ctx, std::string_view zadavu_id,
                                                         std::string_view node_id,
                                                         const boost::json::object& receipt) {
  boost::json::object historical = receipt;
  // Besides an earlier projection's own members this removes "zadavu", which would otherwise put a
  // whole canvas inside "historical".
  for (std::string_view key : {"zadavu", "historical", "bindingStatus"}) historical.erase(key);
  boost::json::object answer;
  for (std::string_view key : {"applied", "zadavuId", "nodeId", "taskId", "outputIndex",
                               "effectKey", "mediaType", "alreadyBound"}) {
    const boost::json::value* v = JsonFind(receipt, key);
    answer[key] = v != nullptr ? *v : boost::json::value();
  }
  answer["historical"] = historical;
  // Stays in place when there is no domain, no canvas or no such node; the node lookup below is
  // what changes it.
  answer["bindingStatus"] = "deleted";
  // Lifted to the top of the answer only as a non-empty array, matching BindReceiptMap, which
  // leaves an empty list out.
  if (const boost::json::value* also = JsonFind(receipt, "alsoChanged");
      also && also->is_array() && !also->get_array().empty()) {
    answer["alsoChanged"] = *also;
  }
  if (ctx.domain == nullptr) return answer;
  auto text = ctx.domain->UserZadavuProject(ctx.user_id, Trim(zadavu_id));
  if (!text) {
    if (IsNotFoundError(text.error())) return answer;
    return zolvex::Fail(MapDomainError(text.error()));
  }
  auto doc = ParseJsonObject(*text);
  if (!doc) return zolvex::Fail(AsError(doc.error()));
  // The registry's write record takes this read as the canvas after the
  // write.
  ctx.reloaded_canvas_id = std::string(zadavu_id);
  // Moved out only after `doc` has been parsed from it; `text` must not be read below this point.
  ctx.reloaded_document = std::move(*text);
  // The revision of the canvas as just read, which can be later than the one the receipt keeps
  // under "historical".
  answer["revision"] = ZadavuRevision(*doc);
  const boost::json::object* node = FindCanvasNodeObject(*doc, Trim(node_id));
  if (node != nullptr) {
    answer["node"] = *node;
    const std::string bound_task = Trim(BindTextOr(&receipt, "taskId"));
    const std::string node_task = Trim(BindTextOr(BindNodeMetadata(*node), "taskId"));
    // "Replaced" needs two non-blank task ids that differ: t1 in the receipt and t2 on the node. A
    // node with no task id counts as bound.
    if (!bound_task.empty() && !node_task.empty() && bound_task != node_task) {
      answer["bindingStatus"] = "replaced";
    } else {
      answer["bindingStatus"] = "bound";
      const boost::json::object* meta = BindNodeMetadata(*node);
      // Reads the node's current metadata, so these values describe the canvas now while the
      // receipt's own stay under "historical". Blank ones are left out.
      for (std::string_view key : {"content", "storageKey", "assetId"}) {
        auto v = meta != nullptr ? JsonString(*meta, key) : std::nullopt;
        if (v && !Trim(*v).empty()) answer[key] = *v;
      }
    }
  }
  // Comes last because `node` and its metadata point into `doc` and are read above. A canvas
  // without the node is still returned whole.
  answer["zadavu"] = std::move(*doc);
  return answer;
}

Result<boost::json::value> ProjectZadavuTaskBindReplay(OpContext& ctx, std::string_view params,
                                                       const boost::json::value& stored) {
  auto parsed = ParseJson(params);
  if (!parsed || !parsed->is_object()) return stored;
  const boost::json::object& p = parsed->get_object();
  // Room for the canvas and node ids. The loop also runs over "taskId" to check its type, and the
  // `i < 2` test keeps that third value from being stored.
  std::string ids[2];
  const char* keys[] = {"zadavuId", "nodeId", "taskId"};
  for (int i = 0; i < 3; ++i) {
    const boost::json::value* v = JsonFind(p, keys[i]);
    // A wrongly typed id means the stored answer is returned unchanged, as for a message attach;
    // null and absent ids go on as empty text.
    if (v != nullptr && !v->is_string() && !v->is_null()) return stored;
    if (i < 2 && v != nullptr && v->is_string()) ids[i] = std::string(v->get_string());
  }
  const boost::json::object receipt = CloneReceiptMap(&stored);
  ZX_ASSIGN_OR_RETURN(boost::json::object answer,
                      ProjectZadavuTaskBindOutcome(ctx, ids[0], ids[1], receipt));
  return SanitizeForClient(answer);
}

Result<boost::json::value> OpZadavuTaskBind(OpContext& ctx, std::string_view params) {
  BindArgs args;
  ZX_RETURN_IF_ERROR(DecodeParams(params, args));
  if (ctx.domain == nullptr) {
    return zolvex::Fail(MakeError(kInternal, "op_domain_unavailable", "操作域绑定不可用"));
  }
  Domain* d = ctx.domain;
  taskbinding::Ports ports = DomainReads(d);
  // DomainReads sets up reads only, so the write to the node is added here and must be in place
  // before Bind runs.
  ports.bind_existing_node = [d](std::string_view user, const taskbinding::NodePatch& patch) {
    return d->BindExistingZadavuNode(user, patch);
  };
  auto receipt = taskbinding::Bind(&ports, ctx.user_id, args.zadavu_id, args.task_id, args.node_id,
                                   args.output_index, "");
  if (!receipt) {
    // `e` is a pointer obtained from this mapped error, so `mapped` is kept as a local for as long
    // as `e` is in use.
    const zolvex::Error mapped = MapDomainError(receipt.error());
    const Error* e = FindOpError(mapped);
    // Just these two reasons concern the state of the node and get evidence; other refusals go
    // back as mapped.
    if (e == nullptr || (e->reason != "node_deleted" && e->reason != "node_task_mismatch")) {
      return zolvex::Fail(mapped);
    }
    std::optional<boost::json::object> binding;
    // For a deleted node the refusal already says what evidence is needed, so no canvas is read. A
    // task mismatch needs the node's present task and status, hence the read in the other branch.
    if (e->reason == "node_deleted") {
      binding = boost::json::object{{"source", "server"},
                                    {"nodeId", args.node_id},
                                    {"nodePresent", false},
                                    {"outputIndex", args.output_index}};
    } else {
      binding = ZadavuBindConflictEvidence(ctx, args.zadavu_id, args.node_id, args.output_index);
    }
    if (!binding) return zolvex::Fail(mapped);
    // The revision the refusal itself saw, not a later one.
    if (const int64_t seen = RefusalRevision(receipt.error()); seen > 0) {
      (*binding)["revision"] = seen;
    }
    // Keeps the code, reason and message of the mapped refusal and adds the evidence as details.
    // The original error is passed along as the cause.
    return zolvex::Fail(MakeError(e->code, e->reason, e->message,
                                  boost::json::object{{"zadavuBinding", std::move(*binding)}},
                                  &receipt.error()));
  }
  ZX_ASSIGN_OR_RETURN(
      boost::json::object outcome,
      ProjectZadavuTaskBindOutcome(ctx, args.zadavu_id, args.node_id, BindReceiptMap(*receipt)));
  // Runs before the canvas is split off, so the part returned through `answer_only` has gone
  // through the same step as the rest.
  boost::json::value answer = SanitizeForClient(outcome);
  // The canvas goes to the caller, not into the journal.
  if (boost::json::value* canvas = answer.get_object().if_contains("zadavu")) {
    // The value is moved out before the erase, because `canvas` points at the member that the
    // erase destroys.
    ctx.answer_only["zadavu"] = std::move(*canvas);
    answer.get_object().erase("zadavu");
  }
  return answer;
}

}  // namespace zolvex::ops
