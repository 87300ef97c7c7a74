// The storyboard operations: rows of a script node's storyboard appended,
// patched (with their image and video nodes bound or unbound) and removed
// by row id, and the preparation of a storyboard's first-frame and video
// drafts. The handlers check the target and the drafts; the canvas side
// behind the bound domain assigns row ids and shot numbers, lays out and
// wires the new nodes and writes the canvas once at the revision the caller
// read. Nothing here starts a generation.
//
// Handlers keep no state and take no lock; safe from any thread.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <string_view>

#include "agents/ops/registry.h"

namespace zolvex::ops {

Result<boost::json::value> OpStoryboardRowsAppend(OpContext& ctx, std::string_view params);
Result<boost::json::value> OpStoryboardRowUpdate(OpContext& ctx, std::string_view params);
Result<boost::json::value> OpStoryboardRowRemove(OpContext& ctx, std::string_view params);
Result<boost::json::value> OpStoryboardPrepare(OpContext& ctx, std::string_view params);

// The rows of the script node `node_id` of the document (its metadata's
// storyboard "rows"); 0 without the node or the list.
int64_t DocStoryboardRows(const boost::json::object& doc, std::string_view node_id);

}  // namespace zolvex::ops
