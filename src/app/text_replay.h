// The text replay side of the application service that needs no text
// replay store: telling a text task whose streamed text the page keeps
// itself. The service and its cleanup loop join with the text replay store.
//
// Pure function; safe from any thread.
#pragma once

#include <boost/json/fwd.hpp>

namespace zolvex::app {

// True when the input's "replay" entry is true, or a text that reads "true"
// in any case with blanks around it; false for no input.
bool IsTextReplayTaskRequest(const boost::json::object* input);

}  // namespace zolvex::app
