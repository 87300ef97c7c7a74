#include "base/platform/coordinator.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/kernel/random.h"

namespace zolvex::platform {

using std::chrono::milliseconds;
using std::chrono::seconds;

Status SlotLease::Renew(const Context& ctx) {
  ZX_RETURN_IF_ERROR(ctx.Err());
  TimePoint now = coordinator_->clock_.Now();
  std::lock_guard lock(coordinator_->mu_);
  if (released_) return Fail(kErrSlotLeaseLost);
  auto scope = coordinator_->slots_.find(scope_);
  if (scope == coordinator_->slots_.end()) return Fail(kErrSlotLeaseLost);
  auto entry = scope->second.find(token_);
  if (entry == scope->second.end() || entry->second <= now) return Fail(kErrSlotLeaseLost);
  entry->second = now + ttl_;
  return Ok();
}

Status SlotLease::Reacquire(const Context& ctx) {
  ZX_RETURN_IF_ERROR(ctx.Err());
  std::lock_guard lock(coordinator_->mu_);
  if (released_) return Fail(kErrSlotLeaseLost);
  coordinator_->slots_[scope_][token_] = coordinator_->clock_.Now() + ttl_;
  return Ok();
}

void SlotLease::Release() {
  std::lock_guard lock(coordinator_->mu_);
  if (released_) return;
  released_ = true;
  auto scope = coordinator_->slots_.find(scope_);
  if (scope == coordinator_->slots_.end()) return;
  scope->second.erase(token_);
  if (scope->second.empty()) coordinator_->slots_.erase(scope);
}

Coordinator::Coordinator(const Clock& clock) : clock_(clock), instance_id_(NewID()) {}

Result<std::shared_ptr<SlotLease>> Coordinator::AcquireLease(const Context& ctx,
                                                             std::string_view scope, int limit,
                                                             Duration ttl) {
  return Grant(ctx, scope, limit, ttl, instance_id_ + ":" + NewID());
}

Result<std::shared_ptr<SlotLease>> Coordinator::Grant(const Context& ctx, std::string_view scope,
                                                      int limit, Duration ttl, std::string token) {
  ZX_RETURN_IF_ERROR(ctx.Err());
  if (limit <= 0 || ttl <= Duration::zero()) return Fail(kInvalidLeaseMessage);
  std::shared_ptr<SlotLease> lease(new SlotLease(this, std::string(scope), std::move(token), ttl));
  std::lock_guard lock(mu_);
  TimePoint now = clock_.Now();
  auto& tokens = slots_[lease->scope_];
  std::erase_if(tokens, [&](const auto& kv) { return kv.second <= now; });
  if (tokens.size() >= static_cast<size_t>(limit)) return std::shared_ptr<SlotLease>();
  tokens.emplace(lease->token_, now + ttl);
  return lease;
}

Result<ReleaseFunc> Coordinator::Acquire(const Context& ctx, std::string_view scope, int limit,
                                         Duration ttl) {
  // A slot held through its release function never shows its token, so a
  // key counted in this coordinator serves as well as a random one and
  // spares the random source on every provider call. No token of
  // AcquireLease (the instance id, ":", a hex id) begins with "#".
  std::string key = "#" + std::to_string(next_key_.fetch_add(1, std::memory_order_relaxed));
  ZX_ASSIGN_OR_RETURN(std::shared_ptr<SlotLease> lease,
                      Grant(ctx, scope, limit, ttl, std::move(key)));
  if (!lease) return ReleaseFunc();
  return ReleaseFunc([lease] { lease->Release(); });
}

Result<Duration> ChannelSlotRetryDelay(Duration step) {
  Duration half = step / 2;
  if (half <= Duration::zero()) return half;
  std::array<uint8_t, 8> bytes{};
  ZX_RETURN_IF_ERROR(RandomBytes(bytes));
  uint64_t r = 0;
  std::memcpy(&r, bytes.data(), sizeof r);
  uint64_t span = static_cast<uint64_t>(half.count()) + 1;
  return half + Duration(static_cast<Duration::rep>(r % span));
}

Result<ReleaseFunc> Coordinator::AcquireWithWait(const Context& ctx, std::string_view scope,
                                                 int limit, Duration ttl) {
  Duration step = milliseconds(200);
  while (true) {
    ZX_RETURN_IF_ERROR(ctx.Err());
    ZX_ASSIGN_OR_RETURN(ReleaseFunc release, Acquire(ctx, scope, limit, ttl));
    if (release) return release;
    ZX_ASSIGN_OR_RETURN(Duration delay, ChannelSlotRetryDelay(step));
    if (!clock_.SleepFor(ctx, delay)) {
      ZX_RETURN_IF_ERROR(ctx.Err());
    }
    step = std::min<Duration>(step * 2, seconds(2));
  }
}

Result<bool> Coordinator::Allow(const Context& ctx, std::string_view key, int limit,
                                Duration window) {
  ZX_RETURN_IF_ERROR(ctx.Err());
  std::lock_guard lock(mu_);
  TimePoint now = clock_.Now();
  auto [it, inserted] = rates_.try_emplace(std::string(key));
  RateEntry& entry = it->second;
  if (inserted || now - entry.started >= window) {
    entry = RateEntry{now, 1};
    return true;
  }
  if (entry.count >= limit) return false;
  ++entry.count;
  return true;
}

Duration Coordinator::RateRetryAfter(const Context& ctx, std::string_view key, Duration window) {
  if (ctx.Done()) return window;
  std::lock_guard lock(mu_);
  auto it = rates_.find(std::string(key));
  if (it == rates_.end()) return seconds(1);
  Duration left = std::chrono::duration_cast<Duration>(it->second.started + window - clock_.Now());
  return std::max<Duration>(left, seconds(1));
}

int Coordinator::LocalRateCount() {
  std::lock_guard lock(mu_);
  return static_cast<int>(rates_.size());
}

int Coordinator::ClearLocalRate() {
  std::lock_guard lock(mu_);
  int n = static_cast<int>(rates_.size());
  rates_.clear();
  return n;
}

Result<bool> Coordinator::CircuitOpen(const Context& ctx, std::string_view) {
  ZX_RETURN_IF_ERROR(ctx.Err());
  return false;
}

void Coordinator::RecordChannelResult(const Context&, std::string_view, bool, int64_t, int64_t) {}

Result<int64_t> Coordinator::RouteCatalogVersion(const Context& ctx) {
  ZX_RETURN_IF_ERROR(ctx.Err());
  return 0;
}

Status Coordinator::BumpRouteCatalogVersion(const Context& ctx) { return ctx.Err(); }

Result<TimePoint> Coordinator::RouteBlockedUntil(const Context& ctx, std::string_view) {
  ZX_RETURN_IF_ERROR(ctx.Err());
  return TimePoint();
}

Status Coordinator::BlockRoute(const Context& ctx, std::string_view, TimePoint) {
  return ctx.Err();
}

}  // namespace zolvex::platform
