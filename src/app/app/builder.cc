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
#include "app/app/recovered_image_completion.h"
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

namespace {

// The skills library, the assistant's models and the checks of pinned
// skills, which ask the models whether media review can run.
void BuildAssistantServices(AppServices& into, ServiceOptions& o) {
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
}

// The router of logical models reads the platform's switch and the
// plug-ins' workflows; an invalidation raises the coordinator's version
// unless the options stand in.
void BuildLogicalModelRoutes(AppServices& into, ServiceOptions& o) {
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
}

// The project service, which the task service's admission asks, a
// succeeded task's outcome in its project, and the turn ledger, which
// keeps a copy of the canvas store.
void BuildProjectsAndTurns(AppServices& into, ServiceOptions& o) {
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
              (void)repository::WriteTaskLog(*repo, task.user_id, task.id, model::kTaskLogInfo,
                                             message, "");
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
}

// The worker's other loops, whose passes reach the parts built before.
// The delivery recovery retries deliveries, binds and the failed tasks'
// recoveries; the scheduler keeps its own loop under the worker, and its
// slot only starts it, once per worker start.
void FillWorkerLoops(const DeliveryRecoveryParts& pass,
                     canvasworkflow::WorkspaceWorkflows& workflows, const GenerationRoad& road,
                     const ServiceOptions& o) {
  LoopSpec recovery;
  recovery.name = "generation delivery recovery";
  recovery.run = [pass](const Context& ctx, const LoopPassRunner& runner) {
    RunDeliveryRecovery(pass, ctx, runner);
  };
  pass.runtime.FillLoop(LoopSlot::kDeliveryRecovery, std::move(recovery));
  LoopSpec scheduler;
  scheduler.name = "workflow scheduler start";
  scheduler.run = [&workflows](const Context& ctx, const LoopPassRunner&) {
    workflows.StartScheduler(ctx);
  };
  pass.runtime.FillLoop(LoopSlot::kWorkflowScheduler, std::move(scheduler));
  pass.runtime.FillLoop(
      LoopSlot::kProviderCancellation,
      ProviderCancellationLoop(road, o.data_dir, pass.runtime.WorkerID(), *o.repo));
}

}  // namespace

std::unique_ptr<Application> BuildApplication(AppServices& into, ServiceOptions o) {
  BuildAssistantServices(into, o);
  BuildLogicalModelRoutes(into, o);
  BuildProjectsAndTurns(into, o);

  // From here each part is built into a local from what was built before
  // it, and the record is made last over all of them, so no part can reach
  // one built after it. The settings live where the parts keep a reference
  // to them, and the record takes them whole.
  auto settings = std::make_unique<ServiceOptions>(std::move(o));
  ServiceOptions& opts = *settings;
  WorkspaceRuntime& runtime = *opts.runtime;
  const Clock& clock = opts.clock != nullptr ? *opts.clock : RealClock();
  const bool local = opts.mode == "local";
  asset::Service& resources = opts.resources->Assets();
  auto wakeup = std::make_unique<resource::WakeQueue>();
  // A recovered image saves through the completions, which are built over
  // the road that holds it; it is bound once they exist.
  auto image_completion = std::make_shared<RecoveredImageCompletion>();

  // The generation road reads only what the builder handed in; everything
  // below binds calls through it.
  auto road = std::make_unique<GenerationRoad>(
      GenerationRoad::Deps{.repo = opts.repo,
                           .data_dir = opts.data_dir,
                           .local_mode = local,
                           .clock = &clock,
                           .log = opts.log,
                           .runtime = &runtime,
                           .platform = opts.platform,
                           .resources = &resources,
                           .plugins = opts.plugins,
                           .diagnostics = opts.diagnostics,
                           .text_replay = opts.text_replay,
                           .managed = opts.managed,
                           .prompts = opts.prompts,
                           .bind_media_client = opts.bind_media_client,
                           .completion = image_completion,
                           .image_runner = opts.image_runner});
  // The deliverer stores outputs through the road's media; the task views
  // of every later part project its deliveries.
  DeliveryParts delivery = BuildDelivery(opts, runtime, clock, *road);
  // The one completion save prepares a result through the preparation the
  // delivery step filled in and records a canvas generation's workflow
  // source through a compile port over the road alone.
  std::unique_ptr<resource::TaskCompletions> completions =
      BuildCompletions(opts, runtime, clock, *road, *wakeup);
  image_completion->Bind(*road, completions.get());
  // Admission needs the road and the deliverer's views, and neither the
  // recoveries nor the worker.
  std::shared_ptr<const task::Service> tasks =
      BuildTasks(opts, runtime, *road, *delivery.deliverer);
  // Retry, cancel and the media tools admit through the task service.
  TaskRequestParts requests =
      BuildTaskRequests(opts, runtime, *road, *delivery.downloads, *wakeup, resources, *tasks);
  // The operations registry binds a call's session, when the call runs,
  // over the parts above and the services handed in.
  OperationParts operations =
      BuildOperations(OperationSessionParts{.canvas = *opts.canvas,
                                            .repo = opts.repo,
                                            .clock = clock,
                                            .data_dir = opts.data_dir,
                                            .local_mode = local,
                                            .runtime = runtime,
                                            .settings = opts,
                                            .road = *road,
                                            .deliverer = *delivery.deliverer,
                                            .tasks = *tasks,
                                            .retry_cancel = *requests.retry_cancel,
                                            .delivery_wakeup = *wakeup,
                                            .resources = resources,
                                            .assistant_models = *opts.assistant_models,
                                            .projects = opts.projects,
                                            .turns = *opts.turns,
                                            .logical_models = *opts.logical_models,
                                            .skills = *opts.skills,
                                            .skill_checks = *opts.skill_checks,
                                            .server_pricing = opts.server_pricing},
                      opts);
  // The output binding runs its binds through the registry.
  OutputBindingParts binding =
      BuildOutputBinding(opts, runtime, *delivery.deliverer, *operations.registry);
  // The recoveries of failed tasks save, deliver and bind what they
  // recover, through the completions, the deliverer and the binding above.
  RecoveryParts recoveries;
  if (opts.repo) {
    recoveries = BuildRecoveries(opts, runtime, clock, *road, *delivery.deliverer,
                                 *delivery.downloads, *tasks, *completions, *binding.task_outputs);
  }
  // The workflow runs create, retry and cancel tasks and recover a cut
  // upscale through the recoveries.
  std::unique_ptr<canvasworkflow::WorkspaceWorkflows> workflows =
      BuildWorkflows(opts, runtime, *road, *delivery.deliverer, *tasks, *requests.retry_cancel,
                     *requests.upscale_erase, recoveries.result_recovery.get());
  // Depth capture stores its results through the resource service and
  // delivers its tasks through the binding's task outputs.
  std::shared_ptr<depthcapture::Service> depth =
      BuildDepthCapture(opts, resources, *road, binding.task_outputs.get());
  // Last the worker, whose runs reach every part above, and its
  // dispatcher's loop slot; then the worker's other loops.
  std::unique_ptr<TaskWorker> worker = BuildTaskWorker(opts, runtime, *road, completions.get(),
                                                       depth.get(), binding.task_outputs.get());
  if (opts.repo) {
    FillWorkerLoops(DeliveryRecoveryParts{.settings = opts,
                                          .runtime = runtime,
                                          .clock = clock,
                                          .road = *road,
                                          .wakeup = *wakeup,
                                          .deliverer = *delivery.deliverer,
                                          .binder = *binding.output_binder,
                                          .failed_videos = recoveries.failed_videos.get()},
                    *workflows, *road, opts);
  }
  return std::unique_ptr<Application>(
      new Application(std::move(settings), ApplicationParts{.delivery_wakeup = std::move(wakeup),
                                                            .generation_road = std::move(road),
                                                            .delivery = std::move(delivery),
                                                            .completions = std::move(completions),
                                                            .task_service = std::move(tasks),
                                                            .requests = std::move(requests),
                                                            .operations = std::move(operations),
                                                            .binding = std::move(binding),
                                                            .recoveries = std::move(recoveries),
                                                            .workflows = std::move(workflows),
                                                            .depth_capture = std::move(depth),
                                                            .task_worker = std::move(worker)}));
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
