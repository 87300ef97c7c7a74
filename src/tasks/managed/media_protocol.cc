/*
 * Turns the media service's JSON answers into typed values and writes the upload request. Small
 * field readers share one rule: a missing or null field is skipped and leaves the target as it
 * was, while a field of the wrong type fails with its name. The decoders for tasks, upload
 * sessions and errors are built from these readers and stop at the first failure, so a partly read
 * value is not returned. The error envelope alone swallows failures, because it is read when
 * something has already gone wrong.
 */
#include "tasks/managed/media_protocol.h"

#include "base/kernel/json.h"

namespace zolvex::managed {
namespace {

namespace json = boost::json;

// The message holds the field's name and the wanted type but not the value received.
Error WireTypeError(std::string_view key, std::string_view want) {
  return Error::New("媒体服务响应字段 " + std::string(key) + " 不是" + std::string(want));
}

// Treats an explicit null like a missing key; the field readers below get this rule from here.
const json::value* Member(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return (v == nullptr || v->is_null()) ? nullptr : v;
}

// `out` is written only on success with a value present, so the default of the target survives a
// missing field.
Status WireText(const json::object& o, std::string_view key, std::string* out) {
  const json::value* v = Member(o, key);
  if (v == nullptr) return Ok();
  if (!v->is_string()) return Fail(WireTypeError(key, "文本"));
  *out = std::string(v->as_string());
  return Ok();
}

// Keeps a missing field apart from an empty one: {} leaves `out` unset, {"quota_text": ""} style
// empty text sets it to "".
Status WireOptionalText(const json::object& o, std::string_view key,
                        std::optional<std::string>* out) {
  const json::value* v = Member(o, key);
  if (v == nullptr) return Ok();
  if (!v->is_string()) return Fail(WireTypeError(key, "文本"));
  *out = std::string(v->as_string());
  return Ok();
}

// The parser holds whole numbers above INT64_MAX as unsigned and numbers with a fraction or
// exponent as double. 9223372036854775807 passes, 9223372036854775808 would overflow and is
// refused, and so is 5.0.
Result<int64_t> WireIntOf(const json::value& v, std::string_view key) {
  if (v.is_int64()) return v.as_int64();
  if (v.is_uint64() && v.as_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
    return static_cast<int64_t>(v.as_uint64());
  }
  return Fail(WireTypeError(key, "整数"));
}

Status WireInt(const json::object& o, std::string_view key, int64_t* out) {
  const json::value* v = Member(o, key);
  if (v == nullptr) return Ok();
  ZX_ASSIGN_OR_RETURN(*out, WireIntOf(*v, key));
  return Ok();
}

Status WireOptionalInt(const json::object& o, std::string_view key, std::optional<int64_t>* out) {
  const json::value* v = Member(o, key);
  if (v == nullptr) return Ok();
  // Read into a local first, so a failure leaves the optional unset.
  ZX_ASSIGN_OR_RETURN(int64_t n, WireIntOf(*v, key));
  *out = n;
  return Ok();
}

// Strict: 0, 1 and "true" are type errors.
Status WireBool(const json::object& o, std::string_view key, bool* out) {
  const json::value* v = Member(o, key);
  if (v == nullptr) return Ok();
  if (!v->is_bool()) return Fail(WireTypeError(key, "布尔值"));
  *out = v->as_bool();
  return Ok();
}

Status WireObject(const json::object& o, std::string_view key, json::object* out) {
  const json::value* v = Member(o, key);
  if (v == nullptr) return Ok();
  if (!v->is_object()) return Fail(WireTypeError(key, "对象"));
  *out = v->as_object();
  return Ok();
}

// Appends name and value pairs to `out`. One value that is not text fails the whole table, and the
// error names the table, not the header.
Status WireHeaders(const json::object& o, std::string_view key, RequiredHeaders* out) {
  json::object headers;
  ZX_RETURN_IF_ERROR(WireObject(o, key, &headers));
  for (const auto& [name, value] : headers) {
    if (!value.is_string()) return Fail(WireTypeError(key, "文本表"));
    out->emplace_back(std::string(name), std::string(value.as_string()));
  }
  return Ok();
}

// All seven fields may be missing, so an empty object decodes to an empty error; a single field of
// the wrong type fails it.
Result<failure::MediaTaskError> DecodeTaskError(const json::object& o) {
  failure::MediaTaskError e;
  ZX_RETURN_IF_ERROR(WireText(o, "code", &e.code));
  ZX_RETURN_IF_ERROR(WireText(o, "category", &e.category));
  ZX_RETURN_IF_ERROR(WireText(o, "message", &e.message));
  ZX_RETURN_IF_ERROR(WireText(o, "reason", &e.reason));
  ZX_RETURN_IF_ERROR(WireText(o, "user_message", &e.user_message));
  ZX_RETURN_IF_ERROR(WireText(o, "request_id", &e.request_id));
  ZX_RETURN_IF_ERROR(WireText(o, "task_id", &e.task_id));
  return e;
}

// Takes the value itself, not a table and key, because parts are list items; the error therefore
// names the list, "parts".
Result<UploadPart> DecodeUploadPart(const json::value& v) {
  if (!v.is_object()) return Fail(WireTypeError("parts", "对象列表"));
  const json::object& o = v.as_object();
  UploadPart p;
  ZX_RETURN_IF_ERROR(WireInt(o, "number", &p.number));
  ZX_RETURN_IF_ERROR(WireInt(o, "bytes", &p.bytes));
  ZX_RETURN_IF_ERROR(WireBool(o, "received", &p.received));
  ZX_RETURN_IF_ERROR(WireText(o, "upload_url", &p.upload_url));
  ZX_RETURN_IF_ERROR(WireHeaders(o, "required_headers", &p.required_headers));
  return p;
}

}  // namespace

// Missing fields are accepted throughout, so a successful decode says that the types fit, not that
// a task id or status is there. Callers have to check what they need.
Result<MediaTask> DecodeMediaTask(const json::value& v) {
  if (!v.is_object()) return Fail("媒体任务响应不是对象");
  const json::object& o = v.as_object();
  MediaTask t;
  ZX_RETURN_IF_ERROR(WireText(o, "task_ref", &t.task_ref));
  ZX_RETURN_IF_ERROR(WireText(o, "media_type", &t.media_type));
  ZX_RETURN_IF_ERROR(WireText(o, "status", &t.status));
  ZX_RETURN_IF_ERROR(WireText(o, "task_id", &t.task_id));
  if (const json::value* outputs = Member(o, "outputs")) {
    if (!outputs->is_array()) return Fail(WireTypeError("outputs", "列表"));
    for (const json::value& item : outputs->as_array()) {
      // A null item fails here as well: the rule that null counts as missing holds for fields, not
      // for list items.
      if (!item.is_object()) return Fail(WireTypeError("outputs", "对象列表"));
      MediaOutput out;
      ZX_RETURN_IF_ERROR(WireText(item.as_object(), "kind", &out.kind));
      ZX_RETURN_IF_ERROR(WireText(item.as_object(), "url", &out.url));
      ZX_RETURN_IF_ERROR(WireObject(item.as_object(), "metadata", &out.metadata));
      t.outputs.push_back(std::move(out));
    }
  }
  ZX_RETURN_IF_ERROR(WireObject(o, "metadata", &t.metadata));
  // Looked up without Member, so an explicit null is taken over, and any JSON type is accepted.
  if (const json::value* usage = o.if_contains("usage")) t.usage = *usage;
  // The settlement fields are optional so that "not reported" stays apart from zero or empty text.
  ZX_RETURN_IF_ERROR(WireOptionalText(o, "billing_state", &t.billing_state));
  ZX_RETURN_IF_ERROR(WireOptionalText(o, "usage_state", &t.usage_state));
  ZX_RETURN_IF_ERROR(WireOptionalInt(o, "quota", &t.quota));
  ZX_RETURN_IF_ERROR(WireOptionalInt(o, "reserved_quota", &t.reserved_quota));
  ZX_RETURN_IF_ERROR(WireOptionalInt(o, "charged_quota", &t.charged_quota));
  ZX_RETURN_IF_ERROR(WireOptionalInt(o, "adjustment_quota", &t.adjustment_quota));
  ZX_RETURN_IF_ERROR(WireOptionalInt(o, "reconcile_deadline", &t.reconcile_deadline));
  // Set only when the table is present; an empty table still gives a receipt, with its fields at
  // their defaults.
  if (const json::value* r = Member(o, "result_receipt")) {
    if (!r->is_object()) return Fail(WireTypeError("result_receipt", "对象"));
    MediaReceipt receipt;
    ZX_RETURN_IF_ERROR(WireText(r->as_object(), "format", &receipt.format));
    ZX_RETURN_IF_ERROR(WireText(r->as_object(), "url", &receipt.url));
    ZX_RETURN_IF_ERROR(WireInt(r->as_object(), "expires_at", &receipt.expires_at));
    t.result_receipt = std::move(receipt);
  }
  if (const json::value* e = Member(o, "error")) {
    if (!e->is_object()) return Fail(WireTypeError("error", "对象"));
    ZX_ASSIGN_OR_RETURN(failure::MediaTaskError err, DecodeTaskError(e->as_object()));
    t.error = std::move(err);
  }
  return t;
}

// Cannot fail: a body that is not a JSON object, has no "error" table or has a field of the wrong
// type gives an empty error. The fields are all or nothing, so {"error": {"code": 7, "message":
// "x"}} loses its message too.
failure::MediaTaskError DecodeMediaErrorEnvelope(std::string_view body) {
  auto parsed = ParseJsonObject(body);
  if (!parsed) return {};
  const json::value* e = parsed->if_contains("error");
  if (e == nullptr || !e->is_object()) return {};
  auto decoded = DecodeTaskError(e->as_object());
  return decoded ? *decoded : failure::MediaTaskError{};
}

// Kind, size, hash and type are written even when empty or zero. `resumable` and `purpose` appear
// only when set, so the service sees no false flag and no empty purpose.
json::value EncodeUploadRequest(const UploadRequest& r) {
  json::object o;
  if (r.resumable) o["resumable"] = true;
  o["kind"] = r.kind;
  if (!r.purpose.empty()) o["purpose"] = r.purpose;
  o["bytes"] = r.bytes;
  o["sha256"] = r.sha256;
  o["mime"] = r.mime;
  return o;
}

Result<UploadSession> DecodeUploadSession(const json::value& v) {
  if (!v.is_object()) return Fail("素材上传响应不是对象");
  const json::object& o = v.as_object();
  UploadSession s;
  ZX_RETURN_IF_ERROR(WireText(o, "upload_url", &s.upload_url));
  ZX_RETURN_IF_ERROR(WireText(o, "upload_method", &s.upload_method));
  ZX_RETURN_IF_ERROR(WireHeaders(o, "required_headers", &s.required_headers));
  ZX_RETURN_IF_ERROR(WireText(o, "ticket", &s.ticket));
  // Without this table the session keeps no plan, which leaves `multipart` as the sign of an
  // upload in parts.
  if (const json::value* m = Member(o, "multipart")) {
    if (!m->is_object()) return Fail(WireTypeError("multipart", "对象"));
    UploadPlan plan;
    ZX_RETURN_IF_ERROR(WireInt(m->as_object(), "part_bytes", &plan.part_bytes));
    if (const json::value* parts = Member(m->as_object(), "parts")) {
      if (!parts->is_array()) return Fail(WireTypeError("parts", "列表"));
      for (const json::value& p : parts->as_array()) {
        // One malformed part fails the whole session instead of leaving a gap in the plan. The
        // parts keep the order of the answer.
        ZX_ASSIGN_OR_RETURN(UploadPart part, DecodeUploadPart(p));
        plan.parts.push_back(std::move(part));
      }
    }
    s.multipart = std::move(plan);
  }
  return s;
}

}  // namespace zolvex::managed
