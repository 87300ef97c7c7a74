// Discovery, exactly-once submission, queries and waits of the managed media
// protocol.
#include <algorithm>
#include <boost/json.hpp>
#include <map>

#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "providers/failure/errors.h"
#include "providers/generation/transport/transport.h"
#include "providers/protocol/url_escape.h"
#include "system/outbound/target_policy.h"
#include "tasks/managed/media_client.h"

namespace zolvex::managed {
namespace {

namespace json = boost::json;

// Both texts tell the user that generation hasn't started. That holds because Execute runs
// discovery before it claims or sends the submission, so don't use them after that point.
constexpr char kUnsupportedProtocol[] = "模型服务暂不支持当前媒体协议，本次尚未开始生成";
constexpr char kInvalidTaskRoutes[] = "媒体服务任务接口声明无效，本次尚未开始生成";
// These three are compared with the service's declaration character for character. An absolute
// address or an extra slash is refused, even if it would lead to the same place.
constexpr char kSubmitPath[] = "/v1/media/tasks";
// The placeholder is only compared, not filled in; QueryTask builds its own path.
constexpr char kQueryTemplate[] = "/v1/media/tasks/{task_ref}";
constexpr char kUploadsPath[] = "/v1/media/uploads";
// Counts all tries, not just repeats, so there are at most two pauses.
constexpr int kDiscoveryTries = 3;

// Option names that never travel in a submission's options.
constexpr std::string_view kRemovedOptions[] = {
    "response_format", "model", "task_ref",  "references", "image",
    "images",          "mask",  "transport", "protocol"};

// Exact, case-sensitive match. An empty list contains nothing, so a capability that declares no
// operations permits none.
bool Listed(const std::vector<std::string>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// The wire decoders of discovery fail with one error; the caller maps it.
struct BadDeclaration {};

// Treats an explicit null like a missing key, so the decoders below fall back to a default for
// both and throw only on a wrong type.
const json::value* Present(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return (v == nullptr || v->is_null()) ? nullptr : v;
}

// A missing text becomes empty, which later checks refuse where the field matters, such as the
// protocol version.
std::string DeclaredText(const json::object& o, std::string_view key) {
  const json::value* v = Present(o, key);
  if (v == nullptr) return {};
  if (!v->is_string()) throw BadDeclaration{};
  return std::string(v->as_string());
}

// Missing gives 0. Numbers above INT64_MAX and numbers held as doubles, even whole ones, throw
// instead of being rounded or wrapped.
int64_t IntOf(const json::object& o, std::string_view key) {
  const json::value* v = Present(o, key);
  if (v == nullptr) return 0;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64() && v->as_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
    return static_cast<int64_t>(v->as_uint64());
  }
  throw BadDeclaration{};
}

// The pointer leads into the given object, so it's valid only while that object lives unchanged.
// Null means the key is absent or null.
const json::object* ObjectOf(const json::object& o, std::string_view key) {
  const json::value* v = Present(o, key);
  if (v == nullptr) return nullptr;
  if (!v->is_object()) throw BadDeclaration{};
  return &v->as_object();
}

// One item that isn't a string rejects the whole list, so a caller doesn't act on a half-read
// declaration.
std::vector<std::string> TextsOf(const json::object& o, std::string_view key) {
  std::vector<std::string> out;
  const json::value* v = Present(o, key);
  if (v == nullptr) return out;
  if (!v->is_array()) throw BadDeclaration{};
  for (const json::value& item : v->as_array()) {
    if (!item.is_string()) throw BadDeclaration{};
    out.emplace_back(item.as_string());
  }
  return out;
}

// Missing fields stay empty or 0 and aren't an error here. A missing max_outputs becomes 0, which
// CheckCapability then refuses because it wants exactly 1.
generation::MediaCapability DecodeCapability(const json::object& o) {
  generation::MediaCapability c;
  c.operations = TextsOf(o, "operations");
  c.options = TextsOf(o, "options");
  c.reference_kinds = TextsOf(o, "reference_kinds");
  c.max_outputs = IntOf(o, "max_outputs");
  c.prompt_max_chars = IntOf(o, "prompt_max_chars");
  if (const json::object* controls = ObjectOf(o, "controls")) {
    for (const auto& [name, value] : *controls) {
      if (!value.is_object()) throw BadDeclaration{};
      const json::object& co = value.as_object();
      generation::MediaTaskControl control;
      control.type = DeclaredText(co, "type");
      // Without this key the control keeps the default of its type; a value such as "true" in
      // quotes throws.
      if (const json::value* r = Present(co, "required")) {
        if (!r->is_bool()) throw BadDeclaration{};
        control.required = r->as_bool();
      }
      control.max_chars = IntOf(co, "max_chars");
      c.controls[std::string(name)] = std::move(control);
    }
  }
  return c;
}

// Checks only the shape of the answer. Bad JSON, a missing media_protocol and any wrong type all
// end in the same error, while versions and routes are left to Discover.
zolvex::Result<generation::MediaDiscovery> DecodeDiscovery(std::string_view body) {
  auto parsed = ParseJson(body);
  if (!parsed || !parsed->is_object()) return Fail(kUnsupportedProtocol);
  try {
    const json::object& root = parsed->as_object();
    const json::object* declared = ObjectOf(root, "media_protocol");
    if (declared == nullptr) return Fail(kUnsupportedProtocol);
    generation::MediaDiscovery d;
    d.version = DeclaredText(*declared, "version");
    d.supported_media_types = TextsOf(*declared, "supported_media_types");
    d.task_submit_url = DeclaredText(*declared, "task_submit_url");
    d.task_query_url_template = DeclaredText(*declared, "task_query_url_template");
    d.uploads_url = DeclaredText(*declared, "uploads_url");
    // A missing data list gives a discovery without models. That still passes, and matters only
    // for the task types that Execute checks by model.
    if (const json::value* data = Present(root, "data")) {
      if (!data->is_array()) throw BadDeclaration{};
      for (const json::value& item : data->as_array()) {
        if (!item.is_object()) throw BadDeclaration{};
        const json::object& m = item.as_object();
        generation::MediaModelCapability model;
        model.version = DeclaredText(m, "media_capabilities_version");
        if (const json::object* caps = ObjectOf(m, "media_capabilities")) {
          for (const auto& [type, value] : *caps) {
            if (!value.is_object()) throw BadDeclaration{};
            model.capabilities[std::string(type)] = DecodeCapability(value.as_object());
          }
        }
        // A repeated id replaces the earlier entry, and a model without an id is stored under the
        // empty name.
        d.models[DeclaredText(m, "id")] = std::move(model);
      }
    }
    return d;
  } catch (const BadDeclaration&) {
    return Fail(kUnsupportedProtocol);
  }
}

// Looks up the model, then its entry for the media type, and then compares the operation, options
// and reference kinds. It runs before any upload, so a refusal costs nothing at the service.
Status CheckCapability(const generation::MediaDiscovery& discovery,
                       const std::vector<generation::LocalMediaReference>& references,
                       const generation::MediaRequest& request) {
  constexpr char kUndeclared[] = "当前模型尚未声明所选媒体操作，本次尚未提交";
  auto model = discovery.models.find(request.model);
  if (model == discovery.models.end()) return Fail(kUndeclared);
  auto entry = model->second.capabilities.find(request.media_type);
  // A blank version makes the declaration unusable, and max_outputs must be exactly 1: both 0,
  // meaning undeclared, and 2 are refused.
  if (entry == model->second.capabilities.end() || Trim(model->second.version).empty() ||
      entry->second.max_outputs != 1 || !Listed(entry->second.operations, request.operation)) {
    return Fail(kUndeclared);
  }
  if (const json::object* options = request.options.get()) {
    // Sees the options as the caller gave them. Names that Execute later strips, such as "model",
    // are therefore refused here too unless the capability lists them.
    for (const auto& [name, value] : *options) {
      if (!Listed(entry->second.options, name)) {
        return Fail("当前模型未声明参数 " + std::string(name) + "，本次尚未提交");
      }
    }
  }
  for (const auto& ref : references) {
    if (!Listed(entry->second.reference_kinds, ref.reference.kind)) {
      return Fail("当前模型不接受所选参考素材类型，本次尚未提交");
    }
  }
  return Ok();
}

}  // namespace

// Uses the same decoder as discovery but turns its internal exception into nullopt, so callers
// never meet BadDeclaration. An empty object gives an empty map, not nullopt.
std::optional<std::map<std::string, generation::MediaCapability>> DecodeMediaCapabilities(
    const json::object& declared) {
  std::map<std::string, generation::MediaCapability> out;
  try {
    for (const auto& [type, value] : declared) {
      if (!value.is_object()) return std::nullopt;
      out[std::string(type)] = DecodeCapability(value.as_object());
    }
  } catch (const BadDeclaration&) {
    return std::nullopt;
  }
  return out;
}

// Accepts an answer only if its own reference and media type equal those asked for, so another
// task's result can't be taken for this one. Unreadable JSON gives the same error as a mismatch.
zolvex::Result<MediaTask> DecodeMediaTaskAnswer(std::string_view body, std::string_view task_ref,
                                                std::string_view media_type, json::object* raw) {
  constexpr char kMismatch[] = "媒体任务响应身份不一致";
  auto parsed = ParseJson(body);
  if (!parsed || !parsed->is_object()) return Fail(kMismatch);
  auto task = DecodeMediaTask(*parsed);
  if (!task || task->task_ref != task_ref || task->media_type != media_type) {
    return Fail(kMismatch);
  }
  // Must come after DecodeMediaTask, since the move empties the parsed object. On failure raw is
  // left untouched, so callers may use it only when a task is returned.
  if (raw != nullptr) *raw = std::move(parsed->as_object());
  return task;
}

// Prefers the error the service reported and fills in the task ID only when that error has none. A
// failed task without details gets a general error with the same ID, so the task can still be
// looked up.
Error FailedMediaTaskError(const MediaTask& task) {
  if (task.error) {
    failure::MediaTaskError e = *task.error;
    if (e.task_id.empty()) e.task_id = task.task_id;
    return failure::NewMediaTaskError(std::move(e));
  }
  failure::MediaTaskError e;
  e.code = "media_task_failed";
  e.category = "upstream";
  e.message = "媒体生成失败，请保留原任务查询结算";
  e.task_id = task.task_id;
  return failure::NewMediaTaskError(std::move(e));
}

// Leaves references and options out entirely when they're empty instead of sending an empty list
// or object. A null options pointer is treated like an empty object.
json::value EncodeMediaRequest(const generation::MediaRequest& request,
                               const std::vector<generation::MediaReference>& references,
                               const json::object* options) {
  json::object input;
  input["prompt"] = request.prompt;
  if (!references.empty()) {
    json::array refs;
    for (const auto& r : references) {
      refs.push_back(json::object{{"kind", r.kind}, {"role", r.role}, {"url", r.url}});
    }
    input["references"] = std::move(refs);
  }
  json::object body;
  body["task_ref"] = request.task_ref;
  body["media_type"] = request.media_type;
  body["model"] = request.model;
  body["operation"] = request.operation;
  body["input"] = std::move(input);
  if (options != nullptr && !options->empty()) body["options"] = *options;
  return body;
}

// Hands on the full answer object, including fields that MediaTask doesn't hold. Does nothing when
// no hook is set.
void MediaClient::Project(const Context& ctx, const json::object& task) const {
  if (Settings().hooks.project) Settings().hooks.project(ctx, generation::JsonMap(task));
}

// Fetches the declaration once and keeps it for the client's lifetime. Failures aren't kept, so
// the next call asks again.
zolvex::Result<generation::MediaDiscovery> MediaClient::Discover(const Context& ctx) const {
  {
    // The lock isn't held during the request, so a slow service doesn't block other callers on it.
    // Two first callers may both fetch.
    std::lock_guard lock(discovery_mu_);
    if (discovery_) return *discovery_;
  }
  // Declared outside the loop because the last outcome is judged after it.
  SentExchange sent;
  for (int attempt = 0; attempt < kDiscoveryTries; ++attempt) {
    ZX_ASSIGN_OR_RETURN(PreparedRequest prepared, Request(ctx, "GET", "/models", nullptr));
    sent = Send(prepared, kMediaControlAnswerLimit);
    // Stops on success, on a finished context, on an error not worth repeating, or on the last
    // try. With three tries, only attempts 0 and 1 can lead to a pause.
    if (!sent.error || ctx.Done() || !RetryUploadControl(*sent.error) ||
        attempt == kDiscoveryTries - 1) {
      break;
    }
    if (Status paused = UploadPause(ctx, *clock_, options_.upload_pauses, attempt); !paused) {
      return Fail(failure::WrapDiscoveryTransportError(paused.error()));
    }
  }
  if (sent.error) return Fail(failure::WrapDiscoveryTransportError(*sent.error));
  auto discovery = DecodeDiscovery(sent.body);
  if (!discovery) return Fail(discovery.error());
  // The version must match in both the response header and the body; a service that states it in
  // only one place is refused.
  if (!sent.head || sent.head->headers.Get(kMediaProtocolHeader) != kMediaProtocolVersion ||
      discovery->version != kMediaProtocolVersion) {
    return Fail(kUnsupportedProtocol);
  }
  if (discovery->task_submit_url != kSubmitPath ||
      discovery->task_query_url_template != kQueryTemplate ||
      discovery->uploads_url != kUploadsPath) {
    return Fail(kInvalidTaskRoutes);
  }
  std::lock_guard lock(discovery_mu_);
  // When two callers fetched at once, the first stored answer wins and both return that one.
  if (!discovery_) discovery_ = *discovery;
  return *discovery_;
}

// Submits a task at most once per reference. Steps that can fail harmlessly come first: discovery,
// checks and uploads. Then the claim is recorded, and only then is the request sent. From there on
// an unclear outcome leads to waiting on the same reference, not to a second submission.
zolvex::Result<generation::JsonMap> MediaClient::Execute(
    const Context& ctx, const std::vector<generation::LocalMediaReference>& references,
    const generation::MediaRequest& request) const {
  const auto& state = Settings().state;
  if (request.task_ref.empty() || !state) return Fail("媒体任务缺少持久化提交身份");
  auto finish = [&](zolvex::Result<json::object> r) -> zolvex::Result<generation::JsonMap> {
    if (!r) return Fail(r.error());
    return generation::JsonMap(std::move(*r));
  };
  auto wait = [&] {
    // Receipts aren't accepted for a new task, and a missing task doesn't end the wait.
    return finish(WaitTask(ctx, request.task_ref, request.media_type, false, false));
  };

  // A submission already made skips discovery and uploads and goes straight to waiting, so
  // restarting the work doesn't upload the references again.
  ZX_ASSIGN_OR_RETURN(bool already_sent, state->Sent(ctx));
  if (already_sent) return wait();

  ZX_ASSIGN_OR_RETURN(generation::MediaDiscovery discovery, Discover(ctx));
  if (!Listed(discovery.supported_media_types, request.media_type)) {
    return Fail("媒体服务尚未支持当前任务类型");
  }
  // Only these two types are checked against the model's declaration; the others rely on the list
  // of supported types above.
  if (request.media_type == "audio" || request.media_type == "upscale") {
    ZX_RETURN_IF_ERROR(CheckCapability(discovery, references, request));
  }

  std::vector<generation::MediaReference> uploaded;
  std::map<std::string, int> seen;
  for (const auto& local : references) {
    // Numbers the references from 1 within each kind: image, video, image become image 1, video 1,
    // image 2.
    const int index = ++seen[local.reference.kind];
    const Context target = WithUploadTarget(ctx, local.reference.kind, index);
    ZX_ASSIGN_OR_RETURN(std::string url, UploadReference(target, local));
    // Checked here because the address came from the upload step and is about to be put into the
    // submission.
    if (!ValidURL(ctx, url)) return Fail("媒体参考素材需要 HTTPS 链接");
    uploaded.push_back({.kind = local.reference.kind, .role = local.reference.role, .url = url});
  }

  json::object options;
  // Works on a copy, so the erasures below don't change the caller's request. Erasing a name that
  // isn't there has no effect.
  if (const json::object* given = request.options.get()) options = *given;
  for (std::string_view name : kRemovedOptions) options.erase(name);
  const json::value body = EncodeMediaRequest(request, uploaded, &options);

  ZX_ASSIGN_OR_RETURN(PreparedRequest prepared,
                      Request(ctx, "POST", discovery.task_submit_url, &body));
  // Must be set before Begin, which receives this request. Resubmit later compares this header
  // with the task reference and refuses a request where they differ.
  prepared.request.headers.Set("Idempotency-Key", request.task_ref);

  // Claims the submission before anything is sent. If the claim is already held, this call must
  // not send and waits for the other submission's result.
  ZX_ASSIGN_OR_RETURN(bool begun_elsewhere, state->Begin(ctx, prepared.request));
  if (begun_elsewhere) return wait();
  // The task's route attempt is marked sent as durably as the submission's
  // own claim, before anything leaves; a mark that fails sends nothing.
  ZX_RETURN_IF_ERROR(generation::ClaimSend(ctx));

  SentExchange sent = Send(prepared, kMediaControlAnswerLimit);
  if (sent.error) {
    // Only a definite rejection shows that no task exists. After a timeout, for example, the
    // service may have accepted the request, so the task is queried instead of submitted again.
    if (failure::IsDefiniteMediaRejection(*sent.error)) return Fail(*sent.error);
    return wait();
  }
  json::object raw;
  auto task = DecodeMediaTaskAnswer(sent.body, request.task_ref, request.media_type, &raw);
  // An answer that can't be read or names another task doesn't show whether the submission was
  // accepted, so this too is settled by querying.
  if (!task) return wait();
  Project(ctx, raw);
  if (task->status == "completed") return finish(Result(ctx, false, *task));
  if (task->status == "failed") return Fail(FailedMediaTaskError(*task));
  return wait();
}

// Asks once, without repeating. The reference is escaped as a single path segment, so a slash in
// it can't change the route.
zolvex::Result<MediaTask> MediaClient::QueryTask(const Context& ctx, std::string_view task_ref,
                                                 std::string_view media_type) const {
  if (task_ref.empty()) return Fail("媒体任务编号为空");
  ZX_ASSIGN_OR_RETURN(
      PreparedRequest prepared,
      Request(ctx, "GET", "/media/tasks/" + protocol::PathSegmentEscape(task_ref), nullptr));
  prepared.request.url += "?media_type=" + protocol::QueryEscape(media_type);
  SentExchange sent = Send(prepared, kMediaControlAnswerLimit);
  if (sent.error) {
    // Turns a 404 into its own error type, which WaitTask looks for when told to stop on a missing
    // task. Other failures keep their type.
    if (const auto* h = sent.error->As<failure::MediaHTTPError>();
        h != nullptr && h->status_code == 404) {
      return Fail(failure::NewMediaTaskMissingError(
          {.code = h->task_error.code, .request_id = h->request_id}));
    }
    return Fail(*sent.error);
  }
  json::object raw;
  auto task = DecodeMediaTaskAnswer(sent.body, task_ref, media_type, &raw);
  if (task) Project(ctx, raw);
  return task;
}

// Gives only the identity and status. Outputs and error details are dropped, so a "failed" task is
// a successful return here.
zolvex::Result<generation::ManagedMediaTask> MediaClient::Query(const Context& ctx,
                                                                std::string_view task_ref,
                                                                std::string_view media_type) const {
  ZX_ASSIGN_OR_RETURN(MediaTask task, QueryTask(ctx, task_ref, media_type));
  return generation::ManagedMediaTask{.task_ref = task.task_ref,
                                      .media_type = task.media_type,
                                      .status = task.status,
                                      .task_id = task.task_id};
}

// Asks until the task completes or fails, the context ends or the poll hook returns an error. It
// sets no limit of its own on the number of rounds, so the caller bounds the wait through the
// context.
zolvex::Result<json::object> MediaClient::WaitTask(const Context& ctx, std::string_view task_ref,
                                                   std::string_view media_type,
                                                   bool receipts_allowed,
                                                   bool stop_when_missing) const {
  for (;;) {
    auto task = QueryTask(ctx, task_ref, media_type);
    // The one query error that can end the loop by itself. Others, such as a dropped connection or
    // a mismatched answer, just lead to another round.
    if (!task && stop_when_missing && task.error().As<failure::MediaTaskMissingError>()) {
      return Fail(task.error());
    }
    if (task) {
      if (task->status == "failed") return Fail(FailedMediaTaskError(*task));
      if (task->status == "completed") return Result(ctx, receipts_allowed, *task);
    }
    // Comes after the status checks, so a result that has already arrived is still returned when
    // the context ends at that moment.
    ZX_RETURN_IF_ERROR(ctx.Err());
    // A poll hook replaces the sleep completely. It has to do the pacing itself, or the loop
    // queries without a pause.
    if (Settings().hooks.poll) {
      ZX_RETURN_IF_ERROR(Settings().hooks.poll(ctx));
      continue;
    }
    // A sleep cut short reports the context's error if there is one, and otherwise counts as
    // canceled.
    if (!clock_->SleepFor(ctx, options_.poll_interval)) {
      ZX_RETURN_IF_ERROR(ctx.Err());
      return Fail(kErrCanceled);
    }
  }
}

// Keeps asking while the task is missing, which suits a submission that may not be visible yet.
zolvex::Result<json::object> MediaClient::Wait(const Context& ctx, std::string_view task_ref,
                                               std::string_view media_type,
                                               bool receipts_allowed) const {
  return WaitTask(ctx, task_ref, media_type, receipts_allowed, false);
}

// Gives up as soon as the service reports the task missing, unlike Wait, so the caller can decide
// what to do next.
zolvex::Result<json::object> MediaClient::Collect(const Context& ctx, std::string_view task_ref,
                                                  std::string_view media_type,
                                                  bool receipts_allowed) const {
  return WaitTask(ctx, task_ref, media_type, receipts_allowed, true);
}

// Sends a stored request once more under its old idempotency key, with the body unchanged. Unlike
// Execute it neither claims nor waits: the caller gets the first answer or error as it is.
zolvex::Result<MediaTask> MediaClient::Resubmit(const Context& ctx, std::string_view url,
                                                const outbound::Headers& headers,
                                                std::string_view body, std::string_view task_ref,
                                                std::string_view media_type) const {
  // The empty check matters because a missing header also reads as empty, and the two would
  // otherwise match.
  if (task_ref.empty() || Trim(headers.Get("Idempotency-Key")) != task_ref) {
    return Fail("原请求的提交编号与任务不一致，不能补交");
  }
  // A stored submission goes only to this connection's own submission
  // address, and with the key the connection holds now.
  ZX_ASSIGN_OR_RETURN(std::string own, Endpoint("/media/tasks"));
  // Exact text comparison, so the current key isn't sent to an address stored for a different
  // connection.
  if (url != own) return Fail("原请求的提交地址与当前连接不一致，不能补交");
  PreparedRequest prepared;
  // Set before the address check so that the check already runs under the public HTTPS rule, which
  // only the test setting lifts.
  prepared.ctx = AllowHTTPTest() ? ctx : outbound::WithPublicHTTPS(ctx);
  ZX_RETURN_IF_ERROR(ValidURL(prepared.ctx, url));
  prepared.request.method = "POST";
  prepared.request.url = std::string(url);
  prepared.request.body = std::string(body);
  prepared.request.headers = headers;
  // Drops the stored length so that it can't disagree with the body being sent.
  prepared.request.headers.Del("Content-Length");
  // Replaces any stored authorization, which may hold a key that has since been changed.
  prepared.request.headers.Set("Authorization", "Bearer " + Settings().api_key);
  SentExchange sent = Send(prepared, kMediaControlAnswerLimit);
  if (sent.error) return Fail(*sent.error);
  json::object raw;
  auto task = DecodeMediaTaskAnswer(sent.body, task_ref, media_type, &raw);
  if (task) Project(ctx, raw);
  return task;
}

}  // namespace zolvex::managed
