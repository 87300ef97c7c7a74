// POST /tasks/:id/query-provider: the user asks the provider about the job
// of a failed video, upscale or erase task. Like the other task reads it
// has no write guard; the answer is the task after the query, the status
// the provider reported and whether the task was restored.
#include <boost/json.hpp>

#include "app/handler/request_context.h"
#include "app/handler/root.h"
#include "app/handler/services.h"
#include "base/kernel/app_error.h"
#include "system/http/envelope.h"
#include "tasks/task/failed_video_query.h"
#include "tasks/task/queries.h"
#include "tasks/task/video_recovery.h"

namespace zolvex::handler {

void RegisterTaskProviderQueryRoute(http::Group& api, const Services* services) {
  api.Post("/tasks/:id/query-provider", [services](http::Request& r, http::ResponseWriter& w) {
    if (services == nullptr || services->scope == nullptr || services->video_recovery == nullptr) {
      return http::WriteFailure(r, w, 503, 503, "unavailable", kUnavailableMessage);
    }
    auto user = ActingUser(r, w, *services);
    if (!user) return;
    auto queried = services->video_recovery->Query(r.ctx, user->id, r.Param("id"));
    if (!queried) {
      // A task the user does not have reads as the other task reads do.
      if (FindAppError(queried.error()) != nullptr) return http::FailService(r, w, queried.error());
      return http::FailService(r, w, task::TaskReadError(queried.error()));
    }
    boost::json::object out{{"task", boost::json::value_from(queried->task)},
                            {"providerStatus", queried->provider_status},
                            {"recovered", queried->recovered}};
    http::Ok(r, w, out);
  });
}

}  // namespace zolvex::handler
