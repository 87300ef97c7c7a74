/*
 * Keeps operations by id, describes them to callers and runs them. Execute checks the caller, the
 * idempotency key, the effect key and the scope in that order, hashes the parameters and passes
 * RunHandler to the store, which reports a fresh or a replayed outcome. A Call object carries
 * state from these checks into the handler and the store's callbacks, so what the handler leaves
 * there shapes the write record and the final answer. Descriptors and their schemas come from the
 * same Op entries, and Derived caches strings until the next registration.
 */
#include "agents/ops/registry.h"

#include <algorithm>
#include <cmath>

#include "agents/ops/canonical_json.h"
#include "agents/ops/effect_keys.h"
#include "agents/ops/error.h"
#include "agents/ops/params.h"
#include "agents/ops/write_records.h"
#include "base/kernel/json.h"
#include "base/kernel/json_writer.h"
#include "base/kernel/text.h"

namespace zolvex::ops {

namespace {

constexpr std::string_view kOperationIdDescription =
    "调用方生成的稳定幂等键；重试同一操作必须复用同一个值，服务端据此回读原结果";

bool KnownKind(std::string_view kind) {
  return kind == kCallerManual || kind == kCallerExternal || kind == kCallerAssistant;
}

// The canvas a write names, read leniently.
struct WriteTarget {
  std::string zadavu_id;
  std::optional<int64_t> expected_revision;
};

// Does not fail: text that is no JSON object gives an empty target, and an expectedRevision that
// is not a signed integer, such as "2" in quotes, stays unset. Reporting bad parameters is left to
// the handler.
WriteTarget ReadWriteTarget(std::string_view params) {
  WriteTarget t;
  auto parsed = ParseJson(params);
  if (!parsed || !parsed->is_object()) return t;
  if (auto id = JsonString(parsed->get_object(), "zadavuId")) t.zadavu_id = *id;
  if (const auto* v = JsonFind(parsed->get_object(), "expectedRevision"); v && v->is_int64()) {
    t.expected_revision = v->get_int64();
  }
  return t;
}

// Operations whose opId must equal a key computed from their parameters. Their payload is hashed
// with defaults filled in, so that leaving a default out does not look like a different payload.
bool EffectKeyed(std::string_view op) {
  return op == "zadavu.task.bind" || op == "conversation.message.attach";
}

// The canonical parameters of a bind as decoded with its defaults: the
// delivery sends "outputIndex":0 where an agent may leave it out, and both
// mean the same effect.
std::string DefaultedBindPayload(std::string_view op, std::string_view params) {
  auto parsed = ParseJson(params);
  if (!parsed || !parsed->is_object()) return CanonicalJSON(params);
  const boost::json::object& in = parsed->get_object();
  const bool node = op == "zadavu.task.bind";
  boost::json::object out;
  static constexpr std::string_view kNodeKeys[] = {"zadavuId", "taskId", "nodeId"};
  static constexpr std::string_view kMessageKeys[] = {"conversationId", "taskId", "messageId"};
  // A missing id and a null one both become "", so the two spellings hash alike.
  for (std::string_view key : node ? kNodeKeys : kMessageKeys) {
    const boost::json::value* v = JsonFind(in, key);
    out[key] = (v != nullptr && !v->is_null()) ? *v : boost::json::value("");
  }
  const boost::json::value* index = JsonFind(in, "outputIndex");
  // A bind without outputIndex, with null or with 0 gives the same member here, and so the same
  // hash.
  out["outputIndex"] = (index != nullptr && !index->is_null()) ? *index : boost::json::value(0);
  // Other members are kept and still change the hash. The contains check stops an explicit null in
  // the input from overwriting a default set above.
  for (const auto& [key, v] : in) {
    if (!out.contains(key)) out[key] = v;
  }
  return CanonicalJSON(WriteJson(out));
}

// Schema text that does not parse is shown as a JSON string, so one bad schema cannot make a whole
// descriptor fail.
boost::json::value SchemaValue(const std::string& text) {
  auto parsed = ParseJson(text);
  if (parsed) return std::move(*parsed);
  return boost::json::value(boost::json::string(text));
}

}  // namespace

// Fills in only an empty kind: a caller with a scope becomes the assistant, one without becomes
// manual. A kind that is already set stays, even an unknown one, which ExecuteCaller and List then
// turn away.
Caller Caller::Resolved() const {
  Caller c = *this;
  if (c.kind.empty()) c.kind = c.scope ? std::string(kCallerAssistant) : std::string(kCallerManual);
  return c;
}

// An unrecognized mode counts as unset and falls back by kind: "ask" for the assistant, "caller"
// for the others.
std::string Caller::EffectiveApprovalMode() const {
  if (approval_mode == "ask" || approval_mode == "caller" || approval_mode == "auto") {
    return approval_mode;
  }
  return Resolved().kind == kCallerAssistant ? "ask" : "caller";
}

std::string Caller::EffectiveClientLabel() const {
  if (!client_label.empty()) return client_label;
  if (!client_id.empty()) return client_id;
  return Resolved().kind;
}

boost::json::object Descriptor::ToJson() const {
  boost::json::object o;
  o["id"] = id;
  o["summary"] = summary;
  o["readOnly"] = read_only;
  o["scope"] = scope;
  o["params"] = SchemaValue(params);
  boost::json::array modes;
  for (const auto& m : assistant_modes) modes.emplace_back(m);
  o["assistantModes"] = std::move(modes);
  o["replay"] = replay;
  // Present only when true, so readers must take a missing member as false.
  if (submits_generation) o["submitsGeneration"] = true;
  return o;
}

// Derives the modes from the op's flags. A plain read outside the conversation scope gets
// "full-access" and "read-only"; a write there gets only "full-access". An op for outside agents
// gets no mode at all, whatever its other flags say.
std::vector<std::string> Op::AssistantModes() const {
  std::vector<std::string> modes;
  if (external_only) return modes;
  if (scope != "conversation") modes.emplace_back("full-access");
  if (read_only && !assistant_proposal) modes.emplace_back("read-only");
  if (assistant_zadavu) modes.emplace_back("zadavu");
  return modes;
}

bool Op::AssistantVisible(std::string_view mode) const {
  const auto modes = AssistantModes();
  return std::find(modes.begin(), modes.end(), mode) != modes.end();
}

ops::Descriptor Op::Descriptor() const {
  ops::Descriptor d;
  d.id = id;
  d.summary = summary;
  d.read_only = read_only;
  d.scope = scope;
  // Only writes need an operation id, so reads and empty schemas are passed on as registered.
  d.params = (!read_only && !params.empty()) ? WriteAwareParams(params) : params;
  d.assistant_modes = AssistantModes();
  // replay_unsafe wins over both other flags: even a read that sets it is reported as "unsafe".
  d.replay = ((read_only || replay_safe) && !replay_unsafe) ? "safe" : "unsafe";
  d.submits_generation = submits_generation;
  return d;
}

// Adds a required string member operationId to a parameter schema. Text that is no JSON object
// comes back unchanged. For "{}" the answer has operationId under properties and ["operationId"]
// under required.
std::string WriteAwareParams(std::string_view schema) {
  auto parsed = ParseJson(schema);
  if (!parsed || !parsed->is_object()) return std::string(schema);
  boost::json::object& root = parsed->get_object();
  // Indexing inserts a null when the key is missing, so the check below covers both a missing and
  // a wrongly typed member by replacing it with an empty object.
  boost::json::value& props = root["properties"];
  if (!props.is_object()) props.emplace_object();
  boost::json::object member;
  member["type"] = "string";
  member["description"] = kOperationIdDescription;
  props.get_object()["operationId"] = std::move(member);
  // Fetched after the last use of props: inserting a key into root can move its members and leave
  // the props reference dangling.
  boost::json::value& required = root["required"];
  if (!required.is_array()) required.emplace_array();
  boost::json::array& list = required.get_array();
  // Keeps a schema that already requires operationId from listing it twice.
  const bool listed = std::any_of(list.begin(), list.end(), [](const boost::json::value& v) {
    return v.is_string() && v.get_string() == "operationId";
  });
  if (!listed) list.emplace_back("operationId");
  JsonWriteOptions options;
  options.sort_keys = true;
  return WriteJson(*parsed, options);
}

int64_t RevisionFromResult(const boost::json::value& v) {
  return v.is_object() ? RevisionFromResult(v.get_object()) : 0;
}

// Reads a revision leniently, with 0 standing for none. The string "12" gives 12 and the number
// 3.7 gives 3, while an unsigned value above INT64_MAX gives 0 instead of wrapping to a negative
// one.
int64_t RevisionFromResult(const boost::json::object& o) {
  const boost::json::value* r = JsonFind(o, "revision");
  if (r == nullptr) return 0;
  if (r->is_int64()) return r->get_int64();
  if (r->is_uint64()) {
    return r->get_uint64() <= INT64_MAX ? static_cast<int64_t>(r->get_uint64()) : 0;
  }
  if (r->is_double()) {
    const double d = std::trunc(r->get_double());
    // The bound lies just under 2^63, about 9.22e18. Casting a larger double, an infinity or a NaN
    // to int64_t would be undefined behavior.
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return 0;
    return static_cast<int64_t>(d);
  }
  if (r->is_string()) return ParseDecimalInt(std::string_view(r->get_string())).value_or(0);
  return 0;
}

boost::json::object OpResult::ToJson() const {
  boost::json::object o;
  o["op"] = op;
  if (!op_id.empty()) o["opId"] = op_id;
  o["replayed"] = replayed;
  o["result"] = result;
  // 0 means that the result named no revision, so the member is left out.
  if (revision != 0) o["revision"] = revision;
  if (!caller.empty()) o["caller"] = caller;
  return o;
}

// Copies result_text into the envelope unparsed, so it must already be one complete JSON value.
// Without such text the envelope is built from ToJson.
void OpResult::AppendJson(std::string& out) const {
  if (result_text.empty()) {
    out += WriteJson(ToJson(), {.sort_keys = true});
    return;
  }
  // ToJson()'s members in their sorted order.
  JsonWriter w(out);
  // The members are written by hand in sorted order: caller, op, opId, replayed, result, revision.
  // A member added to ToJson has to be added here at its sorted place too, or the two forms of the
  // answer drift apart.
  w.BeginObject();
  if (!caller.empty()) w.Text("caller", caller);
  w.Text("op", op);
  if (!op_id.empty()) w.Text("opId", op_id);
  w.Bool("replayed", replayed).Raw("result", result_text);
  if (revision != 0) w.Int("revision", revision);
  w.EndObject();
}

ops::Receipt OpResult::Receipt(std::string turn) const {
  return ops::Receipt{op_id, op, replayed, revision, caller, std::move(turn), result};
}

boost::json::object Receipt::ToJson() const {
  boost::json::object o;
  if (!operation_id.empty()) o["operationId"] = operation_id;
  o["op"] = op;
  o["replayed"] = replayed;
  if (revision != 0) o["revision"] = revision;
  if (!caller.empty()) o["caller"] = caller;
  if (!turn_id.empty()) o["turnId"] = turn_id;
  o["result"] = result;
  return o;
}

// The hooks read the clock through the store_ member because the store parameter has been moved
// from by then. store_ therefore has to be initialized before hooks_.
Registry::Registry(Store store, std::shared_ptr<DomainBinder> binder)
    : store_(std::move(store)),
      binder_(std::move(binder)),
      hooks_(DefaultWriteRecordHooks(store_.repo().clock())) {}

void Registry::Register(Op op) {
  // Copied out first, because op itself is moved into the map by the next statement. Registering
  // an id again replaces the earlier op.
  std::string id = op.id;
  ops_.insert_or_assign(std::move(id), std::move(op));
  std::lock_guard lock(derived_->mu);
  // Cached strings may depend on the set of ops, so they are dropped. The counter tells a Derived
  // call that is still computing that its value is out of date.
  derived_->values.clear();
  ++derived_->registrations;
}

// Returns the cached string for key or makes it. The key has to stand for everything that make
// depends on besides the registered ops, since a later call with the same key gets the first value
// back. As make runs without the lock, it may call Derived itself without a deadlock.
std::string Registry::Derived(std::string_view key,
                              const std::function<std::string()>& make) const {
  DerivedValues& d = *derived_;
  uint64_t seen = 0;
  {
    std::lock_guard lock(d.mu);
    if (auto it = d.values.find(key); it != d.values.end()) return it->second;
    seen = d.registrations;
  }
  // Made outside the lock: two first calls may both make it (the values
  // are equal), and one that a registration overtook is not kept.
  std::string made = make();
  std::lock_guard lock(d.mu);
  // If seen was 3 and a registration has raised the counter to 4, the value is returned to this
  // caller but not stored, so the next call makes it afresh.
  if (d.registrations == seen) d.values.insert_or_assign(std::string(key), made);
  return made;
}

// The pointer refers to the entry inside ops_, so registering the same id again changes the op
// behind it.
const Op* Registry::Find(std::string_view id) const {
  auto it = ops_.find(id);
  return it == ops_.end() ? nullptr : &it->second;
}

std::optional<ops::Descriptor> Registry::Descriptor(std::string_view id) const {
  const Op* op = Find(id);
  if (op == nullptr) return std::nullopt;
  return op->Descriptor();
}

// Lists what the caller may see. An unknown kind or an assistant without a scope gets an empty
// list, where Execute would answer with an error.
std::vector<ops::Descriptor> Registry::List(const Caller& given) const {
  const Caller caller = given.Resolved();
  std::vector<ops::Descriptor> out;
  if (!KnownKind(caller.kind)) return out;
  if (caller.kind == kCallerAssistant && !caller.scope) return out;
  for (const auto& [id, op] : ops_) {
    if (caller.read_only && !op.read_only) continue;
    if (caller.scope && !caller.scope->Visible(op.id)) continue;
    ops::Descriptor d = op.Descriptor();
    // The assistant is handed the operation id by its runtime, never asked
    // to choose one.
    if (caller.kind == kCallerAssistant) d.params = op.params;
    out.push_back(std::move(d));
  }
  return out;  // the map keeps ids in byte order
}

namespace {

// Who may run the op: a known caller, the assistant only inside its scope
// and never on an outside agent's op, a read-only client or turn only on a
// read, and always for a user.
Result<Caller> ExecuteCaller(const Request& request, const Op& op) {
  Caller caller = request.caller;
  // The request can only narrow the caller: a false flag leaves a read-only client read-only.
  if (request.read_only) caller.read_only = true;
  caller = caller.Resolved();
  if (!KnownKind(caller.kind)) {
    return zolvex::Fail(MakeError(kPermissionDenied, "unknown_caller", "未知调用方身份"));
  }
  if (caller.kind == kCallerAssistant && !caller.scope) {
    return zolvex::Fail(MakeError(kPermissionDenied, "missing_assistant_scope",
                                  "内置助手缺少可信范围，不能执行操作"));
  }
  if (op.external_only && caller.kind == kCallerAssistant) {
    return zolvex::Fail(MakeError(kPermissionDenied, "scope_denied", "本轮助手权限不允许该操作"));
  }
  if (!op.read_only && caller.read_only) {
    // The assistant is read-only only inside a read-only turn: the refusal
    // names the turn, not a client mode it does not have.
    if (caller.kind == kCallerAssistant) {
      return zolvex::Fail(MakeError(kPermissionDenied, "scope_denied", "本轮助手只能读取"));
    }
    return zolvex::Fail(
        MakeError(kReadOnly, "read_only_client", "该客户端为只读模式，不能执行写操作: " + op.id));
  }
  if (Trim(request.user_id).empty()) {
    return zolvex::Fail(MakeError(kInvalidArgument, "missing_scope", "缺少用户/工作区作用域"));
  }
  return caller;
}

// A write's idempotency key: the request's opId or the params'
// "operationId" (taken out of them), one of them only, never a system
// prefix. A read has none.
Result<std::string> ExecuteOperationID(const Request& request, const Op& op, std::string& params) {
  std::string operation_id = Trim(request.op_id);
  // The id of a read is returned, not dropped, so that ExecuteEffectIdentity can refuse a read
  // that was sent with one.
  if (op.read_only) return operation_id;
  SplitResult split = SplitMember(params, "operationId");
  if (split.object && split.found) {
    auto member = ParseJson(split.member);
    std::string from_params;
    // A null or blank operationId counts as not given, and the request's opId is used if there is
    // one. Other types are refused.
    if (member && member->is_string()) {
      from_params = Trim(std::string_view(member->get_string()));
    } else if (!member || !member->is_null()) {
      return zolvex::Fail(InvalidArg("invalid_params", "operationId 必须是字符串"));
    }
    // With the member removed, the hashes and the handler see the same parameters wherever the id
    // was sent: opId "a" with {} and {"operationId":"a"} alone are the same call.
    params = std::move(split.rest);
    if (!from_params.empty()) {
      // Sending the same id in both places is accepted; only two different ids are refused.
      if (!operation_id.empty() && operation_id != from_params) {
        return zolvex::Fail(
            InvalidArg("operation_id_conflict",
                       "opId 与 params.operationId 不一致；一次调用只能提供一个幂等身份"));
      }
      operation_id = from_params;
    }
  }
  // Checked after both sources have been read, so either one is enough.
  if (operation_id.empty()) {
    return zolvex::Fail(InvalidArg("missing_op_id", "写操作必须提供 opId 作为幂等键"));
  }
  // The system journals its own rows under these prefixes; a caller's id
  // there could forge or replay them.
  for (std::string_view reserved : {"generation-order:", "script-proposal:", "script-allow:"}) {
    if (operation_id.starts_with(reserved)) {
      return zolvex::Fail(
          InvalidArg("reserved_op_id", "操作 ID 不能使用系统保留前缀: " + std::string(reserved)));
    }
  }
  return operation_id;
}

// A bind or attach is keyed by its effect: its opId must be the effect
// key its parameters name. A read takes no opId.
Status ExecuteEffectIdentity(const Op& op, std::string_view params, std::string_view operation_id) {
  if (op.id == "zadavu.task.bind") {
    // An empty key means that the parameters lack something the key is built from, which gets its
    // own error before the comparison.
    const std::string key = BindEffectKey(params);
    if (key.empty())
      return zolvex::Fail(InvalidArg("invalid_params", "zadavuId、taskId、nodeId 必填"));
    if (operation_id != key) {
      return zolvex::Fail(InvalidArg("effect_identity_mismatch",
                                     "写操作 opId 必须是 attach-node:任务:节点:输出序号"));
    }
  }
  if (op.id == "conversation.message.attach") {
    const std::string key = MessageEffectKey(params);
    if (key.empty()) {
      return zolvex::Fail(InvalidArg("invalid_params", "conversationId、taskId、messageId 必填"));
    }
    if (operation_id != key) {
      return zolvex::Fail(InvalidArg("effect_identity_mismatch",
                                     "写操作 opId 必须是 attach-message:任务:消息:输出序号"));
    }
  }
  if (op.read_only && !operation_id.empty()) {
    return zolvex::Fail(InvalidArg("unexpected_op_id", "只读操作不支持 opId"));
  }
  return Ok();
}

// The assistant's scope allows the call; binding an asset to a node also
// reads the asset, which the scope must allow too.
Status ExecuteScope(const Caller& caller, const Op& op, std::string_view params) {
  // Leaves callers without a scope unrestricted here. An assistant without one does not get this
  // far, because ExecuteCaller has refused it.
  if (!caller.scope) return Ok();
  ZX_RETURN_IF_ERROR(caller.scope->Allows(op.id, params));
  if (op.id != "zadavu.node.bind_asset") return Ok();
  auto parsed = ParseJson(params);
  const boost::json::value* asset = nullptr;
  if (parsed && parsed->is_object()) asset = JsonFind(parsed->get_object(), "assetId");
  if (!parsed || !parsed->is_object() || (asset != nullptr && !asset->is_string())) {
    return zolvex::Fail(InvalidArg("invalid_params", "参数必须是 JSON 对象"));
  }
  boost::json::object read;
  // A missing assetId is put to the scope as an empty string, so the scope still decides. A value
  // of another type was refused above.
  read["assetId"] = asset != nullptr ? asset->get_string() : boost::json::string();
  return caller.scope->Allows("asset.get", WriteJson(read));
}

// Writes whose payload differs only in key order, spacing or escaping
// replay; the hash of the parameters as sent still matches rows written
// by callers that hashed them raw. A read has no opId, so no journal row
// to match.
std::pair<std::string, std::string> ExecutePayloadHashes(const Op& op, std::string_view params) {
  if (op.read_only) return {};
  const std::string canonical =
      EffectKeyed(op.id) ? DefaultedBindPayload(op.id, params) : CanonicalJSON(params);
  std::string payload_hash = PayloadHash(op.id, canonical);
  std::string alternate = PayloadHash(op.id, params);
  // Parameters sent in canonical form hash the same both ways. The alternate is then left empty,
  // as there is no second hash to look for.
  if (alternate == payload_hash) alternate.clear();
  return {std::move(payload_hash), std::move(alternate)};
}

}  // namespace

// State of one Execute call. Execute fills in the caller, parameters, id and target; RunHandler
// adds the earlier document, the form of the answer and the record. It holds references to the
// request and the op, so it must not outlive that call.
struct Registry::Call {
  const Request& request;
  const Op& op;
  Caller caller;
  std::string params{};
  std::string operation_id{};
  // The canvas a write names, and the revision it expects.
  std::string zadavu_id{};
  // Unset when the parameters name no usable revision, which is different from expecting revision
  // 0.
  std::optional<int64_t> expected_revision{};
  // The canvas document before the handler, for the write record.
  bool snapshots = false;
  // Empty optional when no snapshot was wanted or when loading it failed.
  std::optional<std::string> before{};
  // Members meant only for the caller of a fresh run. They are kept out of the text RunHandler
  // returns to the store, so a replayed answer does not have them.
  boost::json::object answer_only{};
  // The answer is text: the handler's own (OpContext::answer_text), or its
  // value written once for a caller that sends it on as text.
  bool answer_is_text = false;
  // The revision a value written as text named.
  int64_t text_revision = 0;
  // Set by RecordCanvasWrite and read by the after_commit_in_tx callback; null means there is
  // nothing to record.
  std::shared_ptr<const ExternalZadavuWrite> record{};
};

// Runs one request from lookup to answer. Refusals up to the RunDomain call return without asking
// the store for anything.
Result<OpResult> Registry::Execute(const Request& request) const {
  const Op* op = Find(Trim(request.op));
  if (op == nullptr) {
    return zolvex::Fail(MakeError(kNotFound, "unknown_operation", "未知操作: " + request.op));
  }
  ZX_ASSIGN_OR_RETURN(Caller caller, ExecuteCaller(request, *op));
  Call call{.request = request, .op = *op, .caller = std::move(caller)};
  // Empty parameters become "{}" so that the parsing steps below find an object.
  call.params = request.params.empty() ? "{}" : request.params;
  // Has to come before the other uses of call.params, because it takes operationId out of them.
  // The effect key, scope check, target and hashes all work on what is left.
  ZX_ASSIGN_OR_RETURN(call.operation_id, ExecuteOperationID(request, *op, call.params));
  ZX_RETURN_IF_ERROR(ExecuteEffectIdentity(*op, call.params, call.operation_id));
  ZX_RETURN_IF_ERROR(ExecuteScope(call.caller, *op, call.params));
  auto [payload_hash, alternate] = ExecutePayloadHashes(*op, call.params);

  const WriteTarget target = op->read_only ? WriteTarget{} : ReadWriteTarget(call.params);
  call.zadavu_id = target.zadavu_id;
  call.expected_revision = target.expected_revision;
  // The trimmed copy only answers whether a canvas was named. The id as sent is what goes to the
  // run request, the domain and the record.
  const std::string zadavu_id = Trim(target.zadavu_id);
  // A write made within a turn must name its canvas; a blank id counts as missing.
  if (!op->read_only && !Trim(request.turn_id).empty() && zadavu_id.empty()) {
    return zolvex::Fail(InvalidArg("missing_turn_zadavu", "助手写入必须指定当前画布"));
  }
  // Decides whether RunHandler loads the document before the handler runs. Without it
  // RecordCanvasWrite makes no record, except for zadavu.create, which has no earlier document to
  // load.
  call.snapshots = !op->read_only && op->id != "skill.script.run" &&
                   op->id != "zadavu.external.write.undo" && !zadavu_id.empty();

  RunRequest run;
  run.user_id = request.user_id;
  // Reads pass no operation id and, from ExecutePayloadHashes, empty hashes.
  run.op_id = op->read_only ? std::string() : call.operation_id;
  run.op = op->id;
  run.payload_hash = payload_hash;
  run.alternate_payload_hash = alternate;
  run.turn_id = request.turn_id;
  run.zadavu_id = target.zadavu_id;
  run.caller_kind = call.caller.kind;
  run.client_id = Trim(call.caller.client_id);
  run.client_label = call.caller.EffectiveClientLabel();
  run.concurrent_read = op->read_only && op->concurrent_read;
  if (hooks_.upsert_in_tx) {
    run.after_commit_in_tx = [&](const repository::Repository& tx) -> Status {
      // call is captured by reference, so this sees the record RunHandler has made by the time the
      // callback runs, not the null it held when the callback was built.
      if (!call.record) return Ok();
      return hooks_.upsert_in_tx(tx, request.user_id, *call.record);
    };
  }
  run.on_error_in_tx = [&](const repository::Repository& tx,
                           const zolvex::Error& err) -> zolvex::Error {
    zolvex::Error e = AsError(err);
    // Only errors of calls that name a canvas are enriched. If the earlier document was not
    // loaded, the hook gets an empty string in its place.
    if (!zadavu_id.empty() && hooks_.enrich_conflict_in_tx) {
      // The handler's domain is gone by now; a new one over the same
      // transaction reads what it would have read.
      std::shared_ptr<Domain> domain = binder_ ? binder_->BindDomain(tx) : nullptr;
      e = hooks_.enrich_conflict_in_tx(tx, domain.get(), request.user_id, call.zadavu_id,
                                       call.expected_revision, e, call.before.value_or(""));
    }
    return e;
  };

  auto outcome = store_.RunDomain(
      request.ctx, binder_.get(), [&](Domain& domain) { return RunHandler(domain, call); }, run);
  if (!outcome) return zolvex::Fail(outcome.error());

  OpResult result;
  result.op = op->id;
  if (!op->read_only) result.op_id = call.operation_id;
  result.replayed = outcome->replayed;
  result.caller = call.caller.kind;
  // Text is passed on unparsed only for a fresh run whose caller asked for text. A handler's own
  // answer_text for any other caller is parsed into a value below, so it has to be valid JSON.
  if (call.answer_is_text && request.result_as_text && !outcome->replayed) {
    result.result_text = std::move(outcome->result);
  } else if (!outcome->result.empty()) {
    auto decoded = ParseJson(outcome->result);
    if (!decoded) return zolvex::Fail(AsError(decoded.error()));
    result.result = std::move(*decoded);
  }
  if (!outcome->replayed && result.result.is_object()) {
    // Merged in after the stored text has been decoded; a member of the same name in the result is
    // overwritten.
    for (auto& [key, v] : call.answer_only) result.result.get_object()[key] = std::move(v);
  }
  // Must run before the revision is read, since it can replace the result that the revision is
  // taken from.
  if (outcome->replayed && op->project_replay) ZX_RETURN_IF_ERROR(ProjectReplay(call, result));
  // Text is not parsed again for its revision: RunHandler noted it while it still had the value. A
  // handler's own answer_text leaves text_revision at 0, so no revision is reported for it.
  result.revision =
      result.result_text.empty() ? RevisionFromResult(result.result) : call.text_revision;
  return result;
}

// Runs the handler inside the store's domain and returns the text of its answer. What does not
// belong in that text, such as answer_only and the write record, goes back to Execute through
// call.
Result<std::string> Registry::RunHandler(Domain& domain, Call& call) const {
  const Op& op = call.op;
  const Request& request = call.request;
  if (call.snapshots) {
    auto doc = domain.UserZadavuProject(request.user_id, call.zadavu_id);
    // A failed load is not an error here. The handler still runs and reports its own failure, but
    // without this document no record is made for the write.
    if (doc) call.before = std::move(*doc);
  }
  OpContext ctx;
  ctx.operation_id = op.read_only ? std::string() : call.operation_id;
  ctx.turn_id = request.turn_id;
  ctx.ctx = request.ctx;
  ctx.user_id = request.user_id;
  ctx.caller = call.caller;
  ctx.domain = &domain;
  ctx.store = &store_;
  ctx.binder = binder_.get();
  ctx.task_control = binder_->TaskControl();
  if (call.before) {
    ctx.before_canvas_id = call.zadavu_id;
    // Points into call.before, so that string must stay in place until the handler is done.
    // RecordCanvasWrite moves it away only afterwards.
    ctx.before_document = &*call.before;
  }
  // An op may be registered without a handler, for example just to be listed; calling it gives an
  // "unsupported" error, as invoking an empty function would throw.
  auto value = op.handler ? op.handler(ctx, call.params)
                          : Result<boost::json::value>(zolvex::Fail(Unsupported(
                                "operation_not_available", "该操作在当前工作区不可用")));
  if (!value) return zolvex::Fail(AsError(value.error()));
  // For a read, text left in the context takes precedence over the returned value. A write's
  // answer_text is ignored.
  if (op.read_only && !ctx.answer_text.empty()) {
    call.answer_is_text = true;
    return std::move(ctx.answer_text);
  }
  // Taken over before the test below, which needs to know whether there are extra members: they
  // can be merged into a value but not into finished text.
  call.answer_only = std::move(ctx.answer_only);
  // A read whose caller sends the answer on as text is written once, with
  // the envelope's sorted keys, rather than parsed back and written again.
  if (op.read_only && request.result_as_text && call.answer_only.empty()) {
    call.answer_is_text = true;
    call.text_revision = RevisionFromResult(*value);
    return WriteJson(*value, {.sort_keys = true});
  }
  // Reached only after the handler has succeeded, and while the domain it wrote through is still
  // open, so the document read for the record includes its changes.
  if (hooks_.build) RecordCanvasWrite(domain, call, ctx, *value);
  return WriteJson(*value);
}

// The documents go to the record: the handler has succeeded, and only its
// failure would have wanted the earlier one again.
void Registry::RecordCanvasWrite(Domain& domain, Call& call, OpContext& ctx,
                                 const boost::json::value& value) const {
  const Op& op = call.op;
  const Request& request = call.request;
  // A new canvas has no id in the request and no earlier document. The id is read from the
  // handler's result and the record starts from an empty string; a result without an id makes no
  // record.
  if (op.id == "zadavu.create") {
    std::string created_id;
    if (value.is_object()) {
      if (auto id = JsonString(value.get_object(), "zadavuId")) created_id = Trim(*id);
    }
    if (created_id.empty()) return;
    auto doc = domain.UserZadavuProject(request.user_id, created_id);
    if (doc) {
      call.record = hooks_.build(call.operation_id, op.id, created_id, request.turn_id, call.caller,
                                 "", std::move(*doc), nullptr, nullptr, nullptr);
    }
    return;
  }
  if (!call.before || call.before->empty()) return;
  // A handler that has already loaded the changed canvas leaves it in the context, which saves a
  // second load. It is used only if its id equals the one in the request; otherwise the domain is
  // asked again.
  const bool reloaded = ctx.reloaded_canvas_id == call.zadavu_id;
  Result<std::string> doc = reloaded ? Result<std::string>(std::move(ctx.reloaded_document))
                                     : domain.UserZadavuProject(request.user_id, call.zadavu_id);
  // A failed read gives up the record but not the write, whose answer is returned as usual.
  if (!doc) return;
  // The edit is passed only together with the handler's own reloaded document. It points into ctx,
  // which lives until RunHandler returns.
  const NodeEdit* edit = reloaded && ctx.node_edit ? &*ctx.node_edit : nullptr;
  call.record =
      hooks_.build(call.operation_id, op.id, call.zadavu_id, request.turn_id, call.caller,
                   std::move(*call.before), std::move(*doc),
                   reloaded ? ctx.reloaded_object.get() : nullptr, ctx.before_object.get(), edit);
}

// Lets the op rework a stored result before a replay is answered, for example to match the present
// state of the domain. It runs in a RunDomain call of its own whose request names only the user,
// with no operation id, op name or hash.
Status Registry::ProjectReplay(const Call& call, OpResult& result) const {
  RunRequest plain;
  plain.user_id = call.request.user_id;
  const boost::json::value stored = result.result;
  auto projected = store_.RunDomain(
      call.request.ctx, binder_.get(),
      [&](Domain& domain) -> Result<std::string> {
        OpContext ctx;
        ctx.ctx = call.request.ctx;
        ctx.user_id = call.request.user_id;
        ctx.caller = call.caller;
        ctx.domain = &domain;
        ZX_ASSIGN_OR_RETURN(boost::json::value v, call.op.project_replay(ctx, call.params, stored));
        return WriteJson(v);
      },
      plain);
  if (!projected) return zolvex::Fail(projected.error());
  // An empty text leaves the stored result as it was.
  if (!projected->result.empty()) {
    auto decoded = ParseJson(projected->result);
    if (!decoded) return zolvex::Fail(AsError(decoded.error()));
    result.result = std::move(*decoded);
  }
  return Ok();
}

}  // namespace zolvex::ops
