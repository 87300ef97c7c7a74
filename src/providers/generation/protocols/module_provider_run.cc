/*
 * Runs generation tasks through a plug-in module reached by a host port. RunModuleProviderTask
 * submits unless the context already carries a task id, polls until the task ends and passes a
 * success to the shared finishing step; QueryModuleProviderOnce makes a single query. Both go
 * through callModuleProvider, which builds the arguments, reports the call to the receipt port and
 * decodes the reply. Submission errors are kept in separate kinds, because a job that may have
 * started must not be treated like one that was refused.
 */
#include "providers/generation/protocols/module_provider_run.h"

#include <boost/json.hpp>

#include "base/kernel/json.h"
#include "base/kernel/random.h"
#include "base/kernel/text.h"
#include "providers/failure/errors.h"
#include "providers/generation/protocols/module_provider_task.h"
#include "providers/generation/protocols/protocol_request.h"
#include "providers/generation/protocols/protocol_task_run.h"
#include "providers/generation/runtime.h"
#include "providers/generation/transport/http.h"
#include "providers/generation/transport/transport.h"
#include "providers/protocol/url_escape.h"
#include "system/channelurl/join.h"

namespace zolvex::generation {
namespace {

namespace json = boost::json;

// Empty type attached as error detail, so that a malformed reply has a kind of its own besides its
// text.
struct ModuleReplyFormError {};

// Absent and null both read as empty text; another type is an error, so a number sent as a task id
// is refused instead of being converted.
zolvex::Result<std::string> ReplyText(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return Fail("\"" + std::string(key) + "\" is not a string");
  return std::string(v->as_string());
}

// One malformed item rejects the whole list, so a partly readable reply is not taken for a
// complete one.
zolvex::Result<std::vector<protocol::MediaReference>> ReplyMedia(const json::object& o,
                                                                 std::string_view key) {
  std::vector<protocol::MediaReference> out;
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return out;
  if (!v->is_array()) return Fail("\"" + std::string(key) + "\" is not a list");
  for (const json::value& item : v->as_array()) {
    if (!item.is_object()) return Fail("\"" + std::string(key) + "\" holds a non-object");
    const json::object& m = item.as_object();
    protocol::MediaReference ref;
    ZX_ASSIGN_OR_RETURN(ref.id, ReplyText(m, "id"));
    ZX_ASSIGN_OR_RETURN(ref.url, ReplyText(m, "url"));
    ZX_ASSIGN_OR_RETURN(ref.data_url, ReplyText(m, "dataUrl"));
    ZX_ASSIGN_OR_RETURN(ref.kind, ReplyText(m, "kind"));
    ZX_ASSIGN_OR_RETURN(ref.role, ReplyText(m, "role"));
    ZX_ASSIGN_OR_RETURN(ref.mime_type, ReplyText(m, "mimeType"));
    ZX_ASSIGN_OR_RETURN(ref.name, ReplyText(m, "name"));
    // Metadata is optional extra data: a value that is not an object is dropped, while a wrongly
    // typed text field above fails the reply.
    if (const json::value* meta = m.if_contains("metadata"); meta && meta->is_object()) {
      ref.metadata = meta->as_object();
    }
    out.push_back(std::move(ref));
  }
  return out;
}

// Turns the module's JSON into a PollResult. The status is trimmed and lower-cased, so " Failed "
// compares as "failed", and the task id is trimmed, so a blank one counts as missing. An absent or
// null result leaves r.result unset, which callers pass on as a null pointer.
zolvex::Result<protocol::PollResult> DecodeReply(const json::value& raw) {
  if (!raw.is_object()) return Fail("not a JSON object");
  const json::object& o = raw.as_object();
  protocol::PollResult r;
  ZX_ASSIGN_OR_RETURN(r.task_id, ReplyText(o, "taskId"));
  r.task_id = Trim(r.task_id);
  ZX_ASSIGN_OR_RETURN(r.status, ReplyText(o, "status"));
  r.status = ToLowerAscii(Trim(r.status));
  ZX_ASSIGN_OR_RETURN(r.message, ReplyText(o, "message"));
  const json::value* result = o.if_contains("result");
  if (result != nullptr && !result->is_null()) {
    if (!result->is_object()) return Fail("\"result\" is not an object");
    const json::object& ro = result->as_object();
    protocol::Result out;
    ZX_ASSIGN_OR_RETURN(out.images, ReplyMedia(ro, "images"));
    ZX_ASSIGN_OR_RETURN(out.videos, ReplyMedia(ro, "videos"));
    ZX_ASSIGN_OR_RETURN(out.audios, ReplyMedia(ro, "audios"));
    ZX_ASSIGN_OR_RETURN(out.text, ReplyText(ro, "text"));
    ZX_ASSIGN_OR_RETURN(out.reasoning, ReplyText(ro, "reasoning"));
    if (const json::value* u = ro.if_contains("usage"); u && u->is_object()) {
      out.usage = u->as_object();
    }
    r.result = std::move(out);
  }
  return r;
}

// One module call in the provider call log, when the task has a receipt port.
void observeModuleCall(const Context& ctx, std::string_view function, std::string_view task_id,
                       TimePoint started, const protocol::ModuleProvider& provider,
                       const json::value& raw, const std::optional<Error>& err) {
  // Reporting is optional: without a runtime or a receipt port the call itself goes on unaffected.
  auto [runtime, has_runtime] = RuntimeFromContext(ctx);
  if (!has_runtime || !runtime.receipts) return;
  auto request = std::make_shared<outbound::HttpRequest>();
  if (function == "submit") {
    request->method = "POST";
    request->url = "plugin://" + provider.plugin + "/tasks";
  } else {
    // Calls other than submit are shown as a GET of the task. The id is escaped so that a slash in
    // it cannot add a path segment.
    request->method = "GET";
    request->url = "plugin://" + provider.plugin + "/tasks/" + protocol::PathSegmentEscape(task_id);
  }
  TransportObservation seen;
  seen.request = std::move(request);
  seen.request_context = ctx;
  seen.started_at = started;
  seen.err = err;
  seen.dispatched = true;
  if (!err) {
    // A module call has no HTTP status, so a call that returned is recorded as 200. This says
    // nothing about the task, which may have failed.
    seen.status_code = 200;
    if (raw.is_object()) {
      json::object body = raw.as_object();
      if (const json::value* id = raw.as_object().if_contains("taskId");
          id && id->is_string() && !id->as_string().empty()) {
        // The id is added under a second key and the first is kept: {"taskId":"t1"} gains
        // "task_id":"t1". The change is made on a copy, so the reply decoded later is untouched.
        body["task_id"] = id->as_string();
      }
      seen.body = WriteJson(body);
    }
  }
  runtime.receipts->Observe(seen);
}

// Makes one module call from start to finish. The module receives the request, the channel's
// cleaned address and key, and a task id when there is one. An error may come from building the
// call, from the host or from decoding the reply.
zolvex::Result<protocol::PollResult> callModuleProvider(
    const Context& ctx, const Host& host, std::string_view function, std::string_view task_id,
    const Config& config, const protocol::ModuleProvider& provider,
    const protocol::GenerationRequest& request) {
  json::object args;
  args["request"] = protocol::ToJson(request);
  json::object channel;
  channel["baseUrl"] = channelurl::CleanBase(config.base_url);
  channel["apiKey"] = config.api_key;
  args["config"] = std::move(channel);
  if (!task_id.empty()) args["taskId"] = std::string(task_id);
  ZX_ASSIGN_OR_RETURN(ModuleHostCall call, MakeModuleHostCall(function, std::move(args), provider));
  // The clock is read after the call is built, so the recorded time covers the host's work only. A
  // call that cannot be built is not recorded.
  const TimePoint started = ProviderClock(ctx).Now();
  json::value raw;
  Status done = host.Do(ctx, raw, call.plugin_id, call.revision, call.module, call.function,
                        json::value(call.args));
  // Recorded before the error is returned, so failed calls appear too. Decoding comes later, so a
  // malformed reply is recorded as a call that succeeded.
  observeModuleCall(ctx, function, task_id, started, provider, raw,
                    done ? std::nullopt : std::optional<Error>(done.error()));
  if (!done) return Fail(done.error());
  return DecodeModuleTaskReply(raw, provider.plugin);
}

Status RequireHost(const ModuleTaskDeps& deps) {
  if (!deps.host) return Fail("plug-in host is not available");
  return Ok();
}

}  // namespace

bool ProviderTaskEndedInFailure(std::string_view status) {
  return status == protocol::kStatusFailed || status == protocol::kStatusCancelled;
}

zolvex::Result<protocol::PollResult> DecodeModuleTaskReply(const json::value& raw,
                                                           std::string_view plugin_id) {
  auto decoded = DecodeReply(raw);
  if (!decoded) {
    const Error& cause = decoded.error();
    return Fail(
        Error::WithDetail(ModuleReplyFormError{},
                          "插件 " + std::string(plugin_id) + " 返回的结果格式不对：" + cause.Text(),
                          Error::TextMode::kMessage, &cause));
  }
  return decoded;
}

// Returns the key stored for this submission, so a retry sends the same one and a module that
// honours it can recognise the job. Without a stored key a random one is made for this call, and a
// later retry would have a different key.
zolvex::Result<std::string> ProviderCreateIdempotencyKey(const Context& ctx, const Logger& warn) {
  std::string key = SubmissionKeyFromContext(ctx);
  if (!key.empty()) return key;
  ZX_ASSIGN_OR_RETURN(key, RandomUUID());
  const std::string line = "provider create without a submission key; a fresh idempotency key " +
                           key + " is used, so a retry of task " + TaskExecutionID(ctx) +
                           " could start a second job";
  warn.WithComponent("generation").Warn(line);
  return key;
}

zolvex::Result<json::object> RunModuleProviderTask(const Context& ctx, const ModuleTaskDeps& deps,
                                                   const Input& input,
                                                   const protocol::ModuleProvider& provider,
                                                   VideoPollPolicy policy) {
  ZX_RETURN_IF_ERROR(RequireHost(deps));
  // A module that cannot be run is known before anything is submitted, so
  // it must not read as a submission of unknown outcome.
  if (auto runnable = MakeModuleHostCall("submit", {}, provider); !runnable) {
    return Fail(runnable.error());
  }
  // The policy is a copy, so these settings for module queries replace the caller's without
  // changing the caller's object.
  policy.max_lookup_failures = kModuleQueryMisses;
  policy.retry_errors = true;
  protocol::GenerationRequest request = ProtocolRequestFor(&provider, input);
  // An id from an earlier run skips the submission, so resuming continues the existing job instead
  // of creating a second one.
  std::string task_id = ResumedProviderRequestID(ctx);

  if (task_id.empty()) {
    ZX_ASSIGN_OR_RETURN(std::string key, ProviderCreateIdempotencyKey(ctx, Logger()));
    request.extra["idempotencyKey"] = key;
    auto created = callModuleProvider(WithRequestKind(ctx, "create"), *deps.host, "submit", "",
                                      input.config, provider, request);
    // A failed call does not prove that nothing started: the module may have created the job and
    // then returned an unreadable reply. The outcome is therefore marked unknown.
    if (!created) return Fail(failure::NewSubmissionUnknownError(created.error()));
    task_id = created->task_id;
    if (ProviderTaskEndedInFailure(created->status)) {
      Error err = EndedProviderTaskError(created->status, created->message, task_id);
      // A failure without a task id means no job was accepted, so it is a rejected submission.
      // With an id the job existed and ended, and the plain task error is returned.
      if (task_id.empty()) return Fail(failure::NewSubmissionRejectedError(err));
      return Fail(err);
    }
    // A module may finish within the submission. The result is then used at once, even when the
    // reply has no task id.
    if (created->status == protocol::kStatusSucceeded) {
      return FinishProtocolAdapterResult(ctx, deps.result, provider, task_id,
                                         created->result ? &*created->result : nullptr, input,
                                         request, policy);
    }
    // The task is still running but there is no id to ask about, so the job may exist and cannot
    // be followed.
    if (task_id.empty()) {
      return Fail(failure::NewSubmissionUnknownError(
          Error::New("插件提交后没有返回任务号，请到服务商处核对任务记录")));
    }
  }

  // Captures by reference, which holds because the polling loop runs within this function. The
  // loop's context is used for the query only; finishing the result uses the outer one.
  VideoPollFn step = [&](const Context& poll_ctx) -> zolvex::Result<VideoPollAnswer> {
    auto polled = callModuleProvider(WithRequestKind(poll_ctx, "poll"), *deps.host, "query",
                                     task_id, input.config, provider, request);
    // A failed lookup gets its own error kind, so it is not confused with a task that the module
    // reports as failed.
    if (!polled) return Fail(failure::NewModuleQueryError(polled.error()));
    if (ProviderTaskEndedInFailure(polled->status))
      return Fail(EndedProviderTaskError(polled->status, polled->message, task_id));
    // In the loop any other status, even an unfamiliar or empty one, means "not finished yet" and
    // leads to another poll.
    if (polled->status != protocol::kStatusSucceeded) return VideoPollAnswer{};
    ZX_ASSIGN_OR_RETURN(json::object finished,
                        FinishProtocolAdapterResult(ctx, deps.result, provider, task_id,
                                                    polled->result ? &*polled->result : nullptr,
                                                    input, request, policy));
    return VideoPollAnswer{true, JsonMap(std::move(finished))};
  };
  // The step still reads the policy for its result downloads: the loop gets a copy.
  ZX_ASSIGN_OR_RETURN(JsonMap result, RunVideoPollLoop(ctx, task_id, step, policy));
  // The map may hold no object; the caller then gets an empty one instead of a null dereference.
  return result.get() ? *result.get() : json::object();
}

// Asks once and does not wait. A running task gives an outcome without a result, a finished one
// gives its result, and a failed one gives an error.
zolvex::Result<ModuleQueryOutcome> QueryModuleProviderOnce(
    const Context& ctx, const ModuleTaskDeps& deps, std::string_view task_id, const Input& input,
    const protocol::ModuleProvider& provider, std::string* status_out) {
  ZX_RETURN_IF_ERROR(RequireHost(deps));
  protocol::GenerationRequest request = ProtocolRequestFor(&provider, input);
  ZX_ASSIGN_OR_RETURN(protocol::PollResult polled,
                      callModuleProvider(WithRequestKind(ctx, "poll"), *deps.host, "query", task_id,
                                         input.config, provider, request));
  // Written before the status is judged, so the caller learns it even when an error follows. If
  // the call itself fails, it is left unchanged.
  if (status_out != nullptr) *status_out = polled.status;
  if (ProviderTaskEndedInFailure(polled.status))
    return Fail(EndedProviderTaskError(polled.status, polled.message, task_id));
  if (polled.status == protocol::kStatusPending || polled.status == protocol::kStatusProcessing) {
    return ModuleQueryOutcome{std::nullopt, polled.status};
  }
  if (polled.status == protocol::kStatusSucceeded) {
    ZX_ASSIGN_OR_RETURN(json::object finished, FinishProtocolAdapterResult(
                                                   ctx, deps.result, provider, task_id,
                                                   polled.result ? &*polled.result : nullptr, input,
                                                   request, ProtocolTaskPollPolicy("video")));
    return ModuleQueryOutcome{std::move(finished), polled.status};
  }
  // With no loop to ask again, an unfamiliar status is an error here, although the polling step
  // above would keep waiting.
  return Fail("插件任务 " + std::string(task_id) + " 返回未知状态：" + polled.status);
}

}  // namespace zolvex::generation
