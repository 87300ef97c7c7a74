/*
 * Answers the generation runtime's limit questions from the platform service, turning the
 * service's types into the port's. Nothing is cached here: each byte cap call asks the service for
 * the policy again.
 */
#include "providers/generation/transport/service_limits.h"

#include "base/kernel/text.h"
#include "base/platform/coordinator.h"

namespace zolvex::generation {

zolvex::Result<ChannelSlot> ServiceLimits::AcquireChannelSlot(
    const Context& ctx, std::string_view channel_id, std::string_view slot_key,
    std::chrono::nanoseconds lease) const {
  platform::ChannelSlot slot = service_->AcquireChannelSlot(ctx, channel_id, slot_key, lease);
  if (!slot.err) return Fail(slot.err.error());
  // The release callback moves to the caller, who then has to run it to give the slot back.
  return ChannelSlot{.release = std::move(slot.release), .concurrency_limit = slot.limit};
}

zolvex::Result<bool> ServiceLimits::CircuitOpen(const Context& ctx,
                                                std::string_view channel_id) const {
  const auto& coordinator = service_->GetCoordinator();
  // Without a coordinator the circuit counts as closed, so calls go ahead.
  if (!coordinator) return false;
  return coordinator->CircuitOpen(ctx, channel_id);
}

zolvex::Result<int64_t> ServiceLimits::GeneratedFileBytes(const Context&) const {
  ZX_ASSIGN_OR_RETURN(platform::RuntimePolicySetting policy, service_->RuntimePolicy());
  return Megabytes(policy.resource.generated_file_mb);
}

Status ServiceLimits::RecordChannelResult(const Context& ctx, std::string_view channel_id,
                                          bool failed) const {
  // The port reports failure but the service takes success, so failed = true is passed on as
  // false.
  return service_->RecordChannelResult(ctx, channel_id, !failed);
}

zolvex::Result<int64_t> ServiceLimits::ResourceUploadBytes(const Context&) const {
  ZX_ASSIGN_OR_RETURN(platform::RuntimePolicySetting policy, service_->RuntimePolicy());
  // The policy counts in megabytes, the port in bytes.
  return Megabytes(policy.resource.resource_upload_mb);
}

}  // namespace zolvex::generation
