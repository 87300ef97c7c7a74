// The limits port over the platform service: channel slots from the
// service's coordinator under the channel's own or the policy's limit, the
// byte caps from the runtime policy, and the circuit test and channel
// results passed to the coordinator (which keeps no channel statistics, so
// the circuit is always closed).
//
// Safe for concurrent calls, as the service is.
#pragma once

#include <memory>

#include "base/platform/service.h"
#include "providers/generation/runtime.h"

namespace zolvex::generation {

class ServiceLimits final : public LimitsPort {
 public:
  explicit ServiceLimits(std::shared_ptr<platform::Service> service)
      : service_(std::move(service)) {}

  zolvex::Result<ChannelSlot> AcquireChannelSlot(const Context& ctx, std::string_view channel_id,
                                                 std::string_view slot_key,
                                                 std::chrono::nanoseconds lease) const override;
  zolvex::Result<bool> CircuitOpen(const Context& ctx, std::string_view channel_id) const override;
  zolvex::Result<int64_t> GeneratedFileBytes(const Context& ctx) const override;
  Status RecordChannelResult(const Context& ctx, std::string_view channel_id,
                             bool failed) const override;
  zolvex::Result<int64_t> ResourceUploadBytes(const Context& ctx) const override;

 private:
  std::shared_ptr<platform::Service> service_;
};

}  // namespace zolvex::generation
