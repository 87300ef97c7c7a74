// The workspace's canvas workflows, built with the service over its ports:
// the compile port (sealed secrets, the provider configuration, the managed
// credential, the model checks) and the run port (task admission and the
// local task services, retries, cancels, outputs and failure wording, the
// background worker), with the service's workflow mutex; and a run's
// upscale step.
#include <boost/json.hpp>

#include "app/app/application.h"
#include "app/app/generation_road.h"
#include "app/app/service_steps.h"
#include "app/app/workspace_platform.h"
#include "base/kernel/json.h"
#include "base/localcrypto/local_crypto.h"
#include "base/localcrypto/task_codec.h"
#include "media/upscale/modes.h"
#include "providers/failure/stored.h"
#include "providers/generation/helpers.h"
#include "providers/generation/json_map.h"
#include "providers/generation/types.h"
#include "store/repository/catalogue/channel_models.h"
#include "tasks/managed/upscale_and_erase.h"
#include "tasks/mediaattempt/service.h"
#include "tasks/task/canonical_output.h"
#include "tasks/task/create_request.h"
#include "tasks/task/outcome.h"
#include "tasks/task/presentation.h"
#include "tasks/task/result_recovery.h"
#include "tasks/task/retry_and_cancel.h"
#include "tasks/task/service.h"
#include "tasks/task/specialized_creation.h"
#include "tasks/task/video_recovery.h"
#include "tasks/taskdelivery/deliverer.h"
#include "workbench/canvasworkflow/catalogue.h"
#include "workbench/canvasworkflow/compile_host.h"
#include "workbench/canvasworkflow/compiler.h"
#include "workbench/canvasworkflow/editor_view.h"
#include "workbench/canvasworkflow/recipe.h"
#include "workbench/canvasworkflow/run_host.h"
#include "workbench/canvasworkflow/runs.h"
#include "workbench/canvasworkflow/source_capture.h"
#include "workbench/canvasworkflow/templates.h"
#include "workbench/canvasworkflow/workspace_workflows.h"

namespace zolvex::app {
namespace {

namespace cw = canvasworkflow;
namespace json = boost::json;

// Shared by the credential lookup and the upscale check below, so a missing account reads the same
// from both.
constexpr char kManagedAccountMissing[] = "请先连接官方算力账号";

// Keeps order and length, and carries over only the index, media type and resource id of each
// output.
std::vector<cw::TaskOutput> AsTaskOutputs(const std::vector<task::CanonicalOutput>& outputs) {
  std::vector<cw::TaskOutput> out;
  out.reserve(outputs.size());
  for (const task::CanonicalOutput& o : outputs) {
    out.push_back(cw::TaskOutput{o.output_index, o.media_type, o.resource_id});
  }
  return out;
}

// A task's outputs as its result names them, then as delivered (empty
// when they cannot be loaded).
std::pair<std::vector<cw::TaskOutput>, std::vector<cw::TaskOutput>> WorkflowTaskOutputs(
    const taskdelivery::Deliverer& deliverer, const model::Task& t) {
  std::vector<cw::TaskOutput> delivered;
  // A failed load is not reported: the second list stays empty while the first, read from the
  // task's own result, is still returned.
  if (auto loaded = deliverer.LoadedOutputs(t.id)) delivered = AsTaskOutputs(*loaded);
  return {AsTaskOutputs(task::CanonicalOutputs(t.result_json, t.type)), std::move(delivered)};
}

// A run's upscale step: the node's upscale request on the resource.
zolvex::Result<model::Task> ExecuteWorkflowUpscale(const managed::UpscaleAndErase& tools,
                                                   std::string_view user_id, std::string_view op,
                                                   std::string_view resource_id,
                                                   const cw::Node& node) {
  // The request comes paired with its status, which is checked before the ids are filled in, so a
  // node that yields no valid request creates no task.
  auto [request, checked] = cw::UpscaleRequest(node);
  ZX_RETURN_IF_ERROR(checked);
  request.resource_id = std::string(resource_id);
  // The step's operation id travels with the request, tying the created task to this step of the
  // run.
  request.client_operation_id = std::string(op);
  request.node_id = node.id;
  // A run's step is not the caller's request: it is not cut short with it.
  return tools.CreateUpscale(Context::Background(), user_id, request);
}

}  // namespace

// Fills the compile port with closures over the options and the road. Codec, data directory,
// managed service handle and repository are captured by value, so `o` may go away after the call.
// The road is captured by reference and must outlive the config and its copies.
cw::CompileHostConfig WorkflowCompileConfig(const ServiceOptions& o, const GenerationRoad& road) {
  const localcrypto::TaskCodec codec{o.data_dir.string()};
  cw::CompileHostConfig c;
  c.data_dir = o.data_dir.string();
  // An exact, case-sensitive match: "Local", "cloud" and an empty mode all count as not local.
  c.local_mode = o.mode == "local";
  c.managed_cred_ref = "zolvex";
  c.decrypt_setting = [codec](std::string_view s) { return codec.Decrypt(s); };
  // Sealing uses the same data directory as the codec above, so that what is written here can be
  // opened by decrypt_setting.
  c.encrypt_setting = [data_dir = o.data_dir](std::string_view s) {
    return localcrypto::Encrypt(data_dir, s);
  };
  c.decrypt_task_input = [codec](std::string_view s) { return codec.DecryptInputJSON(s); };
  c.protect_task_secrets = [codec](json::value& v) { return codec.Protect(v); };
  // Three outcomes: a failed lookup passes its own error on, a lookup that finds nothing becomes a
  // 400 with the account message, and a held credential gives its key and base URL. The lookup
  // runs on each call, so an account connected later is seen without a rebuild.
  c.managed_credential = [managed = o.managed]() -> zolvex::Result<cw::ManagedCredential> {
    ZX_ASSIGN_OR_RETURN(auto held, LookupManagedCredential(managed));
    if (!held) return Fail(NewAppError(400, kManagedAccountMissing).ToError());
    return cw::ManagedCredential{held->api_key, held->base_url};
  };
  // The argument is ignored, because the answer depends only on whether a managed credential is
  // held.
  c.upscale_available = [managed = o.managed](std::string_view) -> Status {
    // Upscaling runs on the managed service alone.
    ZX_ASSIGN_OR_RETURN(auto held, LookupManagedCredential(managed));
    if (!held) return Fail(NewAppError(400, kManagedAccountMissing).ToError());
    return Ok();
  };
  // Bytes that do not parse return the parse error; only a parsed input is turned into the
  // catalogue's shape.
  c.decode_shape = [](std::string_view bytes) -> zolvex::Result<modelcatalog::TaskInput> {
    ZX_ASSIGN_OR_RETURN(generation::Input input, generation::ParseInput(bytes));
    return generation::TaskInputFromZadavu(input);
  };
  // Without a configured repository this captures a default-constructed one, the same fallback as
  // c.repo below.
  c.model_lookup = [repo = o.repo.value_or(repository::Repository())](std::string_view channel_id,
                                                                      std::string_view key) {
    return repository::ChannelModelByKey(repo, channel_id, key);
  };
  // Counts with the function that WorkflowTaskOutputs uses for its first list, so the number
  // matches the outputs a run sees named by the task's result.
  c.output_count = [](std::string_view result, std::string_view type) {
    return static_cast<int64_t>(task::CanonicalOutputs(result, type).size());
  };
  // The validation succeeds when a retry is allowed, so its failure is what counts as blocked.
  c.image_retry_blocked = [&road](const model::Task& t) {
    return !road.MediaAttempts().ValidateImageTaskRetry(t);
  };
  c.failure_blocks_retry = [](std::string_view m, std::string_view stage, std::string_view code) {
    return failure::PersistedFailureBlocksRetry(m, stage, code);
  };
  // The workflows' own repository, as the workflows set it.
  c.repo = o.repo.value_or(repository::Repository());
  return c;
}

// Wires the run port to the task services. The closures hold the runtime, road, deliverer, tasks,
// retry_cancel and tools by reference, and `recoveries` as a plain pointer, so all of them must
// outlive the returned object. `recoveries` alone may be null.
std::unique_ptr<cw::WorkspaceWorkflows> BuildWorkflows(
    const ServiceOptions& o, WorkspaceRuntime& runtime, GenerationRoad& road,
    const taskdelivery::Deliverer& deliverer, const task::Service& tasks,
    const task::RetryAndCancel& retry_cancel, const managed::UpscaleAndErase& tools,
    const task::ResultRecovery* recoveries) {
  cw::WorkspaceWorkflows::Deps d;
  d.repo = o.repo;
  d.tools = o.tools;
  // The runtime's own mutex, passed by address, so run services made from these workflows wait for
  // each other. Code that needs the storage mutex too takes it after this one; the reverse order
  // could deadlock.
  d.mutex = &runtime.WorkflowMutex();
  d.compile = WorkflowCompileConfig(o, road);
  cw::RunHostConfig& r = d.run;
  // Copies the recipe's request field by field into a task request and hands it to the admission
  // that other tasks use.
  r.create_task = [&tasks](std::string_view user_id,
                           const cw::RecipeRequest& req) -> zolvex::Result<model::Task> {
    task::CreateRequest request;
    request.project_id = req.project_id;
    request.type = req.type;
    request.operation = req.operation;
    request.prompt = req.prompt;
    request.provider = req.provider;
    request.model = req.model;
    request.logical_model_id = req.logical_model_id;
    // The request holds the channel's keys in clear; admission seals them.
    request.input = generation::JsonMap(req.input);
    return tasks.CreateTask(user_id, request);
  };
  r.upscale = [&tools](std::string_view user_id, std::string_view op, std::string_view resource_id,
                       const cw::Node& node) {
    return ExecuteWorkflowUpscale(tools, user_id, op, resource_id, node);
  };
  r.zadavu_media = [&tasks](std::string_view user_id, std::string_view op,
                            std::string_view resource_id, const cw::Node& node) {
    return tasks.CreateZadavuMediaTask(user_id, resource_id, op, node);
  };
  // The string views are copied into owned strings here, as in the steps around it, so the request
  // does not depend on the caller's buffers.
  r.depth_capture = [&tasks](std::string_view user_id, std::string_view op,
                             std::string_view resource_id) {
    task::DepthCaptureCreateRequest request;
    request.resource_id = std::string(resource_id);
    request.client_operation_id = std::string(op);
    return tasks.CreateDepthCaptureTask(user_id, request);
  };
  // Unlike the steps above, this one starts from a whole timeline and its options instead of a
  // resource id.
  r.timeline_render = [&tasks](std::string_view user_id, std::string_view op,
                               const editing::Project& project, const editing::Options& options) {
    task::TimelineRenderCreateRequest request;
    request.timeline = project;
    request.options = options;
    request.client_operation_id = std::string(op);
    return tasks.CreateTimelineRenderTask(user_id, request);
  };
  r.recover_upscale = [recoveries](const Context& ctx, std::string_view user_id,
                                   std::string_view task_id) -> zolvex::Result<model::Task> {
    // Checked at the call and not while building, so workflows work without a recovery service and
    // only this action fails.
    if (recoveries == nullptr) return Fail(WorkspaceNotInitialized());
    return recoveries->Videos()->RecoverTool(ctx, task::UpscaleToolKind(), user_id, task_id);
  };
  // Takes both the old and the new input, where retry_task below needs only the task's id.
  r.retry_refresh = [&tasks](std::string_view user_id, std::string_view task_id,
                             std::string_view old_input, std::string_view new_input) {
    return tasks.RetryWithCredentialRefresh(user_id, task_id, old_input, new_input);
  };
  r.retry_task = [&retry_cancel](std::string_view user_id, std::string_view task_id) {
    return retry_cancel.Retry(user_id, task_id);
  };
  r.cancel_task = [&retry_cancel](const Context& ctx, std::string_view user_id,
                                  std::string_view task_id) -> Status {
    // Only success or failure matters to the run, so whatever else the cancel returns is dropped.
    ZX_RETURN_IF_ERROR(retry_cancel.Cancel(ctx, user_id, task_id));
    return Ok();
  };
  r.regenerate_hint = [&tasks](std::string_view user_id,
                               const model::Task& t) -> zolvex::Result<std::string> {
    // Only the id of `t` is used: the task is read again for this user, and the hint comes from
    // the outcome on that fresh copy. A failed read is returned as an error, not as a hint.
    ZX_ASSIGN_OR_RETURN(model::Task shown, tasks.Get(user_id, t.id));
    // Without a computed outcome nothing says the old job is over.
    if (!shown.outcome) return std::string(task::kRegenerateBlocked);
    return shown.outcome->regenerate;
  };
  r.outputs = [&deliverer](const model::Task& t) { return WorkflowTaskOutputs(deliverer, t); };
  // The third argument is left unnamed because the wording depends on message and stage alone,
  // while failure_blocks_retry also weighs the code.
  r.failure_message = [](std::string_view message, std::string_view stage, std::string_view) {
    return task::SafePersistedFailureMessage(message, stage);
  };
  // Asked anew on each call, so a drain that begins in the middle of a run is noticed.
  r.draining = [&runtime] { return runtime.IsDraining(); };
  // The result of GoLoop goes back to the caller because a stopped worker starts no loop, and the
  // scheduler has to know that to be able to start later.
  r.run_loop = [&runtime](std::function<void(const Context&)> body) {
    return runtime.BackgroundWorkers().GoLoop(std::move(body));
  };
  return std::make_unique<cw::WorkspaceWorkflows>(std::move(d));
}

// The workflows must have been built before the first call, since the pointer is dereferenced
// directly. The Application keeps ownership, so the reference is good only while it lives.
cw::WorkspaceWorkflows& Application::Workflows() { return *workflows_; }

}  // namespace zolvex::app
