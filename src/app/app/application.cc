/*
 * Takes over the parts the builder has made and holds them while the workspace is open, building
 * none of them itself. The constructor moves each part into its member, and the destructor stops
 * the work that uses them before they are released.
 */
#include "app/app/application.h"

#include <fmt/format.h>

#include <vector>

#include "agents/ops/task_bind_run.h"
#include "agents/project/service.h"
#include "app/app/generation_road.h"
#include "app/app/provider_cancellation.h"
#include "app/app/service_steps.h"
#include "app/app/task_road.h"
#include "app/app/workspace_diagnostics.h"
#include "app/app/workspace_platform.h"
#include "app/app/workspace_plugins.h"
#include "base/kernel/random.h"
#include "base/kernel/utf8.h"
#include "base/localcrypto/local_crypto.h"
#include "library/asset/service.h"
#include "library/resource/task_completions.h"
#include "providers/modelcatalog/routing/route_catalog.h"
#include "providers/plugins/service.h"
#include "store/platformstore/repository_ports.h"
#include "store/repository/tasks/task_rows.h"
#include "tasks/depthcapture/service.h"
#include "tasks/taskbinding/task_output_delivery.h"
#include "workbench/canvas/checks.h"
#include "workbench/canvas/host.h"
#include "workbench/canvasworkflow/workspace_workflows.h"

namespace zolvex::app {

// Members are initialised in the header's order, not this list's. settings_ must come first,
// because options_ refers to the object it owns and later members read through options_. Moving
// the pointer leaves that object in place, so references the parts hold to it stay valid. A null
// clock selects the real one; runtime, platform and plugins must be set.
Application::Application(std::unique_ptr<ServiceOptions> settings, ApplicationParts parts)
    : settings_(std::move(settings)),
      options_(*settings_),
      runtime_(*options_.runtime),
      clock_(options_.clock != nullptr ? options_.clock : &RealClock()),
      coordinator_(options_.platform->GetCoordinator()),
      generation_road_(std::move(parts.generation_road)),
      plugin_runtime_(options_.plugins->SharedRuntime()),
      workflows_(std::move(parts.workflows)),
      depth_capture_(std::move(parts.depth_capture)),
      delivery_wakeup_(std::move(parts.delivery_wakeup)),
      delivery_(std::move(parts.delivery)),
      operations_(std::move(parts.operations)),
      binding_(std::move(parts.binding)),
      completions_(std::move(parts.completions)),
      recoveries_(std::move(parts.recoveries)),
      requests_(std::move(parts.requests)),
      task_service_(std::move(parts.task_service)),
      task_worker_(std::move(parts.task_worker)) {}

// The runtime is held by reference and must outlive this object.
Application::~Application() {
  // The worker joins whatever still runs before the members it uses go.
  runtime_.JoinWorker();
}

// ---- Identity

}  // namespace zolvex::app
