// The ports of task admission, filled from the parts the task service is
// built over (the settings handed in, the generation road, the deliverer).
// Each adapter holds what it reaches (and the repository where it reads
// one) and forwards to the operation that does the work; the few that
// decide something say why.
#include <boost/json.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agents/project/service.h"
#include "app/app/application.h"
#include "app/app/generation_road.h"
#include "app/app/local_media_jobs.h"
#include "app/app/provider_cancellation.h"
#include "app/app/task_road.h"
#include "app/app/text_replay.h"
#include "app/app/workspace_platform.h"
#include "base/kernel/environment_names.h"
#include "base/kernel/text.h"
#include "base/localcrypto/task_codec.h"
#include "library/asset/asset_document.h"
#include "providers/generation/managed/managed_account.h"
#include "providers/generation/managed/managed_credentials.h"
#include "providers/generation/managed/smart_erase.h"
#include "providers/generation/managed/upscale_config.h"
#include "providers/generation/managed/upscale_input_check.h"
#include "providers/generation/transport/runtime_binding.h"
#include "providers/generation/types.h"
#include "providers/modelcatalog/admission/task_admission.h"
#include "providers/modelcatalog/catalogues/local_channel.h"
#include "providers/modelcatalog/routing/logical_model_routes.h"
#include "providers/modelcatalog/routing/route_catalog.h"
#include "store/repository/catalogue/channel_models.h"
#include "store/repository/catalogue/settings_store.h"
#include "tasks/mediaattempt/service.h"
#include "tasks/task/catalog_selection.h"
#include "tasks/task/presentation.h"
#include "tasks/task/progress.h"
#include "tasks/task/task_scope.h"
#include "tasks/task/task_store.h"
#include "tasks/taskdelivery/deliverer.h"
#include "tasks/taskdelivery/delivery_store.h"
#include "tasks/taskdelivery/view_presenter.h"
#include "tasks/textreplay/service.h"

namespace zolvex::app {
namespace {

namespace bj = boost::json;

// The managed account as the generation code sees it, over the service's
// credential port. Without the port the account is the unconnected one.
class DomainManagedAccount final : public generation::ManagedAccount {
 public:
  explicit DomainManagedAccount(const managed::Service* managed) : managed_(managed) {}
  // A credential the account holds but cannot open still counts as held,
  // so its failure reaches the task rather than the task going out
  // without a key.
  bool HasManagedCredential() const override {
    auto held = LookupManagedCredential(managed_);
    return !held || held->has_value();
  }
  zolvex::Result<generation::ManagedCredential> Resolve() const override {
    ZX_ASSIGN_OR_RETURN(std::optional<ManagedCredential> held, LookupManagedCredential(managed_));
    if (!held) return Fail(generation::kErrManagedAccountNotAvailable);
    generation::ManagedCredential out;
    out.api_key = held->api_key;
    out.base_url = held->base_url;
    out.account_id = held->account_id;
    out.token_id = held->token_id;
    return out;
  }
  std::string Origin() const override {
    auto held = LookupManagedCredential(managed_);
    return held && held->has_value() ? (*held)->base_url : std::string();
  }

 private:
  const managed::Service* managed_;
};

std::shared_ptr<const generation::ManagedAccount> AccountOf(const managed::Service* managed) {
  if (auto held = LookupManagedCredential(managed); !held && held.error().Is(kErrNotBuilt)) {
    return generation::UnconnectedManagedAccount();
  }
  return std::make_shared<const DomainManagedAccount>(managed);
}

generation::LocalConfigBytes LocalConfigOf(const GenerationRoad* road) {
  return [road] { return road->ReadLocalModelConfig(); };
}

// The managed account's key, else the one the local configuration keeps.
class ManagedToolCredential final : public generation::ZolvexCredentialLookup {
 public:
  ManagedToolCredential(std::shared_ptr<const generation::ManagedAccount> account,
                        const GenerationRoad* road)
      : account_(std::move(account)), road_(road) {}
  zolvex::Result<generation::ZolvexCredential> Lookup() const override {
    return generation::LookupZolvexCredential(account_.get(), LocalConfigOf(road_));
  }

 private:
  std::shared_ptr<const generation::ManagedAccount> account_;
  const GenerationRoad* road_;
};

class DomainCatalog final : public task::Catalog {
 public:
  DomainCatalog(TaskDomainParts p, std::optional<repository::Repository> repo)
      : p_(p), repo_(std::move(repo)) {}

  zolvex::Result<task::SelectResult> Select(std::string_view user_id,
                                            const task::SelectRequest& request) const override {
    const GenerationRoad* road = &p_.road;
    const ServiceOptions* o = &p_.options;
    task::CatalogSelectionPorts ports;
    ports.managed_tool_config = [o, road](std::string_view model) {
      const ManagedToolCredential credential(AccountOf(o->managed), road);
      return generation::UpscaleConfig(model, &credential);
    };
    // A task that names a logical model of the configuration is routed
    // whatever the switch says; the switch decides only what the page's
    // catalogue offers.
    const bool names_logical_model = !Trim(request.logical_model_id).empty();
    ports.front_stage_models = [o, names_logical_model]() -> zolvex::Result<bool> {
      if (names_logical_model) return true;
      return o->platform->FeatureEnabled("frontendModels");
    };
    if (repo_) {
      repository::Repository repo = *repo_;
      ports.lookups.system_channel = [repo](std::string_view id) {
        return repository::SystemChannel(repo, id);
      };
      ports.lookups.channel_model = [repo](std::string_view channel_id, std::string_view key) {
        return repository::ChannelModelByKey(repo, channel_id, key);
      };
    }
    ports.lookups.resolver = [o](std::string_view id,
                                 const modelcatalog::ModelRequestIntent& intent) {
      return o->logical_models->router().ResolveLogicalModel(id, intent);
    };
    ZX_ASSIGN_OR_RETURN(task::SelectResult selected,
                        task::SelectCatalogTask(user_id, ports, request));
    if (selected.binding && selected.input) {
      ZX_RETURN_IF_ERROR(ApplyRoutedLocalChannel(*road, selected.input.Mutable()));
    }
    return selected;
  }
  bool HasExecutableVideoConfig(const bj::object& input) const override {
    return modelcatalog::HasExecutableVideoConfig(input);
  }
  Status RequireCustomChannels(const bj::object& input) const override {
    if (!modelcatalog::TaskInputUsesCustomChannel(input)) return Ok();
    return p_.options.platform->RequireFeature("customChannels");
  }
  Status ValidateCapability(bj::object& input) const override {
    task::CapabilityValidators validators;
    validators.general = [this](bj::object& in) -> Status {
      if (!repo_) return Fail(WorkspaceNotInitialized());
      return ValidateTaskInputCapability(p_.road, *repo_, in);
    };
    validators.upscale = [](const generation::Input& in) {
      return generation::ValidateUpscaleInput(in);
    };
    validators.subtitle_erase = [](const generation::Input& in) {
      return generation::ValidateSubtitleEraseInput(in);
    };
    return task::ValidateCatalogCapability(input, validators);
  }
  Status PrepareRetry(model::Task& task, bj::object& input) const override {
    if (!repo_) return Fail(WorkspaceNotInitialized());
    task::RouteBookkeeping b = ServiceRouteBookkeeping(p_.options, p_.road, *repo_);
    return p_.options.logical_models->router().PrepareLogicalTaskRetry(*b.store, b.hooks.codec,
                                                                       task, input);
  }

 private:
  TaskDomainParts p_;
  std::optional<repository::Repository> repo_;
};

class DomainSecrets final : public task::Secrets {
 public:
  explicit DomainSecrets(TaskDomainParts p) : p_(p), codec_{p.options.data_dir.string()} {}
  // The managed account's credential first; then a channel of the user's
  // configuration named by id or address gets its keys from the sealed
  // configuration, whatever keys the request carried: the page holds only
  // redacted ones, and a key in the body never overrides the stored one.
  Status ResolveManaged(bj::object& input) const override {
    auto account = AccountOf(p_.options.managed);
    ZX_RETURN_IF_ERROR(
        generation::ResolveManagedZolvexSecrets(&input, account.get(), LocalConfigOf(&p_.road)));
    bj::value* config = input.if_contains("config");
    if (config == nullptr || !config->is_object()) return Ok();
    const bj::object& named = config->get_object();
    if (!modelcatalog::NamesLocalChannel(named)) return Ok();
    // An unreadable configuration stops only a task that names a channel
    // by id; one that gives its own address runs as it did.
    auto document = p_.road.ReadLocalModelConfig();
    if (!document) return named.contains("channelId") ? Fail(document.error()) : Ok();
    if (document->empty()) return Ok();
    auto applied = modelcatalog::ApplyLocalChannelCredentials(config->get_object(), *document);
    if (!applied) return Fail(applied.error());
    return Ok();
  }
  Status Protect(bj::object& input) const override {
    bj::value v(std::move(input));
    Status sealed = codec_.Protect(v);
    input = std::move(v.as_object());
    return sealed;
  }
  zolvex::Result<std::string> DecryptInputJSON(std::string_view input_json) const override {
    return codec_.DecryptInputJSON(input_json);
  }

 private:
  TaskDomainParts p_;
  localcrypto::TaskCodec codec_;
};

class DomainMedia final : public task::Media {
 public:
  explicit DomainMedia(const GenerationRoad* road) : road_(road) {}
  bool ContainsInlineData(const bj::object& input) const override {
    return asset::ContainsInlineMediaDataURL(bj::value(input));
  }
  Status ValidateTransport(std::string_view user_id, const bj::object& input) const override {
    const GenerationRoad* road = road_;
    task::TransportPorts ports;
    ports.resolve_config = [road](generation::Config& config) -> Status {
      ZX_ASSIGN_OR_RETURN(config, road->ResolveProviderConfig(config));
      return Ok();
    };
    ports.bind_runtime = [road](const Context& ctx, std::string_view user) {
      generation::CallMeta meta;
      meta.user_id = std::string(user);
      return road->Binding().Apply(ctx, true, meta);
    };
    ports.registry = road->ProtocolRegistry();
    return task::ValidateTaskMediaTransport(user_id, input, ports);
  }

 private:
  const GenerationRoad* road_;
};

class DomainPolicy final : public task::Policy {
 public:
  explicit DomainPolicy(const GenerationRoad* road) : road_(road) {}
  zolvex::Result<int> ActiveTaskLimit() const override {
    ZX_ASSIGN_OR_RETURN(platform::RuntimePolicySetting policy, road_->RuntimePolicy());
    return policy.task.active_task_limit;
  }

 private:
  const GenerationRoad* road_;
};

// The storage quota of an insert reads the workspace's stored policy.
class DomainRuntimePolicy final : public task::RuntimePolicySource {
 public:
  explicit DomainRuntimePolicy(const GenerationRoad* road) : road_(road) {}
  zolvex::Result<platform::RuntimePolicySetting> RuntimePolicy() const override {
    return road_->RuntimePolicy();
  }

 private:
  const GenerationRoad* road_;
};

class DomainRuntime final : public task::RuntimePort {
 public:
  explicit DomainRuntime(app::WorkspaceRuntime* s) : s_(s) {}
  bool IsDraining() const override { return s_->IsDraining(); }
  // The dispatcher registers each run it holds; cancelling it ends the
  // provider wait at once instead of at the run's next read of the row.
  void StopLocalWait(std::string_view task_id) const override {
    s_->CancelActiveTask(std::string(task_id));
  }
  bool Dispatch(std::function<void()> job) const override {
    return s_->BackgroundWorkers().GoTask(std::move(job));
  }

 private:
  app::WorkspaceRuntime* s_;
};

constexpr std::string_view kOwnChannelImageRetryRefused =
    "图片请求可能已经生成，不能直接重试；请到该模型服务商的控制台查看这次请求是否已生成结果或产生费"
    "用，"
    "如需重新生成请在节点上确认后再生成";

// An image task whose earlier attempt may already have produced an image
// must not be sent again as a retry: its frozen submission tells.
class DomainImages final : public task::Images {
 public:
  DomainImages(TaskDomainParts p, bool has_repo) : p_(p), has_repo_(has_repo) {}
  // On a channel of the user's own only its provider's console knows what
  // the request made: the refusal points there, not at support.
  Status ValidateRetry(const model::Task& original) const override {
    if (original.type != model::kTaskTypeCanvasImage) return Ok();
    if (!has_repo_) return Fail(WorkspaceNotInitialized());
    Status checked = p_.road.MediaAttempts().ValidateImageTaskRetry(original);
    if (checked) return checked;
    const AppError* refused = FindAppError(checked.error());
    if (refused == nullptr || refused->message != mediaattempt::kErrImageRetryRefused.Text()) {
      return checked;
    }
    if (!task::OwnChannelInput(original.input_json, AccountOf(p_.options.managed)->Origin())) {
      return checked;
    }
    return Fail(NewAppError(400, std::string(kOwnChannelImageRetryRefused)));
  }

 private:
  TaskDomainParts p_;
  bool has_repo_;
};

class DomainTextReplay final : public task::TextReplay {
 public:
  explicit DomainTextReplay(const GenerationRoad* road) : road_(road) {}
  bool IsRequest(const bj::object& input) const override { return IsTextReplayTaskRequest(&input); }
  // Without a replay store no text was streamed into one: nothing to merge.
  Status Finalize(std::string_view task_id, std::string_view final_status) const override {
    auto replay = road_->TextReplay();
    if (!replay && replay.error().Is(kErrNotBuilt)) return Ok();
    if (!replay) return Fail(replay.error());
    return (*replay)->Finalize(task_id, final_status);
  }

 private:
  const GenerationRoad* road_;
};

// The project service's rule for the task's canvas or project.
class DomainProjects final : public task::Projects {
 public:
  explicit DomainProjects(const project::Service* projects) : projects_(projects) {}
  Status EnsureActive(std::string_view user_id, std::string_view project_id) const override {
    const project::Service* projects = projects_;
    if (projects == nullptr) return Fail(WorkspaceNotInitialized());
    return projects->EnsureTaskScopeActive(user_id, project_id);
  }

 private:
  const project::Service* projects_;
};

class DomainLog final : public task::Logger {
 public:
  explicit DomainLog(const GenerationRoad* road) : road_(road) {}
  Status Log(std::string_view user_id, std::string_view task_id, std::string_view level,
             std::string_view message, std::string_view payload) const override {
    return road_->Log(user_id, task_id, level, message, payload);
  }

 private:
  const GenerationRoad* road_;
};

// The service keeps no activity record.
class DomainActivity final : public task::Activity {
 public:
  void Record(std::string_view, std::string_view, int) const override {}
};

// The view presenter over `repo`, with the live download progress of a
// running delivery; the managed origin is asked per read, as the account
// may connect meanwhile.
std::shared_ptr<const task::Presenter> TaskViewPresenter(
    const managed::Service* managed, const GenerationRoad& road,
    std::shared_ptr<const taskdelivery::Deliverer> deliverer, repository::Repository repo) {
  auto account = AccountOf(managed);
  return std::make_shared<const taskdelivery::ViewPresenter>(
      std::move(repo), std::move(deliverer), [account] { return account->Origin(); },
      [&road](std::string_view task_id) { return road.DeliveryProgress().ForTask(task_id); });
}

}  // namespace

// The deliverer and the road are built before every holder of a
// presenter and outlive it.
std::shared_ptr<const task::Presenter> ServiceTaskViewPresenter(
    const managed::Service* managed, const GenerationRoad& road,
    const taskdelivery::Deliverer& deliverer, const std::optional<repository::Repository>& repo) {
  std::shared_ptr<const taskdelivery::Deliverer> held(std::shared_ptr<void>(), &deliverer);
  return TaskViewPresenter(managed, road, std::move(held), repo.value_or(repository::Repository{}));
}

std::shared_ptr<const task::Service> ReadOnlyTaskService(const TaskDomainParts& p,
                                                         const repository::Repository& reader) {
  // A deliverer of its own over the reader, for the views' stored outputs
  // only: it is never asked to deliver.
  auto outputs = std::make_shared<const taskdelivery::Deliverer>(
      std::make_shared<const taskdelivery::RepoStore>(reader), nullptr, &p.road.clock());
  task::Dependencies d;
  d.present = TaskViewPresenter(p.options.managed, p.road, std::move(outputs), reader);
  d.clock = &p.road.clock();
  return std::make_shared<const task::Service>(std::make_shared<const task::RepoStore>(reader),
                                               std::move(d));
}

std::shared_ptr<const task::RuntimePort> ServiceTaskRuntime(WorkspaceRuntime& runtime) {
  return std::make_shared<const DomainRuntime>(&runtime);
}

task::Dependencies ServiceTaskDependencies(const TaskDomainParts& p, WorkspaceRuntime& runtime,
                                           const std::optional<repository::Repository>& repo) {
  const GenerationRoad* road = &p.road;
  task::Dependencies d;
  d.catalog = std::make_shared<DomainCatalog>(p, repo);
  d.secrets = std::make_shared<DomainSecrets>(p);
  d.media = std::make_shared<DomainMedia>(road);
  d.policy = std::make_shared<DomainPolicy>(road);
  d.runtime = ServiceTaskRuntime(runtime);
  d.images = std::make_shared<DomainImages>(p, repo.has_value());
  d.text_replay = std::make_shared<DomainTextReplay>(road);
  d.present = ServiceTaskViewPresenter(p.options.managed, p.road, p.deliverer, repo);
  d.logs = std::make_shared<DomainLog>(road);
  d.activity = std::make_shared<DomainActivity>();
  d.features = ServiceLocalTaskFeatures(p.options);
  d.owned_media = ServiceLocalTaskMedia(p.options);
  task::ManagedTranscriptionAccount account = ServiceManagedTranscriptionAccount(p.options);
  if (account.resolve) {
    d.bind_transcription_model = [account](std::string_view model) {
      return task::BindTranscriptionModel(Context::Background(), account, model);
    };
  }
  // The whisper address is read at each question, as the job reads it.
  d.choose_transcription = [account = std::move(account),
                            env = p.options.tools.env](const Context& ctx) {
    const std::string whisper = env ? Trim(env(kEnvZadavuWhisperBaseURL)) : std::string();
    return task::ChooseTranscription(ctx, whisper, account);
  };
  d.clock = &p.road.clock();
  if (repo) {
    d.projects = std::make_shared<DomainProjects>(p.options.projects);
    d.persist = std::make_shared<task::QuotaPersistence>(
        *repo, runtime.StorageMutex().native(), std::make_shared<DomainRuntimePolicy>(road));
    d.provider = NewTaskProviderControl(p.road, p.options.data_dir, *repo);
  }
  return d;
}

std::shared_ptr<const task::Service> NewTaskDomain(const TaskDomainParts& p,
                                                   WorkspaceRuntime& runtime,
                                                   std::optional<repository::Repository> repo) {
  task::Dependencies d = ServiceTaskDependencies(p, runtime, repo);
  std::shared_ptr<const task::Store> store =
      repo ? std::make_shared<task::RepoStore>(*repo) : std::make_shared<task::RepoStore>();
  return std::make_shared<const task::Service>(std::move(store), std::move(d));
}

}  // namespace zolvex::app
