// The routes that create the tasks which run on this machine (timeline
// transcriptions, timeline renders, depth captures), the render plan
// preview, which compiles a timeline without creating a task, and which
// transcription server a new transcription would use. Each
// creating route runs the desktop write guard, the acting user, the task
// creation rate limit and its own body limit before the task service.
#include <boost/json.hpp>
#include <chrono>
#include <string>

#include "app/handler/guards.h"
#include "app/handler/request_context.h"
#include "app/handler/root.h"
#include "app/handler/task_routes.h"
#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "system/http/envelope.h"
#include "tasks/task/local_timeline_jobs.h"
#include "tasks/task/service.h"
#include "tasks/task/specialized_creation.h"

namespace zolvex::handler {
namespace {

namespace bj = boost::json;

// 1 << 20 is 1,048,576 bytes, enough for the transcription and depth capture requests. The render
// and render plan routes carry a whole timeline in the body, so they get 64 times as much,
// 67,108,864 bytes.
constexpr int64_t kSmallLocalTaskBody = 1 << 20;
constexpr int64_t kTimelineBody = int64_t{64} << 20;

// The body as JSON; false after answering 400.
bool ReadJsonBody(http::Request& r, http::ResponseWriter& w, int64_t limit, bj::value* out) {
  // A body that can't be read and one that isn't JSON both end in 400 with their own error. `out`
  // is written only on success, so a caller that sees false must not use it.
  auto body = r.ReadBody(limit);
  if (!body) {
    http::Fail(r, w, 400, &body.error());
    return false;
  }
  auto parsed = ParseJson(*body);
  if (!parsed) {
    http::Fail(r, w, 400, &parsed.error());
    return false;
  }
  *out = std::move(*parsed);
  return true;
}

// The steps every creating route shares; false after answering.
bool AdmitCreating(http::Request& r, http::ResponseWriter& w, const Services* services,
                   std::string_view refusal, std::string_view key_prefix, int64_t limit,
                   model::User* user, bj::value* body) {
  // The guard comes first, so a refused client costs no user lookup, no rate count and no body
  // read, and gets the route's own `refusal` text.
  if (!RequireTrustedDesktopWritePrincipal(r, w, refusal)) return false;
  auto acting = ActingUser(r, w, *services);
  if (!acting) return false;
  platform::RuntimePolicySetting policy;
  // The key joins the route's prefix to the user id, such as "depth-capture:ws-1", so each
  // creating route has its own key per user while all three take the limit from
  // `task_create_per_minute`. `policy` is filled because the call needs somewhere to put it;
  // nothing after this reads it.
  if (!LoadPolicyWithinMinuteLimit(r, w, *services, std::string(key_prefix) + acting->id,
                                   &platform::RuntimeRequestPolicy::task_create_per_minute,
                                   &policy)) {
    return false;
  }
  // Reading the body comes last: a caller over its rate is turned away before up to 64 MiB is
  // read. `user` is assigned only after this succeeds, so on false it is still the empty value the
  // caller declared.
  if (!ReadJsonBody(r, w, limit, body)) return false;
  *user = std::move(*acting);
  return true;
}

// `Request` has to be spelled out at the call, because it can't be deduced from a lambda passed as
// a std::function.
template <class Request>
void CreateAndAnswer(http::Request& r, http::ResponseWriter& w, const Result<Request>& request,
                     const std::function<Result<model::Task>(const Request&)>& create) {
  // A request that failed to parse is answered here, so the handlers pass the result on unchecked
  // and `create` runs only with a valid request.
  if (!request) return http::FailService(r, w, request.error());
  auto created = create(*request);
  if (!created) return http::FailService(r, w, created.error());
  http::Ok(r, w, bj::value_from(*created));
}

void CreateTranscription(http::Request& r, http::ResponseWriter& w, const Services* services) {
  model::User user;
  bj::value body;
  if (!AdmitCreating(r, w, services, "字幕转写只能由当前桌面界面创建",
                     "timeline-ts:", kSmallLocalTaskBody, &user, &body)) {
    return;
  }
  auto request = task::TimelineTranscriptionCreateRequestFromJson(body);
  // The ids come from the HTTP request and are set after parsing, so they replace anything the
  // parser may have put there. A failed parse has no value to set them on and goes straight to
  // CreateAndAnswer.
  if (request) {
    request->trace_id = TraceID(r);
    request->request_id = RequestID(r);
  }
  CreateAndAnswer<task::TimelineTranscriptionCreateRequest>(
      r, w, request, [&](const task::TimelineTranscriptionCreateRequest& q) {
        // The task belongs to the user found at admission, not to an id from the body. Capturing
        // by reference is fine since CreateAndAnswer calls this before it returns.
        return services->tasks->CreateTimelineTranscriptionTask(user.id, q);
      });
}

void CreateRender(http::Request& r, http::ResponseWriter& w, const Services* services) {
  model::User user;
  bj::value body;
  // The same path as a transcription, but with the 64 MiB limit because the body holds the
  // timeline to render.
  if (!AdmitCreating(r, w, services, "时间线渲染只能由当前桌面界面创建",
                     "timeline-render:", kTimelineBody, &user, &body)) {
    return;
  }
  auto request = task::TimelineRenderCreateRequestFromJson(body);
  if (request) {
    request->trace_id = TraceID(r);
    request->request_id = RequestID(r);
  }
  CreateAndAnswer<task::TimelineRenderCreateRequest>(
      r, w, request, [&](const task::TimelineRenderCreateRequest& q) {
        return services->tasks->CreateTimelineRenderTask(user.id, q);
      });
}

void CreateDepthCapture(http::Request& r, http::ResponseWriter& w, const Services* services) {
  model::User user;
  bj::value body;
  if (!AdmitCreating(r, w, services, "深度捕捉只能由当前桌面界面创建",
                     "depth-capture:", kSmallLocalTaskBody, &user, &body)) {
    return;
  }
  auto request = task::DepthCaptureCreateRequestFromJson(body);
  if (request) {
    request->trace_id = TraceID(r);
    request->request_id = RequestID(r);
  }
  CreateAndAnswer<task::DepthCaptureCreateRequest>(
      r, w, request, [&](const task::DepthCaptureCreateRequest& q) {
        return services->tasks->CreateDepthCaptureTask(user.id, q);
      });
}

// No write guard and no task: it counts against the canvas write limit.
void ServeRenderPlan(http::Request& r, http::ResponseWriter& w, const Services* services) {
  auto user = ActingUser(r, w, *services);
  if (!user) return;
  platform::RuntimePolicySetting policy;
  // The "timeline-plan:" key keeps previews apart from renders, so previewing often doesn't use up
  // the count for creating tasks.
  if (!LoadPolicyWithinMinuteLimit(r, w, *services, "timeline-plan:" + user->id,
                                   &platform::RuntimeRequestPolicy::zadavu_write_per_minute,
                                   &policy)) {
    return;
  }
  bj::value body;
  if (!ReadJsonBody(r, w, kTimelineBody, &body)) return;
  auto request = task::TimelineRenderPlanRequestFromJson(body);
  if (!request) return http::FailService(r, w, request.error());
  // The compiler is a free function given the user id and the request; the task service isn't
  // involved. A timeline it rejects is answered with its error.
  auto plan = task::CompileTimelineRenderPlan(user->id, *request);
  if (!plan) return http::FailService(r, w, plan.error());
  http::Ok(r, w, bj::value_from(*plan));
}

// Read before a transcription is offered: it may read the managed
// account's catalogue, so it is held to the account routes' pace.
void ServeTranscriptionChoice(http::Request& r, http::ResponseWriter& w, const Services* services) {
  auto user = ActingUser(r, w, *services);
  if (!user) return;
  // 30 requests in 60 seconds for each user, fixed here and not taken from the runtime policy as
  // the other routes' limits are.
  if (!EnforceRateLimit(r, w, "timeline-transcription-choice:" + user->id, 30,
                        std::chrono::seconds(60))) {
    return;
  }
  auto choice = services->tasks->TimelineTranscriptionChoice(r.ctx);
  if (!choice) return http::FailService(r, w, choice.error());
  http::Ok(r, w, task::TranscriptionChoiceJson(*choice));
}

using LocalTaskRouteBody = void (*)(http::Request&, http::ResponseWriter&, const Services*);

// Wraps a route so its body can dereference `services` and `services->tasks` without checking. The
// pointer is captured, not the services, so they must outlive the router.
http::HandlerFunc GuardedLocalTaskRoute(const Services* services, LocalTaskRouteBody route) {
  return [services, route](http::Request& r, http::ResponseWriter& w) {
    // Checked on each request and not at registration, so the routes can be mounted before the
    // task service is set; until then they answer 503.
    if (services == nullptr || services->scope == nullptr || services->tasks == nullptr) {
      return http::WriteFailure(r, w, 503, 503, "unavailable", kUnavailableMessage);
    }
    route(r, w, services);
  };
}

}  // namespace

// Paths are relative to the group: mounted on "/api", the first one is served as
// "/api/timeline/transcriptions".
void RegisterLocalTaskRoutes(http::Group& api, const Services* services) {
  api.Post("/timeline/transcriptions", GuardedLocalTaskRoute(services, &CreateTranscription));
  api.Get("/timeline/transcription-service",
          GuardedLocalTaskRoute(services, &ServeTranscriptionChoice));
  api.Post("/timeline/renders", GuardedLocalTaskRoute(services, &CreateRender));
  api.Post("/timeline/render-plan", GuardedLocalTaskRoute(services, &ServeRenderPlan));
  api.Post("/depth-captures", GuardedLocalTaskRoute(services, &CreateDepthCapture));
}

}  // namespace zolvex::handler
