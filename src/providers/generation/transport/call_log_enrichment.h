// What a call-log row learns from the provider's reply: the provider's task
// or request id, token usage, the number of images, the provider's own
// status word and, for a failed call, the classified error code and the
// user's text. Replies are one JSON object or an event stream whose
// "data:" frames carry JSON objects.
//
// Pure functions; safe from any thread.
#pragma once

#include <boost/json/fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "store/model/task_records.h"

namespace zolvex::generation {

// Fills the row from the reply body in place; nothing without a row.
void EnrichAPICallLog(model::ApiCallLog* row, std::string_view body);
// The JSON objects a reply carries: the body itself when it is one object,
// else each event of an event stream whose data is one, in stream order.
std::vector<boost::json::object> ProviderResponsePayloads(std::string_view body);
// The provider task id a poll or content path names ("/v1/videos/vid_1/
// content" gives "vid_1"), or "".
std::string ProviderRequestIDFromPath(std::string_view path);

}  // namespace zolvex::generation
