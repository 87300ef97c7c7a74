#include "providers/generation/protocols/protocol_task_runners.h"

#include <boost/json.hpp>

#include "providers/generation/registry.h"

namespace zolvex::generation {

RunnerFn DeclaredProtocolRunner(ProtocolTaskDeps deps, std::string step, RunnerFn fallback) {
  return [deps = std::move(deps), step = std::move(step), fallback = std::move(fallback)](
             const Context& ctx, Input& input) -> zolvex::Result<JsonMap> {
    auto [adapter, found] = DeclarativeProtocolAdapterForContext(ctx, input.config.interface_type);
    if (!found || !adapter) {
      if (!fallback) return Fail(RunnerNotConnected(step));
      return fallback(ctx, input);
    }
    ZX_ASSIGN_OR_RETURN(boost::json::object result,
                        RunProtocolAdapterTask(ctx, deps, *adapter, input));
    return JsonMap(std::move(result));
  };
}

void BindDeclaredProtocolRunners(Runners& runners, const ProtocolTaskDeps& deps) {
  runners.image = DeclaredProtocolRunner(deps, "image", std::move(runners.image));
  runners.audio = DeclaredProtocolRunner(deps, "audio", std::move(runners.audio));
  runners.text = DeclaredProtocolRunner(deps, "text", std::move(runners.text));
}

void FillDeclaredImageSteps(ImageRunnerSteps& steps, const ProtocolTaskDeps& deps) {
  steps.protocol_adapter_task = [deps](const Context& ctx,
                                       std::shared_ptr<const protocol::Adapter> adapter,
                                       Input& input) -> zolvex::Result<JsonMap> {
    if (!adapter) return Fail(RunnerNotConnected("protocol_adapter_task"));
    ZX_ASSIGN_OR_RETURN(boost::json::object result,
                        RunProtocolAdapterTask(ctx, deps, *adapter, input));
    return JsonMap(std::move(result));
  };
  steps.declarative_protocol_task = [deps](const Context& ctx,
                                           Input& input) -> zolvex::Result<JsonMap> {
    ZX_ASSIGN_OR_RETURN(boost::json::object result, RunDeclarativeProtocolTask(ctx, deps, input));
    return JsonMap(std::move(result));
  };
}

}  // namespace zolvex::generation
