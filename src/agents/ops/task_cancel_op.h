// `task.cancel`: stops one task of the workspace. A queued or running task
// is cancelled, a succeeded one whose outputs are still being fetched stops
// fetching, an already cancelled one is reported as it is. Runs outside the
// journal's transaction under its claim, so a re-read after a failed cancel
// sees what a racing writer committed.
#pragma once

#include <boost/json/value.hpp>
#include <string_view>

#include "agents/ops/registry.h"

namespace zolvex::ops {

Result<boost::json::value> OpTaskCancel(OpContext& ctx, std::string_view params);

}  // namespace zolvex::ops
