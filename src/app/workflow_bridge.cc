// The canvas workflow ports filled over this service: the compile port
// (sealed secrets, the provider configuration, the managed credential, the
// model checks), the recipe port of the template store, the run port (task
// admission and the local task services, retries, cancels, outputs and
// failure wording, the background worker), the template store and the run
// service with its scheduler, the source capture of a finished task and a
// run's upscale step.
//
// Nothing here is kept between calls except the template store, which holds
// only references to this service; every Runs value shares the service's
// one workflow mutex and scheduler-loop flag.
#include <boost/json.hpp>

#include "app/service.h"
#include "canvasworkflow/catalogue.h"
#include "canvasworkflow/compile_host.h"
#include "canvasworkflow/compiler.h"
#include "canvasworkflow/editor_view.h"
#include "canvasworkflow/recipe.h"
#include "canvasworkflow/run_host.h"
#include "canvasworkflow/runs.h"
#include "canvasworkflow/source_capture.h"
#include "canvasworkflow/templates.h"
#include "failure/stored.h"
#include "generation/helpers.h"
#include "generation/json_map.h"
#include "generation/types.h"
#include "kernel/json.h"
#include "localcrypto/local_crypto.h"
#include "localcrypto/task_codec.h"
#include "managed/upscale_and_erase.h"
#include "mediaattempt/service.h"
#include "repository/catalogue/channel_models.h"
#include "task/canonical_output.h"
#include "task/create_request.h"
#include "task/outcome.h"
#include "task/presentation.h"
#include "task/retry_and_cancel.h"
#include "task/service.h"
#include "task/specialized_creation.h"
#include "task/video_recovery.h"
#include "taskdelivery/deliverer.h"
#include "upscale/modes.h"

namespace zolvex::app {
namespace {

namespace cw = canvasworkflow;
namespace json = boost::json;

constexpr char kManagedAccountMissing[] = "请先连接官方算力账号";

// Keeps a plain reference to the service and must not outlive it; WorkflowState, which the service
// owns, holds the one instance.
class WorkflowRecipeHost final : public cw::Recipes {
 public:
  explicit WorkflowRecipeHost(Service& s) : s_(s) {}

  zolvex::Result<cw::Compiled> Compile(std::string_view user_id, const cw::Definition& definition,
                                       const model::ZadavuWorkflow* base,
                                       bool seal) const override {
    // A compile host is built for each call, so a service without a repository fails here, before
    // any compiling starts.
    ZX_ASSIGN_OR_RETURN(auto host, s_.WorkflowCompileHost());
    return cw::CompileTemplate(*host, user_id, definition, base, seal,
                               [](const cw::Definition& d, const cw::RecipesByNode& recipes) {
                                 // The arguments change places: CompileTemplate hands over the
                                 // definition first, EditorDefinition takes the recipes first.
                                 return cw::EditorDefinition(recipes, d);
                               });
  }
  zolvex::Result<cw::Definition> Present(const cw::Definition& definition,
                                         std::string_view recipe_cipher) const override {
    // PresentZadavuWorkflow returns a definition even when the cipher cannot be read, namely the
    // one it was given. The status is therefore checked first, or that fallback would pass for a
    // presented definition.
    auto [presented, read] = s_.PresentZadavuWorkflow(definition, recipe_cipher);
    ZX_RETURN_IF_ERROR(read);
    return presented;
  }
  std::vector<cw::Operation> Operations() const override { return s_.ZadavuWorkflowOperations(); }

 private:
  Service& s_;
};

// Keeps the order of the outputs and carries over the index, media type and resource id alone.
std::vector<cw::TaskOutput> AsTaskOutputs(const std::vector<task::CanonicalOutput>& outputs) {
  std::vector<cw::TaskOutput> out;
  out.reserve(outputs.size());
  for (const task::CanonicalOutput& o : outputs) {
    out.push_back(cw::TaskOutput{o.output_index, o.media_type, o.resource_id});
  }
  return out;
}

}  // namespace

// What has to outlast a single call: each Runs value is temporary, so the loop flag and the
// templates it works with live here. The template store is built over recipes and is declared
// after it, so it is destroyed first; keep that order.
struct Service::WorkflowState {
  explicit WorkflowState(Service& s) : recipes(s) {}
  bool loop = false;
  WorkflowRecipeHost recipes;
  // Empty when the service has no repository; the accessors below turn that into a null pointer.
  std::optional<cw::Templates> templates;
};

// Must run before Workflows(), which dereferences the state without a check. Afterwards the state
// exists in any case, the templates only with a repository. The state is created first because the
// template store is given the recipes object inside it.
void Service::BuildWorkflows() {
  workflow_state_ = std::make_shared<WorkflowState>(*this);
  if (options_.repo) {
    workflow_state_->templates.emplace(*options_.repo, workflow_state_->recipes,
                                       runtime_.WorkflowMutex());
  }
}

Service::WorkflowState& Service::Workflows() { return *workflow_state_; }

// Puts together a new host on each call and fails without a repository. The callbacks run after
// this function has returned, so the codec and the repository are captured by value, while those
// capturing this need the service to be alive whenever the host is used.
zolvex::Result<std::shared_ptr<const cw::CompileHost>> Service::WorkflowCompileHost() {
  if (!options_.repo) return Fail(WorkspaceNotInitialized());
  const localcrypto::TaskCodec codec{options_.data_dir.string()};
  cw::CompileHostConfig c;
  c.repo = *options_.repo;
  c.data_dir = options_.data_dir.string();
  c.local_mode = IsLocalMode();
  c.managed_cred_ref = "zolvex";
  c.decrypt_setting = [codec](std::string_view s) { return codec.Decrypt(s); };
  c.encrypt_setting = [this](std::string_view s) {
    return localcrypto::Encrypt(options_.data_dir, s);
  };
  c.decrypt_task_input = [codec](std::string_view s) { return codec.DecryptInputJSON(s); };
  c.protect_task_secrets = [codec](json::value& v) { return codec.Protect(v); };
  // The credential is looked up when the callback runs, not when the host is built, so a host
  // already handed out sees an account connected later. A failed lookup passes its own error on; a
  // lookup that finds nothing becomes a 400 with the connect text.
  c.managed_credential = [this]() -> zolvex::Result<cw::ManagedCredential> {
    ZX_ASSIGN_OR_RETURN(auto held, LookupZolvexCredential());
    if (!held) return Fail(NewAppError(400, kManagedAccountMissing).ToError());
    return cw::ManagedCredential{held->api_key, held->base_url};
  };
  // The argument is ignored, since the answer depends on the managed credential and not on what is
  // being upscaled.
  c.upscale_available = [this](std::string_view) -> Status {
    // Upscaling runs on the managed service alone.
    ZX_ASSIGN_OR_RETURN(auto held, LookupZolvexCredential());
    if (!held) return Fail(NewAppError(400, kManagedAccountMissing).ToError());
    return Ok();
  };
  c.decode_shape = [](std::string_view bytes) -> zolvex::Result<modelcatalog::TaskInput> {
    // Parsing comes first, so bytes that are no valid generation input fail here and are never
    // converted.
    ZX_ASSIGN_OR_RETURN(generation::Input input, generation::ParseInput(bytes));
    return generation::TaskInputFromZadavu(input);
  };
  repository::Repository repo = *options_.repo;
  c.model_lookup = [repo](std::string_view channel_id, std::string_view key) {
    return repository::ChannelModelByKey(repo, channel_id, key);
  };
  // Counts with the same CanonicalOutputs that WorkflowTaskOutputs lists from, so the number and
  // the list agree for one result and type.
  c.output_count = [](std::string_view result, std::string_view type) {
    return static_cast<int64_t>(task::CanonicalOutputs(result, type).size());
  };
  // The validation succeeds when a retry is allowed; the negation turns any error from it,
  // whatever its cause, into a blocked retry.
  c.image_retry_blocked = [this](const model::Task& t) {
    return !MediaAttempts().ValidateImageTaskRetry(t);
  };
  c.failure_blocks_retry = [](std::string_view m, std::string_view stage, std::string_view code) {
    return failure::PersistedFailureBlocksRetry(m, stage, code);
  };
  return cw::NewCompileHost(std::move(c));
}

// Adds the calls that create, retry, cancel and inspect tasks to a compile host, which is built
// first so that its error ends this one too. As there, the callbacks capture the service and read
// its state at the time they run.
zolvex::Result<std::shared_ptr<const cw::RunHost>> Service::WorkflowRunHost() {
  ZX_ASSIGN_OR_RETURN(auto compile, WorkflowCompileHost());
  cw::RunHostConfig c;
  c.compile = compile;
  c.create_task = [this](std::string_view user_id,
                         const cw::RecipeRequest& r) -> zolvex::Result<model::Task> {
    task::CreateRequest request;
    request.project_id = r.project_id;
    request.type = r.type;
    request.operation = r.operation;
    request.prompt = r.prompt;
    request.provider = r.provider;
    request.model = r.model;
    request.logical_model_id = r.logical_model_id;
    // The request holds the channel's keys in clear; admission seals them.
    request.input = generation::JsonMap(r.input);
    return TaskService().CreateTask(user_id, request);
  };
  c.upscale = [this](std::string_view user_id, std::string_view op, std::string_view resource_id,
                     const cw::Node& node) {
    return ExecuteWorkflowUpscale(user_id, op, resource_id, node);
  };
  c.zadavu_media = [this](std::string_view user_id, std::string_view op,
                          std::string_view resource_id, const cw::Node& node) {
    // The port passes op before resource_id, this method takes them the other way round. Both are
    // string views, so the compiler would not notice a swap.
    return TaskService().CreateZadavuMediaTask(user_id, resource_id, op, node);
  };
  c.depth_capture = [this](std::string_view user_id, std::string_view op,
                           std::string_view resource_id) {
    task::DepthCaptureCreateRequest request;
    request.resource_id = std::string(resource_id);
    // The run's op travels as the client operation id, as it does for the timeline and upscale
    // steps.
    request.client_operation_id = std::string(op);
    return TaskService().CreateDepthCaptureTask(user_id, request);
  };
  c.timeline_render = [this](std::string_view user_id, std::string_view op,
                             const editing::Project& project, const editing::Options& options) {
    task::TimelineRenderCreateRequest request;
    request.timeline = project;
    request.options = options;
    request.client_operation_id = std::string(op);
    return TaskService().CreateTimelineRenderTask(user_id, request);
  };
  c.recover_upscale = [this](const Context& ctx, std::string_view user_id,
                             std::string_view task_id) -> zolvex::Result<model::Task> {
    // FailedVideos may be null, so it is tested before it is used, and the caller gets an ordinary
    // error instead.
    if (FailedVideos() == nullptr) return Fail(WorkspaceNotInitialized());
    return FailedVideos()->RecoverTool(ctx, task::UpscaleToolKind(), user_id, task_id);
  };
  c.retry_refresh = [this](std::string_view user_id, std::string_view task_id,
                           std::string_view old_input, std::string_view new_input) {
    return TaskService().RetryWithCredentialRefresh(user_id, task_id, old_input, new_input);
  };
  // Goes straight to RetryCancel and not through Service::RetryTask, so the checks there for a
  // paused delivery or an already accepted image are not run on this path. Cancel below likewise
  // bypasses Service::CancelTask, which would pause the download of a succeeded task.
  c.retry_task = [this](std::string_view user_id, std::string_view task_id) {
    return RetryCancel().Retry(user_id, task_id);
  };
  c.cancel_task = [this](const Context& ctx, std::string_view user_id,
                         std::string_view task_id) -> Status {
    // Only success or failure is passed on, which is all the port's Status can carry.
    ZX_RETURN_IF_ERROR(RetryCancel().Cancel(ctx, user_id, task_id));
    return Ok();
  };
  c.regenerate_hint = [this](std::string_view user_id,
                             const model::Task& t) -> zolvex::Result<std::string> {
    // Only the id of t is used. The outcome is read from the task as TaskService presents it, not
    // from the row passed in.
    ZX_ASSIGN_OR_RETURN(model::Task shown, TaskService().Get(user_id, t.id));
    // Without a computed outcome nothing says the old job is over.
    if (!shown.outcome) return std::string(task::kRegenerateBlocked);
    return shown.outcome->regenerate;
  };
  c.outputs = [this](const model::Task& t) { return WorkflowTaskOutputs(t); };
  // The unnamed third argument plays no part in the wording, which follows from the message and
  // the stage.
  c.failure_message = [](std::string_view message, std::string_view stage, std::string_view) {
    return task::SafePersistedFailureMessage(message, stage);
  };
  c.draining = [this] { return runtime_.IsDraining(); };
  c.run_loop = [this](std::function<void(const Context&)> body) {
    return runtime_.BackgroundWorkers().GoLoop(std::move(body));
  };
  return cw::NewRunHost(std::move(c));
}

// Without a compile host, as when there is no repository, the plain operation list is returned
// instead of an error, so callers still get a list.
std::vector<cw::Operation> Service::ZadavuWorkflowOperations() {
  auto host = WorkflowCompileHost();
  if (!host) return cw::Operations();
  return cw::PresentOperations(**host, MediaTools());
}

// When the recipes cannot be decoded, the pair holds the caller's definition unchanged together
// with the error, so the definition alone does not show whether presenting worked.
std::pair<cw::Definition, Status> Service::PresentZadavuWorkflow(const cw::Definition& definition,
                                                                 std::string_view recipe_cipher) {
  const localcrypto::TaskCodec codec{options_.data_dir.string()};
  auto recipes =
      cw::DecodeRecipes([&codec](std::string_view s) { return codec.Decrypt(s); }, recipe_cipher);
  if (!recipes) return {definition, Fail(recipes.error())};
  return {cw::EditorDefinition(*recipes, definition), Ok()};
}

// Null without a repository. The pointer leads into the workflow state, so it is valid only as
// long as the service keeps that state.
const cw::Templates* Service::ZadavuWorkflowTemplates() {
  WorkflowState& state = Workflows();
  return state.templates ? &*state.templates : nullptr;
}

// The caller owns the returned value, but the templates, the mutex and the loop flag belong to the
// service, which must outlive it. Null means that the templates or the run host are not available.
std::unique_ptr<cw::Runs> Service::ZadavuWorkflowRunService() {
  WorkflowState& state = Workflows();
  // Templates are created only when options_.repo is set, so this check also covers the
  // dereference of options_.repo below.
  if (!state.templates) return nullptr;
  auto host = WorkflowRunHost();
  if (!host) return nullptr;
  return std::make_unique<cw::Runs>(*options_.repo, *state.templates, *host,
                                    runtime_.WorkflowMutex(), state.loop);
}

// Does nothing when no run service can be made. The Runs value lives only for this call; the loop
// flag it was given stays in WorkflowState, where later Runs values find it.
void Service::StartZadavuWorkflowScheduler(const Context& ctx) {
  if (auto runs = ZadavuWorkflowRunService()) runs->StartScheduler(ctx);
}

// The first list is what the task's stored result names, the second what the deliverer has loaded.
// A failed load is not reported but leaves the second list empty: a result naming two outputs then
// gives two entries and none.
std::pair<std::vector<cw::TaskOutput>, std::vector<cw::TaskOutput>> Service::WorkflowTaskOutputs(
    const model::Task& t) {
  std::vector<cw::TaskOutput> delivered;
  if (auto loaded = GenerationDeliverer().LoadedOutputs(t.id)) delivered = AsTaskOutputs(*loaded);
  return {AsTaskOutputs(task::CanonicalOutputs(t.result_json, t.type)), std::move(delivered)};
}

zolvex::Result<std::string> Service::CaptureZadavuWorkflowSource(const model::Task& t) {
  ZX_ASSIGN_OR_RETURN(auto host, WorkflowCompileHost());
  return cw::CaptureSource(*host, t);
}

zolvex::Result<model::Task> Service::ExecuteWorkflowUpscale(std::string_view user_id,
                                                            std::string_view op,
                                                            std::string_view resource_id,
                                                            const cw::Node& node) {
  // The node supplies the upscale settings and is checked before anything is created; the ids are
  // filled in afterwards because they come from the run and the node itself.
  auto [request, checked] = cw::UpscaleRequest(node);
  ZX_RETURN_IF_ERROR(checked);
  request.resource_id = std::string(resource_id);
  request.client_operation_id = std::string(op);
  request.node_id = node.id;
  // A run's step is not the caller's request: it is not cut short with it.
  return ManagedTools().CreateUpscale(Context::Background(), user_id, request);
}

}  // namespace zolvex::app
