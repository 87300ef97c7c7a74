// The workspace's complete set of named operations. Every registry of the
// workspace is filled by RegisterDefaultOps once, before it is shared, and
// publishes the same ids, summaries, flags and schemas.
//
// Operations whose subject is not in this program yet are registered all
// the same, so that agents see the whole table; their handlers answer
// `unsupported` "operation_not_available".
#pragma once

#include <string_view>

#include "ops/registry.h"

namespace zolvex::ops {

void RegisterDefaultOps(Registry& registry);

// The handler of an operation whose subject is not in this program: every
// call fails `unsupported` "operation_not_available" (the chain also
// reaches kErrNotBuilt).
Handler NotAvailableHandler(std::string_view op_id);

}  // namespace zolvex::ops
