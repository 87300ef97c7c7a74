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
  auto scope = coordinator_->slots_.find(std::string_view(scope_));
  if (scope == coordinator_->slots_.end()) return Fail(kErrSlotLeaseLost);
  Coordinator::Holder* holder = Coordinator::FindHolder(scope->second, token_);
  if (holder == nullptr || holder->expires <= now) return Fail(kErrSlotLeaseLost);
  holder->expires = now + ttl_;
  return Ok();
}

Status SlotLease::Reacquire(const Context& ctx) {
  ZX_RETURN_IF_ERROR(ctx.Err());
  std::lock_guard lock(coordinator_->mu_);
  if (released_) return Fail(kErrSlotLeaseLost);
  TimePoint expires = coordinator_->clock_.Now() + ttl_;
  Coordinator::Holders& holders = coordinator_->ScopeHolders(scope_);
  if (Coordinator::Holder* holder = Coordinator::FindHolder(holders, token_)) {
    holder->expires = expires;
  } else {
    holders.push_back({token_, expires});
  }
  return Ok();
}

void SlotLease::Release() {
  std::lock_guard lock(coordinator_->mu_);
  if (released_) return;
  released_ = true;
  coordinator_->DropHolder(scope_, token_);
}

Coordinator::Coordinator(const Clock& clock) : clock_(clock), instance_id_(NewID()) {}

Coordinator::Holder* Coordinator::FindHolder(Holders& holders, std::string_view token) {
  for (Holder& h : holders) {
    if (h.token == token) return &h;
  }
  return nullptr;
}

Coordinator::Holders& Coordinator::ScopeHolders(std::string_view scope) {
  if (auto it = slots_.find(scope); it != slots_.end()) return it->second;
  if (spare_scope_.empty()) return slots_.emplace(std::string(scope), Holders()).first->second;
  spare_scope_.key().assign(scope);
  spare_scope_.mapped().clear();
  return slots_.insert(std::move(spare_scope_)).position->second;
}

void Coordinator::DropHolder(std::string_view scope, std::string_view token) {
  auto it = slots_.find(scope);
  if (it == slots_.end()) return;
  Holders& holders = it->second;
  Holder* holder = FindHolder(holders, token);
  if (holder == nullptr) return;
  if (holder != &holders.back()) *holder = std::move(holders.back());
  holders.pop_back();
  if (!holders.empty()) return;
  // The scope stays in the table, empty, until another one empties: a
  // channel with one call at a time then finds its entry standing. The one
  // left before goes to the spare if it is still empty, so the table keeps
  // at most one empty scope.
  if (idle_scope_ != nullptr && idle_scope_ != &it->first) {
    auto idle = slots_.find(*idle_scope_);
    if (idle->second.empty()) spare_scope_ = slots_.extract(idle);
  }
  idle_scope_ = &it->first;
}

Result<std::shared_ptr<SlotLease>> Coordinator::AcquireLease(const Context& ctx,
                                                             std::string_view scope, int limit,
                                                             Duration ttl) {
  std::string token = instance_id_ + ":" + NewID();
  ZX_ASSIGN_OR_RETURN(bool admitted, Admit(ctx, scope, limit, ttl, token));
  if (!admitted) return std::shared_ptr<SlotLease>();
  return std::shared_ptr<SlotLease>(new SlotLease(this, std::string(scope), std::move(token), ttl));
}

Result<bool> Coordinator::Admit(const Context& ctx, std::string_view scope, int limit, Duration ttl,
                                std::string_view token) {
  ZX_RETURN_IF_ERROR(ctx.Err());
  if (limit <= 0 || ttl <= Duration::zero()) return Fail(kInvalidLeaseMessage);
  std::lock_guard lock(mu_);
  TimePoint now = clock_.Now();
  Holders& holders = ScopeHolders(scope);
  std::erase_if(holders, [&](const Holder& h) { return h.expires <= now; });
  if (holders.size() >= static_cast<size_t>(limit)) return false;
  holders.push_back({std::string(token), now + ttl});
  return true;
}

// The release function of a slot held without a lease. Its key is counted
// in the coordinator and never handed out twice, so a copy of the function
// that runs after another (or after the slot expired and was pruned) finds
// nothing to take out: the function needs no shared released flag, and it
// holds its scope and key by value, so std::function makes it in one
// allocation.
struct SlotRelease {
  Coordinator* coordinator;
  std::string scope;
  std::string key;
  void operator()() const {
    std::lock_guard lock(coordinator->mu_);
    coordinator->DropHolder(scope, key);
  }
};

Result<ReleaseFunc> Coordinator::Acquire(const Context& ctx, std::string_view scope, int limit,
                                         Duration ttl) {
  // A slot held through its release function never shows its token, so a
  // key counted in this coordinator serves as well as a random one and
  // spares the random source on every provider call. No token of
  // AcquireLease (the instance id, ":", a hex id) begins with "#".
  std::string key = "#" + std::to_string(next_key_.fetch_add(1, std::memory_order_relaxed));
  ZX_ASSIGN_OR_RETURN(bool admitted, Admit(ctx, scope, limit, ttl, key));
  if (!admitted) return ReleaseFunc();
  return ReleaseFunc(SlotRelease{this, std::string(scope), std::move(key)});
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
