#include "app/handler/project_route_support.h"

#include <boost/json.hpp>

#include "app/handler/request_context.h"
#include "app/handler/root.h"
#include "app/handler/route_bodies.h"
#include "base/kernel/app_error.h"
#include "store/repository/core/repository.h"
#include "system/http/envelope.h"

namespace zolvex::handler {

http::HandlerFunc ProjectRoute(const Services* services, ProjectHandler fn) {
  return [services, fn = std::move(fn)](http::Request& r, http::ResponseWriter& w) {
    if (services->scope == nullptr || services->projects == nullptr) {
      return http::WriteFailure(r, w, 503, 503, "unavailable", kUnavailableMessage);
    }
    if (auto on = services->scope->RequireFeature(kShortDramaFeatureKey); !on) {
      return http::FailService(r, w, on.error());
    }
    auto user = ActingUser(r, w, *services);
    if (!user) return;
    fn(r, w, *services->projects, *user);
  };
}

void FailProject(http::Request& r, http::ResponseWriter& w, const Error& e) {
  const AppError* app = FindAppError(e);
  if (app == nullptr && e.Is(repository::kErrNotFound)) return http::Fail(r, w, 404, &e);
  http::FailService(r, w, e);
}

Result<boost::json::object> ReadProjectBody(http::Request& r, int64_t limit) {
  return ReadJsonObjectBody(r, limit);
}

void FailProjectBody(http::Request& r, http::ResponseWriter& w, const Error& e) {
  http::Fail(r, w, 400, &e);
}

}  // namespace zolvex::handler
