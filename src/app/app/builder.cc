#include "app/app/builder.h"

#include <utility>

#include "agents/assistant/assistant_models.h"
#include "agents/assistantturns/ledger.h"
#include "agents/assistantturns/store.h"
#include "agents/ops/task_bind_run.h"
#include "agents/project/project_search.h"
#include "agents/project/service.h"
#include "agents/project/task_outcomes.h"
#include "agents/skills/agent_skill_checks.h"
#include "agents/skills/service.h"
#include "app/app/application.h"
#include "app/app/generation_road.h"
#include "app/app/operation_session.h"
#include "app/app/playback_copies.h"
#include "app/app/provider_cancellation.h"
#include "app/app/service_steps.h"
#include "app/app/task_road.h"
#include "app/app/workspace_diagnostics.h"
#include "app/app/workspace_platform.h"
#include "app/app/workspace_plugins.h"
#include "app/app/workspace_resources.h"
#include "library/prompts/service.h"
#include "library/resource/task_completions.h"
#include "providers/modelcatalog/routing/logical_model_routes.h"
#include "store/repository/tasks/task_log_store.h"
#include "tasks/depthcapture/service.h"
#include "tasks/taskbinding/task_output_delivery.h"
#include "workbench/canvasworkflow/workspace_workflows.h"

namespace zolvex::app {

Foundation::Foundation() = default;
Foundation::~Foundation() = default;

void BuildFoundation(Foundation& into, ServiceOptions& o, FoundationPlugins plugins) {
  const Clock& clock = o.clock != nullptr ? *o.clock : RealClock();
  const bool local = o.mode == "local";
  // The platform (switches, limits, rates and slots) reads only the
  // settings: the request scope, the application and its task worker ask
  // it, so it comes first.
  into.platform = NewWorkspacePlatform(o.repo, local, clock);
  o.platform = into.platform.get();
  // The resource store (file quota, assets, uploads, deletion outbox): its
  // clean-up spares the files the appearance settings name, so the caller
  // builds those before; its deletion loop takes the runtime's last slot.
  into.resources =
      std::make_unique<WorkspaceResources>(WorkspaceResources::Deps{.runtime = o.runtime,
                                                                    .repo = o.repo,
                                                                    .data_dir = o.data_dir,
                                                                    .local_mode = local,
                                                                    .clock = o.clock,
                                                                    .tools = o.tools,
                                                                    .appearance = o.appearance,
                                                                    .log = o.log});
  o.resources = into.resources.get();
  // The canvas store shares the resource store's lock, quotas and deletion.
  into.canvas = into.resources->NewCanvasStore();
  o.canvas = &*into.canvas;
  // The playback copies run as worker jobs of the runtime.
  into.playback = std::make_unique<PlaybackCopies>(*o.runtime, o.repo, o.data_dir, o.log);
  // The support trace and the diagnostic bundles name the brand the
  // appearance settings give now.
  into.diagnostics = std::make_unique<WorkspaceDiagnostics>(
      WorkspaceDiagnostics::Deps{.repo = o.repo,
                                 .data_dir = o.data_dir,
                                 .local_mode = local,
                                 .webview_profile_dir = o.webview_profile_dir,
                                 .clock = o.clock,
                                 .appearance = o.appearance,
                                 .log = o.log});
  o.diagnostics = into.diagnostics.get();
  // The plug-ins (the runtime over the repository's plug-in store, the
  // protocol registry over it) read the platform's switch and keep the
  // official plug-ins current as a start job of the runtime.
  into.plugins = std::make_unique<WorkspacePlugins>(
      WorkspacePlugins::Deps{.runtime = o.runtime,
                             .repo = o.repo,
                             .data_dir = o.data_dir,
                             .clock = o.clock,
                             .platform = into.platform.get(),
                             .places = std::move(plugins.places),
                             .official_updates = plugins.official_updates,
                             .log = o.log});
  o.plugins = into.plugins.get();
  // The prompt service, which the generation road compiles templates
  // through and the routes answer with.
  if (!o.prompts) {
    o.prompts = std::make_shared<const prompts::Service>(o.repo.value_or(repository::Repository()));
  }
  into.prompts = o.prompts;
}

AppServices::AppServices() = default;
AppServices::~AppServices() = default;

std::unique_ptr<Application> BuildApplication(AppServices& into, ServiceOptions o) {
  // The skills library's loops run on the runtime's worker.
  into.skills = o.skills;
  if (!into.skills) {
    into.skills = std::make_shared<skills::Service>(
        skills::Service::New(o.repo.value_or(repository::Repository()), o.data_dir,
                             [runtime = o.runtime](std::function<void(const Context&)> loop) {
                               return runtime->BackgroundWorkers().GoLoop(std::move(loop));
                             }));
  }
  o.skills = into.skills;

  // The assistant's models read the managed account's credential and the
  // plug-ins' protocols, both built before.
  assistant::AssistantModels::Deps models;
  models.data_dir = o.data_dir;
  models.managed_credential =
      [managed = o.managed]() -> Result<std::optional<modelcatalog::AssistantCredential>> {
    ZX_ASSIGN_OR_RETURN(std::optional<ManagedCredential> held, LookupManagedCredential(managed));
    if (!held) return std::optional<modelcatalog::AssistantCredential>();
    return std::optional<modelcatalog::AssistantCredential>(
        modelcatalog::AssistantCredential{held->api_key, held->base_url});
  };
  models.protocols = [plugins = o.plugins] { return plugins->ProtocolRegistry(); };
  into.assistant_models = std::make_unique<assistant::AssistantModels>(std::move(models));
  o.assistant_models = into.assistant_models.get();

  // The checks of pinned skills ask the assistant's models whether media
  // review can run, so they follow them.
  skills::AgentSkillChecks::Deps checks;
  checks.library = into.skills.get();
  checks.media_review_available = [models = into.assistant_models.get()] {
    auto snapshot = models->AssistantConfig();
    return snapshot && models->MediaReviewProvider(*snapshot).second.empty();
  };
  into.skill_checks = std::make_unique<skills::AgentSkillChecks>(std::move(checks));
  o.skill_checks = into.skill_checks.get();

  // The router of logical models reads the platform's switch and the
  // plug-ins' workflows; an invalidation raises the coordinator's version
  // unless the options stand in.
  modelcatalog::LogicalModelRoutes::Deps routes;
  routes.repo = o.repo;
  routes.clock = o.clock != nullptr ? o.clock : &RealClock();
  routes.ttl = o.route_catalog_ttl;
  routes.max_stale = o.route_catalog_max_stale;
  routes.bump_version = o.bump_route_catalog_version;
  if (!routes.bump_version) {
    routes.bump_version = [coordinator = o.platform->GetCoordinator()](const Context& ctx) {
      return coordinator->BumpRouteCatalogVersion(ctx);
    };
  }
  routes.frontend_models = [platform = o.platform] {
    return platform->FeatureEnabled("frontendModels");
  };
  if (o.mode == "local") {
    routes.local_model_config = [data_dir = o.data_dir] {
      return ReadLocalModelConfigOf(data_dir);
    };
  }
  routes.workflow = PluginWorkflowLookup(o.plugins->SharedRuntime());
  routes.log = o.log.WithComponent("app");
  into.logical_models = std::make_unique<modelcatalog::LogicalModelRoutes>(std::move(routes));
  o.logical_models = into.logical_models.get();

  // The project service, which the task service's admission asks.
  if (o.repo) {
    into.projects = std::make_unique<project::Service>(*o.repo);
    into.projects->SetLogger(o.log.WithComponent("project"));
    o.projects = into.projects.get();
  }
  // A succeeded task's outcome in its project, which the task road and the
  // output binding carry there.
  into.project_outcomes = std::make_unique<project::TaskOutcomes>(project::TaskOutcomes::Deps{
      .projects = o.projects,
      .data_dir = o.data_dir,
      .task_note =
          [repo = o.repo](const model::Task& task, std::string_view message) {
            if (repo)
              (void)repository::WriteTaskLog(*repo, task.user_id, task.id, model::kTaskLogInfo, message, "");
          },
      .not_initialized = WorkspaceNotInitialized,
      .log = o.log});
  o.project_outcomes = into.project_outcomes.get();

  // The turn ledger keeps a copy of the canvas store, so it follows it;
  // legacy turn files lie in the data folder's "assistant-turns".
  assistantturns::ServiceOptions turns;
  turns.store = std::shared_ptr<assistantturns::Store>(
      assistantturns::NewRepositoryStore(o.repo.value_or(repository::Repository())));
  turns.clock = o.clock != nullptr ? o.clock : &RealClock();
  if (!o.data_dir.empty()) turns.json_dir = o.data_dir / "assistant-turns";
  if (o.repo) turns.zadavu = std::make_shared<const canvas::Service>(*o.canvas);
  turns.log = o.log.WithComponent("app");
  into.turns = std::make_unique<assistantturns::Service>(std::move(turns));
  o.turns = into.turns.get();

  // The record the steps below fill; it keeps the options and the runtime
  // and clock they name.
  std::unique_ptr<Application> app(new Application(std::move(o)));
  Application& a = *app;
  const ServiceOptions& opts = a.options_;
  // From here each step is handed only what the steps before it built,
  // both while it is built and when its calls run.
  // The generation road reads only what the builder handed in; everything
  // below binds calls through it.
  a.generation_road_ = std::make_unique<GenerationRoad>(
      GenerationRoad::Deps{.repo = opts.repo,
                           .data_dir = opts.data_dir,
                           .local_mode = a.IsLocalMode(),
                           .clock = a.clock_,
                           .log = opts.log,
                           .runtime = &a.runtime_,
                           .platform = opts.platform,
                           .resources = &a.ResourceService(),
                           .plugins = opts.plugins,
                           .diagnostics = opts.diagnostics,
                           .text_replay = opts.text_replay,
                           .managed = opts.managed,
                           .prompts = opts.prompts,
                           .bind_media_client = opts.bind_media_client,
                           .completion = a.ImageCompletion(),
                           .swap_runners = opts.swap_runners});
  // The deliverer stores outputs through the road's media; the task views
  // of every later step project its deliveries.
  a.delivery_ = BuildDelivery(a.options_, a.runtime_, *a.clock_, *a.generation_road_);
  // The one completion save prepares a result through the preparation the
  // delivery step filled in and records a canvas generation's workflow
  // source through a compile port over the road alone, so the runs and the
  // recoveries below save through it with nothing built after it.
  a.completions_ =
      BuildCompletions(opts, a.runtime_, *a.clock_, *a.generation_road_, a.delivery_wakeup_);
  // Admission needs the road and the deliverer's views, and neither the
  // recoveries nor the worker.
  a.task_service_ = BuildTasks(opts, a.runtime_, *a.generation_road_, *a.delivery_.deliverer);
  // Retry, cancel and the media tools admit through the task service.
  a.requests_ = BuildTaskRequests(opts, a.runtime_, *a.generation_road_, *a.delivery_.downloads,
                                  a.delivery_wakeup_, a.ResourceService(), *a.task_service_);
  // The operations registry binds a call's session, when the call runs,
  // over the parts above (the canvas store, repository, clock, road,
  // deliverer, task service, retry and cancel, delivery wake-up, resource
  // service) and the services handed in (the assistant's models, projects,
  // turns, logical models, skills and their checks, the managed estimate).
  a.operations_ = BuildOperations(OperationSessionParts{.canvas = *opts.canvas,
                                                        .repo = opts.repo,
                                                        .clock = *a.clock_,
                                                        .data_dir = opts.data_dir,
                                                        .local_mode = a.IsLocalMode(),
                                                        .runtime = a.runtime_,
                                                        .settings = opts,
                                                        .road = *a.generation_road_,
                                                        .deliverer = *a.delivery_.deliverer,
                                                        .tasks = *a.task_service_,
                                                        .retry_cancel = *a.requests_.retry_cancel,
                                                        .delivery_wakeup = a.delivery_wakeup_,
                                                        .resources = a.ResourceService(),
                                                        .assistant_models = *opts.assistant_models,
                                                        .projects = opts.projects,
                                                        .turns = *opts.turns,
                                                        .logical_models = *opts.logical_models,
                                                        .skills = *opts.skills,
                                                        .skill_checks = *opts.skill_checks,
                                                        .server_pricing = opts.server_pricing},
                                  opts);
  // The output binding runs its binds through the registry.
  a.binding_ =
      BuildOutputBinding(opts, a.runtime_, *a.delivery_.deliverer, *a.operations_.registry);
  // The recoveries of failed tasks save, deliver and bind what they
  // recover, through the completions, the deliverer and the binding above.
  if (opts.repo) {
    a.recoveries_ = BuildRecoveries(opts, a.runtime_, *a.clock_, *a.generation_road_,
                                    *a.delivery_.deliverer, *a.delivery_.downloads,
                                    *a.task_service_, *a.completions_, *a.binding_.task_outputs);
  }
  // The workflow runs create, retry and cancel tasks and recover a cut
  // upscale through the recoveries.
  a.workflows_ = BuildWorkflows(opts, a.runtime_, *a.generation_road_, *a.delivery_.deliverer,
                                *a.task_service_, *a.requests_.retry_cancel,
                                *a.requests_.upscale_erase, a.recoveries_.result_recovery.get());
  // Depth capture stores its results through the resource service and
  // delivers its tasks through the binding's task outputs.
  a.depth_capture_ = BuildDepthCapture(opts, a.ResourceService(), *a.generation_road_,
                                       a.binding_.task_outputs.get());
  // Last the worker, whose runs reach every step above, and its
  // dispatcher's loop slot.
  a.task_worker_ = BuildTaskWorker(opts, a.runtime_, *a.generation_road_, a.completions_.get(),
                                   a.depth_capture_.get(), a.binding_.task_outputs.get());
  if (opts.repo) {
    // The worker's other loops, whose passes reach the steps above. The
    // delivery recovery retries deliveries, binds and the failed tasks'
    // recoveries.
    const DeliveryRecoveryParts pass{.settings = opts,
                                     .runtime = a.runtime_,
                                     .clock = *a.clock_,
                                     .road = *a.generation_road_,
                                     .wakeup = a.delivery_wakeup_,
                                     .deliverer = *a.delivery_.deliverer,
                                     .binder = *a.binding_.output_binder,
                                     .failed_videos = a.recoveries_.failed_videos.get()};
    LoopSpec recovery;
    recovery.name = "generation delivery recovery";
    recovery.run = [pass](const Context& ctx, const LoopPassRunner& runner) {
      RunDeliveryRecovery(pass, ctx, runner);
    };
    a.runtime_.FillLoop(LoopSlot::kDeliveryRecovery, std::move(recovery));
    // The scheduler keeps its own loop under the worker; this slot only
    // starts it, once per worker start.
    LoopSpec scheduler;
    scheduler.name = "workflow scheduler start";
    scheduler.run = [&workflows = *a.workflows_](const Context& ctx, const LoopPassRunner&) {
      workflows.StartScheduler(ctx);
    };
    a.runtime_.FillLoop(LoopSlot::kWorkflowScheduler, std::move(scheduler));
    a.runtime_.FillLoop(LoopSlot::kProviderCancellation,
                        ProviderCancellationLoop(*a.generation_road_, opts.data_dir,
                                                 a.runtime_.WorkerID(), *opts.repo));
  }
  return app;
}

void BuildAssistantTurnFlows(AssistantTurnFlows& into, Application& app,
                             WorkspaceDiagnostics& diagnostics, repository::Repository repo,
                             assistantturns::ScopeFactory scope, Logger log) {
  const assistantturns::Service* ledger = app.Options().turns;
  const assistantturns::DomainBinding sessions =
      [&over = app.OperationSessions()](
          const repository::Repository& handle) -> std::shared_ptr<ops::Domain> {
    return BindOperationSession(over, handle);
  };
  into.lifecycle.emplace(assistantturns::TurnLifecycle::Deps{
      ledger, repo, [&diagnostics] { return diagnostics.SupportTrace(); }, &app.GetClock(),
      std::move(log)});
  into.production.emplace(assistantturns::Production::Deps{ledger, repo, sessions});
  assistantturns::TurnMedia::Deps media;
  media.ledger = ledger;
  media.repo = repo;
  media.bind_domain = sessions;
  media.operations = &app.OperationRegistry();
  media.assistant_scope = std::move(scope);
  // A referenced asset or canvas must belong to the project of the turn's
  // canvas.
  media.project_reference = [projects = app.Options().projects, repo](
                                std::string_view user, std::string_view zadavu,
                                std::string_view kind, std::string_view id) -> Status {
    project::ProjectSearchPorts ports;
    ports.active_project = [projects](std::string_view u, std::string_view p) -> Status {
      if (projects == nullptr) return Fail(WorkspaceNotInitialized());
      ZX_RETURN_IF_ERROR(projects->Active(u, p));
      return Ok();
    };
    return project::ValidateProjectReference(repo, ports, user, zadavu, kind, id);
  };
  into.media.emplace(std::move(media));
}

}  // namespace zolvex::app
