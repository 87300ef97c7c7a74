// The task routes, registered under "/api" by the route tree root with the
// workspace's task service: POST "/tasks" admits a generation task for a
// canvas node. The body is the task service's create request; the client
// operation id that makes a repeat return the same task travels inside
// "input" as "metadata"."clientOperationId". GET "/tasks" lists summaries
// ("pageSize", "projectId", "activeOnly"), "/tasks/by-operation/:operationId"
// finds a canvas submission's task ("projectId" required), "/tasks/:id" and
// "/tasks/:id/logs" read one task; every answer is the task service's
// client view. POST "/tasks/:id/retry" (write guard) and "/tasks/:id/cancel"
// go through the workspace's task::RetryAndCancel when it has one, else to
// the task service; their refusals that are not the service's
// own answers are 400 with their text. POST "/tasks/:id/recover" asks the
// task service for the result, marked as the user's own request (and, with
// {"resend": true}, as the user's confirmed resend). Without a
// task service every path answers "unavailable".
//
// Each handler runs on its request's thread; the task service is safe for
// concurrent calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "app/handler/services.h"
#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "system/http/router.h"

namespace zolvex::task {
struct CreateRequest;
}

namespace zolvex::handler {

inline constexpr int64_t kTaskCreateBodyLimit = 16 * 1024 * 1024;
inline constexpr char kTaskCreateRefusal[] = "任务只能由当前桌面界面创建";
inline constexpr char kTaskRetryRefusal[] = "任务只能由当前桌面界面重试";

void RegisterTaskRoutes(http::Group& api, const Services* services);
// POST /tasks/:id/query-provider (task_provider_query_route.cc).
void RegisterTaskProviderQueryRoute(http::Group& api, const Services* services);
// The upscale and smart erase routes under "/media-upscale/" and
// "/video-subtitle-erase/" (media_tool_routes.cc).
void RegisterMediaToolRoutes(http::Group& api, const Services* services);
inline constexpr int64_t kMediaToolBodyLimit = 1024 * 1024;

// POST "/timeline/transcriptions", "/timeline/renders", "/depth-captures"
// (tasks that run on this machine) and "/timeline/render-plan" (the plan
// alone); registered by RegisterTaskRoutes.
void RegisterLocalTaskRoutes(http::Group& api, const Services* services);

// The context of a user's recovery: with a body {"resend": true} it
// carries the user's confirmed resend of a create the managed service's
// older endpoints never answered (task::WithResendConfirmed); no body, or
// "resend" false, carries none. Any other body is answered 400 in words
// and gives nothing.
std::optional<Context> RecoveryRequestContext(http::Request& r, http::ResponseWriter& w);
inline constexpr int64_t kRecoverBodyLimit = 4096;

// Reads the members of a create request from a JSON body; unknown members
// are ignored and integers in "input" keep every digit. The trace, request
// and admission ids are not read from the body.
Status DecodeTaskCreateRequest(std::string_view body, task::CreateRequest* out);

}  // namespace zolvex::handler
