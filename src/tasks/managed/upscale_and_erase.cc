/*
 * Adapts the workspace's account, resources, runtime binding and task service to the port
 * interfaces of the generation package, and turns checked tool requests into tasks. The adapters
 * are built once in the constructor, and the port structs made for a call only point at them.
 * Capability and price calls pass the ports on and return the answer. The create calls first have
 * the payload built and checked through the same ports, then fill a task request from the result
 * and hand it to the task service. No adapter changes after construction, so the const entries
 * share them without a lock of their own.
 */
#include "tasks/managed/upscale_and_erase.h"

#include <optional>
#include <string>
#include <utility>

#include "base/kernel/app_error.h"
#include "base/kernel/not_built.h"
#include "base/kernel/text.h"
#include "library/asset/service.h"
#include "media/upscale/modes.h"
#include "providers/generation/managed/smart_erase.h"
#include "providers/generation/managed/smart_erase_requests.h"
#include "providers/generation/managed/upscale_config.h"
#include "providers/generation/transport/runtime_binding.h"
#include "tasks/managed/errors.h"
#include "tasks/managed/media_erase.h"
#include "tasks/managed/media_upscale.h"
#include "tasks/managed/service.h"
#include "tasks/task/admission_errors.h"
#include "tasks/task/create_request.h"
#include "tasks/task/service.h"

namespace zolvex::managed {
namespace {

constexpr char kUpscaleOperation[] = "media.upscale.topaz";
constexpr char kUpscalePrompt[] = "AI 超分";
constexpr char kToolProvider[] = "zolvex";

// The account's key as the tools send it.
class AccountCredential final : public generation::ZolvexCredentialLookup {
 public:
  explicit AccountCredential(const Service* account) : account_(account) {}

  // Three outcomes must stay apart: an error when no account service was wired in, an empty
  // credential when the user has no usable key, and a 400 when the key was revoked. An empty
  // credential counts as success here, so the code that uses it has to check for an empty key.
  Result<generation::ZolvexCredential> Lookup() const override {
    if (account_ == nullptr) return Fail(NotBuilt("托管账号"));
    // No credential: the upscale configuration refuses with its own text.
    if (!account_->HasManagedCredential()) return generation::ZolvexCredential{};
    // The key can disappear between the check above and this call, which is why kErrNotConnected
    // is still handled after HasManagedCredential said yes.
    Result<Credential> held = account_->Resolve();
    // A key that is gone is no account; a revoked one is something the user
    // mends by reconnecting, answered like a missing account with the text
    // that says so.
    if (!held && held.error().Is(kErrNotConnected)) return generation::ZolvexCredential{};
    if (!held && held.error().Is(kErrConnectionInvalid)) {
      return Fail(NewAppError(400, held.error().Text()));
    }
    // Other failures, such as a key that cannot be read, pass through unchanged, so they are not
    // mistaken for a missing account.
    if (!held) return Fail(std::move(held).error());
    return generation::ZolvexCredential{.api_key = held->api_key,
                                        .base_url = held->base_url,
                                        .account_id = held->account_id,
                                        .token_id = held->token_id};
  }

 private:
  const Service* account_;
};

// The call's generation runtime, as the workspace binds it.
class WorkspaceRuntimeBinder final : public generation::UpscaleRuntimeBinder {
 public:
  // Keeps the pointer without owning it and uses it unchecked in Bind; the constructor of
  // UpscaleAndErase creates this adapter only for a non-null binding.
  explicit WorkspaceRuntimeBinder(const generation::RuntimeBinding* binding) : binding_(binding) {}

  Context Bind(const Context& ctx, const generation::CallMeta& meta) const override {
    return binding_->Apply(ctx, true, meta);
  }

 private:
  const generation::RuntimeBinding* binding_;
};

// The user's resource with its media facts measured on first use; one the
// store cannot give is none.
class MeasuredResources final : public generation::UpscaleResourceLookup {
 public:
  explicit MeasuredResources(asset::Service* resources) : resources_(resources) {}

  // Does not return an error itself: a missing service and a failed lookup both become an empty
  // optional, and the cause of the failure is dropped. The caller can therefore report only that
  // the resource was not found.
  Result<std::optional<model::Resource>> Find(const Context& ctx, std::string_view user_id,
                                              std::string_view resource_id) const override {
    if (resources_ == nullptr) return std::optional<model::Resource>();
    auto found = resources_->EnsureMediaMetadata(ctx, user_id, Trim(resource_id));
    if (!found) return std::optional<model::Resource>();
    return std::optional<model::Resource>(std::move(*found));
  }

 private:
  asset::Service* resources_;
};

// The managed service's prices and erase capabilities.
class ServiceTools final : public generation::UpscaleEstimator,
                           public generation::SubtitleEraseCapabilitySource,
                           public generation::SubtitleEraseEstimator {
 public:
  Result<std::pair<generation::UpscaleEstimate, generation::ProbedUpscaleSource>> Estimate(
      const Context& ctx, const generation::Input& input) const override {
    ZX_ASSIGN_OR_RETURN(UpscaleEstimateAnswer answer, managed::EstimateUpscale(ctx, input));
    generation::UpscaleEstimate estimate{
        .model = answer.estimate.model,
        .currency = answer.estimate.currency,
        .reservation = answer.estimate.reservation,
        .billing_mode = answer.estimate.billing_mode.value_or(""),
        .generation_submitted = answer.estimate.generation_submitted};
    // The measured size, length and frame rate come from the same answer as the price, so both
    // describe the same source.
    generation::ProbedUpscaleSource probed{.width = answer.metadata.width,
                                           .height = answer.metadata.height,
                                           .duration_ms = answer.metadata.duration_ms,
                                           .frame_rate = answer.metadata.frame_rate};
    return std::pair{std::move(estimate), probed};
  }

  Result<generation::SubtitleEraseCapabilityAnswer> Capabilities(
      const Context& ctx, const generation::Config& config) const override {
    return FetchSubtitleEraseCapabilities(ctx, config);
  }

  Result<boost::json::object> Estimate(const Context& ctx, const generation::Input& input,
                                       bool upload) const override {
    return EstimateSubtitleEraseJob(ctx, input, upload);
  }
};

}  // namespace

// The port structs hold raw addresses of these members, so this object has to stay in place for as
// long as a call uses them. Keeping it on the heap behind parts_ gives it a fixed address.
struct UpscaleAndErase::Parts {
  AccountCredential credential;
  std::optional<WorkspaceRuntimeBinder> bind;
  MeasuredResources resources;
  ServiceTools service;
};

UpscaleAndErase::UpscaleAndErase(Deps deps) : deps_(std::move(deps)) {
  // Reads deps_, not the parameter, which has been moved from by now. The adapters copy the plain
  // pointers, so the services behind them must outlive this object.
  auto parts = std::make_unique<Parts>(Parts{.credential = AccountCredential(deps_.account),
                                             .bind = std::nullopt,
                                             .resources = MeasuredResources(deps_.resources),
                                             .service = {}});
  // Without the workspace's binder a call keeps the context it came with.
  if (deps_.binding != nullptr) parts->bind.emplace(deps_.binding);
  parts_ = std::move(parts);
}

// Defined here because Parts is complete only in this file; a destructor defaulted in the header
// could not delete it through the unique_ptr.
UpscaleAndErase::~UpscaleAndErase() = default;

generation::UpscalePorts UpscaleAndErase::UpscalePorts() const {
  return generation::UpscalePorts{.credentials = &parts_->credential,
                                  .bind = parts_->bind ? &*parts_->bind : nullptr,
                                  .resources = &parts_->resources,
                                  .estimate = &parts_->service};
}

generation::SmartErasePorts UpscaleAndErase::ErasePorts() const {
  return generation::SmartErasePorts{.credentials = &parts_->credential,
                                     .bind = parts_->bind ? &*parts_->bind : nullptr,
                                     .resources = &parts_->resources,
                                     .capabilities = &parts_->service,
                                     .estimate = &parts_->service};
}

boost::json::object UpscaleAndErase::UpscaleCapabilities(const Context& ctx) const {
  return generation::LiveUpscaleCapabilities(ctx, UpscalePorts());
}

Result<boost::json::object> UpscaleAndErase::EstimateUpscale(
    const Context& ctx, std::string_view user_id, const upscale::Request& request) const {
  // Needs no task service, so a price can be had even where creating the task would be answered
  // with ServiceUnavailable.
  return generation::EstimateMediaUpscale(ctx, Trim(user_id), UpscalePorts(), request);
}

Result<model::Task> UpscaleAndErase::CreateUpscale(const Context& ctx, std::string_view user_id_in,
                                                   const upscale::Request& request) const {
  // Trimmed once into a local, so the ownership check during the build and the task that is
  // created use the same user id.
  const std::string user_id = Trim(user_id_in);
  ZX_ASSIGN_OR_RETURN(
      generation::UpscaleTaskPayload built,
      generation::BuildMediaUpscaleTaskPayload(ctx, user_id, UpscalePorts(), true, request));
  // Checked after the build, so a request that is refused gets its own message even where no task
  // service is wired in.
  if (deps_.tasks == nullptr) return Fail(task::ServiceUnavailable());
  task::CreateRequest create;
  create.project_id = request.project_id;
  // The type carries the mode that the build settled on: a mode of "video" gives "zadavu_video".
  // The operation stays the same for images and videos, so only the type tells them apart.
  create.type = "zadavu_" + built.input.mode;
  create.operation = kUpscaleOperation;
  create.prompt = kUpscalePrompt;
  create.provider = kToolProvider;
  // Takes the model from the checked input and not from the request, so the task names the model
  // its payload was built for.
  create.model = built.input.config.model;
  create.input = std::move(built.payload);
  return deps_.tasks->CreateTask(user_id, create);
}

Result<boost::json::object> UpscaleAndErase::EraseCapabilities(const Context& ctx) const {
  return generation::SubtitleEraseCapabilities(ctx, ErasePorts());
}

Result<boost::json::object> UpscaleAndErase::EstimateErase(
    const Context& ctx, std::string_view user_id,
    const generation::SubtitleEraseRequest& request) const {
  return generation::EstimateVideoSubtitleErase(ctx, Trim(user_id), ErasePorts(), request);
}

Result<model::Task> UpscaleAndErase::CreateErase(
    const Context& ctx, std::string_view user_id_in,
    const generation::SubtitleEraseRequest& request) const {
  const std::string user_id = Trim(user_id_in);
  // Returns early on a refusal, so no task exists unless the whole erase request has passed its
  // checks.
  ZX_ASSIGN_OR_RETURN(
      generation::SubtitleEraseTaskPayload built,
      generation::BuildVideoSubtitleEraseTaskPayload(ctx, user_id, ErasePorts(), request));
  if (deps_.tasks == nullptr) return Fail(task::ServiceUnavailable());
  task::CreateRequest create;
  create.project_id = request.project_id;
  create.type = "zadavu_video";
  // Unlike an upscale, the type is fixed here and the operation varies: it is derived from the
  // built input, as is the prompt, so both follow the kind of erase that was accepted.
  create.operation = generation::SmartEraseTaskOperation(built.input);
  create.prompt = built.input.prompt;
  create.provider = kToolProvider;
  create.model = built.input.config.model;
  create.input = std::move(built.payload);
  return deps_.tasks->CreateTask(user_id, create);
}

}  // namespace zolvex::managed
