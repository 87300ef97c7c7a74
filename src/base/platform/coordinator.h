// Coordinator keeps the workspace's shared limits in memory: concurrency
// slots, held as leases (a token with an expiry) under a named scope, and
// fixed-window request counters under a named key. Channel and custom-relay
// slots, request rates and the task runtime's worker slots all go through
// one coordinator per workspace. Nothing is persisted; a restart forgets
// every lease and window.
//
// An expired lease still stands in its scope until the next acquisition
// there prunes it, but it no longer counts towards the limit and can no
// longer be renewed.
//
// The hooks for state shared between processes (circuit, route catalogue
// version, route blocks) keep nothing: one process owns the workspace, so
// nothing is ever open, versioned or blocked.
//
// Thread safety: every method may be called from any thread. One mutex
// guards both tables and every lease's released flag; it is held only for
// table work, never while AcquireWithWait waits. The coordinator must
// outlive the leases it issues.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/kernel/clock.h"
#include "base/kernel/context.h"
#include "base/kernel/error.h"

namespace zolvex::platform {

// A lease that was released, expired or pruned.
inline const Error kErrSlotLeaseLost = Error::New("并发租约已失效");
inline constexpr char kInvalidLeaseMessage[] = "并发租约参数无效";

// Releases a slot; empty when no slot was acquired. Calling it again does
// nothing.
using ReleaseFunc = std::function<void()>;

class Coordinator;

class SlotLease {
 public:
  SlotLease(const SlotLease&) = delete;
  SlotLease& operator=(const SlotLease&) = delete;

  // The coordinator's instance id, ":", and a fresh id.
  const std::string& Token() const { return token_; }
  const std::string& Scope() const { return scope_; }

  // Extends a live lease to now + ttl; kErrSlotLeaseLost when it was
  // released, pruned or has expired.
  Status Renew(const Context& ctx);
  // Brings back any lease that was not released, even over the scope's
  // limit (for a runtime that knows it is the only holder of its slots).
  Status Reacquire(const Context& ctx);
  // Final; later calls do nothing.
  void Release();

 private:
  friend class Coordinator;
  SlotLease(Coordinator* coordinator, std::string scope, std::string token, Duration ttl)
      : coordinator_(coordinator), scope_(std::move(scope)), token_(std::move(token)), ttl_(ttl) {}

  Coordinator* coordinator_;
  std::string scope_;
  std::string token_;
  Duration ttl_;
  bool released_ = false;  // guarded by the coordinator's mutex
};

class Coordinator {
 public:
  // A new coordinator with a fresh instance id and empty tables. `clock`
  // must outlive it.
  explicit Coordinator(const Clock& clock = RealClock());
  Coordinator(const Coordinator&) = delete;
  Coordinator& operator=(const Coordinator&) = delete;

  const std::string& InstanceID() const { return instance_id_; }

  // A lease when the scope holds fewer than `limit` live tokens, nullptr
  // when it is full. limit <= 0 or ttl <= 0 fails with "并发租约参数无效".
  Result<std::shared_ptr<SlotLease>> AcquireLease(const Context& ctx, std::string_view scope,
                                                  int limit, Duration ttl);
  // The same, returning the lease's Release (empty when the scope is full).
  Result<ReleaseFunc> Acquire(const Context& ctx, std::string_view scope, int limit, Duration ttl);
  // Retries with a growing, jittered pause (100 ms up to 2 s, on the clock)
  // until a slot is free or ctx ends.
  Result<ReleaseFunc> AcquireWithWait(const Context& ctx, std::string_view scope, int limit,
                                      Duration ttl);

  // Fixed window per key, opened by the first admitted request; a refused
  // request does not count.
  Result<bool> Allow(const Context& ctx, std::string_view key, int limit, Duration window);
  // Time until the key's window ends, at least 1 s; `window` once ctx ended.
  Duration RateRetryAfter(const Context& ctx, std::string_view key, Duration window);
  int LocalRateCount();
  int ClearLocalRate();

  // Hooks for cross-process state. Each only looks at ctx.
  Result<bool> CircuitOpen(const Context& ctx, std::string_view key);
  void RecordChannelResult(const Context& ctx, std::string_view key, bool success, int64_t a,
                           int64_t b);
  Result<int64_t> RouteCatalogVersion(const Context& ctx);
  Status BumpRouteCatalogVersion(const Context& ctx);
  Result<TimePoint> RouteBlockedUntil(const Context& ctx, std::string_view key);
  Status BlockRoute(const Context& ctx, std::string_view key, TimePoint until);

 private:
  friend class SlotLease;
  struct RateEntry {
    TimePoint started;
    int count = 0;
  };

  // One holder of a slot in a scope. A scope holds no more than its limit
  // and the limits in use are small (under a thousand for a channel), so a
  // flat list scanned under the mutex serves better than a node per holder.
  struct Holder {
    std::string token;
    TimePoint expires;
  };
  using Holders = std::vector<Holder>;
  struct ScopeHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using ScopeTable = std::unordered_map<std::string, Holders, ScopeHash, std::equal_to<>>;
  friend struct SlotRelease;

  static Holder* FindHolder(Holders& holders, std::string_view token);

  // Admits `token` when the scope has room (true), false when it is full;
  // fails on an ended context or an unusable limit or lifetime.
  Result<bool> Admit(const Context& ctx, std::string_view scope, int limit, Duration ttl,
                     std::string_view token);
  // The scope's holders, made (from the spare entry when there is one)
  // when the scope holds none. Called under mu_.
  Holders& ScopeHolders(std::string_view scope);
  // Takes `token` out of its scope; of the scopes it leaves empty only the
  // last stays in the table, the one before becomes the spare. Called under
  // mu_.
  void DropHolder(std::string_view scope, std::string_view token);

  const Clock& clock_;
  const std::string instance_id_;
  std::mutex mu_;
  std::atomic<uint64_t> next_key_ = 0;
  std::unordered_map<std::string, RateEntry> rates_;
  ScopeTable slots_;
  // The key of the one scope that may stand empty in the table (the one
  // emptied last), or null; a scope that fills and empties on every call
  // (a channel with one call at a time) then keeps its entry.
  const std::string* idle_scope_ = nullptr;
  // The entry of an emptied scope taken out of the table, kept with its
  // storage for the next scope made.
  ScopeTable::node_type spare_scope_;
};

// The wait before the next try after `step`: half of it plus a uniformly
// random part of up to that half.
Result<Duration> ChannelSlotRetryDelay(Duration step);

}  // namespace zolvex::platform
