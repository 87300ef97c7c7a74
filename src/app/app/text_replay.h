// The application's side of the text replay store: telling a text task
// whose streamed text the page keeps itself, and the store's cleanup loop,
// which the composition root gives the runtime's first slot.
//
// Pure functions; the loop runs on the runtime's worker.
#pragma once

#include <boost/json/fwd.hpp>

#include "app/app/runtime.h"
#include "base/kernel/logger.h"

namespace zolvex::textreplay {
class Service;
}

namespace zolvex::app {

inline constexpr Duration kTextReplayCleanupPeriod = std::chrono::hours(1);

// A sweep of `replay` at each start and then hourly, each a counted pass;
// a failed sweep is logged ("text replay cleanup failed: ...") and the next
// pass tries again. `replay` outlives the loop.
LoopSpec TextReplayCleanupLoop(textreplay::Service* replay, Logger log);

// True when the input's "replay" entry is true, or a text that reads "true"
// in any case with blanks around it; false for no input.
bool IsTextReplayTaskRequest(const boost::json::object* input);

}  // namespace zolvex::app
