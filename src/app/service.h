// Service is the one application service object of an open workspace. Its
// own are the background worker and its loops, drain, the locks that
// several requests and background jobs share, the registry of running task
// executions and the result download gate. Beside them it holds the
// workspace's domain services, each built once by the constructor, in this
// order, each over those before it: the resource store (assets) with its
// file quota, the chunked uploads, the deletion outbox, the playback
// copies, the canvas store, the platform, and diagnostics with the support
// trace; then the deliverer of task outputs, the router, the project
// service, the task service with its dispatcher; then the turn ledger, the
// continuation pass, the image attempts, the workflow templates, the
// canvas failure scan, the generation parts (the runner table and the
// shared runtime ports) and the depth capture service.
// None of these is built on first use or replaced, so what a request meets
// does not depend on which request came first; only the operations
// registry is still made once on first use.
//
// Members whose domain is not part of this build are absent: their
// operations answer NotBuilt (kernel/not_built.h: an AppError 503 whose
// chain holds kErrNotBuilt), never a pretended success. A composition root
// hands in the services built before this one (the appearance settings,
// the text replay store, the managed account) through ServiceOptions; the
// workspace owners are the composition root's own.
//
// Threading contract. Every method may be called from any thread at once,
// except StopWorker from inside a worker loop or job (it would wait for
// itself). Lock order: delivery_control_mu_, then worker_runtime_mu_, then
// the worker's own lock; delivery_control_mu_ is never taken inside a
// database transaction (the single connection would deadlock). Download
// cancel functions are called under delivery_control_mu_ and must not take
// it.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "admin/call_log.h"
#include "asset/file_quota.h"
#include "asset/library.h"
#include "asset/service.h"
#include "canvas/service.h"
#include "diagnostics/service.h"
#include "kernel/app_error.h"
#include "kernel/clock.h"
#include "kernel/context.h"
#include "kernel/error.h"
#include "kernel/logger.h"
#include "kernel/not_built.h"
#include "kernel/owned_mutex.h"
#include "model/project_records.h"
#include "model/task_records.h"
#include "model/workspace_records.h"
#include "modelcatalog/admission/assistant_model.h"
#include "platform/coordinator.h"
#include "platform/runtime_policy.h"
#include "platform/service.h"
#include "platform/worker.h"
#include "playback/service.h"
#include "plugins/shipped.h"
#include "repository/core/repository.h"
#include "resource/chunked_upload.h"
#include "resource/deletion_service.h"
#include "resource/task_quota.h"
#include "resource/wake_queue.h"
#include "skills/agent.h"
#include "skills/catalogue.h"
#include "supporttrace/recorder.h"
#include "supporttrace/records.h"

namespace zolvex::generation {
class PromptPort;
class JsonMap;
struct Config;
struct CallMeta;
struct Runners;
struct SubtitleEraseRequest;
}  // namespace zolvex::generation
namespace zolvex::appearance {
class Service;
}  // namespace zolvex::appearance
namespace zolvex::managed {
class Service;
}  // namespace zolvex::managed
namespace zolvex::textreplay {
class Service;
}  // namespace zolvex::textreplay
namespace zolvex::depthcapture {
class Service;
}  // namespace zolvex::depthcapture
namespace zolvex::skills {
class AgentSkillChecks;
class Service;
}  // namespace zolvex::skills
namespace zolvex::assistant {
class AssistantModels;
}  // namespace zolvex::assistant
namespace zolvex::upscale {
struct Request;
}  // namespace zolvex::upscale
namespace zolvex::canvasworkflow {
class CompileHost;
class RunHost;
class Runs;
class Templates;
class WorkflowMutex;
class WorkspaceWorkflows;
struct Definition;
struct Node;
struct Operation;
struct TaskOutput;
}  // namespace zolvex::canvasworkflow
namespace zolvex::task {
class DeliveryProgressRegistry;
class ReferenceProgressMap;
class Service;
class ZadavuFailureScan;
struct ProviderTaskQueryResult;
struct ManagedRecoveryQuery;
struct ManagedToolKind;
}  // namespace zolvex::task
namespace zolvex::ops {
class Domain;
class Registry;
}  // namespace zolvex::ops
namespace zolvex::project {
class Service;
struct AssetSummary;
struct Summary;
}  // namespace zolvex::project

namespace zolvex::mediaattempt {
class Service;
}  // namespace zolvex::mediaattempt
namespace zolvex::prompts {
class Service;
}
namespace zolvex::protocol {
class Registry;
}
namespace zolvex::plugins {
class Runtime;
class Service;
struct View;
struct StateView;
struct AdminStateView;
}  // namespace zolvex::plugins
namespace zolvex::modelcatalog {
class LogicalModelRoutes;
struct PublicLogicalModel;
struct RoutedModel;
}  // namespace zolvex::modelcatalog
namespace zolvex::model {
struct RouteAttempt;
}
namespace zolvex::taskdelivery {
class Deliverer;
class DownloadControl;
}  // namespace zolvex::taskdelivery

namespace zolvex::assistantturns {
class Service;
}  // namespace zolvex::assistantturns

namespace zolvex::app {

class OperationSession;  // app/operation_session.h

struct TaskBindOperationRequest;
struct ManagedTaskState;  // app/managed_artifact_refresh.h

struct CreateTaskRequest;  // app/task_requests.h

// The identity of every answer of an absent member: the kernel's one.
inline const Error& kErrNotAvailable = kErrNotBuilt;

// How long StopWorker lets task runs go on before it cancels them. A run
// that is only saving a result it already has ends well within it; a
// provider that has not answered by then may take minutes (the transport's
// own limits), and closing must not wait for that: the cancelled run writes
// nothing and the next start claims its task again. Short enough that a
// close with a stalled provider ends within seconds, with room left in the
// shell's bound for the steps after it.
inline constexpr Duration kTaskRunDrainGrace = std::chrono::seconds(3);

inline constexpr size_t kTaskLogPayloadLimit = 4000;
// At most kTaskLogPayloadLimit bytes, cut on a character boundary, and the
// note naming the full length when anything was cut.
std::string TruncateTaskLogPayload(std::string_view payload);

// The 401 "本地工作区尚未初始化" of the identity operations.
Error WorkspaceNotInitialized();

// The background loops, in the order StartWorker starts them.
enum class LoopSlot {
  kTextReplayCleanup,
  kProviderCancellation,
  kDeliveryRecovery,
  kWorkflowScheduler,
  kTaskDispatcher,
  kResourceDeletion,
};
inline constexpr size_t kLoopSlotCount = 6;

// Runs one unit of an event loop's work as a counted pass, or skips it
// while the worker drains or is paused.
using LoopPassRunner = std::function<void(const std::function<void()>& work)>;

// One ticker loop: a pass after first_delay, then one every period. A pass
// is skipped while the worker drains or is paused. A loop that keeps its
// own schedule (waiting on signals as well as on time) sets `run` instead;
// it runs until its context ends and hands each unit of work to the runner.
struct LoopSpec {
  std::string name;
  Duration first_delay{};
  Duration period{};
  std::function<void(const Context&)> pass;
  std::function<void(const Context&, const LoopPassRunner&)> run;
};

// The system setting that holds the appearance settings document.
inline constexpr std::string_view kAppearanceSettingKey = "appearance";
inline constexpr std::string_view kDefaultBrandName = "Zolvex";
inline constexpr std::string_view kDefaultBrandSlug = "zolvex";

inline constexpr Duration kTextReplayCleanupPeriod = std::chrono::hours(1);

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

struct ServiceOptions {
  // Absent when the workspace has no database (a failed opening).
  std::optional<repository::Repository> repo;
  std::filesystem::path data_dir;
  // The assistant's background steps, which the delivery recovery loop
  // runs: the continuations' pass (its fast job, after the failed image and
  // video passes) and the settling of idle turns (its slow job, first).
  // Unset, they do not run.
  std::function<void(const Context&)> assistant_continuations;
  std::function<void()> idle_assistant_turns;
  // The desktop window's web view profile folder, whose crash folders the
  // diagnostic bundles read too; empty without a window.
  std::string webview_profile_dir;
  std::string mode;              // "local" for the desktop workspace
  const Clock* clock = nullptr;  // defaults to the system clock
  // The process log, handed on to every part that logs.
  Logger log;
  // An empty resource deletion slot takes the service's own deletion loop.
  std::array<std::optional<LoopSpec>, kLoopSlotCount> loops;
  // Whether the background worker also keeps the official plug-ins current
  // (a job beside the loops, on the service's clock).
  bool official_plugin_updates = true;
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
  // The managed service's price estimate of targets on the managed
  // channel; unset, EstimateServerPricing sends nothing and fails.
  std::function<zolvex::Result<PricingEstimateResponse>(const Context&,
                                                        const PricingEstimateRequest&)>
      server_pricing;
  // Puts the maker of the managed media client into a generation call's
  // context; unset, the calls get the unconnected client.
  std::function<Context(const Context&)> bind_media_client;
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
  // The prompt service; empty takes one over the repository.
  std::shared_ptr<const prompts::Service> prompts;
  // Where the shipped plug-ins lie; unset, the official package folder and
  // the agent host beside the running program.
  std::optional<plugins::ShippedPlaces> plugin_places;
  // The workspace's skills library; unset, the service builds one over the
  // repository and the data folder.
  std::shared_ptr<skills::Service> skills;
};

class Service {
 public:
  explicit Service(ServiceOptions options);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  bool IsLocalMode() const { return options_.mode == "local"; }
  const std::string& WorkerID() const { return worker_id_; }
  const std::filesystem::path& DataDir() const { return options_.data_dir; }
  platform::Coordinator& Coordinator() { return *coordinator_; }
  const Clock& GetClock() const { return *clock_; }
  // Where the media tools and their settings are looked up.
  const mediatools::ToolEnvironment& MediaTools() const { return options_.tools; }

  // ---- Background worker
  platform::Worker& BackgroundWorkers();
  // Starts the worker and, when it was not running, every registered loop.
  void StartWorker();
  // Shuts the download gate, then drains: loops end, jobs run on.
  void BeginDrain();
  // Shuts the download gate and waits for every loop and job until ctx
  // ends; ctx's error when cut short. Task runs still going after
  // kTaskRunDrainGrace are cancelled (StopActiveTasks) and then awaited.
  Status StopWorker(const Context& ctx);
  bool IsDraining();
  int64_t ActiveWorkerTasks();
  // Loop passes running right now.
  int64_t LoopPassesInFlight() const;

  // Pauses the idle worker and waits for loop passes in flight; the resume
  // function ends the pause.
  zolvex::Result<std::function<void()>> PrepareStorageMigration(const Context& ctx);

  // ---- Result download gate
  // Registers a running download under key ("<task id>:<index>"); false
  // while the gate is shut.
  bool BeginResultDownload(const std::string& key, std::function<void()> cancel);
  void EndResultDownload(const std::string& key);

  // ---- Running task executions
  void RegisterActiveTask(const std::string& task_id, std::function<void()> cancel);
  void UnregisterActiveTask(const std::string& task_id);
  // Cancels the execution and every download of exactly that task.
  void CancelActiveTask(const std::string& task_id);

  // ---- Task log rows
  Status Log(std::string_view user_id, std::string_view task_id, std::string_view level,
             std::string_view message, std::string_view payload);

  // ---- Provider call log and policy
  Status LogAPICall(model::ApiCallLog row);
  zolvex::Result<platform::RuntimePolicySetting> RuntimePolicy();
  OwnedMutex& StorageMutex() { return storage_mu_; }

  // ---- Platform
  // The platform service of this workspace, over the repository, the
  // coordinator, the channel limits of the stored channels and the
  // local-mode flag.
  platform::Service& PlatformDomain();
  // The policy read through repo (a transaction's, say) in this mode.
  zolvex::Result<platform::RuntimePolicySetting> RuntimePolicyWithRepo(
      const repository::Repository& repo) const;

  // ---- Managed account credentials
  // The managed account's credential for generation; NotBuilt without
  // the managed account.
  zolvex::Result<std::optional<ManagedCredential>> LookupZolvexCredential();
  // The caller's key unless it is blank; then the managed credential's key
  // when its address has the relay address's origin; else the blank key.
  zolvex::Result<std::string> ResolveCustomRelayAPIKey(std::string_view relay_base_url,
                                                       std::string_view caller_key);

  // ---- Identity
  // A public copy of the user in dest; empty dest and 401 without a user.
  Status PublicAuthUser(const model::User* user, std::optional<model::User>& dest) const;
  // Why the workspace cannot run, found at construction.
  Status ValidateRuntime() const;

  // ---- Provider configuration and setting secrets
  // The effective local model configuration of the data folder as JSON,
  // secrets in the clear: for callers in this process only.
  zolvex::Result<std::string> ReadLocalModelConfig() const;
  Status SaveLocalModelConfig(std::string_view config) const;
  // The workspace key bytes of the data folder.
  zolvex::Result<std::string> SettingsEncryptionKey() const;

  // ---- Text replay
  // The text replay service; NotBuilt in a build without one.
  zolvex::Result<textreplay::Service*> TextReplay();

  // ---- Resources
  // The resource service of this workspace: the jailed file store under the
  // data folder, the file quota, and this service as its lifecycle.
  asset::Service& ResourceService();
  resource::ChunkedUploads& ChunkedUploads();
  // Deletes the asset with the resources only it used, under the storage
  // lock; the files go through the deletion outbox.
  Status DeleteUserAssetWithResources(std::string_view user_id, std::string_view asset_id,
                                      const std::vector<std::string>& expected_statuses);
  // Saves a task's success within the storage quota and, once saved, wakes
  // the delivery pass.
  Status SaveTaskCompletionWithinStorageQuota(model::Task& task, std::string_view result_json,
                                              std::string_view raw_result, bool keep_raw);
  // The delivery pass's wake-up (room for one signal).
  resource::WakeQueue& DeliveryWakeup() { return delivery_wakeup_; }

  // ---- Playback copies
  // The playback copy service: its store is the repository, its jobs run as
  // worker jobs under the worker's context.
  playback::Service& PlaybackService();
  // Resets the copies an earlier process left in progress; a failure is
  // logged ("playback recovery: ...").
  void RecoverPlaybackTranscodes();
  // Runs job as a worker job with the worker's context; false before the
  // worker started or when it refuses jobs.
  bool RunWithWorkerContext(std::function<void(const Context&)> job);

  // ---- Appearance
  // The given ids the appearance settings use; all of them when the settings
  // cannot be read (or a stored document cannot be interpreted in this
  // build), so nothing they might name is cleaned up.
  std::set<std::string> AppearanceReferencedResourceIDs(const std::vector<std::string>& ids);
  // The brand name and slug.
  std::pair<std::string, std::string> AppearanceIdentity();

  // ---- Diagnostics
  // The bundle service of this workspace: the repository as its store, the
  // support trace, the data folder (also for the update log), this
  // service's model configuration and secret values, and the brand the
  // appearance settings gave when the service was built.
  diagnostics::Service& DiagnosticsDomain();
  // The support trace as bundles read it: "diagnostic_store_unavailable"
  // with a failed coverage when the recorder could not be opened.
  supporttrace::SnapshotResult TraceSnapshot(const std::string& owner, TimePoint from,
                                             TimePoint to);
  // The workspace's secret values: the system channels' keys and header
  // values, and the credentials of the model configuration.
  zolvex::Result<std::vector<std::string>> WorkspaceSecretValues();

  // The support trace recorder of a local workspace; none elsewhere, after
  // Close, or when it could not be opened (its journal folder under
  // "diagnostics" of the data folder).
  supporttrace::Recorder* SupportTrace();

  // ---- Canvas store
  // The canvas document service with this workspace's host: the storage
  // mutex, the runtime resource policy read through the given repository,
  // the resource store's structured quotas and the asset library's checks;
  // assets are deleted with their files through the resource deletion
  // outbox.
  const canvas::Service& CanvasStore();

  // ---- Operations
  // The operation session over `handle`: with a transaction, a canvas
  // service and a repository bound to it; with the plain handle, the shared
  // canvas service and the service's repository.
  std::shared_ptr<OperationSession> BindDomain(const repository::Repository& handle);
  // The registry through which this service runs its own operations (task
  // output binds, message attach), filled with the default table on first
  // use and only read afterwards.
  ops::Registry& OperationRegistry();

  // ---- Logical-model routes
  // The one router of logical models with its invalidation and the model
  // catalogues, built with the service and never replaced.
  modelcatalog::LogicalModelRoutes& LogicalModels() { return *logical_models_; }
  // The managed cloud service's estimate through `server_pricing`, its
  // errors unchanged; "zolvex connection unavailable" and nothing sent
  // without it.
  zolvex::Result<PricingEstimateResponse> EstimateServerPricing(
      const Context& ctx, const PricingEstimateRequest& request);

  // ---- Provider protocols
  // The registry every generation resolves protocols in: the plug-in
  // runtime's live registry, or, without a runtime (its opening failed) or
  // before it has one, the official packages kept beside the program;
  // empty when those could not be read either.
  std::shared_ptr<const protocol::Registry> ProtocolRegistry() const;

  // ---- Plug-ins
  // The runtime opened at construction; null when its opening failed
  // (ValidateRuntime reports why) or there is no repository.
  std::shared_ptr<plugins::Runtime> SharedPluginRuntime() const { return plugin_runtime_; }
  // A plug-in service over the runtime and the repository's store.
  plugins::Service PluginDomain() const;
  // Why this start runs without plug-ins, for the plug-ins page; empty when
  // they opened.
  const std::string& PluginRegistryNotice() const { return plugin_registry_notice_; }
  // Administrators, and everyone while "systemPluginsVisibleToUsers" is on,
  // see the system plug-ins too.
  zolvex::Result<std::vector<plugins::View>> PluginsForUser(const model::User* user);
  zolvex::Result<plugins::StateView> SetUserPluginEnabled(const model::User* user,
                                                          std::string_view plugin_id, bool enabled);
  zolvex::Result<plugins::AdminStateView> SetPluginPlatformAvailability(const model::User* user,
                                                                        std::string_view plugin_id,
                                                                        bool available);
  Status RequirePluginForUser(std::string_view user_id, std::string_view plugin_id);
  zolvex::Result<plugins::View> InstallPluginForAdmin(const model::User* user,
                                                      std::string_view package,
                                                      std::string_view file_name);
  Status UninstallPluginForAdmin(const model::User* user, std::string_view plugin_id);

  // ---- Skills (skill_bridges.cc)
  // The workspace's skills library: the one handed in, else one the
  // service built over its repository and data folder.
  std::shared_ptr<skills::Service> SkillsDomain() { return skills_; }
  // The checks a pinned skill passes before an agent uses it, over that
  // library and this workspace's media review model.
  const skills::AgentSkillChecks& SkillChecks() const { return *skill_checks_; }

  // ---- Assistant models
  // The assistant's view of the local model configuration over the data
  // folder, the managed account's credential and the protocol registry,
  // built with the service; the operation sessions and the agent host read
  // it.
  const assistant::AssistantModels& AssistantModels() const { return *assistant_models_; }

  // ---- Prompts
  // The held prompt service, else a new one over the repository (one with
  // no database when the workspace has none).
  std::shared_ptr<const prompts::Service> PromptService() const;

  // ---- The generation road
  // One generation call for a canvas task (user id, project id, task type,
  // prompt, the input JSON already opened from its sealed form).
  zolvex::Result<generation::JsonMap> ProcessZadavuGenerationTask(
      const Context& ctx, std::string_view user_id, std::string_view project_id,
      std::string_view task_type, std::string_view prompt, std::string_view input_json);
  // The claimed task's generation runtime in the context: provider
  // analytics, then the task's stage, delivery and reference progress
  // ports. The cleanup runs on every way out.
  std::pair<Context, std::function<void()>> BindTaskGenerationRuntime(const Context& ctx,
                                                                      const model::Task& task);
  // The provider configuration with its channel's credentials resolved.
  zolvex::Result<generation::Config> ResolveProviderConfig(const generation::Config& config);
  // The same for a task the creation service admitted: its stored system
  // channel, checked when the submission was quoted and executed, is
  // resolved in the local workspace too.
  zolvex::Result<generation::Config> ResolveAdmittedProviderConfig(
      const generation::Config& config);
  // The provider submission key of a route attempt in the context.
  Context WithProviderSubmissionKey(const Context& ctx, const model::RouteAttempt& attempt);
  // ---- Media attempts
  // The replay-safe image submissions and the failure decisions of image
  // tasks, built with the service.
  const mediaattempt::Service& MediaAttempts();

  // Puts a succeeded task's outputs into the asset library; an output that
  // could not be stored is recorded for the recovery pass and its error
  // returned.
  Status DeliverSucceededTask(const model::Task& task);

  // ---- Generated media and output delivery
  // The largest generated medium in bytes: the runtime policy's generated
  // file limit, read afresh on each call so a changed policy applies at the
  // next ingest.
  zolvex::Result<int64_t> GeneratedMediaMaxBytes();
  // The result with its inline media stored as resources of the task's
  // user, each under the task's durable identity (a repeated ingest stores
  // nothing twice), inside a "generation.persist" support trace span.
  zolvex::Result<generation::JsonMap> PersistTaskGeneratedMediaResult(generation::JsonMap result,
                                                                      const model::Task& task);
  // The workspace's one deliverer, built with the service.
  taskdelivery::Deliverer& GenerationDeliverer();
  // The result downloads' deadlines, pause and resume, built with the
  // deliverer; its windows also pass the result download gate above.
  taskdelivery::DownloadControl& GenerationDownloads();
  // One slow delivery pass: a page of succeeded tasks whose delivery is not
  // complete (64 when page_size <= 0), each delivered again.
  Status RecoverIncompleteGenerationDeliveries(int page_size);
  // Gives every delivered image of a multi-image Seedream task after the
  // first a canvas node of its own beside the node the task was asked from.
  Status PrepareSeedreamOutputNodes(const model::Task& task);
  // ---- Failed video query
  // Queries the provider job of the user's failed video, upscale or erase
  // task once (ids trimmed): restored with its result when the job
  // finished, else left waiting or concluded. The store's not-found when
  // the user has no such task.
  zolvex::Result<task::ProviderTaskQueryResult> QueryFailedVideoTask(const Context& ctx,
                                                                     std::string_view user_id,
                                                                     std::string_view task_id);
  // The same query of a task already read for its user; the video recovery
  // asks it for each task it looks at again.
  zolvex::Result<task::ProviderTaskQueryResult> QueryFailedVideoTaskFor(const Context& ctx,
                                                                        model::Task task,
                                                                        std::string_view user_id);
  // ---- Assistant turns
  // The workspace's turn ledger, built with the service (legacy turn files
  // in the data folder's "assistant-turns").
  assistantturns::Service& TurnService();

  // ---- Failed video recovery
  // What the managed service reports now of the submission of the task's
  // current run; not managed when the run has none.
  zolvex::Result<ManagedTaskState> QueryManagedTaskState(const Context& ctx,
                                                         const model::Task& task);
  // One failed task looked at again: queried, concluded or given the time
  // of its next query.
  Status RecoverFailedVideoTask(const Context& ctx, const model::Task& task);
  // The user's recovery of a failed video, audio or upscale task: a
  // succeeded one is delivered again, a concluded one answered as it is,
  // an open one queried now. A recovery that failed answers its error; one
  // that another recovery holds answers 409.
  zolvex::Result<model::Task> RecoverFailedVideoForUser(const Context& ctx,
                                                        std::string_view user_id,
                                                        std::string_view task_id);
  // ---- Failed image recovery for the user
  // A succeeded image is delivered again; an open failed one is recovered
  // now through the media attempts' single-image recovery and delivered
  // when restored. One that stays failed answers why (400), one that
  // another recovery holds answers 409, and a recovery that failed its
  // error.
  zolvex::Result<model::Task> RecoverFailedImageForUser(const Context& ctx,
                                                        std::string_view user_id,
                                                        std::string_view task_id);
  // ---- Media upscale and smart erase
  // What the managed service offers for upscaling now (its modes, else the
  // built-in ones, and the video limits), for the user of the context's
  // call.
  generation::JsonMap MediaUpscaleCapabilities(const Context& ctx);
  // The managed service's price of a planned upscale; refusals are 400
  // "invalid_argument" with the user's text.
  zolvex::Result<generation::JsonMap> EstimateMediaUpscale(const Context& ctx,
                                                           std::string_view user_id,
                                                           const upscale::Request& request);
  // Admits the confirmed upscale as a task ("zadavu_image" or
  // "zadavu_video", operation "media.upscale.topaz", prompt "AI 超分").
  zolvex::Result<model::Task> CreateMediaUpscale(const Context& ctx, std::string_view user_id,
                                                 const upscale::Request& request);
  // The smart erase capability table for the user of the context's call
  // (never an error), the managed service's price of a checked erase
  // request, and its admission as a "zadavu_video" task whose operation
  // and prompt follow the erase kind; refusals are 400 "invalid_argument".
  zolvex::Result<generation::JsonMap> VideoSubtitleEraseCapabilities(const Context& ctx);
  zolvex::Result<generation::JsonMap> EstimateVideoSubtitleErase(
      const Context& ctx, std::string_view user_id,
      const generation::SubtitleEraseRequest& request);
  zolvex::Result<model::Task> CreateVideoSubtitleErase(
      const Context& ctx, std::string_view user_id,
      const generation::SubtitleEraseRequest& request);
  // The user's recovery of a failed upscale or erase task from the job the
  // managed service ran for it; refusals are 400 "invalid_argument".
  zolvex::Result<model::Task> RecoverMediaUpscale(const Context& ctx, std::string_view user_id,
                                                  std::string_view task_id);
  zolvex::Result<model::Task> RecoverVideoSubtitleErase(const Context& ctx,
                                                        std::string_view user_id,
                                                        std::string_view task_id);
  // ---- Output binding
  // Places each delivered output of a succeeded task into the canvas node
  // it was made for, recording each target's effect and the task's
  // "task_bind_settled" summary; a refusal is remembered on the task so it
  // is not tried in vain. Reads the task afresh first.
  Status BindTaskOutputs(std::string_view task_id);
  // One page of succeeded tasks whose binding is still owed (64 when
  // page_size <= 0), each bound again.
  Status RecoverPendingZadavuBindings(int page_size);
  // Runs one output binding operation ("zadavu.task.bind" or
  // "conversation.message.attach") for its user through the operations
  // registry, journalled under its attach key (the request's, or the
  // output's when empty); the refusal as an AppError with the status of the
  // operation error's code, its reason and message and the binding's
  // details.
  Status RunTaskBindOperation(const TaskBindOperationRequest& request);
  // One page of failed and cancelled canvas media tasks (64 when
  // page_size <= 0), their failures written into the nodes that wait for
  // them when anything changed since the last write.
  Status RecoverPendingZadavuFailures(int page_size);
  // ---- Generation runtime binding
  // A child of ctx whose generation runtime presents this service as its
  // ports. The stage, delivery and reference progress ports and the
  // endpoints of a runtime already bound are kept; every other port is
  // this service's. With replace, meta is the call metadata; otherwise it
  // is merged into the bound one (see generation::EnrichCallMeta).
  Context ApplyGenerationRuntime(const Context& ctx, bool replace,
                                 const generation::CallMeta& meta);
  // The result download progress of running tasks, by delivery key.
  task::DeliveryProgressRegistry& DeliveryProgress();
  // The reference upload progress of running tasks.
  const task::ReferenceProgressMap& ReferenceProgress();
  // ---- Tasks
  // The task service: admission through this workspace's catalogue, sealed
  // secrets, scope rule, storage quota and worker. Built with the service.
  const task::Service& TaskService();
  // Admits the request for the user; the task service's answer unchanged.
  zolvex::Result<model::Task> CreateTask(std::string_view user_id,
                                         const CreateTaskRequest& request);
  // Claims one due task and runs it on the caller's thread, beside the
  // dispatcher loop; only the run's error comes back.
  Status ProcessNextTask();

  // ---- Retry and cancel of a user's task (app/task_retry_cancel.cc)
  // A succeeded task whose delivery was paused or timed out resumes its
  // result downloads (409 while a stopped download still unwinds, 503
  // while the worker drains) and wakes the delivery pass; every other task
  // is the task service's retry.
  zolvex::Result<model::Task> RetryTask(std::string_view user_id, std::string_view task_id);
  // A succeeded task's delivery is paused ("delivery_paused", its running
  // downloads stopped, the status left "succeeded"); every other task is
  // the task service's cancel.
  zolvex::Result<model::Task> CancelTask(const Context& ctx, std::string_view user_id,
                                         std::string_view task_id);

  // ---- Short-drama projects (app/project_bridge.cc)
  // The project service of this workspace, built with the service over its
  // repository with the built-in workflow; none without a repository.
  const project::Service* ProjectService() const;
  // Registers a succeeded task of a workflow step with that step (its
  // sealed input opened first); any other task is left alone.
  Status RegisterTaskOutputFromTask(const model::Task& task);
  // Binds a succeeded character turnaround task's first image to its
  // character: true when bound now, false for another task or one bound
  // already. Serialised on the character task lock.
  zolvex::Result<bool> FinalizeCharacterTurnaroundTask(const generation::JsonMap& result,
                                                       const model::Task& task);
  // Binds the project's succeeded turnaround tasks whose images are not
  // bound yet; logs each failure and goes on. True when any was bound.
  bool ReconcileCharacterTurnaroundTasks(std::string_view user_id, std::string_view project_id);

  // ---- Canvas workflows (app/workflow_bridge.cc)
  // The workspace's canvas workflows: the presented catalogue, the
  // template store and run services over it, built with the service over
  // its task road and worker; no templates or runs without a repository.
  canvasworkflow::WorkspaceWorkflows& Workflows();
  // The workflow mutex: taken before the storage mutex, never after it.
  canvasworkflow::WorkflowMutex& ZadavuWorkflowMutex();

  // ---- Depth capture
  // The depth capture service, built with the service over the data
  // folder, the media port of this service and the task port of the task
  // worker; the desktop shell and the composition root reach its
  // downloadable components through it too.
  std::shared_ptr<depthcapture::Service> DepthCaptureRuntime();

  // Marks downloads closed, cancels them and closes the support trace.
  Status Close();

 private:
  // Steps of the work above that only the service's own members take.
  zolvex::Result<std::map<std::string, plugins::AdminStateView>> AdminPluginStates(
      const model::User* user);
  // The sealed copy of a finished canvas generation's request.
  zolvex::Result<std::string> CaptureZadavuWorkflowSource(const model::Task& task);
  // One pass of the cleanup loop (hourly from the start); a failed sweep is
  // logged and the next pass tries again.
  void CleanupTextReplay();
  // A run's upscale step: the node's upscale request on the resource.
  zolvex::Result<model::Task> ExecuteWorkflowUpscale(std::string_view user_id,
                                                     std::string_view client_operation_id,
                                                     std::string_view resource_id,
                                                     const canvasworkflow::Node& node);
  // The runner table of every generation of this service, built with the
  // service and never replaced.
  const generation::Runners& GenerationRunners();
  // The managed submission of the task's current run that can still be
  // asked about; not managed when the run has none.
  zolvex::Result<task::ManagedRecoveryQuery> ManagedVideoRecoveryQuery(const Context& ctx,
                                                                       const model::Task& task);
  // One page of the pass from its cursor (4 when limit < 1).
  Status RecoverFailedVideoTasks(const Context& ctx, int limit);
  zolvex::Result<generation::Config> ResolveConfigIn(const generation::Config& config,
                                                     bool local_mode);
  resource::DeletionService& ResourceDeletion();
  // Starts one automatic pass over failed video, upscale and erase tasks
  // (4 due tasks within 30 s) unless one runs; the fast recovery job calls
  // it. A failed pass writes one warn row without its error.
  void StartFailedVideoRecoveryPass(const Context& ctx);
  // Starts the workflow scheduler loop unless it runs already.
  void StartZadavuWorkflowScheduler(const Context& ctx);
  // The worker's context while it is started; none before, or without a
  // worker.
  std::optional<Context> WorkerContext();
  // Cancels every running execution, and each one registered from now on
  // until the worker starts again. Nothing is written: the runs end without
  // a terminal state and their tasks stay for their leases, so the next
  // start claims them again. The number of runs cancelled.
  size_t StopActiveTasks();
  // A task's outputs as its result names them, then as delivered (empty
  // when they cannot be loaded).
  std::pair<std::vector<canvasworkflow::TaskOutput>, std::vector<canvasworkflow::TaskOutput>>
  WorkflowTaskOutputs(const model::Task& task);
  void WriteLog(std::string_view line) const;
  void ShutDownloadsLocked();
  void StartLoop(const LoopSpec& spec);
  void RunLoop(const Context& ctx, const LoopSpec& spec);
  void RunPass(const Context& ctx, const std::function<void()>& work);
  repository::Repository& Repo() { return *options_.repo; }

  // The construction steps, in the order the constructor runs them.
  void BuildResources();
  void BuildPlayback();
  void BuildCanvas();
  void BuildPlatform();
  void BuildDiagnostics();
  // The deliverer, the delivery recovery loop and the completion's media
  // step.
  void BuildDelivery();
  void RunDeliveryRecovery(const Context& ctx, const LoopPassRunner& runner);
  // The result a completion stores: a local mask repaint composited, its
  // media stored; every other result as it came.
  zolvex::Result<std::string> PrepareCompletionResult(const model::Task& task,
                                                      std::string_view result_json);
  // The router of logical models: the coordinator's version raised on an
  // invalidation unless `bump_route_catalog_version` stands in.
  void BuildLogicalModels();
  void BuildProjects();
  // The turn ledger over the repository and a copy of the canvas store.
  void BuildTurns();
  // The replay-safe image submissions and the image failure decisions.
  void BuildMediaAttempts();
  // The canvas workflow templates with their mutex and recipe host.
  void BuildWorkflows();
  // The scan that writes failed canvas tasks into their nodes.
  void BuildFailureScan();
  // The runner table, the shared runtime ports and the progress registries
  // of the generation road.
  void BuildGeneration();
  // The depth capture service with its media and task ports.
  void BuildDepthCapture();
  // The assistant's models over the managed account and the protocol
  // registry.
  void BuildAssistantModels();
  // The skills library and the checks of pinned skills over it and the
  // assistant's models.
  void BuildSkills();
  zolvex::Result<const project::Service*> Projects() const;
  // The task service, the dispatcher with its terminal writer, and the
  // dispatcher's loop slot.
  void BuildTasks();
  // The user's recovery of a failed managed tool task of `kind`.
  zolvex::Result<model::Task> RecoverManagedToolTask(const Context& ctx,
                                                     const task::ManagedToolKind& kind,
                                                     std::string_view user_id,
                                                     std::string_view task_id);

  // Opens the plug-in runtime; an opening error goes to runtime_err_.
  void OpenPluginRuntime();

  ServiceOptions options_;
  const Clock* clock_;
  std::string worker_id_;
  std::shared_ptr<platform::Coordinator> coordinator_;
  std::optional<Error> runtime_err_;
  // Set once at construction when the registry setting was damaged and
  // moved aside; read-only afterwards.
  std::string plugin_registry_notice_;
  std::shared_ptr<plugins::Runtime> plugin_runtime_;
  std::unique_ptr<assistant::AssistantModels> assistant_models_;
  std::shared_ptr<skills::Service> skills_;
  std::unique_ptr<skills::AgentSkillChecks> skill_checks_;
  // The last merge of the runtime's registry over the official one.
  mutable std::mutex protocol_merge_mu_;
  mutable std::shared_ptr<const protocol::Registry> merged_live_;
  mutable std::shared_ptr<const protocol::Registry> merged_official_;
  mutable std::shared_ptr<const protocol::Registry> merged_;

  OwnedMutex storage_mu_;
  std::unique_ptr<canvasworkflow::WorkflowMutex> workflow_mu_;
  std::unique_ptr<canvasworkflow::WorkspaceWorkflows> workflows_;
  std::shared_ptr<depthcapture::Service> depth_capture_;
  resource::WakeQueue delivery_wakeup_;

  std::unique_ptr<modelcatalog::LogicalModelRoutes> logical_models_;

  // The domain services, in the order they are built; never replaced.
  std::shared_ptr<asset::FileQuota> file_quota_;
  std::shared_ptr<asset::Lifecycle> resource_lifecycle_;
  std::unique_ptr<asset::Service> assets_;
  std::unique_ptr<resource::ChunkedUploads> uploads_;
  std::unique_ptr<resource::DeletionService> deletions_;

  struct PlaybackParts;
  std::shared_ptr<PlaybackParts> playback_;  // its deleter is made where it is built
  std::optional<canvas::Service> canvas_;
  std::shared_ptr<const canvas::Host> canvas_host_;
  std::unique_ptr<platform::Service> platform_;
  // The bundle service and the adapters it reads through.
  struct DiagnosticsParts;
  std::shared_ptr<DiagnosticsParts> diagnostics_;  // its deleter is made where it is built
  std::unique_ptr<supporttrace::Recorder> support_trace_;
  std::optional<Error> support_trace_err_;
  bool support_trace_closed_ = false;  // guarded by support_trace_mu_
  std::mutex support_trace_mu_;
  std::shared_ptr<taskdelivery::Deliverer> deliverer_;  // its deleter is made where it is built
  // The page cursor of the pending bind recovery.
  std::mutex bind_cursor_mu_;
  std::string bind_after_id_;  // guarded by bind_cursor_mu_
  // Made on first use; lives for the service, it holds its own lock.
  std::once_flag operations_once_;
  std::shared_ptr<ops::Registry> operations_;  // made on first use, then only read
  std::shared_ptr<task::ZadavuFailureScan> zadavu_failures_;
  std::shared_ptr<assistantturns::Service> turns_;
  std::shared_ptr<taskdelivery::DownloadControl> downloads_;

  // Running downloads and their gate; guarded by delivery_control_mu_.
  std::mutex delivery_control_mu_;
  bool delivery_closed_ = false;
  std::map<std::string, std::function<void()>> delivery_cancels_;

  std::mutex cancel_mu_;
  std::map<std::string, std::function<void()>> active_cancels_;  // guarded by cancel_mu_
  bool active_stopped_ = false;                                  // guarded by cancel_mu_

  std::mutex worker_runtime_mu_;
  std::unique_ptr<platform::Worker> workers_;
  // A stop cut short by its deadline left work running; the next start
  // finishes that stop first. Guarded by delivery_control_mu_.
  bool stop_unfinished_ = false;

  mutable std::mutex pass_mu_;
  std::condition_variable_any pass_cv_;
  int64_t passes_in_flight_ = 0;

  // The automatic failed video pass: true while one runs; the id of the
  // last task it visited ('' starts from the lowest), written only by the
  // pass that holds the flag.
  std::atomic<bool> video_recovery_active_ = false;
  std::string video_recovery_after_id_;

  std::shared_ptr<const mediaattempt::Service> media_attempts_;

  // The runner table, the shared runtime ports and the progress registries
  // of the generation road.
  struct GenerationParts;
  const GenerationParts& Generation();
  std::shared_ptr<const GenerationParts> generation_;
  // The project service over the repository; built before the task
  // service, whose admission asks it.
  std::unique_ptr<project::Service> projects_;
  // Serialises the binding of character turnaround images: check, bind and
  // recheck of one task.
  std::mutex character_task_mu_;
  // The task service and the dispatcher. Last, so it goes first: the
  // dispatcher's renewal timer is joined before anything it reads.
  struct TaskParts;
  std::shared_ptr<TaskParts> tasks_;  // its deleter is made where it is built
};

}  // namespace zolvex::app
