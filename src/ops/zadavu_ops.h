// Handlers of the plain canvas reads and node writes of the default table.
// Each decodes its parameters strictly, checks them, calls one method of the
// bound domain and answers a few named fields; a write answers the reloaded
// canvas revision so a caller can chain the next write.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <string_view>

#include "ops/registry.h"

namespace zolvex::ops {

// A canvas document's revision: integers as they are, floating-point
// numbers truncated, numeric strings parsed; 0 otherwise.
int64_t ZadavuRevision(const boost::json::object& doc);

Result<boost::json::value> OpZadavuGet(OpContext& ctx, std::string_view params);
Result<boost::json::value> OpZadavuNodesCreate(OpContext& ctx, std::string_view params);
Result<boost::json::value> OpZadavuNodeUpdate(OpContext& ctx, std::string_view params);

// The handler of project.<scope>.search for the scope word "media" or
// "zadavu".
Handler ProjectSearchHandler(std::string scope);

}  // namespace zolvex::ops
