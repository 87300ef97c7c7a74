/*
 * Answers what the workspace may do right now and passes slot and rate requests on to the
 * coordinator. Local mode is decided before any settings read, so the fixed policy and switches
 * never depend on the database. Otherwise the stored row is laid over the environment's defaults
 * and validated, and the result is kept for as long as its inputs stay the same. Provider calls
 * use a second, timed cache holding just the task section, then the channel's own limit, and
 * finally wait at the coordinator. Failures on that path become one slot error, which can later be
 * turned into a code for the caller.
 */
#include "base/platform/service.h"

#include <fmt/format.h>

#include "base/kernel/app_error.h"
#include "base/kernel/text.h"
#include "base/kernel/utf8.h"

namespace zolvex::platform {

namespace {

// Zero means the channel has no limit of its own, so AcquireChannelSlot keeps the policy's limit.
class NoLimitsHost final : public Host {
 public:
  Result<int> ChannelConcurrencyLimit(const Context&, std::string_view) const override { return 0; }
};

// An error whose text is prefix + the cause's text and whose chain still
// reaches the cause.
Error WrapText(std::string_view prefix, const Error& cause) {
  // Keeping the cause's identity lets SlotError recognise a deadline or cancellation beneath the
  // prefix. The prefixed text itself shows only in its third, general message.
  return Error::WithIdentity(Error::New(std::string(prefix) + cause.Text()), cause);
}

// Chooses the wording from the cause: a wait that ran out, a wait that was cancelled, or another
// failure, whose own text is then included.
Error SlotError(std::string scope, int limit, const Error& cause) {
  std::string text;
  if (cause.Is(kErrDeadlineExceeded)) {
    text = fmt::format("等待渠道并发槽位超时（渠道 {}，并发上限 {}）", scope, limit);
  } else if (cause.Is(kErrCanceled)) {
    text = fmt::format("等待渠道并发槽位已取消（渠道 {}，并发上限 {}）", scope, limit);
  } else {
    text =
        fmt::format("获取渠道并发配额失败（渠道 {}，并发上限 {}）：{}", scope, limit, cause.Text());
  }
  // The text is formatted before this point because scope is moved into the detail here.
  // ChannelSlotFailureDetails finds slot errors by that detail.
  return Error::WithDetail(ChannelSlotError{std::move(scope), limit}, std::move(text),
                           Error::TextMode::kMessage, &cause);
}

// The release function is left empty because no slot is held, so callers must look at err before
// using it.
ChannelSlot SlotFailure(std::string_view scope, int limit, const Error& cause) {
  return ChannelSlot{ReleaseFunc(), limit, Fail(SlotError(std::string(scope), limit, cause))};
}

// Does the same work as Service::StoredPolicy for callers without a Service, but keeps nothing
// between calls.
Result<RuntimePolicySetting> ReadStoredPolicy(const Context& ctx, const SettingsReader* repo,
                                              const EnvLookup& env) {
  RuntimePolicySetting defaults = DefaultRuntimePolicy(env);
  std::optional<StoredSetting> row;
  if (repo != nullptr) {
    ZX_ASSIGN_OR_RETURN(row, repo->SystemSetting(ctx, kRuntimePolicySettingKey));
  }
  if (!row) {
    ZX_RETURN_IF_ERROR(ValidateRuntimePolicy(defaults));
    return defaults;
  }
  ZX_ASSIGN_OR_RETURN(RuntimePolicySetting policy, DecodeRuntimePolicy(row->value_json, defaults));
  // Decoding does not check ranges, so the merged policy is checked as a whole. A document that
  // only lowers the file total is still measured against the default single-file limits.
  ZX_RETURN_IF_ERROR(ValidateRuntimePolicy(policy));
  return policy;
}

}  // namespace

// One shared instance serves all callers; C++ guarantees that a local static is initialised once,
// even with several threads arriving together.
std::shared_ptr<const Host> NopHost() {
  static const auto host = std::make_shared<const NoLimitsHost>();
  return host;
}

// Links without the slot detail are passed over, and both fields stay empty if none has it. The
// deadline is tested before the cancellation, as in SlotError, so code and message agree.
ChannelSlotFailure ChannelSlotFailureDetails(const Error& err) {
  ChannelSlotFailure out;
  err.Walk([&](const Error& link) {
    if (link.OwnDetail<ChannelSlotError>() == nullptr) return false;
    if (link.Is(kErrDeadlineExceeded)) {
      out.code = "channel_concurrency_wait_timeout";
    } else if (link.Is(kErrCanceled)) {
      out.code = "channel_concurrency_wait_cancelled";
    } else {
      out.code = "channel_concurrency_unavailable";
    }
    out.message = link.Text();
    return true;
  });
  return out;
}

// A null host is replaced here, so host_ can be called without a check. The cache initialiser must
// read options_ and not the parameter, which has been moved from by then; this works because
// options_ is declared before concurrency_cache_. One entry is enough as only one key is used, and
// its 2 second lifetime is also how long slot requests may go on using an old policy.
Service::Service(std::shared_ptr<const SettingsReader> repo,
                 std::shared_ptr<Coordinator> coordinator, std::shared_ptr<const Host> host,
                 bool local_mode, ServiceOptions options)
    : repo_(std::move(repo)),
      coordinator_(std::move(coordinator)),
      host_(host ? std::move(host) : NopHost()),
      local_mode_(local_mode),
      options_(std::move(options)),
      concurrency_cache_(
          ReadCacheLimits{
              .max_entries = 1, .max_bytes = 1024, .max_loads = 1, .ttl = std::chrono::seconds(2)},
          options_.clock ? *options_.clock : RealClock()) {}

std::unique_ptr<Service> Service::NewForMode(std::shared_ptr<const SettingsReader> repo,
                                             std::shared_ptr<Coordinator> coordinator,
                                             std::shared_ptr<const Host> host, bool local_mode,
                                             ServiceOptions options) {
  // The constructor is private, so std::make_unique could not reach it.
  return std::unique_ptr<Service>(new Service(std::move(repo), std::move(coordinator),
                                              std::move(host), local_mode, std::move(options)));
}

Result<RuntimePolicySetting> Service::RuntimePolicyWith(const Context& ctx) const {
  if (local_mode_) return SelfUseRuntimePolicy();
  return StoredPolicy(ctx);
}

// Reads the row on each call but skips decoding and validation when neither the text nor the
// environment has changed.
Result<RuntimePolicySetting> Service::StoredPolicy(const Context& ctx) const {
  std::optional<StoredSetting> row;
  if (repo_ != nullptr) {
    ZX_ASSIGN_OR_RETURN(row, repo_->SystemSetting(ctx, kRuntimePolicySettingKey));
  }
  std::optional<std::string> json;
  if (row) json = std::move(row->value_json);
  // Taken before the defaults are derived. If the environment changes in between, the result is
  // filed under the old number and the next call derives it again; the other order could file old
  // defaults under the new number.
  const uint64_t generation = EnvGeneration();
  {
    // Held only to compare and copy, never during the database read or the decoding. Two callers
    // may therefore both decode, and the later one's reading is kept.
    std::lock_guard lock(policy_mu_);
    // A missing row compares as nullopt, which differs from a row with empty text: the first gives
    // the defaults, the second fails to decode.
    if (policy_reading_ && policy_reading_->generation == generation &&
        policy_reading_->stored_json == json) {
      return policy_reading_->policy;
    }
  }
  RuntimePolicySetting defaults = DefaultRuntimePolicy(options_.env);
  RuntimePolicySetting policy = defaults;
  if (json) {
    ZX_ASSIGN_OR_RETURN(policy, DecodeRuntimePolicy(*json, defaults));
  }
  // Failures return before anything is kept, so policy_reading_ holds only valid policies and a
  // broken row fails again on each call until it changes.
  ZX_RETURN_IF_ERROR(ValidateRuntimePolicy(policy));
  std::lock_guard lock(policy_mu_);
  policy_reading_ = PolicyReading{generation, std::move(json), policy};
  return policy;
}

Result<RuntimePolicySetting> Service::RuntimePolicy() const {
  return RuntimePolicyWith(Context::Background());
}

// The type is written with its namespace because inside the class this method's name hides it.
Result<platform::PublicRuntimeLimits> Service::PublicRuntimeLimits() const {
  ZX_ASSIGN_OR_RETURN(RuntimePolicySetting p, RuntimePolicy());
  return platform::PublicRuntimeLimits{
      .active_task_limit = p.task.active_task_limit,
      .resource_upload_mb = p.resource.resource_upload_mb,
      .recycle_bin_retention_days = p.resource.recycle_bin_retention_days,
  };
}

// Leaves the service's caches alone, so a row read inside an open transaction is not kept for
// other callers.
Result<RuntimePolicySetting> RuntimePolicyWithRepo(const SettingsReader* repo, bool local_mode,
                                                   const EnvLookup& env) {
  if (local_mode) return SelfUseRuntimePolicy();
  return ReadStoredPolicy(Context::Background(), repo, env);
}

Result<RuntimeTaskPolicy> Service::RuntimeConcurrencySetting() {
  // Every provider call asks; the kept answer needs no timed context.
  if (auto kept = concurrency_cache_.Peek(kRuntimePolicySettingKey)) return *std::move(kept);
  // Bounded on its own: a slow database must not hold every provider call.
  Context ctx = Context::Background().WithTimeout(std::chrono::seconds(3));
  Result<RuntimeTaskPolicy> task = concurrency_cache_.Get(
      ctx, kRuntimePolicySettingKey,
      [this](const Context& load_ctx) -> Result<Loaded<RuntimeTaskPolicy>> {
        // Uses the context the cache hands to the load, and returns an error as it is, so a failed
        // read is never taken for a set of limits.
        ZX_ASSIGN_OR_RETURN(RuntimePolicySetting p, RuntimePolicyWith(load_ctx));
        return Loaded<RuntimeTaskPolicy>{p.task, 256};
      });
  // The answer is already held in task, so ending the timed context cannot alter it.
  ctx.Cancel();
  return task;
}

// Picks a scope and a limit, then waits. With a policy limit of 3, a channel reporting 0 runs
// under 3, one reporting 8 runs under 8, and one reporting 1000 is refused.
ChannelSlot Service::AcquireChannelSlot(const Context& ctx, std::string_view channel_id,
                                        std::string_view fallback_scope, Duration ttl) {
  Result<RuntimeTaskPolicy> task = RuntimeConcurrencySetting();
  std::string_view id = TrimSpace(channel_id);
  std::string_view fallback = TrimSpace(fallback_scope);
  if (!task) {
    // Without a policy no slot is requested; the environment's limit only fills in the number
    // shown in the error.
    int limit = EnvChannelConcurrency(options_.env);
    return SlotFailure(FirstNonEmptyOf(id, fallback, std::string_view("unknown")), limit,
                       WrapText("读取全局并发配置失败：", task.error()));
  }
  int limit = task->channel_concurrency;
  std::string_view scope;
  if (!id.empty()) {
    scope = id;
    // Only a real channel id is looked up. The fallback scope always runs under the policy's
    // limit.
    Result<int> own = host_->ChannelConcurrencyLimit(ctx, id);
    if (!own) return SlotFailure(scope, limit, WrapText("读取渠道并发配置失败：", own.error()));
    if (*own >= 1000) return SlotFailure(scope, limit, Error::New("渠道并发配置超出 1-999 范围"));
    if (*own >= 1) limit = *own;
  } else {
    scope = fallback;
  }
  if (scope.empty()) return SlotFailure("unknown", limit, Error::New("渠道并发范围为空"));
  if (!coordinator_) return SlotFailure(scope, limit, Error::New(kCoordinatorMissingMessage));
  // The prefix is 8 characters, hence the reserve, and keeps these scopes apart from the
  // "custom-relay:" ones in the same coordinator. Channel "a1" becomes "channel:a1".
  std::string key;
  key.reserve(8 + scope.size());
  key.append("channel:").append(scope);
  Result<ReleaseFunc> release = coordinator_->AcquireWithWait(ctx, key, limit, ttl);
  if (!release) return SlotFailure(scope, limit, release.error());
  return ChannelSlot{std::move(*release), limit, Ok()};
}

Result<ReleaseFunc> Service::AcquireCustomRelaySlot(const Context& ctx, std::string_view key,
                                                    int limit, Duration ttl) {
  if (!coordinator_) return Fail(kCoordinatorMissingMessage);
  return coordinator_->Acquire(ctx, "custom-relay:" + std::string(key), limit, ttl);
}

Result<bool> Service::AllowRequest(const Context& ctx, std::string_view key, int limit,
                                   Duration window) {
  // A missing coordinator is an error, not a yes, so rate limits do not silently vanish. The key
  // is passed on without a prefix, unlike the slot keys.
  if (!coordinator_) return Fail(kCoordinatorMissingMessage);
  return coordinator_->Allow(ctx, key, limit, window);
}

Duration Service::RequestRetryAfter(const Context& ctx, std::string_view key, Duration window) {
  // There is no way to report an error here, so the longest sensible wait, the full window, is
  // returned.
  if (!coordinator_) return window;
  return coordinator_->RateRetryAfter(ctx, key, window);
}

Status Service::RecordChannelResult(const Context& ctx, std::string_view, bool) {
  // The policy is still read, so a policy that cannot be read or is invalid is reported ahead of a
  // missing coordinator.
  ZX_RETURN_IF_ERROR(RuntimePolicyWith(ctx));
  if (!coordinator_) return Fail(kCoordinatorMissingMessage);
  return Ok();
}

Result<Service::StoredFeatures> Service::ReadFeatures(const Context& ctx) const {
  StoredFeatures out;
  if (repo_ == nullptr) return out;
  ZX_ASSIGN_OR_RETURN(out.row, repo_->SystemSetting(ctx, kFeatureAvailabilitySettingKey));
  if (out.row) {
    ZX_ASSIGN_OR_RETURN(out.switches, DecodeFeatureAvailability(out.row->value_json));
  }
  return out;
}

Result<platform::PublicFeatureAvailability> Service::FeatureAvailability() const {
  platform::PublicFeatureAvailability out;
  if (local_mode_) {
    // Each table entry names its field through a member pointer, so a new switch in the table
    // needs no change here.
    for (const FeatureSwitch& s : FeatureSwitches()) out.switches.*s.member = s.local;
    return out;
  }
  ZX_ASSIGN_OR_RETURN(StoredFeatures stored, ReadFeatures(Context::Background()));
  out.switches = stored.switches;
  if (stored.row) {
    out.configured = true;
    out.updated_by = stored.row->updated_by;
    out.updated_at = stored.row->updated_at;
  }
  return out;
}

Result<bool> Service::FeatureEnabled(std::string_view key) const {
  const FeatureSwitch* s = FindFeatureSwitch(key);
  // Local mode never reads the stored switches, not even for a key it does
  // not know.
  if (local_mode_) {
    if (s == nullptr) return Fail(kUnknownFeatureMessage);
    return s->local;
  }
  ZX_ASSIGN_OR_RETURN(StoredFeatures stored, ReadFeatures(Context::Background()));
  // Checked after the read, so outside local mode a database failure is reported ahead of an
  // unknown key.
  if (s == nullptr) return Fail(kUnknownFeatureMessage);
  return stored.switches.*s->member;
}

Status Service::RequireFeature(std::string_view key) const {
  ZX_ASSIGN_OR_RETURN(bool enabled, FeatureEnabled(key));
  if (enabled) return Ok();
  // Cannot be null here: for an unknown key FeatureEnabled has already failed and returned above.
  const FeatureSwitch* s = FindFeatureSwitch(key);
  return Fail(
      Forbidden(local_mode_ ? std::string("当前工作区未开放此功能") : std::string(s->off_message)));
}

}  // namespace zolvex::platform
