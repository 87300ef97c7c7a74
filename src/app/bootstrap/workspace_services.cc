#include "app/bootstrap/workspace_services.h"

#include <boost/json.hpp>
#include <mutex>
#include <optional>
#include <utility>

#include "agents/agentops/assistant_scope.h"
#include "agents/assistantturns/continuation_pass.h"
#include "agents/assistantturns/ledger.h"
#include "agents/assistantturns/production.h"
#include "agents/assistantturns/turn_lifecycle.h"
#include "agents/assistantturns/turn_media.h"
#include "agents/assistantturns/turn_outputs.h"
#include "agents/ops/generation_orders.h"
#include "agents/ops/generation_targets.h"
#include "agents/ops/skill_scripts.h"
#include "agents/project/project_reads.h"
#include "agents/project/service.h"
#include "agents/skills/agent_skill_checks.h"
#include "agents/skills/service.h"
#include "app/app/application.h"
#include "app/app/assistant_passes.h"
#include "app/app/builder.h"
#include "app/app/creation_runs.h"
#include "app/app/generation_road.h"
#include "app/app/operation_session.h"
#include "app/app/playback_copies.h"
#include "app/app/text_replay.h"
#include "app/app/user_facing.h"
#include "app/app/workspace_diagnostics.h"
#include "app/app/workspace_platform.h"
#include "app/app/workspace_plugins.h"
#include "app/app/workspace_resources.h"
#include "app/bootstrap/routed_provider_config.h"
#include "app/handler/agent_access.h"
#include "app/handler/agent_proxy_routes.h"
#include "app/handler/plugin_routes.h"
#include "base/buildinfo/buildinfo.h"
#include "base/kernel/app_error.h"
#include "base/kernel/env.h"
#include "base/kernel/json.h"
#include "diagnostics/diagnostics/bundle/export_request_json.h"
#include "diagnostics/environment/inspect.h"
#include "library/admin/call_log.h"
#include "library/appearance/service.h"
#include "library/eagle/client.h"
#include "library/prompts/service.h"
#include "media/mediaread/records.h"
#include "providers/generation/json_map.h"
#include "providers/generation/managed/channel_model_lists.h"
#include "providers/generation/managed/managed_client.h"
#include "providers/generation/managed/managed_credentials.h"
#include "providers/generation/protocols/channel_catalog_fetch.h"
#include "providers/generation/protocols/protocol_transport_binding.h"
#include "providers/generation/text/text_task.h"
#include "providers/modelcatalog/routing/configured_models.h"
#include "providers/modelcatalog/routing/logical_model_routes.h"
#include "providers/plugins/curated.h"
#include "providers/plugins/partners.h"
#include "providers/plugins/runtime.h"
#include "providers/plugins/updates.h"
#include "providers/workspace/owner.h"
#include "providers/workspace/provider_config.h"
#include "tasks/managed/media_client.h"
#include "tasks/managed/service.h"
#include "tasks/task/local_timeline_jobs.h"
#include "tasks/task/result_recovery.h"
#include "tasks/textreplay/service.h"
#include "workbench/canvasworkflow/catalogue.h"
#include "workbench/canvasworkflow/runs.h"
#include "workbench/canvasworkflow/workspace_workflows.h"
#include "workbench/conversation/service.h"
#include "workbench/creation/service.h"

namespace zolvex::bootstrap {
namespace {

namespace json = boost::json;

// Who a request acts for: the workspace owner as the workspace rows name
// it (read once, see KeptOwners); the policy and the switches as the
// platform does.
class Scope final : public handler::RequestScope {
 public:
  Scope(platform::Service* platform, const workspace::Owners* owners)
      : platform_(platform), owners_(owners) {}
  Result<model::User> LocalWorkspaceOwner() override {
    return owners_.LocalWorkspaceOwner(Context::Background());
  }
  Result<model::User> WorkspaceOwner(std::string_view workspace_id) override {
    return owners_.WorkspaceOwner(Context::Background(), workspace_id);
  }
  Result<platform::RuntimePolicySetting> RuntimePolicy() override {
    return platform_->RuntimePolicy();
  }
  Result<platform::PublicFeatureAvailability> FeatureAvailability() override {
    return platform_->FeatureAvailability();
  }
  Status RequireFeature(std::string_view key) override { return platform_->RequireFeature(key); }

 private:
  platform::Service* platform_;
  const workspace::KeptOwners owners_;
};

class Relay final : public handler::CustomRelayPort {
 public:
  explicit Relay(const managed::Service* managed) : managed_(managed) {}
  Result<std::string> ResolveCustomRelayAPIKey(std::string_view target,
                                               std::string_view caller_key) override {
    return app::ResolveCustomRelayAPIKey(managed_, target, caller_key);
  }
  std::string UserFacingErrorMessage(const Error& error) override {
    return app::UserFacingErrorMessage(error);
  }
  std::string UserFacingProviderHTTPError(int status, std::string_view status_text,
                                          std::string_view body) override {
    return app::UserFacingProviderHTTPError(status, status_text, body);
  }

 private:
  const managed::Service* managed_;
};

// The plug-in centre of the routes over the application's plug-in bridges.
class PluginCenterBridge final : public handler::PluginCenter {
 public:
  explicit PluginCenterBridge(app::WorkspacePlugins* plugins) : plugins_(plugins) {}
  plugins::Service PluginDomain() override { return plugins_->Domain(); }
  Result<std::vector<plugins::View>> PluginsForUser(const model::User& user) override {
    return plugins_->ForUser(&user);
  }
  std::string PluginRegistryNotice() override { return plugins_->RegistryNotice(); }
  bool PluginRecoveryOffered() override { return plugins_->RecoveryOffered(); }
  Result<std::string> RecoverPluginRegistry(const model::User& user) override {
    return plugins_->RecoverDamagedRegistry(&user);
  }
  Status RequireAdmin(const model::User& user) override { return admin::RequireAdmin(&user); }
  Status RequirePluginForUser(std::string_view user_id, std::string_view plugin_id) override {
    return plugins_->RequireForUser(user_id, plugin_id);
  }
  Result<plugins::AdminStateView> SetPluginPlatformAvailability(const model::User& user,
                                                                std::string_view plugin_id,
                                                                bool available) override {
    return plugins_->SetPlatformAvailability(&user, plugin_id, available);
  }
  Result<plugins::StateView> SetUserPluginEnabled(const model::User& user,
                                                  std::string_view plugin_id,
                                                  bool enabled) override {
    return plugins_->SetUserEnabled(&user, plugin_id, enabled);
  }
  Result<plugins::View> InstallPluginForAdmin(const model::User& user, std::string_view package,
                                              std::string_view file_name) override {
    return plugins_->InstallForAdmin(&user, package, file_name);
  }
  Status UninstallPluginForAdmin(const model::User& user, std::string_view plugin_id) override {
    return plugins_->UninstallForAdmin(&user, plugin_id);
  }
  Result<boost::json::array> SearchMarket(const Context& ctx, std::string_view query,
                                          const std::vector<std::string>& registries) override {
    const auto rows = plugins_->Domain().SearchMarket(
        ctx, query, registries.empty() ? std::string_view() : registries.front());
    return boost::json::parse(plugins::MarketPluginItemsToJson(rows)).as_array();
  }
  Result<boost::json::object> PartnerCatalogSnapshot(const Context& ctx,
                                                     std::string_view registry) override {
    return boost::json::parse(plugins::PartnerCatalogToJson(
                                  plugins_->Domain().PartnerCatalogSnapshot(ctx, registry)))
        .as_object();
  }
  Result<boost::json::object> InstallMissingLiveBuiltins(const Context& ctx,
                                                         std::string_view registry) override {
    plugins::Service domain = plugins_->Domain();
    if (const std::optional<Error>& paused = domain.OffReason()) return Fail(*paused);
    boost::json::object errors;
    for (auto& [id, message] : domain.InstallMissingLiveBuiltins(ctx, registry)) {
      errors[id] = message;
    }
    return errors;
  }
  Result<std::pair<std::string, std::string>> ResolvePartnerIconFile(
      std::string_view plugin_id, std::string_view hash) override {
    return plugins_->Domain().ResolvePartnerIconFile(plugin_id, hash);
  }
  Result<boost::json::value> CheckUpdates(const Context& ctx, std::string_view registry) override {
    return boost::json::parse(
        plugins::UpdateCheckToJson(plugins_->Domain().CheckUpdates(ctx, registry)));
  }
  Result<std::string> FetchMarketReadme(const Context& ctx, std::string_view plugin_id,
                                        const std::vector<std::string>& registries) override {
    return plugins_->Domain().FetchMarketReadme(
        ctx, plugin_id, registries.empty() ? std::string_view() : registries.front());
  }

 private:
  app::WorkspacePlugins* plugins_;
};

// The environment check runs on the workspace's data folder; previews and
// exports are the application's bundle service over the request as the
// page or the shell sent it. A body that does not read as a request is the
// caller's mistake (400), not the service's.
class DiagnosticsPort final : public handler::DiagnosticsService {
 public:
  DiagnosticsPort(std::filesystem::path data_dir, diagnostics::Service* bundles)
      : data_dir_(std::move(data_dir)), bundles_(bundles) {}
  Result<json::value> Inspect(const Context& ctx, bool repair) override {
    environment::Report report = environment::Inspect(ctx, data_dir_.string(), repair);
    return ParseJson(environment::EncodeReport(report));
  }
  Result<json::value> Preview(const model::User& user, const json::object& body) override {
    ZX_ASSIGN_OR_RETURN(diagnostics::ExportRequest request, Request(body));
    ZX_ASSIGN_OR_RETURN(diagnostics::Preview preview, bundles_->PreviewBundle(user.id, request));
    return ParseJson(diagnostics::PreviewJson(preview));
  }
  Result<handler::DiagnosticBundle> Export(const model::User& user,
                                           const json::object& body) override {
    ZX_ASSIGN_OR_RETURN(diagnostics::ExportRequest request, Request(body));
    ZX_ASSIGN_OR_RETURN(diagnostics::Bundle bundle, bundles_->Export(user.id, request));
    return handler::DiagnosticBundle{std::move(bundle.bundle_id), std::move(bundle.file_name),
                                     std::move(bundle.data)};
  }

 private:
  static Result<diagnostics::ExportRequest> Request(const json::object& body) {
    auto request = diagnostics::DecodeExportRequest(WriteJson(body));
    if (!request) {
      AppError e = WrapAppError(400, request.error().Text(), request.error());
      e.reason = "invalid_argument";
      return Fail(e);
    }
    return request;
  }

  std::filesystem::path data_dir_;
  diagnostics::Service* bundles_;
};

}  // namespace

// Declared in the order Build makes them: destroyed in reverse, the
// route ports before the services they call and the application service
// after everything built over it.
struct WorkspaceServices::Parts {
  repository::Repository repo;
  std::filesystem::path data_dir;
  // The background worker and the shared locks; built first, since every
  // service that runs background work or takes a shared lock is handed it.
  std::unique_ptr<app::WorkspaceRuntime> runtime;
  // Read connections beside repo's writer, set before anything reads.
  std::shared_ptr<sqldb::ReaderPool> readers;
  // The owners of the workspace rows, over `repo` and the readers.
  workspace::Owners owners{repo, &readers};
  std::shared_ptr<appearance::Service> appearance;
  // The platform, the resource and canvas stores, the playback copies, the
  // diagnostics, the plug-ins and the prompt service.
  app::Foundation foundation;
  // The streamed text of text tasks: one service for the application and
  // the routes, so every reader shares one read cache.
  std::unique_ptr<textreplay::Service> text_replay;
  std::shared_ptr<handler::ProviderConfig> provider_config;
  std::shared_ptr<managed::Service> managed;
  // The skills library of the workspace, over the runtime's worker.
  std::shared_ptr<skills::Service> skills;
  // What the application's builder makes for it: the assistant's models,
  // the skill checks, the logical-model router, the project service and
  // the turn ledger.
  app::AppServices built;
  // The assistant's flows over the application's ledger and operation
  // sessions: built after the application and declared before it, since
  // they call into it; the destructor joins the runtime's worker, whose
  // recovery loop runs the continuations' pass and the idle-turn reaper,
  // before any of them goes.
  app::AssistantTurnFlows assistant;
  std::optional<assistantturns::ContinuationPass> continuations;
  // Where the application's recovery loop finds the two above, filled once
  // they are built.
  app::AssistantPasses assistant_passes;
  std::unique_ptr<app::Application> app;
  std::unique_ptr<Scope> scope;
  // The model lists of the channels the settings page configures.
  std::optional<generation::ChannelModelLists> channel_models;
  std::unique_ptr<Relay> relay;
  // The project detail and chapter workspace over the project and task
  // services.
  std::optional<project::ProjectReads> project_reads;
  std::unique_ptr<PluginCenterBridge> plugin_center;
  // The connector routes' client of the Eagle library on this machine.
  eagle::Client eagle;
  // The one conversation service of the workspace, over its repository.
  std::shared_ptr<const conversation::Service> conversations;
  // The creation runs, over the task service and the storage mutex.
  std::shared_ptr<const creation::Service> creation_runs;
  handler::Services routes;
};

namespace {

using Parts = WorkspaceServices::Parts;

// The provider configuration store of the data folder, and the same as
// the managed account reads it.
struct ProviderStores {
  workspace::ProviderConfig store;
  std::shared_ptr<const workspace::ProviderConfig> provider;
};

// The runtime, the appearance settings, the application's options and the
// services below the application (the foundation), then the text replay
// store.
app::ServiceOptions BuildBelowApplication(Parts& p, const WorkspaceServicesConfig& config) {
  p.repo = config.repo;
  p.readers = config.readers;
  p.data_dir = config.data_dir;
  // The runtime first: every service below that runs background work,
  // fills a loop slot or takes a shared lock is handed it.
  p.runtime = std::make_unique<app::WorkspaceRuntime>(app::RuntimeOptions{.log = config.log});

  // The appearance settings: one object answers the application and the
  // public routes; the resource store's clean-up spares the files they
  // name and the diagnostics name their brand, so they come before both.
  p.appearance = appearance::NewRepositoryService(p.repo, p.data_dir);

  // The application's options, which the builder below points at each
  // service it builds.
  app::ServiceOptions options;
  options.repo = p.repo;
  options.readers = config.readers;
  options.data_dir = p.data_dir;
  options.webview_profile_dir = config.webview_profile_dir;
  options.mode = "local";
  options.log = config.log;
  options.runtime = p.runtime.get();
  options.appearance = p.appearance.get();

  // The services below the application, in the builder's order: the
  // platform, the resource store with the canvas store over it, the
  // playback copies, the diagnostics, the plug-ins and the prompt service.
  app::BuildFoundation(p.foundation, options);

  // The text replay store, over the repository, whose task log it writes.
  p.text_replay = std::make_unique<textreplay::Service>(p.repo);
  // Its sweep is the runtime's first loop, hourly from each start.
  p.runtime->FillLoop(app::LoopSlot::kTextReplayCleanup,
                      app::TextReplayCleanupLoop(p.text_replay.get(), config.log));
  return options;
}

// The provider configuration store, the managed account over it and the
// skills library, which the application is built over.
Result<ProviderStores> BuildAccountAndSkills(Parts& p) {
  // The provider configuration store of the data folder.
  ZX_ASSIGN_OR_RETURN(workspace::ProviderConfig store,
                      workspace::ProviderConfig::New(p.data_dir.string()));
  auto provider = std::make_shared<const workspace::ProviderConfig>(store);

  // The managed account service: its saved connection is read, nothing is
  // written or started until a sign-in or a recovery asks.
  managed::Settings managed_settings;
  managed_settings.data_dir = p.data_dir;
  managed_settings.provider = provider;
  managed_settings.client_version = buildinfo::Current().version;
  // The catalogue's periodic pass runs as a loop of the background worker.
  managed_settings.start_loop = [runtime =
                                     p.runtime.get()](std::function<void(const Context&)> loop) {
    return runtime->BackgroundWorkers().GoLoop(std::move(loop));
  };
  ZX_ASSIGN_OR_RETURN(std::unique_ptr<managed::Service> account,
                      managed::Service::New(std::move(managed_settings)));
  p.managed = std::move(account);

  // The skills library; its loops run on the runtime's worker, and the
  // application's skill checks read it, so it comes before the application.
  p.skills = std::make_shared<skills::Service>(skills::Service::New(
      p.repo, p.data_dir, [runtime = p.runtime.get()](std::function<void(const Context&)> loop) {
        return runtime->BackgroundWorkers().GoLoop(std::move(loop));
      }));
  // A whole-program test's GitHub on loopback, in test builds only.
  if (auto github = skills::TestGitHubSource(ProcessEnv())) p.skills->SetGitHubSource(github);
  return ProviderStores{std::move(store), std::move(provider)};
}

// The application service over everything above, its plug-ins checked, the
// configuration's logical models synchronised, and the provider
// configuration as the routes see it.
Status BuildTheApplication(Parts& p, app::ServiceOptions options, ProviderStores stores,
                           const Logger& log) {
  // The application service over everything above, through the builder,
  // which first makes the services it is built over (the assistant's
  // models, the skill checks, the logical-model router, the project service
  // and the turn ledger); the service builds in its turn the deliverer, the
  // task road and the members over them, and fills its loop slots.
  options.skills = p.skills;
  options.text_replay = p.text_replay.get();
  options.managed = p.managed.get();
  options.refresh_managed_catalog =
      [account =
           p.managed.get()](const Context& ctx) -> Result<std::vector<task::ManagedCatalogEntry>> {
    ZX_ASSIGN_OR_RETURN(std::vector<managed::CatalogModel> models, account->RefreshCatalog(&ctx));
    std::vector<task::ManagedCatalogEntry> out;
    out.reserve(models.size());
    for (managed::CatalogModel& m : models) {
      out.push_back({std::move(m.id), std::move(m.supported_endpoint_types),
                     std::move(m.display_name), std::move(m.pricing)});
    }
    return out;
  };
  // Generation calls reach the managed service through its media client,
  // on the clock the application keeps; a caller that brought a maker of
  // its own keeps it.
  const Clock* media_clock = options.clock != nullptr ? options.clock : &RealClock();
  options.bind_media_client = [media_clock](const Context& ctx) {
    if (generation::HasMediaClientFactory(ctx)) return ctx;
    managed::MediaClientOptions media;
    media.clock = media_clock;
    return generation::WithMediaClientFactory(ctx, managed::MediaClientFactoryFor(media));
  };
  // Estimates of orders on the managed channel are the managed service's.
  options.server_pricing =
      [account = p.managed.get()](
          const Context& ctx,
          const app::PricingEstimateRequest& request) -> Result<app::PricingEstimateResponse> {
    if (account == nullptr) return Fail("zolvex connection unavailable");
    ZX_ASSIGN_OR_RETURN(std::vector<managed::PricingEstimateTarget> targets,
                        managed::PricingEstimateTargetsFromJson(request.targets_json));
    ZX_ASSIGN_OR_RETURN(managed::PricingEstimateAnswer answer,
                        account->EstimatePricing(&ctx, targets));
    return app::PricingEstimateResponse{std::move(answer.items_json),
                                        std::move(answer.summary_json)};
  };
  // The assistant's background steps run in the application's recovery
  // loop, which starts only with the worker; their slot is filled below,
  // once the flows exist.
  options.assistant_passes = &p.assistant_passes;
  p.app = app::BuildApplication(p.built, std::move(options));
  // The provider configuration as the routes see it: its logical models
  // reach route selection through the database, and a save drops the
  // router's cached catalogue.
  p.provider_config = RoutedProviderConfig(
      handler::StoredProviderConfig(std::move(stores.store)), p.repo,
      [&router = p.built.logical_models->router()] { router.Invalidate(Context::Background()); });
  ZX_RETURN_IF_ERROR(p.foundation.plugins->Validate());
  // The configuration's logical models as the database last missed them
  // (a save whose rows could not be written, a file from another machine).
  SyncConfiguredLogicalModels(*stores.provider, p.repo, log);
  return Ok();
}

// What a workspace must hold before it opens: the prompt templates, the
// built-in project workflow, the skills library's contents and the plug-in
// skill hook.
Status SeedWorkspace(Parts& p, const Logger& log) {
  // The prompt templates: a workspace without any gets the built-in ones;
  // a failure leaves the built-in defaults answering and is only logged.
  if (Status seeded = p.foundation.prompts->EnsureDefaultPromptTemplates(); !seeded) {
    log.Warn("提示词模板初始化失败：" + seeded.error().Text());
  }

  // The built-in production workflow of short-drama projects, written once;
  // a workspace that cannot hold it does not open.
  const project::Service* projects = p.built.projects.get();
  if (projects == nullptr) return Fail(app::WorkspaceNotInitialized());
  ZX_RETURN_IF_ERROR(projects->EnsureBuiltinTemplate());

  // The skills library's contents: the shipped skills are written into the
  // catalogue, skills of the withdrawn local folder are retired, and every
  // skill that lacks a package (or a shipped skill whose text changed) gets
  // a version. A workspace whose skills cannot be brought in line does not
  // open.
  ZX_RETURN_IF_ERROR(p.skills->EnsureBuiltinSkills());
  ZX_RETURN_IF_ERROR(p.skills->RetireExternalSkills());
  ZX_RETURN_IF_ERROR(p.skills->EnsureSkillPackages());
  // What an upload cut by a stopped process left goes; a failure only
  // keeps the files for the next start.
  if (auto swept = p.skills->SweepLeftoverPackages(std::chrono::system_clock::now()); !swept) {
    log.Warn("清理未完成上传的技能文件失败：" + swept.error().Text());
  } else {
    for (const std::string& path : *swept) log.Info("已清理未完成上传的技能文件 " + path);
  }
  // Plug-ins carrying skill folders keep matching library skills: the hook
  // is told of every plug-in live now, then after each publish.
  if (std::shared_ptr<plugins::PluginRuntime> plugin_runtime =
          p.foundation.plugins->SharedRuntime()) {
    plugin_runtime->SetSkillSyncHook(
        [skills = p.skills](const std::string& id, const std::string& name,
                            const std::string& version, const std::vector<std::string>& dirs,
                            bool enabled) {
          skills->ApplyPluginSkills(id, name, version, enabled, dirs);
        });
  }
  return Ok();
}

// The assistant's flows over the application, then the continuations'
// pass, and the slot of the application's recovery loop filled with them.
void BuildAssistantFlows(Parts& p, const WorkspaceServicesConfig& config) {
  // The assistant's flows, through the application's builder: the turn
  // lifecycle marks the support trace, the production confirms plans
  // through the operation sessions, the turn media read through them and
  // the registry; then the continuations' pass claims through the
  // production's gate and submits to the agent host.
  app::Application* app = p.app.get();
  const assistantturns::Service* ledger = p.built.turns.get();
  // The assistant's per-turn scope over the application's registry, for
  // the first read of a native history source.
  assistantturns::ScopeFactory assistant_scope =
      [registry = &app->OperationRegistry()](const assistantturns::ScopeRequest& request)
      -> Result<std::shared_ptr<const ops::Authorizer>> {
    auto scope = std::make_shared<agentops::AssistantScope>(registry);
    scope->permission_mode = request.permission_mode;
    scope->zadavu_id = request.zadavu_id;
    scope->asset_ids.insert(request.asset_ids.begin(), request.asset_ids.end());
    scope->zadavu_ids.insert(request.zadavu_ids.begin(), request.zadavu_ids.end());
    scope->project_reference = request.project_reference;
    return std::shared_ptr<const ops::Authorizer>(std::move(scope));
  };
  app::BuildAssistantTurnFlows(p.assistant, *app, *p.foundation.diagnostics, p.repo,
                               std::move(assistant_scope), config.log.WithComponent("app"));
  assistantturns::ContinuationPassPorts passes;
  passes.pending = [ledger](const std::string& after, int limit) {
    return ledger->PendingContinuations(after, limit);
  };
  // A production continuation submits its plan's next ready targets and
  // goes on only once nothing of the plan is left to wait for.
  passes.claim = [ledger, production = &*p.assistant.production](const std::string& user_id,
                                                                 const std::string& id) {
    return ledger->ClaimContinuation(
        user_id, id,
        [production](const repository::Repository& tx, const model::AssistantContinuation& row) {
          return production->PrepareAssistantProduction(tx, row);
        });
  };
  passes.submitter = [host = config.assistant_host,
                      lifecycle =
                          &*p.assistant.lifecycle]() -> assistantturns::ContinuationSubmitter {
    assistantruntime::Host* running = host ? host() : nullptr;
    if (running == nullptr) return nullptr;
    return handler::AssistantContinuationSubmitter(
        [lifecycle](const std::string& turn_id) {
          return lifecycle->FinalizeAssistantTurn(turn_id);
        },
        running);
  };
  passes.run_task = [runtime = p.runtime.get()](std::function<void()> job) {
    return runtime->BackgroundWorkers().GoTask(std::move(job));
  };
  passes.draining = [runtime = p.runtime.get()] { return runtime->IsDraining(); };
  passes.log = config.log.WithComponent("app");
  p.continuations.emplace(std::move(passes));
  p.assistant_passes.Fill(*p.continuations, *p.assistant.lifecycle);
}

// The creation conversations and the creation runs.
Status BuildCreation(Parts& p) {
  // The creation conversations, stored in the workspace database.
  p.conversations = std::make_shared<const conversation::Service>(
      conversation::Service::New(&p.repo, p.app->GetClock()));

  // The creation runs admit their tasks through the task service.
  app::CreationRunDeps creation;
  creation.repo = p.repo;
  creation.tasks = &p.app->TaskService();
  creation.storage_lock = &p.runtime->StorageMutex();
  creation.runtime_policy = [local = p.app->IsLocalMode()](const repository::Repository& repo) {
    return app::WorkspaceRuntimePolicy(repo, local);
  };
  creation.data_dir = p.data_dir;
  ZX_ASSIGN_OR_RETURN(creation::Service runs, app::NewCreationRuns(creation));
  p.creation_runs = std::make_shared<const creation::Service>(std::move(runs));
  return Ok();
}

// What the route tree is handed: the request scope, the route ports and
// the services above.
void BuildRouteServices(Parts& p) {
  // What the route tree is handed.
  p.scope = std::make_unique<Scope>(p.foundation.platform.get(), &p.owners);
  p.channel_models.emplace(generation::ChannelModelLists::Deps{
      [&road = p.app->Generation()] { return road.ReadLocalModelConfig(); }, {}});
  p.relay = std::make_unique<Relay>(p.managed.get());
  p.project_reads.emplace(
      project::ProjectReads::Deps{p.built.projects.get(), &p.app->TaskService()});
  p.plugin_center = std::make_unique<PluginCenterBridge>(p.foundation.plugins.get());
  handler::Services& r = p.routes;
  r.scope = p.scope.get();
  r.platform = p.foundation.platform.get();
  r.repo = &p.repo;
  r.assets = &p.foundation.resources->Assets();
  r.uploads = &p.foundation.resources->Uploads();
  r.playback = &p.foundation.playback->Service();
  r.canvas = &*p.foundation.canvas;
  r.prompts = p.foundation.prompts.get();
  r.projects = p.built.projects.get();
  r.project_reads = &*p.project_reads;
  r.operations = &p.app->OperationRegistry();
  r.production = &*p.assistant.production;
  r.turns = p.built.turns.get();
  r.turn_lifecycle = &*p.assistant.lifecycle;
  r.turn_media = &*p.assistant.media;
  r.agent_skills = p.built.skill_checks.get();
  r.run_worker_job = [runtime = p.runtime.get()](std::function<void(const Context&)> job) {
    return runtime->RunWithWorkerContext(std::move(job));
  };
  r.tasks = &p.app->TaskService();
  r.task_requests = &p.app->RetryCancel();
  r.clock = &p.app->GetClock();
  r.appearance = p.appearance.get();
  r.channel_models = &*p.channel_models;
  r.relay = p.relay.get();
  r.text_replay = p.text_replay.get();
  r.recoveries = p.app->Recoveries();
  r.video_recovery = r.recoveries ? r.recoveries->Videos() : nullptr;
  r.media_tools = &p.app->ManagedTools();
  r.workflows = &p.app->Workflows();
  r.plugin_center = p.plugin_center.get();
  r.eagle = &p.eagle;
  r.skills = p.skills.get();
  // Spans around writes stay off, as they were before the route tree had
  // its services: they would change the trace id writes answer with.
  r.support_trace = nullptr;
  // The ready-made collaborators; the runtime adds the desktop's trust and
  // the agent host once its tokens and listener exist.
  r.request_coordinator = p.foundation.platform->GetCoordinator();
  r.provider_config = p.provider_config;
  r.route_health = [repo = p.repo, &router = p.built.logical_models->router()]() {
    return modelcatalog::ConfiguredRouteHealth(repo, router);
  };
  // Capability drafts name plug-in workflows through the plug-in runtime.
  r.model_workflows = app::PluginWorkflowLookup(p.foundation.plugins->SharedRuntime());
  // A text model is saved only on an interface its tasks can run on: the
  // built-in wire forms and the live plug-ins' text protocols.
  r.text_interfaces = [runtime = p.foundation.plugins->SharedRuntime()](std::string_view id) {
    auto registry = runtime ? runtime->Registry() : nullptr;
    return generation::TextInterfaceInstalled(registry.get(), id);
  };
  r.diagnostics =
      std::make_shared<DiagnosticsPort>(p.data_dir, &p.foundation.diagnostics->Bundles());
  r.conversations = p.conversations;
  r.creation_runs = p.creation_runs;
  r.zolvex = p.managed;
}

}  // namespace

Result<std::unique_ptr<WorkspaceServices>> WorkspaceServices::Build(
    WorkspaceServicesConfig config) {
  auto p = std::make_unique<Parts>();
  app::ServiceOptions options = BuildBelowApplication(*p, config);
  ZX_ASSIGN_OR_RETURN(ProviderStores stores, BuildAccountAndSkills(*p));
  ZX_RETURN_IF_ERROR(BuildTheApplication(*p, std::move(options), std::move(stores), config.log));
  ZX_RETURN_IF_ERROR(SeedWorkspace(*p, config.log));
  BuildAssistantFlows(*p, config);
  ZX_RETURN_IF_ERROR(BuildCreation(*p));
  BuildRouteServices(*p);
  return std::unique_ptr<WorkspaceServices>(new WorkspaceServices(std::move(p)));
}

WorkspaceServices::WorkspaceServices(std::unique_ptr<Parts> parts) : p_(std::move(parts)) {}

WorkspaceServices::~WorkspaceServices() {
  // Whatever still runs on the worker reaches the services below; it ends
  // before any of them goes.
  if (p_ && p_->runtime) p_->runtime->JoinWorker();
}

app::WorkspaceRuntime& WorkspaceServices::AppRuntime() { return *p_->runtime; }

app::PlaybackCopies& WorkspaceServices::Playback() { return *p_->foundation.playback; }

app::WorkspaceDiagnostics& WorkspaceServices::Diagnostics() { return *p_->foundation.diagnostics; }

app::WorkspacePlugins& WorkspaceServices::Plugins() { return *p_->foundation.plugins; }

app::Application& WorkspaceServices::App() { return *p_->app; }

const workspace::Owners& WorkspaceServices::Owners() const { return p_->owners; }

managed::Service& WorkspaceServices::Managed() { return *p_->managed; }

const handler::Services& WorkspaceServices::Routes() const { return p_->routes; }

handler::Services& WorkspaceServices::Routes() { return p_->routes; }

}  // namespace zolvex::bootstrap
