/*
 * Answers the "/tasks" paths by turning each request into a call on the workspace's task service
 * and writing the outcome in the shared response envelope. RegisterTaskRoutes binds the paths to
 * the handlers through GuardedByTaskService, which checks the shared Services pointer before a
 * handler runs, so the handlers dereference it unchecked. Inside a handler control runs one way:
 * write guard where there is one, acting user, decoding, service call, answer. Whichever step
 * refuses has the response written, and the handler returns at once, so one request never gets two
 * answers. The handlers keep nothing between requests.
 */
#include "app/handler/task_routes.h"

#include <boost/json.hpp>
#include <string>

#include "app/handler/guards.h"
#include "app/handler/request_context.h"
#include "app/handler/root.h"
#include "app/handler/route_bodies.h"
#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "store/model/task_records.h"
#include "store/repository/core/repository.h"
#include "system/http/envelope.h"
#include "tasks/task/admission_errors.h"
#include "tasks/task/create_request.h"
#include "tasks/task/failed_video_recovery.h"
#include "tasks/task/presentation.h"
#include "tasks/task/queries.h"
#include "tasks/task/result_recovery.h"
#include "tasks/task/retry_and_cancel.h"
#include "tasks/task/service.h"

namespace zolvex::handler {
namespace {

namespace bj = boost::json;

// The order of the steps is the contract: guard, user, rate limit, body, decoding, admission. The
// limit is spent before the body is read, so a bad body counts too: with a limit of 2, an empty
// body (400) and one good create use it up, and the next create is 429.
void CreateTask(http::Request& r, http::ResponseWriter& w, const Services* services) {
  if (!RequireTrustedDesktopWritePrincipal(r, w, kTaskCreateRefusal)) return;
  auto user = ActingUser(r, w, *services);
  if (!user) return;
  platform::RuntimePolicySetting policy;
  // The user id is part of the key, so one user's creations do not use up another's minute.
  if (!LoadPolicyWithinMinuteLimit(r, w, *services, "tasks:" + user->id,
                                   &platform::RuntimeRequestPolicy::task_create_per_minute,
                                   &policy)) {
    return;
  }
  auto body = r.ReadBody(kTaskCreateBodyLimit);
  // 400 is only the fallback status. The reader's error can carry its own, as a body over the
  // limit does: it is answered 413.
  if (!body) return http::Fail(r, w, 400, &body.error());
  task::CreateRequest request;
  if (Status decoded = DecodeTaskCreateRequest(*body, &request); !decoded) {
    return http::Fail(r, w, 400, &decoded.error());
  }
  // Filled in after decoding and from the request itself, so nothing in the body can choose these
  // ids.
  request.trace_id = TraceID(r);
  request.request_id = RequestID(r);
  auto created = services->tasks->CreateTask(user->id, request);
  if (!created) return http::FailService(r, w, created.error());
  http::Ok(r, w, bj::value_from(*created));
}

// The reads have no write guard: the page and admitted outside agents poll
// them. A single task's store failure other than not-found is the
// service's 500, so no database text reaches "msg".
void ServeTaskList(http::Request& r, http::ResponseWriter& w, const Services* services) {
  auto user = ActingUser(r, w, *services);
  if (!user) return;
  // A query member that is absent and one that is empty look the same from here on.
  auto options = task::ListOptionsFromQuery(r.Query("pageSize").value_or(""),
                                            r.Query("projectId").value_or(""),
                                            r.Query("activeOnly").value_or(""));
  if (!options) return http::FailService(r, w, options.error());
  // The list is written as text first, so that a list that fails is
  // answered as its failure before anything else.
  std::string listed;
  if (Status written = services->tasks->AppendTasksWithOptions(listed, user->id, *options);
      !written) {
    return http::FailService(r, w, written.error());
  }
  // The first callback appends the finished text as it is; the second parses it for when a value
  // is needed, giving JSON null if the text does not parse. Both borrow the local text, so neither
  // may be kept after this handler returns.
  http::OkWritten(
      r, w,
      [&](std::string& out) {
        out += listed;
        return Ok();
      },
      [&] { return ParseJson(listed).value_or(bj::value()); });
}

void ServeTaskByOperation(http::Request& r, http::ResponseWriter& w, const Services* services) {
  auto user = ActingUser(r, w, *services);
  if (!user) return;
  // A missing "projectId" is passed on as empty text; the route does not refuse it itself, the
  // service does the judging.
  auto found = services->tasks->FindOperation(user->id, r.Query("projectId").value_or(""),
                                              r.Param("operationId"));
  if (!found) return http::FailService(r, w, found.error());
  http::Ok(r, w, bj::value_from(*found));
}

void ServeTask(http::Request& r, http::ResponseWriter& w, const Services* services) {
  auto user = ActingUser(r, w, *services);
  if (!user) return;
  auto got = services->tasks->Get(user->id, r.Param("id"));
  if (!got) return http::FailService(r, w, task::TaskReadError(got.error()));
  http::Ok(r, w, bj::value_from(*got));
}

void ServeTaskLogs(http::Request& r, http::ResponseWriter& w, const Services* services) {
  auto user = ActingUser(r, w, *services);
  if (!user) return;
  auto logs = services->tasks->Logs(user->id, r.Param("id"));
  if (!logs) return http::FailService(r, w, logs.error());
  http::Ok(r, w, bj::value_from(*logs));
}

// The service's own answers keep their status; any other failure (a task
// that is not there, a status that does not allow the request) is the
// caller's: 400 with its text, so a missing task is never a 404 here.
void FailTaskRequest(http::Request& r, http::ResponseWriter& w, const Error& err) {
  // This check has to come first: a service answer such as a 409 would otherwise fall through and
  // be flattened to 400.
  if (FindAppError(err) != nullptr) return http::FailService(r, w, err);
  // A task the user does not have is said in their words; the store's own
  // text goes to the log.
  if (err.Is(repository::kErrNotFound)) {
    http::LogRefusalDetail(r, 400, err.Text());
    return http::Fail(r, w, 400, std::string_view("任务不存在"));
  }
  http::Fail(r, w, 400, std::string_view(err.Text()));
}

void RetryTask(http::Request& r, http::ResponseWriter& w, const Services* services) {
  if (!RequireTrustedDesktopWritePrincipal(r, w, kTaskRetryRefusal)) return;
  auto user = ActingUser(r, w, *services);
  if (!user) return;
  // The workspace's own retry wins when it is set; the task service is the fallback. Both give the
  // same result type, so the failure handling below serves either.
  auto got = services->task_requests ? services->task_requests->Retry(user->id, r.Param("id"))
                                     : services->tasks->Retry(user->id, r.Param("id"));
  if (!got) return FailTaskRequest(r, w, got.error());
  http::Ok(r, w, bj::value_from(*got));
}

void CancelTask(http::Request& r, http::ResponseWriter& w, const Services* services) {
  // No write guard: whoever may read a task may also stop it.
  auto user = ActingUser(r, w, *services);
  if (!user) return;
  auto got = services->task_requests
                 ? services->task_requests->Cancel(r.ctx, user->id, r.Param("id"))
                 : services->tasks->Cancel(r.ctx, user->id, r.Param("id"));
  if (!got) return FailTaskRequest(r, w, got.error());
  http::Ok(r, w, bj::value_from(*got));
}

// The user's own request, marked so, which a recovery may treat as more
// than an automatic pass would.
void RecoverTask(http::Request& r, http::ResponseWriter& w, const Services* services) {
  auto user = ActingUser(r, w, *services);
  if (!user) return;
  // GuardedByTaskService does not check this pointer, so it is checked here, before the body is
  // read. The answer is the service's 500, not the guard's 503.
  if (services->recoveries == nullptr) return http::FailService(r, w, task::ServiceUnavailable());
  std::optional<Context> ctx = RecoveryRequestContext(r, w);
  // The refusal is already written when there is no context.
  if (!ctx) return;
  auto got =
      services->recoveries->RecoverTask(task::WithManualRecovery(*ctx), user->id, r.Param("id"));
  if (!got) return http::FailService(r, w, got.error());
  http::Ok(r, w, bj::value_from(*got));
}

using TaskRouteBody = void (*)(http::Request&, http::ResponseWriter&, const Services*);

// The returned handler keeps the pointer, not a copy of the fields, so a service set or cleared
// later counts from the next request. The Services object must outlive the router.
http::HandlerFunc GuardedByTaskService(const Services* services, TaskRouteBody route) {
  return [services, route](http::Request& r, http::ResponseWriter& w) {
    if (services == nullptr || services->scope == nullptr || services->tasks == nullptr) {
      return http::WriteFailure(r, w, 503, 503, "unavailable", kUnavailableMessage);
    }
    route(r, w, services);
  };
}

}  // namespace

std::optional<Context> RecoveryRequestContext(http::Request& r, http::ResponseWriter& w) {
  constexpr char kBadBody[] = "取回请求的内容无效：只能是空的，或是 {\"resend\": true}";
  auto body = r.ReadBody(kRecoverBodyLimit);
  if (!body) {
    http::WriteFailure(r, w, 400, 400, "invalid_argument", kBadBody);
    return std::nullopt;
  }
  // A body of blanks alone counts as no body and carries no confirmation.
  if (Trim(*body).empty()) return r.ctx;
  auto parsed = ParseJsonObject(*body);
  bool resend = false;
  // Text that is not a JSON object and a "resend" that does not bind as a boolean end in the same
  // 400, so a malformed confirmation is never taken for a plain recovery.
  if (!parsed || !BindBool(*parsed, "resend", &resend)) {
    http::WriteFailure(r, w, 400, 400, "invalid_argument", kBadBody);
    return std::nullopt;
  }
  return resend ? task::WithResendConfirmed(r.ctx) : r.ctx;
}

// Members are written into the output as they are read, so after a failure it may be half filled
// and must be dropped, as CreateTask does.
Status DecodeTaskCreateRequest(std::string_view body, task::CreateRequest* out) {
  // The kernel's parser keeps integers as int64 or uint64, so a seed past
  // 2^53 reaches admission with every digit.
  ZX_ASSIGN_OR_RETURN(bj::object o, ParseJsonObject(body));
  ZX_RETURN_IF_ERROR(BindText(o, "projectId", &out->project_id));
  ZX_RETURN_IF_ERROR(BindText(o, "type", &out->type));
  ZX_RETURN_IF_ERROR(BindText(o, "operation", &out->operation));
  ZX_RETURN_IF_ERROR(BindText(o, "prompt", &out->prompt));
  ZX_RETURN_IF_ERROR(BindText(o, "provider", &out->provider));
  ZX_RETURN_IF_ERROR(BindText(o, "model", &out->model));
  ZX_RETURN_IF_ERROR(BindText(o, "logicalModelId", &out->logical_model_id));
  // An "input" of null is treated like an absent one and leaves the output's input alone; text,
  // numbers and arrays are refused.
  if (bj::value* input = o.if_contains("input"); input != nullptr && !input->is_null()) {
    if (!input->is_object()) return Fail("JSON member \"input\" must be an object");
    out->input = generation::JsonMap(std::move(input->as_object()));
  }
  return Ok();
}

// The helpers called here receive the bare pointer and register their own handlers, so the check
// in GuardedByTaskService does not cover their routes.
void RegisterTaskRoutes(http::Group& api, const Services* services) {
  RegisterMediaToolRoutes(api, services);
  api.Post("/tasks", GuardedByTaskService(services, &CreateTask));
  RegisterLocalTaskRoutes(api, services);
  api.Get("/tasks", GuardedByTaskService(services, &ServeTaskList));
  api.Get("/tasks/by-operation/:operationId",
          GuardedByTaskService(services, &ServeTaskByOperation));
  api.Get("/tasks/:id", GuardedByTaskService(services, &ServeTask));
  api.Get("/tasks/:id/logs", GuardedByTaskService(services, &ServeTaskLogs));
  api.Post("/tasks/:id/retry", GuardedByTaskService(services, &RetryTask));
  api.Post("/tasks/:id/recover", GuardedByTaskService(services, &RecoverTask));
  api.Post("/tasks/:id/cancel", GuardedByTaskService(services, &CancelTask));
  RegisterTaskProviderQueryRoute(api, services);
}

}  // namespace zolvex::handler
