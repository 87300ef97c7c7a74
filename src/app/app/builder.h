// The one builder of an open workspace's services, which the composition
// root, the application's tests and the benchmarks all call, so that each
// composes the workspace the same way and in the same order.
//
// It builds in steps because the composition root builds services of its
// own between them (the text replay store, the managed account, the
// skills library before the second, the seeding after it), which the next
// step is handed through the options:
//   1. BuildFoundation: the platform, the resource store with the canvas
//      store over it, the playback copies, the diagnostics, the plug-ins
//      and the prompt service, over the runtime the caller made first;
//   2. BuildApplication: the services the application is built over (the
//      skills library, the assistant's models, the skill checks, the
//      logical-model router, the project service, the turn ledger), then
//      the record of the task road and the flows over it (Application),
//      filled through the steps of app/app/service_steps.h in the order
//      they depend on one another;
//   3. BuildAssistantTurnFlows: the assistant's turn flows, which call into
//      the application.
// docs/ARCHITECTURE.md ("Composition") gives the reason for each place.
//
// The records own what they build and must outlive the application
// service; they are built and destroyed on one thread.
#pragma once

#include <memory>
#include <optional>

#include "agents/assistantturns/production.h"
#include "agents/assistantturns/turn_lifecycle.h"
#include "agents/assistantturns/turn_media.h"
#include "app/app/application.h"
#include "app/app/runtime.h"
#include "base/platform/service.h"
#include "providers/plugins/shipped.h"
#include "workbench/canvas/service.h"

namespace zolvex::app {

class PlaybackCopies;

// The services below the application, in the order they are built.
struct Foundation {
  Foundation();
  ~Foundation();
  Foundation(Foundation&&) = delete;

  std::unique_ptr<platform::Service> platform;
  std::unique_ptr<WorkspaceResources> resources;
  std::optional<canvas::Service> canvas;
  std::unique_ptr<PlaybackCopies> playback;
  std::unique_ptr<WorkspaceDiagnostics> diagnostics;
  std::unique_ptr<WorkspacePlugins> plugins;
  std::shared_ptr<const prompts::Service> prompts;
};

// Where the plug-ins of a foundation come from.
struct FoundationPlugins {
  // Where the shipped plug-ins lie; unset, beside the running program.
  std::optional<plugins::ShippedPlaces> places;
  // Whether the runtime's worker also keeps the official plug-ins current.
  bool official_updates = true;
};

// Builds into `into` the services below the application over `o` (its
// runtime, repository, data folder, mode, clock, tools, appearance, web
// view folder and log), and points `o` at them; a prompt service `o`
// already holds is kept.
void BuildFoundation(Foundation& into, ServiceOptions& o, FoundationPlugins plugins = {});

// The services built over the foundation for the application, in the
// order they are built; each outlives the application service.
struct AppServices {
  AppServices();
  ~AppServices();
  AppServices(AppServices&&) = delete;

  // The skills library: the one the options hold, else one over the
  // repository and the data folder whose loops run on the runtime's worker.
  std::shared_ptr<skills::Service> skills;
  std::unique_ptr<assistant::AssistantModels> assistant_models;
  std::unique_ptr<skills::AgentSkillChecks> skill_checks;
  std::unique_ptr<modelcatalog::LogicalModelRoutes> logical_models;
  // None without a repository.
  std::unique_ptr<project::Service> projects;
  // Over the project service; its outcomes answer 401 without one.
  std::unique_ptr<project::TaskOutcomes> project_outcomes;
  std::unique_ptr<assistantturns::Service> turns;
};

// Builds into `into` the services the application is built over, then the
// application record over them and `o`, which BuildFoundation filled: the
// steps of app/app/service_steps.h one after another, each handed only
// what the steps before it built (builder.cc gives each step's reason),
// and the worker's loop slots after the last.
std::unique_ptr<Application> BuildApplication(AppServices& into, ServiceOptions o);

// The assistant's turn flows over the application's ledger, operation
// sessions and registry; built after the application they call into.
struct AssistantTurnFlows {
  // A turn's opening and settling; it marks the support trace.
  std::optional<assistantturns::TurnLifecycle> lifecycle;
  // The confirmation of production plans and the approval of orders,
  // through the operation sessions.
  std::optional<assistantturns::Production> production;
  // The media a turn may read, through the sessions and the registry.
  std::optional<assistantturns::TurnMedia> media;
};

// Builds into `into` the assistant's turn flows over `app`, whose
// diagnostics, repository and log are handed along; `scope` makes the
// assistant's per-turn authoriser for the first read of a native source
// (none: registering one answers NotBuilt). `app` must outlive them.
void BuildAssistantTurnFlows(AssistantTurnFlows& into, Application& app,
                             WorkspaceDiagnostics& diagnostics, repository::Repository repo,
                             assistantturns::ScopeFactory scope, Logger log);

}  // namespace zolvex::app
