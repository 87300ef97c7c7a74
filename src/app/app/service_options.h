// ServiceOptions is what the workspace's builder (app/app/builder.h)
// hands the application service: the data folder and mode, the process
// log and clock, and the services built before it, each of which must
// outlive the service.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/kernel/clock.h"
#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "base/kernel/logger.h"
#include "library/resource/task_quota.h"
#include "media/mediatools/tools.h"
#include "store/repository/core/repository.h"

namespace zolvex::generation {
class ImageRunner;
}
namespace zolvex::sqldb {
class ReaderPool;
}
namespace zolvex::platform {
class Coordinator;
class Service;
}  // namespace zolvex::platform
namespace zolvex::canvas {
class Service;
}
namespace zolvex::appearance {
class Service;
}
namespace zolvex::managed {
class Service;
}
namespace zolvex::textreplay {
class Service;
}
namespace zolvex::prompts {
class Service;
}
namespace zolvex::skills {
class AgentSkillChecks;
class Service;
}  // namespace zolvex::skills
namespace zolvex::assistant {
class AssistantModels;
}
namespace zolvex::modelcatalog {
class LogicalModelRoutes;
}
namespace zolvex::project {
class Service;
class TaskOutcomes;
}  // namespace zolvex::project
namespace zolvex::assistantturns {
class Service;
}

namespace zolvex::task {
struct ManagedCatalogEntry;
}  // namespace zolvex::task
namespace zolvex::app {

class AssistantPasses;       // app/app/assistant_passes.h
class WorkspaceRuntime;      // app/app/runtime.h
class WorkspaceDiagnostics;  // app/app/workspace_diagnostics.h
class WorkspacePlugins;      // app/app/workspace_plugins.h
class WorkspaceResources;    // app/app/workspace_resources.h

// The managed service account's credential for generation: key, base
// address, account id and token id.
struct ManagedCredential {
  std::string api_key;
  std::string base_url;
  std::string account_id;
  std::string token_id;
};

// The steps of a task completion that belong to the generation road: the
// result a local mask task stores, the stored input re-sealed, and the
// canvas workflow source. Each may be empty: the result and the task's
// current values are kept.
struct CompletionSteps {
  std::function<zolvex::Result<std::string>(const model::Task& task, std::string_view result_json)>
      prepare_result;
  resource::CompletionInputFunc input;
  resource::WorkflowSourceFunc workflow_source;
};

// A price estimate asked of the managed cloud service. Its targets, items
// and summary are kept as the JSON the service exchanges, until the managed
// account's client gives them their types.
struct PricingEstimateRequest {
  std::string targets_json = "[]";
};
struct PricingEstimateResponse {
  std::string items_json = "[]";
  std::string summary_json = "{}";
};
// The managed service's price estimate of targets on the managed channel.
using ServerPricing = std::function<zolvex::Result<PricingEstimateResponse>(
    const Context&, const PricingEstimateRequest&)>;

struct ServiceOptions {
  // Absent when the workspace has no database (a failed opening).
  std::optional<repository::Repository> repo;
  // Read connections of the workspace file beside repo's writer: the
  // operations' concurrent reads run on them (none: on repo).
  std::shared_ptr<sqldb::ReaderPool> readers;
  std::filesystem::path data_dir;
  // The slot of the assistant's background steps, which the delivery
  // recovery loop runs: the continuations' pass (its fast job, after the
  // failed image and video passes) and the settling of idle turns (its slow
  // job, first). None, or while it is unfilled, they do not run.
  const AssistantPasses* assistant_passes = nullptr;
  // The desktop window's web view profile folder, whose crash folders the
  // diagnostic bundles read too; empty without a window.
  std::string webview_profile_dir;
  std::string mode;              // "local" for the desktop workspace
  const Clock* clock = nullptr;  // defaults to the system clock
  // The process log, handed on to every part that logs.
  Logger log;
  // The workspace's background worker, loops and shared locks; the service
  // fills its empty loop slots. Required; must outlive the service.
  WorkspaceRuntime* runtime = nullptr;
  // The workspace's platform (NewWorkspacePlatform), whose coordinator the
  // task dispatcher and the route catalogue share. Required; must outlive
  // the service.
  platform::Service* platform = nullptr;
  // The workspace's resource store and its canvas store over it
  // (WorkspaceResources::NewCanvasStore). Required; must outlive the
  // service.
  WorkspaceResources* resources = nullptr;
  const canvas::Service* canvas = nullptr;
  // The support trace and the diagnostic bundles. Required; must outlive
  // the service.
  WorkspaceDiagnostics* diagnostics = nullptr;
  // The workspace's plug-ins and the protocol registry over them.
  // Required; must outlive the service.
  WorkspacePlugins* plugins = nullptr;
  // The workspace's appearance settings (brand, logos, sign-in video);
  // absent, the product's own brand applies. Must outlive the service.
  appearance::Service* appearance = nullptr;
  // The streamed text of text tasks, shared with the routes; absent, its
  // members answer NotBuilt and the cleanup loop does not run. Must
  // outlive the service.
  textreplay::Service* text_replay = nullptr;
  // The managed account service, whose credential generation and the
  // relay borrow; absent, LookupZolvexCredential answers NotBuilt. Must
  // outlive the service.
  const managed::Service* managed = nullptr;
  // A forced refresh of the managed account's model catalogue (the
  // binding of a cloud transcription model); unset, cloud transcription is
  // refused as not connected.
  std::function<zolvex::Result<std::vector<task::ManagedCatalogEntry>>(const Context&)>
      refresh_managed_catalog;
  // The managed service's price estimate of targets on the managed
  // channel; unset, an operation's estimate sends nothing and fails.
  ServerPricing server_pricing;
  // Puts the maker of the managed media client into a generation call's
  // context; unset, the calls get the unconnected client.
  std::function<Context(const Context&)> bind_media_client;
  // The generation road's image runner in place of its own, as a test
  // gives it (GenerationRoad::Deps::image_runner); unset in the program.
  const generation::ImageRunner* image_runner = nullptr;
  CompletionSteps completion;
  // The media tools the resource service runs (ffmpeg, ffprobe).
  mediatools::ToolEnvironment tools;
  // How long a loaded route catalogue stays fresh, and how old one may be
  // served while reloads fail; zero or less takes 30 s and 300 s.
  Duration route_catalog_ttl{};
  Duration route_catalog_max_stale{};
  // Tells the other processes of a shared coordinator that the route
  // catalogue changed; empty asks the service's own coordinator.
  std::function<Status(const Context& ctx)> bump_route_catalog_version;
  // The workspace's prompt service, whose templates the generation road
  // compiles. Required.
  std::shared_ptr<const prompts::Service> prompts;
  // The workspace's skills library, over the runtime's worker. Required.
  std::shared_ptr<skills::Service> skills;
  // The services the builder makes before the application
  // (app/app/builder.h). Required, but for the project service, which is
  // absent without a repository; each must outlive the service.
  // The checks of pinned skills over the skills library.
  const skills::AgentSkillChecks* skill_checks = nullptr;
  // The assistant's view of the local model configuration, the managed
  // account's credential and the protocol registry.
  const assistant::AssistantModels* assistant_models = nullptr;
  // The one router of logical models with its invalidation and catalogues.
  modelcatalog::LogicalModelRoutes* logical_models = nullptr;
  const project::Service* projects = nullptr;
  // What a succeeded task brings into its project, over that service.
  const project::TaskOutcomes* project_outcomes = nullptr;
  // The workspace's turn ledger.
  assistantturns::Service* turns = nullptr;
};

}  // namespace zolvex::app
