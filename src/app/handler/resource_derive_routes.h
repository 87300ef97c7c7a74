// The derivation routes of a stored video: still frames and the split into
// an audio track and a muted copy, worked out inside the request by the
// local media tools and stored as new resources. Registered under "/api"
// by the route tree root with the workspace's resource store; each handler
// runs on its request's thread and its work stops with the request's
// context.
#pragma once

#include <cstdint>

#include "app/handler/services.h"
#include "base/kernel/error.h"
#include "system/http/router.h"

namespace zolvex::handler {

inline constexpr int64_t kFrameRequestBodyLimit = 8192;

void RegisterResourceDeriveRoutes(http::Group& api, const Services* service);

// The failure answer of a derivation: 499 for a cancelled request, 408 for
// a deadline, otherwise the service error, with a redacted log line when a
// media tool's diagnosis is attached.
void WriteDeriveFailure(http::Request& request, http::ResponseWriter& writer, const Error& error);

}  // namespace zolvex::handler
