// The workspace routes: the start-up picture of the workspace, the provider
// configuration (read and replaced, never showing the managed channel's
// secrets, with the gateway's masking for outside agents) and the check of
// a model capability draft.
#pragma once

#include "app/handler/ports.h"
#include "app/handler/request_context.h"
#include "app/handler/services.h"
#include "system/http/router.h"

namespace zolvex::handler {

// The configuration routes use the provider configuration of the request's
// runtime dependencies and answer "unavailable" without one.
void RegisterWorkspaceRoutes(http::Group& api, const Services* services);

// The request's workspace, or the "local" workspace without a folder when
// the workspace runs in local mode.
Result<WorkspaceContext> WorkspaceForLocalRequest(const http::Request& request, bool local_mode);

// The answer to a failed read or write of the provider configuration: the
// store's refusals with their reasons, a conflict as 409.
void WriteModelConfigFailure(http::Request& r, http::ResponseWriter& w, const Error& err);

inline constexpr int64_t kModelConfigBodyLimit = 2 * 1024 * 1024;
inline constexpr int64_t kCapabilityDraftBodyLimit = 512 * 1024;

}  // namespace zolvex::handler
