// The parsers of create and poll replies that asynchronous task APIs share:
// a task id and status from the top level, a "task" object or a "data"
// object (the nested one wins), and media found in lists, nested objects
// and address keys. Pure functions of their arguments; safe from any
// thread.
#pragma once

#include <string_view>
#include <vector>

#include "base/kernel/error.h"
#include "base/kernel/json.h"
#include "providers/protocol/types.h"

namespace zolvex::builtins {

// The media a JSON list describes (texts, "b64_json" images, objects with an
// address key); none when the value is not a list.
std::vector<protocol::MediaReference> MediaFromArray(const json::value* list,
                                                     std::string_view kind);

// Fails with "async response has no task id" when no text id is found.
zolvex::Result<protocol::CreateResult> ParseAsyncCreate(const json::object& reply);

// The kind is "image", "video" or "audio"; any other fails with
// "unsupported async media capability <quoted kind>".
zolvex::Result<protocol::PollResult> ParseAsyncMediaPoll(const json::object& reply,
                                                         std::string_view kind,
                                                         const protocol::PollContext& poll);

}  // namespace zolvex::builtins
