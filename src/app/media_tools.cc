// The application's entry for the managed media tools: upscaling and
// smart erasing (over the generation package's planning of each, with this
// service's resources, managed credential and runtime binding, and the
// managed media client), and the user's recovery of a failed job of
// either.
#include <boost/json.hpp>
#include <string>
#include <utility>

#include "app/service.h"
#include "generation/managed/smart_erase.h"
#include "generation/managed/smart_erase_requests.h"
#include "generation/managed/upscale_config.h"
#include "generation/runtime.h"
#include "kernel/app_error.h"
#include "kernel/random.h"
#include "kernel/text.h"
#include "managed/errors.h"
#include "managed/media_erase.h"
#include "managed/media_upscale.h"
#include "repository/tasks/api_call_analytics.h"
#include "repository/tasks/task_rows.h"
#include "task/create_request.h"
#include "task/failed_video_query.h"
#include "task/managed_tool_recovery.h"
#include "task/service.h"
#include "upscale/modes.h"

namespace zolvex::app {
namespace {

// Written only on upscale tasks; the operation of an erase task is worked out by the generation
// package from its built input.
constexpr char kMediaToolUpscaleOperation[] = "media.upscale.topaz";
constexpr char kMediaToolUpscalePrompt[] = "AI 超分";
constexpr char kMediaToolProvider[] = "zolvex";

// The closures that reach the service hold it by reference, so the ports must not outlive `s`. The
// methods below keep to this by building a new set for each call and passing it as a temporary.
generation::UpscalePorts MediaToolUpscalePorts(Service& s) {
  generation::UpscalePorts ports;
  ports.credentials = [&s]() -> zolvex::Result<generation::ZolvexCredential> {
    auto looked_up = s.LookupZolvexCredential();
    // A key that is gone is no account; a revoked one is something the user
    // mends by reconnecting, answered like a missing account with the text
    // that says so.
    if (!looked_up && looked_up.error().Is(managed::kErrNotConnected)) {
      return generation::ZolvexCredential{};
    }
    if (!looked_up && looked_up.error().Is(managed::kErrConnectionInvalid)) {
      return Fail(NewAppError(400, looked_up.error().Text()));
    }
    // Errors other than the two handled above leave here unchanged. A lookup that succeeds may
    // still hold nothing, which is why the optional is tested next.
    ZX_ASSIGN_OR_RETURN(std::optional<ManagedCredential> held, std::move(looked_up));
    // No credential: the upscale configuration refuses with its own text.
    if (!held) return generation::ZolvexCredential{};
    return generation::ZolvexCredential{.api_key = held->api_key,
                                        .base_url = held->base_url,
                                        .account_id = held->account_id,
                                        .token_id = held->token_id};
  };
  ports.bind = [&s](const Context& ctx, const generation::CallMeta& meta) {
    return s.ApplyGenerationRuntime(ctx, true, meta);
  };
  ports.resources =
      [&s](const Context& ctx, std::string_view user_id,
           std::string_view resource_id) -> zolvex::Result<std::optional<model::Resource>> {
    // The error of a failed lookup is dropped: whatever its cause, the planning gets a successful
    // result with an empty optional, and so treats it as a resource that is not there.
    auto found = s.ResourceService().EnsureMediaMetadata(ctx, user_id, Trim(resource_id));
    if (!found) return std::optional<model::Resource>();
    return std::optional<model::Resource>(std::move(*found));
  };
  ports.estimate = [](const Context& ctx, const generation::Input& input)
      -> zolvex::Result<std::pair<generation::UpscaleEstimate, generation::ProbedUpscaleSource>> {
    // One call yields both halves of the pair, the price and the measured source, so the width,
    // height, duration and frame rate belong to the same answer as the reservation.
    ZX_ASSIGN_OR_RETURN(managed::UpscaleEstimateAnswer answer,
                        managed::EstimateUpscale(ctx, input));
    // A missing billing mode becomes the empty string, so code that reads the estimate cannot tell
    // an absent mode from an empty one.
    generation::UpscaleEstimate estimate{
        .model = answer.estimate.model,
        .currency = answer.estimate.currency,
        .reservation = answer.estimate.reservation,
        .billing_mode = answer.estimate.billing_mode.value_or(""),
        .generation_submitted = answer.estimate.generation_submitted};
    generation::ProbedUpscaleSource probed{.width = answer.metadata.width,
                                           .height = answer.metadata.height,
                                           .duration_ms = answer.metadata.duration_ms,
                                           .frame_rate = answer.metadata.frame_rate};
    return std::pair{std::move(estimate), probed};
  };
  return ports;
}

// Credentials, binding and resource lookup are the upscale ones, so a change to the account rules
// there changes erasing too. The copied closures refer to the service and not to `shared`, so they
// stay valid once that local is gone. The estimate is not taken over, because the erase one also
// takes the upload flag.
generation::SmartErasePorts MediaToolErasePorts(Service& s) {
  const generation::UpscalePorts shared = MediaToolUpscalePorts(s);
  generation::SmartErasePorts ports;
  ports.credentials = shared.credentials;
  ports.bind = shared.bind;
  ports.resources = shared.resources;
  // This call and the estimate need nothing from the service: the configuration or the built input
  // arrives as an argument, so neither closure captures anything.
  ports.capabilities = [](const Context& ctx, const generation::Config& config) {
    return managed::FetchSubtitleEraseCapabilities(ctx, config);
  };
  ports.estimate = [](const Context& ctx, const generation::Input& input, bool upload) {
    return managed::EstimateSubtitleEraseJob(ctx, input, upload);
  };
  return ports;
}

}  // namespace

// There is no error result at this level, unlike in the estimate: a caller sees only what the map
// itself says.
generation::JsonMap Service::MediaUpscaleCapabilities(const Context& ctx) {
  return generation::JsonMap(
      generation::LiveUpscaleCapabilities(ctx, MediaToolUpscalePorts(*this)));
}

// The user id is trimmed here just as in the creation below, so an estimate and the task that
// follows it look up resources under the same id.
zolvex::Result<generation::JsonMap> Service::EstimateMediaUpscale(const Context& ctx,
                                                                  std::string_view user_id,
                                                                  const upscale::Request& request) {
  ZX_ASSIGN_OR_RETURN(
      boost::json::object estimate,
      generation::EstimateMediaUpscale(ctx, Trim(user_id), MediaToolUpscalePorts(*this), request));
  return generation::JsonMap(std::move(estimate));
}

// The payload is built before any task exists, so a refusal while planning, such as a missing
// account, returns without leaving a task behind.
zolvex::Result<model::Task> Service::CreateMediaUpscale(const Context& ctx,
                                                        std::string_view user_id_in,
                                                        const upscale::Request& request) {
  // Trimmed once and used for both the payload and the task, so the resources are looked up for
  // the same user who will own the task: " u1 " becomes "u1" in both places.
  const std::string user_id = Trim(user_id_in);
  ZX_ASSIGN_OR_RETURN(generation::UpscaleTaskPayload built,
                      generation::BuildMediaUpscaleTaskPayload(
                          ctx, user_id, MediaToolUpscalePorts(*this), true, request));
  task::CreateRequest create;
  create.project_id = request.project_id;
  // The type follows the mode of the built input: a mode of "video" gives "zadavu_video", the same
  // type that an erase task is given outright.
  create.type = "zadavu_" + built.input.mode;
  create.operation = kMediaToolUpscaleOperation;
  create.prompt = kMediaToolUpscalePrompt;
  create.provider = kMediaToolProvider;
  create.model = built.input.config.model;
  // Only the payload is moved out; the mode and the model were read from `built.input`, a separate
  // member.
  create.input = std::move(built.payload);
  return TaskService().CreateTask(user_id, create);
}

zolvex::Result<generation::JsonMap> Service::VideoSubtitleEraseCapabilities(const Context& ctx) {
  return generation::JsonMap(
      generation::SubtitleEraseCapabilities(ctx, MediaToolErasePorts(*this)));
}

zolvex::Result<generation::JsonMap> Service::EstimateVideoSubtitleErase(
    const Context& ctx, std::string_view user_id, const generation::SubtitleEraseRequest& request) {
  ZX_ASSIGN_OR_RETURN(boost::json::object estimate,
                      generation::EstimateVideoSubtitleErase(ctx, Trim(user_id),
                                                             MediaToolErasePorts(*this), request));
  return generation::JsonMap(std::move(estimate));
}

// Follows the same order as the upscale creation, payload first and task second, but the operation
// and the prompt come from the built input instead of fixed texts.
zolvex::Result<model::Task> Service::CreateVideoSubtitleErase(
    const Context& ctx, std::string_view user_id_in,
    const generation::SubtitleEraseRequest& request) {
  const std::string user_id = Trim(user_id_in);
  ZX_ASSIGN_OR_RETURN(generation::SubtitleEraseTaskPayload built,
                      generation::BuildVideoSubtitleEraseTaskPayload(
                          ctx, user_id, MediaToolErasePorts(*this), request));
  task::CreateRequest create;
  create.project_id = request.project_id;
  create.type = "zadavu_video";
  // Derived from the built input and not from the request, so it reflects what the planning
  // settled on.
  create.operation = generation::SmartEraseTaskOperation(built.input);
  create.prompt = built.input.prompt;
  create.provider = kMediaToolProvider;
  create.model = built.input.config.model;
  create.input = std::move(built.payload);
  return TaskService().CreateTask(user_id, create);
}

// Gathers what the recovery needs as closures over this service and hands control to the task
// package, which decides the order in which they run. `d` is a local, so the closures are meant
// for the length of this call.
zolvex::Result<model::Task> Service::RecoverManagedToolTask(const Context& ctx,
                                                            const task::ManagedToolKind& kind,
                                                            std::string_view user_id,
                                                            std::string_view task_id) {
  if (!options_.repo) return Fail(WorkspaceNotInitialized());
  task::ManagedToolRecoveryDeps d;
  d.repo = Repo();
  d.new_id = [] { return NewID(); };
  d.deliver = [this](const model::Task& t) { return DeliverSucceededTask(t); };
  d.read = [this](std::string_view user, std::string_view id) {
    return TaskService().Get(user, id);
  };
  // Reads the task again through the task service so the caller gets its current form. If that
  // read fails, the task at hand is returned instead, and the failure does not turn the recovery
  // into an error.
  d.client_copy = [this](const model::Task& t) {
    auto shown = TaskService().Get(t.user_id, t.id);
    return shown ? *shown : t;
  };
  // Fills in a provider request id only where the task has none; one made of blanks counts as
  // none. A failed lookup or a blank answer leaves the field as it was. The change is made to the
  // task in memory, and nothing is stored here.
  d.hydrate_provider_request_id = [this](model::Task& t) {
    if (!Trim(t.provider_request_id).empty()) return;
    auto id = repository::LatestProviderRequestIDForTask(Repo(), t.id);
    if (id && !Trim(*id).empty()) t.provider_request_id = std::move(*id);
  };
  // A failed query is passed on as an error and stays distinct from `false`, which means that the
  // query worked and the task is not a managed one.
  d.managed_recovery_query = [this](const Context& c, const model::Task& t) -> Result<bool> {
    ZX_ASSIGN_OR_RETURN(task::ManagedRecoveryQuery q, ManagedVideoRecoveryQuery(c, t));
    return q.managed;
  };
  d.query = [this](const Context& c, std::string_view user, std::string_view id) {
    return QueryFailedVideoTask(c, user, id);
  };
  return task::RecoverManagedToolTaskForUser(ctx, d, kind, user_id, task_id);
}

// This and the erase recovery below differ only in the tool kind they pass, so a change to the
// shared steps reaches both.
zolvex::Result<model::Task> Service::RecoverMediaUpscale(const Context& ctx,
                                                         std::string_view user_id,
                                                         std::string_view task_id) {
  return RecoverManagedToolTask(ctx, task::UpscaleToolKind(), user_id, task_id);
}

zolvex::Result<model::Task> Service::RecoverVideoSubtitleErase(const Context& ctx,
                                                               std::string_view user_id,
                                                               std::string_view task_id) {
  return RecoverManagedToolTask(ctx, task::SubtitleEraseToolKind(), user_id, task_id);
}

}  // namespace zolvex::app
