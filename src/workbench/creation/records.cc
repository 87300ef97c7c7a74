// The module's records in their JSON forms, the views written to clients
// and the mapping of the store's errors.
#include <boost/json.hpp>

#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "base/kernel/json_writer.h"
#include "store/repository/core/store_errors.h"
#include "store/repository/tasks/task_admission.h"
#include "workbench/creation/service.h"

namespace zolvex::creation {
namespace {

constexpr char kBadRecord[] = "创作内容超过限制或格式无效";

// A missing or null member leaves out untouched, so the field keeps its default. A member of
// another type is an error and isn't converted.
Status TakeText(const json::object& o, std::string_view key, std::string& out) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_string()) return Fail(InvalidArgument(kBadRecord));
  out = std::string(v->get_string());
  return Ok();
}

// Accepts integers as well as fractions and stores both as double, so integers beyond 2^53 may be
// rounded.
Status TakeNumber(const json::object& o, std::string_view key, std::optional<double>& out) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_number()) return Fail(InvalidArgument(kBadRecord));
  out = v->to_number<double>();
  return Ok();
}

// An empty object still sets the optional, which keeps {} distinct from a missing or null member.
Status TakeObject(const json::object& o, std::string_view key, std::optional<json::object>& out) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_object()) return Fail(InvalidArgument(kBadRecord));
  out = v->get_object();
  return Ok();
}

}  // namespace

// This text goes into the proposal hash and into the run's approved operations. Changing the order
// of members, or when one is left out, changes the hash of an unchanged proposal, and a repeated
// approval would no longer match the stored one.
std::string CanvasOpJSON(const ZadavuOp& op) {
  JsonWriter w(JsonEscape::kHtml);
  w.BeginObject().Text("type", op.type);
  w.TextUnlessEmpty("id", op.id).TextUnlessEmpty("nodeType", op.node_type);
  w.TextUnlessEmpty("title", op.title);
  if (op.position) w.Raw("position", CanonicalJSON(*op.position));
  // The test is for presence, not for value: a coordinate of 0 is written, an unset one is left
  // out.
  if (op.x) w.Double("x", *op.x);
  if (op.y) w.Double("y", *op.y);
  if (op.width) w.Double("width", *op.width);
  if (op.height) w.Double("height", *op.height);
  if (op.metadata) w.Raw("metadata", CanonicalJSON(*op.metadata));
  if (op.patch) w.Raw("patch", CanonicalJSON(*op.patch));
  w.TextUnlessEmpty("fromNodeId", op.from_node_id).TextUnlessEmpty("toNodeId", op.to_node_id);
  w.TextUnlessEmpty("fromHandleId", op.from_handle_id);
  w.TextUnlessEmpty("toHandleId", op.to_handle_id);
  if (op.ids) w.Texts("ids", *op.ids);
  return w.EndObject().Done();
}

// No operations give "[]", which CanvasOpsFromJSON reads back as an empty list.
std::string CanvasOpsJSON(const std::vector<ZadavuOp>& ops) {
  std::string out = "[";
  for (size_t i = 0; i < ops.size(); ++i) {
    if (i > 0) out += ',';
    out += CanvasOpJSON(ops[i]);
  }
  return out + "]";
}

// Checks the types of the members but not their meaning: an unknown operation type or an empty ID
// gets through and is left to ValidateOps. Members not read here are dropped, so they don't reach
// the stored operations or the hash.
Result<ZadavuOp> CanvasOpFromJSON(const json::value& v) {
  if (!v.is_object()) return Fail(InvalidArgument(kBadRecord));
  const json::object& o = v.get_object();
  ZadavuOp op;
  ZX_RETURN_IF_ERROR(TakeText(o, "type", op.type));
  ZX_RETURN_IF_ERROR(TakeText(o, "id", op.id));
  ZX_RETURN_IF_ERROR(TakeText(o, "nodeType", op.node_type));
  ZX_RETURN_IF_ERROR(TakeText(o, "title", op.title));
  ZX_RETURN_IF_ERROR(TakeObject(o, "position", op.position));
  ZX_RETURN_IF_ERROR(TakeNumber(o, "x", op.x));
  ZX_RETURN_IF_ERROR(TakeNumber(o, "y", op.y));
  ZX_RETURN_IF_ERROR(TakeNumber(o, "width", op.width));
  ZX_RETURN_IF_ERROR(TakeNumber(o, "height", op.height));
  ZX_RETURN_IF_ERROR(TakeObject(o, "metadata", op.metadata));
  ZX_RETURN_IF_ERROR(TakeObject(o, "patch", op.patch));
  ZX_RETURN_IF_ERROR(TakeText(o, "fromNodeId", op.from_node_id));
  ZX_RETURN_IF_ERROR(TakeText(o, "toNodeId", op.to_node_id));
  ZX_RETURN_IF_ERROR(TakeText(o, "fromHandleId", op.from_handle_id));
  ZX_RETURN_IF_ERROR(TakeText(o, "toHandleId", op.to_handle_id));
  if (const json::value* ids = o.if_contains("ids"); ids != nullptr && !ids->is_null()) {
    if (!ids->is_array()) return Fail(InvalidArgument(kBadRecord));
    // Set before the loop so that "ids": [] becomes a present, empty list, while a missing or null
    // member leaves the optional unset.
    op.ids.emplace();
    for (const json::value& id : ids->get_array()) {
      if (!id.is_string()) return Fail(InvalidArgument(kBadRecord));
      op.ids->emplace_back(id.get_string());
    }
  }
  return op;
}

// One malformed item fails the whole text; no partial list is returned. The order of the
// operations is kept.
Result<std::vector<ZadavuOp>> CanvasOpsFromJSON(std::string_view text) {
  ZX_ASSIGN_OR_RETURN(json::value v, ParseJson(text));
  if (!v.is_array()) return Fail(InvalidArgument(kBadRecord));
  std::vector<ZadavuOp> ops;
  for (const json::value& item : v.get_array()) {
    ZX_ASSIGN_OR_RETURN(ZadavuOp op, CanvasOpFromJSON(item));
    ops.push_back(std::move(op));
  }
  return ops;
}

namespace {

constexpr char kBadBody[] = "创作请求格式无效";

// Works as TakeText does, but answers with the message for requests, since the text at fault came
// from a client and not from a record.
Status BodyText(const json::object& o, std::string_view key, std::string& out) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_string()) return Fail(InvalidArgument(kBadBody));
  out = std::string(v->get_string());
  return Ok();
}

// Clients may send a whole number in a floating form: 3.0 is taken as 3, whereas 3.5 is refused.
// An unsigned value is taken up to INT64_MAX, which is the most the result can hold.
Status BodyInt(const json::object& o, std::string_view key, int64_t& out) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return Ok();
  if (v->is_int64()) {
    out = v->get_int64();
    return Ok();
  }
  if (v->is_uint64() && v->get_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(v->get_uint64());
    return Ok();
  }
  if (v->is_double()) {
    double d = v->get_double();
    if (d == static_cast<double>(static_cast<int64_t>(d)) && d >= -9.2e18 && d <= 9.2e18) {
      out = static_cast<int64_t>(d);
      return Ok();
    }
  }
  return Fail(InvalidArgument(kBadBody));
}

// A member decoded by its own reader, whose refusals become the body's.
template <class T, class F>
Status BodyMember(const json::object& o, std::string_view key, T& out, F read) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return Ok();
  // The reader's own error is dropped here, so the client sees the one message for a bad body
  // whichever part failed.
  auto r = read(*v);
  if (!r) return Fail(InvalidArgument(kBadBody));
  out = std::move(*r);
  return Ok();
}

}  // namespace

// Turns a request body into a Command without judging whether it makes sense for a given action.
// Missing members keep the defaults of Command, and each failure gives the same message. Rules
// such as the limit on operations or a positive proposal version are applied later, in ValidateOps
// and ApproveProposal.
Result<Command> DecodeCommand(std::string_view body) {
  auto parsed = ParseJson(body);
  if (!parsed || !parsed->is_object()) return Fail(InvalidArgument(kBadBody));
  const json::object& o = parsed->get_object();
  Command c;
  ZX_RETURN_IF_ERROR(BodyInt(o, "executionEpoch", c.execution_epoch));
  ZX_RETURN_IF_ERROR(BodyText(o, "owner", c.owner));
  ZX_RETURN_IF_ERROR(BodyText(o, "clientKey", c.client_key));
  ZX_RETURN_IF_ERROR(BodyText(o, "zadavuId", c.zadavu_id));
  ZX_RETURN_IF_ERROR(BodyInt(o, "revision", c.revision));
  ZX_RETURN_IF_ERROR(BodyInt(o, "expectedEpoch", c.expected_epoch));
  if (const json::value* state = o.if_contains("state"); state && !state->is_null()) {
    if (!state->is_object()) return Fail(InvalidArgument(kBadBody));
    c.state = *state;
  }
  ZX_RETURN_IF_ERROR(BodyText(o, "status", c.status));
  ZX_RETURN_IF_ERROR(BodyInt(o, "proposalVersion", c.proposal_version));
  // Unlike the other members, an explicit null is kept as a value here. ProposalHash renders a
  // missing proposal as null too, so both forms lead to the same hash.
  if (const json::value* proposal = o.if_contains("proposal")) c.proposal = *proposal;
  if (const json::value* ops = o.if_contains("ops"); ops && !ops->is_null()) {
    if (!ops->is_array()) return Fail(InvalidArgument(kBadBody));
    for (const json::value& item : ops->get_array()) {
      auto op = CanvasOpFromJSON(item);
      // The error of CanvasOpFromJSON speaks of a record, so it is replaced by the message for the
      // body.
      if (!op) return Fail(InvalidArgument(kBadBody));
      c.ops.push_back(std::move(*op));
    }
  }
  ZX_RETURN_IF_ERROR(BodyText(o, "itemKey", c.item_key));
  ZX_RETURN_IF_ERROR(BodyMember(o, "request", c.task, [](const json::value& v) {
    // TaskRequestFromJSON reads text, so the parsed value is written out and parsed once more.
    // That way stored and received requests are decoded by the same code.
    return v.is_object() ? TaskRequestFromJSON(WriteJson(v))
                         : Result<TaskRequest>(Fail(InvalidArgument(kBadBody)));
  }));
  if (const json::value* ids = o.if_contains("submissionIds"); ids && !ids->is_null()) {
    if (!ids->is_array()) return Fail(InvalidArgument(kBadBody));
    for (const json::value& id : ids->get_array()) {
      if (!id.is_string()) return Fail(InvalidArgument(kBadBody));
      c.submission_ids.emplace_back(id.get_string());
    }
  }
  ZX_RETURN_IF_ERROR(BodyText(o, "submissionId", c.submission_id));
  ZX_RETURN_IF_ERROR(BodyText(o, "expectedSnapshotHash", c.expected_snapshot_hash));
  if (const json::value* doc = o.if_contains("document"); doc && !doc->is_null()) {
    if (!doc->is_object()) return Fail(InvalidArgument(kBadBody));
    // Kept as text, unlike state, which is kept as a parsed value.
    c.document = WriteJson(*doc);
  }
  return c;
}

// Texts are written even when empty, and a missing input is written as null, so the set of members
// is the same for each request. TaskRequestFromJSON reads that null back as an unset input.
std::string TaskRequestJSON(const TaskRequest& r) {
  JsonWriter w(JsonEscape::kHtml);
  w.BeginObject()
      .Text("projectId", r.project_id)
      .Text("type", r.type)
      .Text("operation", r.operation)
      .Text("prompt", r.prompt)
      .Text("provider", r.provider)
      .Text("model", r.model)
      .Text("logicalModelId", r.logical_model_id);
  if (r.input) {
    w.Raw("input", CanonicalJSON(*r.input));
  } else {
    w.Null("input");
  }
  return w.EndObject().Done();
}

Result<TaskRequest> TaskRequestFromJSON(std::string_view text) {
  ZX_ASSIGN_OR_RETURN(json::value v, ParseJson(text));
  if (!v.is_object()) return Fail(InvalidArgument(kBadRecord));
  const json::object& o = v.get_object();
  TaskRequest r;
  ZX_RETURN_IF_ERROR(TakeText(o, "projectId", r.project_id));
  ZX_RETURN_IF_ERROR(TakeText(o, "type", r.type));
  ZX_RETURN_IF_ERROR(TakeText(o, "operation", r.operation));
  ZX_RETURN_IF_ERROR(TakeText(o, "prompt", r.prompt));
  ZX_RETURN_IF_ERROR(TakeText(o, "provider", r.provider));
  ZX_RETURN_IF_ERROR(TakeText(o, "model", r.model));
  ZX_RETURN_IF_ERROR(TakeText(o, "logicalModelId", r.logical_model_id));
  ZX_RETURN_IF_ERROR(TakeObject(o, "input", r.input));
  return r;
}

// A copy made by writing and reading back, so the input of the copy is rebuilt from its canonical
// text and shares nothing with the original. It can fail, since the text is parsed again.
Result<TaskRequest> CloneJSON(const TaskRequest& request) {
  return TaskRequestFromJSON(TaskRequestJSON(request));
}

// Takes the Result itself so that a store call can be passed straight in; its error is handed on
// unchanged. An empty text or a JSON null leaves input unset, and any other value that isn't an
// object is refused.
Result<PreparedTask> PreparedFromTask(Result<model::Task> task) {
  if (!task) return Fail(task.error());
  PreparedTask p;
  if (!task->input_json.empty()) {
    ZX_ASSIGN_OR_RETURN(json::value input, ParseJson(task->input_json));
    if (input.is_object()) {
      p.input = std::move(input.get_object());
      // Read through p.input because the object has just been moved out of the parsed value. The
      // config is copied, so input still contains it.
      if (const json::value* c = p.input->if_contains("config"); c && c->is_object()) {
        p.config = c->get_object();
      }
    } else if (!input.is_null()) {
      return Fail(InvalidArgument(kBadRecord));
    }
  }
  // Moved last: the input text above is read from the task.
  p.task = std::move(*task);
  return p;
}

// Empty options are left out, and ExecutionFromJSON then returns its default options for them.
std::string ExecutionJSON(const Execution& e) {
  JsonWriter w(JsonEscape::kHtml);
  w.BeginObject().Text("model", e.model).Text("configHash", e.config_hash);
  if (!e.options.empty()) w.Raw("options", CanonicalJSON(e.options));
  return w.EndObject().Done();
}

// Never reports an error: text that doesn't parse, or isn't an object, gives a default Execution.
// SubmissionOutput relies on this to show a submission whose stored execution can't be read.
Execution ExecutionFromJSON(std::string_view text) {
  Execution e;
  auto v = ParseJson(text);
  if (!v || !v->is_object()) return e;
  const json::object& o = v->get_object();
  if (auto m = JsonString(o, "model")) e.model = *m;
  if (auto h = JsonString(o, "configHash")) e.config_hash = *h;
  if (const json::value* opt = o.if_contains("options"); opt && opt->is_object()) {
    e.options = opt->get_object();
  }
  return e;
}

// Translates the store's known errors into answers with a status code and a message, and wraps the
// original so that the cause isn't lost. An error matching none of them is returned as it came.
Error MapError(const Error& err) {
  if (err.Is(repository::kErrActiveTaskLimitReached)) {
    return WrapAppError(400, "同时排队或运行的任务已达到上限", err);
  }
  if (err.Is(repository::kErrLogicalModelUnavailable)) {
    return WrapAppError(409, "模型已更新或停用，请重新准备执行项", err);
  }
  if (err.Is(repository::kErrCreationStateChanged)) {
    return WrapAppError(409, "创作状态已变化，请重新读取后继续", err);
  }
  if (err.Is(repository::kErrNotFound)) {
    return WrapAppError(404, "创作记录不存在或无权访问", err);
  }
  return err;
}

// Lets a Status be passed through in one step: success is returned unchanged, a failure goes
// through the overload above.
Status MapError(Status st) {
  if (st) return st;
  return Fail(MapError(st.error()));
}

namespace {

// The stored state as a value: null stays null, a text that does not
// decode is an empty object.
std::string StateText(const std::string& stored) {
  JsonParseOptions o;
  // The parsed value serves just as a check and is dropped on return, so its parts come from one
  // arena that is released as a whole.
  o.storage = json::make_shared_resource<json::monotonic_resource>();
  auto v = ParseJson(stored, o);
  if (!v) return "{}";
  // The stored text itself is returned, not a new rendering, so its number forms and member order
  // reach the client unchanged.
  return stored;
}

}  // namespace

// The view leaves out the approved operations and the canvas baseline. After InvalidateProposal
// the hash is absent while the version is still shown, since the version isn't cleared there.
std::string RunOutput(const model::CreationRun& run) {
  JsonWriter w;
  w.BeginObject().Text("id", run.id).Text("userId", run.user_id);
  w.TextUnlessEmpty("zadavuId", run.zadavu_id);
  w.Int("revision", run.revision).Int("executionEpoch", run.execution_epoch);
  w.Text("executionOwner", run.execution_owner);
  w.OptionalTime("leaseExpiresAt", run.lease_expires_at);
  w.Text("status", run.status);
  w.IntUnlessZero("approvedProposalVersion", run.approved_proposal_version);
  w.TextUnlessEmpty("approvedProposalHash", run.approved_proposal_hash);
  w.Time("createdAt", run.created_at).Time("updatedAt", run.updated_at);
  // Inserted unquoted, so it must be complete JSON; StateText replaces text that doesn't parse,
  // which would break the whole output.
  w.Raw("state", StateText(run.state_json));
  return w.EndObject().Done();
}

std::string SubmissionOutput(const model::CreationSubmission& s) {
  JsonWriter w;
  w.BeginObject()
      .Text("id", s.id)
      .Text("runId", s.run_id)
      .Text("itemKey", s.item_key)
      .Text("requestHash", s.request_hash);
  w.OptionalTime("approvedAt", s.approved_at).OptionalTime("revokedAt", s.revoked_at);
  if (s.task_id) w.Text("taskId", *s.task_id);
  // Decoded and written again rather than inserted as stored, so just the model, the config hash
  // and the options reach the client, and an unreadable text can't spoil the output.
  w.Raw("execution", ExecutionJSON(ExecutionFromJSON(s.execution_json)));
  return w.EndObject().Done();
}

}  // namespace zolvex::creation
