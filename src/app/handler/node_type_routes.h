// The node types a canvas knows (built-in and those enabled plug-ins add),
// as the editor needs them: each type's label and the rule of which joins
// it takes, read from the process-wide node registry on every request.
#pragma once

#include <vector>

#include "providers/capability/descriptor.h"
#include "system/http/router.h"

namespace boost::json {
class array;
}  // namespace boost::json

namespace zolvex::handler {

// The answer's "nodeTypes" list, in the registry's order.
boost::json::array NodeTypesJson(const std::vector<capability::Descriptor>& descriptors);

void RegisterNodeTypeRoutes(http::Group& api);

}  // namespace zolvex::handler
