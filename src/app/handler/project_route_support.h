// What the short-drama project routes share: the handler wrapper that runs
// the feature gate and resolves the workspace owner before the route's own
// steps, the capped JSON body read into a request record, and the failure
// writer that answers the store's not-found as 404.
//
// Handlers run on their request's thread; the wrapper holds only the
// services record, which outlives the router.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "app/handler/services.h"
#include "base/kernel/error.h"
#include "store/model/workspace_records.h"
#include "system/http/request.h"
#include "system/http/response_writer.h"
#include "system/http/router.h"

namespace zolvex::handler {

inline constexpr char kShortDramaFeatureKey[] = "shortDrama";

using ProjectHandler = std::function<void(http::Request&, http::ResponseWriter&,
                                          const project::Service&, const model::User&)>;

// The feature "shortDrama" (refused while off), then the acting user, then
// the handler with the project service.
http::HandlerFunc ProjectRoute(const Services* services, ProjectHandler fn);

// A service AppError with its own status as it stands; the store's
// not-found (kErrNotFound, also wrapped) as 404 "not_found" with its text;
// anything else as the unexpected failure.
void FailProject(http::Request& r, http::ResponseWriter& w, const Error& e);

// The body as one JSON object read under `limit` and bound by `parse`; on a
// failure the 400 "invalid_argument" with the decoder's text is written
// and nullopt returned.
template <class T>
std::optional<T> DecodeProjectBody(
    http::Request& r, http::ResponseWriter& w, int64_t limit,
    const std::function<Result<T>(const boost::json::object&)>& parse);

// Writes the 400 of a body that could not be decoded.
void FailProjectBody(http::Request& r, http::ResponseWriter& w, const Error& e);
Result<boost::json::object> ReadProjectBody(http::Request& r, int64_t limit);

template <class T>
std::optional<T> DecodeProjectBody(
    http::Request& r, http::ResponseWriter& w, int64_t limit,
    const std::function<Result<T>(const boost::json::object&)>& parse) {
  auto body = ReadProjectBody(r, limit);
  if (!body) {
    FailProjectBody(r, w, body.error());
    return std::nullopt;
  }
  auto bound = parse(*body);
  if (!bound) {
    FailProjectBody(r, w, bound.error());
    return std::nullopt;
  }
  return std::move(*bound);
}

// The group's registrations, called in this order by RegisterProjectRoutes.
void RegisterProjectAssetRoutes(http::Group& api, const Services* services);
void RegisterProjectShotAndWorkflowRoutes(http::Group& api, const Services* services);
void RegisterZadavuProductionRoutes(http::Group& api, const Services* services);

}  // namespace zolvex::handler
