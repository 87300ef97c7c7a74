// The creation-run routes: the desktop page's supervised runs on one canvas
// (proposal, approval, the run's canvas, submissions, execution). Reads go
// to the run service's reads; every write passes the trusted desktop write
// guard, needs a JSON body ("{}" at least) and is handed with its command
// name to the run service's dispatch, which keeps every rule. Without a run
// service every path answers 503 "unavailable".
//
// The handlers keep no state; the workspace's one run service is shared by
// every request.
#pragma once

#include <memory>

#include "app/handler/services.h"
#include "base/kernel/error.h"
#include "system/http/router.h"

namespace zolvex::creation {
class Service;
}

namespace zolvex::handler {

// A write body is read up to the canvas request body limit, and never less.
inline constexpr int64_t kCreationMinBodyLimit = 71303168;
inline constexpr char kCreationWriteRefusal[] = "创作操作只能由当前桌面界面完成";

// The creation run service of the workspace; none answers 503.
using CreationRuns = std::shared_ptr<const creation::Service>;

// The routes below "/creation-runs". `services` outlives the router; either
// argument may be empty.
void RegisterCreationRoutes(http::Group& api, const Services* services, CreationRuns runs);

}  // namespace zolvex::handler
