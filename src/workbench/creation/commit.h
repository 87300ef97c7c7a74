// The canvas of a creation run: its snapshot, its creation once a proposal
// is approved, and the commit of the page's copy with the rules of the
// difference between the stored document and the committed one.
//
// Pure checks over a repository; safe from any thread.
#pragma once

#include <boost/json/object.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/clock.h"
#include "base/kernel/error.h"
#include "store/model/assistant_records.h"
#include "store/repository/core/repository.h"
#include "workbench/creation/service.h"

namespace zolvex::creation {

// The node an approved add operation puts on the canvas.
json::object AddedNode(const ZadavuOp& op);
// The connection an approved connect operation puts on the canvas.
json::object AddedConnection(const ZadavuOp& op);

// Nothing, or 409 naming the first rule the difference between `current`
// and `next` breaks.
Status ValidateZadavuDiff(const repository::Repository& repo, std::string_view user_id,
                          const model::CreationRun& run, const json::object& current,
                          const json::object& next, const std::vector<ZadavuOp>& ops);

// Whether the generation result written into a node's metadata is the
// result of a task this run executed for this node; 409 otherwise.
// `committed` null counts as an empty object.
Status ValidateResultMetadata(const repository::Repository& repo, std::string_view user_id,
                              std::string_view run_id, std::string_view node_id,
                              const json::object& approved, const json::object* committed);

// Whether an object member anywhere in `v` under one of `keys` holds a value
// deeply equal to `target`. Iterative.
bool ResultContains(const json::value& v, const std::vector<std::string_view>& keys,
                    const json::value& target);

// Local time in RFC 3339 with up to nine fractional digits, "Z" for UTC or
// the numeric offset.
std::string LocalRfc3339(TimePoint t);

}  // namespace zolvex::creation
