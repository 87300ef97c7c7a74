// Service is the application service's one entry to the runtime platform:
// the runtime policy, channel concurrency slots for provider calls, custom
// relay slots and request rates for the HTTP layer, the (unrecorded) outcome
// of channel calls, and the feature switches.
//
// A service built in local mode answers with the self-use policy and the
// fixed local switches and never reads the database; the desktop program
// always builds it so. Outside local mode it reads the stored settings
// "runtime_policy" and "feature_availability" through its SettingsReader.
//
// The policy's defaults come from the environment and are derived again
// only when the environment generation moves (base/kernel/env.h); a stored
// policy is read on every call, and decoded again only when its text
// differs from the one decoded last.
//
// Thread safety: every method may be called from any thread. The service
// keeps no state beyond its read caches and its coordinator, all safe for
// concurrent use. A slot wait blocks only its caller.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/kernel/clock.h"
#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "base/platform/coordinator.h"
#include "base/platform/features.h"
#include "base/platform/read_cache.h"
#include "base/platform/runtime_policy.h"
#include "base/platform/settings_reader.h"

namespace zolvex::platform {

// What the platform asks of the host about a channel.
class Host {
 public:
  virtual ~Host() = default;
  // The enabled system channel's own concurrency limit (0: none of its
  // own); a missing channel is the repository's not-found error.
  virtual Result<int> ChannelConcurrencyLimit(const Context& ctx,
                                              std::string_view channel_id) const = 0;
};
// A host that knows no channel limits: always 0.
std::shared_ptr<const Host> NopHost();

// Detail of every failed channel slot request. The error's text names the
// scope and the limit; its chain reaches the cause, so a context's
// cancellation or deadline is still found with Is().
struct ChannelSlotError {
  std::string scope;
  int limit = 0;
};

// A channel slot request's outcome. Limit is what the slot was (or would
// have been) held under, also when Err is set; Release is empty on failure.
struct ChannelSlot {
  ReleaseFunc release;
  int limit = 0;
  Status err;
};

struct ChannelSlotFailure {
  std::string code;
  std::string message;
};
// "channel_concurrency_wait_timeout", "channel_concurrency_wait_cancelled" or
// "channel_concurrency_unavailable" with the slot error's text; empty for
// any error that is not a slot error.
ChannelSlotFailure ChannelSlotFailureDetails(const Error& err);

inline constexpr char kCoordinatorMissingMessage[] = "运行时协调器未初始化";
inline constexpr char kUnknownFeatureMessage[] = "未知功能开放配置";

struct ServiceOptions {
  EnvLookup env = ProcessEnv();
  const Clock* clock = &RealClock();
};

class Service {
 public:
  // `repo` may be null (the defaults apply), `coordinator` may be null (slot
  // and rate operations then fail), a null `host` knows no channel limits.
  static std::unique_ptr<Service> NewForMode(std::shared_ptr<const SettingsReader> repo,
                                             std::shared_ptr<Coordinator> coordinator,
                                             std::shared_ptr<const Host> host, bool local_mode,
                                             ServiceOptions options = {});
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  Status Close() { return Ok(); }
  bool LocalMode() const { return local_mode_; }
  const std::shared_ptr<Coordinator>& GetCoordinator() const { return coordinator_; }

  // Local mode: the self-use policy. Otherwise the stored policy over the
  // defaults, validated; no stored row means the defaults.
  Result<RuntimePolicySetting> RuntimePolicy() const;
  Result<platform::PublicRuntimeLimits> PublicRuntimeLimits() const;

  // The task section, read at most once per 2 s (a failed read is retried
  // after 1 s) and shared by concurrent callers.
  Result<RuntimeTaskPolicy> RuntimeConcurrencySetting();

  // Waits for a slot on the channel (or on the fallback scope when the
  // channel id is blank) under the channel's own limit or the policy's.
  ChannelSlot AcquireChannelSlot(const Context& ctx, std::string_view channel_id,
                                 std::string_view fallback_scope, Duration ttl);
  // Never waits: a full scope gives an empty release function.
  Result<ReleaseFunc> AcquireCustomRelaySlot(const Context& ctx, std::string_view key, int limit,
                                             Duration ttl);
  Result<bool> AllowRequest(const Context& ctx, std::string_view key, int limit, Duration window);
  Duration RequestRetryAfter(const Context& ctx, std::string_view key, Duration window);
  // Accepted and not kept.
  Status RecordChannelResult(const Context& ctx, std::string_view channel, bool success);

  Result<platform::PublicFeatureAvailability> FeatureAvailability() const;
  Result<bool> FeatureEnabled(std::string_view key) const;
  // A 403 "forbidden" AppError when the feature is off.
  Status RequireFeature(std::string_view key) const;

 private:
  Service(std::shared_ptr<const SettingsReader> repo, std::shared_ptr<Coordinator> coordinator,
          std::shared_ptr<const Host> host, bool local_mode, ServiceOptions options);

  Result<RuntimePolicySetting> RuntimePolicyWith(const Context& ctx) const;
  // The stored policy (or the defaults without a row), decoded and
  // validated, as ReadStoredPolicy gives it.
  Result<RuntimePolicySetting> StoredPolicy(const Context& ctx) const;
  struct StoredFeatures {
    platform::FeatureAvailability switches;
    std::optional<StoredSetting> row;
  };
  Result<StoredFeatures> ReadFeatures(const Context& ctx) const;

  std::shared_ptr<const SettingsReader> repo_;
  std::shared_ptr<Coordinator> coordinator_;
  std::shared_ptr<const Host> host_;
  bool local_mode_;
  ServiceOptions options_;
  BoundedReadCache<std::string, RuntimeTaskPolicy> concurrency_cache_;

  // What StoredPolicy derived last: at which environment generation, from
  // which stored text (nullopt: no row), and the valid policy it gave.
  struct PolicyReading {
    uint64_t generation = 0;
    std::optional<std::string> stored_json;
    RuntimePolicySetting policy;
  };
  mutable std::mutex policy_mu_;
  mutable std::optional<PolicyReading> policy_reading_;
};

// The policy read over a repository the caller holds (one bound to an open
// transaction, say): the self-use policy in local mode, else the stored one.
Result<RuntimePolicySetting> RuntimePolicyWithRepo(const SettingsReader* repo, bool local_mode,
                                                   const EnvLookup& env = ProcessEnv());

}  // namespace zolvex::platform
