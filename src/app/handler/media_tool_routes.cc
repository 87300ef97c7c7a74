// The two managed media tools' route groups, upscaling under
// "/media-upscale/" and smart erasing under "/video-subtitle-erase/": the
// recovery of a failed job, the live capabilities, the estimate and the
// task creation. Writes come only from the trusted desktop page; the
// estimate and the creation of one tool share one per-minute key, so
// estimates count against creations.
#include <boost/json.hpp>
#include <string>

#include "app/handler/guards.h"
#include "app/handler/request_context.h"
#include "app/handler/root.h"
#include "app/handler/services.h"
#include "app/handler/task_routes.h"
#include "base/kernel/json.h"
#include "media/upscale/modes.h"
#include "providers/generation/managed/smart_erase.h"
#include "providers/generation/managed/smart_erase_requests.h"
#include "providers/generation/runtime.h"
#include "system/http/envelope.h"
#include "tasks/managed/upscale_and_erase.h"
#include "tasks/task/video_recovery.h"

namespace zolvex::handler {
namespace {

namespace bj = boost::json;

// The recovery text serves both tools, while the other two name their own. The route tests compare
// all three literally with the answer's "msg", so a changed wording has to be changed there too.
constexpr char kToolRecoverRefusal[] = "原任务恢复只能由当前桌面界面发起";
constexpr char kUpscaleWriteRefusal[] = "超分只能由当前桌面界面发起";
constexpr char kEraseWriteRefusal[] = "视频智能擦除只能由当前桌面界面发起";

// The context of a capability call: the generation layer's call identity
// with only the user set.
Context UserCallContext(const Context& ctx, std::string_view user_id) {
  generation::CallMeta meta;
  meta.user_id = std::string(user_id);
  return generation::WithCallMeta(ctx, std::move(meta));
}

using ToolRoute = void (*)(http::Request&, http::ResponseWriter&, const Services*,
                           const managed::UpscaleAndErase&);
using RecoverRoute = void (*)(http::Request&, http::ResponseWriter&, const Services*,
                              const task::FailedVideoRecovery&);

// Turns a plain route function into a handler. The closure keeps the services pointer and looks at
// its members on each request, so a port set after registration is picked up and one cleared later
// gives 503. Because the check runs first, the routes may take the port by reference and
// dereference services; it also means that an unavailable tool answers 503 before anyone's rights
// are looked at.
http::HandlerFunc WithMediaTools(const Services* services, ToolRoute route) {
  return [services, route](http::Request& r, http::ResponseWriter& w) {
    if (services == nullptr || services->scope == nullptr || services->media_tools == nullptr) {
      return http::WriteFailure(r, w, 503, 503, "unavailable", kUnavailableMessage);
    }
    route(r, w, services, *services->media_tools);
  };
}

// The same gate for the recovery port. The two ports are checked separately, so recovery still
// runs while media_tools is null, and the other routes still run without video_recovery.
http::HandlerFunc WithRecovery(const Services* services, RecoverRoute route) {
  return [services, route](http::Request& r, http::ResponseWriter& w) {
    if (services == nullptr || services->scope == nullptr || services->video_recovery == nullptr) {
      return http::WriteFailure(r, w, 503, 503, "unavailable", kUnavailableMessage);
    }
    route(r, w, services, *services->video_recovery);
  };
}

// The result type picks the overload; a task has to be converted to JSON first. An error brings
// its own status along: a recovery failing with a 400 application error reaches the client as 400.
void AnswerToolResult(http::Request& r, http::ResponseWriter& w, const Result<model::Task>& got) {
  if (!got) return http::FailService(r, w, got.error());
  http::Ok(r, w, bj::value_from(*got));
}

// For results that are already JSON objects: the estimates and the erase capabilities.
void AnswerToolResult(http::Request& r, http::ResponseWriter& w, const Result<bj::object>& got) {
  if (!got) return http::FailService(r, w, got.error());
  http::Ok(r, w, *got);
}

// The prologue of an estimate or a creation: the tool's write guard, the
// acting user, its per-minute limit and the decoded body.
std::optional<std::pair<model::User, bj::value>> ToolWrite(http::Request& r,
                                                           http::ResponseWriter& w,
                                                           const Services* services,
                                                           std::string_view refusal,
                                                           std::string_view limit_prefix) {
  // The order matters. A caller refused here does not use up the minute's count, and a caller over
  // the limit costs no body read or parse. A request refused for its body, however, has already
  // been counted. Each failing step has written its answer by the time nullopt is returned, so the
  // caller must return without writing another.
  if (!RequireTrustedDesktopWritePrincipal(r, w, refusal)) return std::nullopt;
  auto user = ActingUser(r, w, *services);
  if (!user) return std::nullopt;
  platform::RuntimePolicySetting policy;
  // The key is the tool's prefix plus the user id, such as "media-upscale:ws-1". With a limit of
  // 2, one estimate and one creation fill the minute for that user and tool, and a third write
  // gets 429.
  if (!LoadPolicyWithinMinuteLimit(r, w, *services, std::string(limit_prefix) + user->id,
                                   &platform::RuntimeRequestPolicy::task_create_per_minute,
                                   &policy)) {
    return std::nullopt;
  }
  auto body = r.ReadBody(kMediaToolBodyLimit);
  if (!body) {
    // The 400 is not final, as the error passed along can change it: a body one byte over the
    // limit is answered with 413.
    http::Fail(r, w, 400, &body.error());
    return std::nullopt;
  }
  auto parsed = ParseJson(*body);
  if (!parsed) {
    http::Fail(r, w, 400, &parsed.error());
    return std::nullopt;
  }
  return std::pair{std::move(*user), std::move(*parsed)};
}

// The tool's failed task recovered from the job the managed service ran.
template <task::ManagedToolKind (*kKind)()>
void RecoverTool(http::Request& r, http::ResponseWriter& w, const Services* services,
                 const task::FailedVideoRecovery& recovery) {
  if (!RequireTrustedDesktopWritePrincipal(r, w, kToolRecoverRefusal)) return;
  auto user = ActingUser(r, w, *services);
  if (!user) return;
  // Takes the optional body. An empty one or a boolean "resend" gives a context, which carries the
  // confirmation when the value is true; any other body has been answered with 400 by now.
  std::optional<Context> ctx = RecoveryRequestContext(r, w);
  if (!ctx) return;
  // The kind is a template argument so that each instantiation still fits the plain RecoverRoute
  // pointer, which has no room for a captured value.
  AnswerToolResult(r, w, recovery.RecoverTool(*ctx, kKind(), user->id, r.Param("id")));
}

// There is no desktop guard on reading, so an outside client gets the capabilities too. This call
// returns a plain object and not a Result, hence the direct Ok.
void UpscaleCapabilities(http::Request& r, http::ResponseWriter& w, const Services* services,
                         const managed::UpscaleAndErase& tools) {
  auto user = ActingUser(r, w, *services);
  if (!user) return;
  http::Ok(r, w, tools.UpscaleCapabilities(UserCallContext(r.ctx, user->id)));
}

// The flag is settled at compile time and changes only the last call. Estimate and creation
// therefore share guard, limit and decoding, and an estimate cannot accept a body that the
// creation's decoding would refuse.
template <bool kEstimate>
void UpscaleWrite(http::Request& r, http::ResponseWriter& w, const Services* services,
                  const managed::UpscaleAndErase& tools) {
  auto write = ToolWrite(r, w, services, kUpscaleWriteRefusal, "media-upscale:");
  if (!write) return;
  auto request = upscale::DecodeRequest(write->second);
  if (!request) return http::Fail(r, w, 400, &request.error());
  if constexpr (kEstimate) {
    AnswerToolResult(r, w, tools.EstimateUpscale(r.ctx, write->first.id, *request));
  } else {
    AnswerToolResult(r, w, tools.CreateUpscale(r.ctx, write->first.id, *request));
  }
}

// Unlike the upscale table, this one can fail to load, so the answer goes through
// AnswerToolResult.
void EraseCapabilities(http::Request& r, http::ResponseWriter& w, const Services* services,
                       const managed::UpscaleAndErase& tools) {
  auto user = ActingUser(r, w, *services);
  if (!user) return;
  AnswerToolResult(r, w, tools.EraseCapabilities(UserCallContext(r.ctx, user->id)));
}

// The request is checked against what the service offers now before any
// estimate or task is made.
template <bool kEstimate>
void EraseWrite(http::Request& r, http::ResponseWriter& w, const Services* services,
                const managed::UpscaleAndErase& tools) {
  auto write = ToolWrite(r, w, services, kEraseWriteRefusal, "video-subtitle-erase:");
  if (!write) return;
  auto request = generation::DecodeSubtitleEraseRequest(write->second);
  if (!request) return http::Fail(r, w, 400, &request.error());
  // A failed read ends the request here; no default table takes its place.
  auto offered = tools.EraseCapabilities(UserCallContext(r.ctx, write->first.id));
  if (!offered) return http::FailService(r, w, offered.error());
  // The request is passed by pointer because the check also completes it. With a table offering
  // only the method "custom" and 1000 bytes, a request naming neither comes out with both, so the
  // calls below must use the request as it stands after this step.
  if (Status checked = generation::ValidateSmartEraseRequestCapabilities(&*request, &*offered);
      !checked) {
    return http::FailService(r, w, checked.error());
  }
  if constexpr (kEstimate) {
    AnswerToolResult(r, w, tools.EstimateErase(r.ctx, write->first.id, *request));
  } else {
    AnswerToolResult(r, w, tools.CreateErase(r.ctx, write->first.id, *request));
  }
}

}  // namespace

// Registration works with null services as well, since the wrappers then answer 503. The handlers
// keep the pointer, so a non-null one must stay valid for as long as the group serves. In the
// write routes, true selects the estimate and false the creation.
void RegisterMediaToolRoutes(http::Group& api, const Services* services) {
  api.Post("/media-upscale/tasks/:id/recover",
           WithRecovery(services, &RecoverTool<&task::UpscaleToolKind>));
  api.Get("/media-upscale/capabilities", WithMediaTools(services, &UpscaleCapabilities));
  api.Post("/media-upscale/estimate", WithMediaTools(services, &UpscaleWrite<true>));
  api.Post("/media-upscale/tasks", WithMediaTools(services, &UpscaleWrite<false>));
  api.Post("/video-subtitle-erase/tasks/:id/recover",
           WithRecovery(services, &RecoverTool<&task::SubtitleEraseToolKind>));
  api.Get("/video-subtitle-erase/capabilities", WithMediaTools(services, &EraseCapabilities));
  api.Post("/video-subtitle-erase/estimate", WithMediaTools(services, &EraseWrite<true>));
  api.Post("/video-subtitle-erase/tasks", WithMediaTools(services, &EraseWrite<false>));
}

}  // namespace zolvex::handler
