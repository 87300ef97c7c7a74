/*
 * Each method forwards its call, with the dependencies held by the run, to a free task function
 * and wraps the JSON object it gets back as a JsonMap; a failed task returns early, before any
 * JsonMap is built.
 */
#include "providers/generation/protocols/protocol_task_runners.h"

#include <boost/json.hpp>

namespace zolvex::generation {

Result<JsonMap> DeclaredProtocolRun::RunDeclared(const Context& ctx, Input& input) const {
  ZX_ASSIGN_OR_RETURN(boost::json::object result, RunDeclarativeProtocolTask(ctx, deps_, input));
  return JsonMap(std::move(result));
}

Result<JsonMap> DeclaredProtocolRun::RunAdapter(const Context& ctx,
                                                const protocol::Adapter& adapter,
                                                Input& input) const {
  ZX_ASSIGN_OR_RETURN(boost::json::object result,
                      RunProtocolAdapterTask(ctx, deps_, adapter, input));
  return JsonMap(std::move(result));
}

}  // namespace zolvex::generation
