// The free parts of the application's plug-in bridges: the one mapping of
// plug-in access refusals to HTTP errors, and the runtime's opening over a
// store and a reference source. The bridge operations themselves are
// members of app::Service.
//
// Pure functions; safe from any thread.
#pragma once

#include <filesystem>
#include <memory>

#include "kernel/clock.h"
#include "kernel/error.h"
#include "modelcatalog/catalogues/capability_draft.h"
#include "plugins/retention.h"
#include "plugins/runtime.h"
#include "plugins/store.h"

namespace zolvex::app {

// A plug-in access refusal anywhere along the chain becomes 403
// "forbidden" with its message; any other error is returned as it is.
Error MapPluginAccessError(const Error& error);

// Fails "插件状态存储未初始化" without a store.
Result<std::unique_ptr<plugins::Runtime>> NewPluginRuntimeWithReferences(
    const std::filesystem::path& data_dir, std::shared_ptr<plugins::Store> store,
    std::shared_ptr<plugins::ReferenceSource> references, const Clock& clock,
    plugins::ShippedPlaces places);

// The shipped plug-ins of the running program: the official package
// folder and the agent host beside its executable.
plugins::ShippedPlaces ProgramShippedPlaces();

// The model catalogues' look-up of a plug-in workflow (protocol,
// capability, workflow id) over the runtime's listing; empty without a
// runtime.
modelcatalog::WorkflowLookup PluginWorkflowLookup(std::shared_ptr<plugins::Runtime> runtime);

}  // namespace zolvex::app
