/*
 * Three of these Service methods hand back the context they were given and two fail with a
 * not-built error, so callers can run the binding steps but must handle the failures.
 */
#include <functional>
#include <utility>

#include "app/service.h"
#include "generation/json_map.h"
#include "generation/types.h"
#include "kernel/not_built.h"
#include "model/catalogue_records.h"

namespace zolvex::app {

zolvex::Result<generation::JsonMap> Service::ProcessZadavuGenerationTask(
    const Context&, std::string_view, std::string_view, std::string_view, std::string_view,
    std::string_view) {
  return Fail(NotBuilt("canvas generation"));
}

std::pair<Context, std::function<void()>> Service::BindTaskGenerationRuntime(const Context& ctx,
                                                                             const model::Task&) {
  // The second member is a callable that does nothing, not an empty std::function, which would
  // throw when called.
  return {ctx, [] {}};
}

Context Service::BindGenerationRuntime(const Context& ctx, const generation::CallMeta&) {
  return ctx;
}

zolvex::Result<generation::Config> Service::ResolveProviderConfig(const generation::Config&) {
  return Fail(NotBuilt("provider configuration resolution"));
}

Context Service::WithProviderSubmissionKey(const Context& ctx, const model::RouteAttempt&) {
  return ctx;
}

}  // namespace zolvex::app
