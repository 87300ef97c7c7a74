// BoundedReadCache keeps hot reads that would otherwise reach the database
// on every request: one value per key for a short time to live. It bounds
// the number of entries, their total charged size and the number of loads
// running at once, evicts the least recently used entry, keeps a failed load
// for one second, and lets concurrent readers of one key share a single
// load. When too many loads run, Get refuses at once with kErrReadCacheBusy
// instead of queueing; callers turn that into "try again".
//
// A loader is a callable `Result<Loaded<V>>(const Context&)`; the size it
// reports is its own estimate of the value's cost (at least 256 bytes are
// charged). Cancellations and deadline expiries are never kept. A loader
// that throws leaves no entry behind: waiting readers get
// "缓存回源异常中断" and the exception continues to the caller that ran it.
//
// Thread safety: Get, Peek, Clear and ClearAndCount may be called from any
// thread.
// One mutex guards the tables; it is never held while a loader runs or a
// reader waits. The clock must outlive the cache.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/kernel/clock.h"
#include "base/kernel/context.h"
#include "base/kernel/error.h"

namespace zolvex::platform {

inline const Error kErrReadCacheBusy = Error::New("热点读取正在回源，请稍后重试");
inline constexpr char kReadCacheLoadAbortedMessage[] = "缓存回源异常中断";

template <class V>
struct Loaded {
  V value;
  int64_t bytes = 0;
};

struct ReadCacheLimits {
  int max_entries = 1;
  int64_t max_bytes = 1024;
  int max_loads = 1;
  Duration ttl = std::chrono::seconds(2);
};

template <class K, class V, class Compare = std::less<K>>
class BoundedReadCache {
 public:
  explicit BoundedReadCache(const ReadCacheLimits& limits, const Clock& clock = RealClock())
      : limits_(limits), clock_(clock) {}
  BoundedReadCache(const BoundedReadCache&) = delete;
  BoundedReadCache& operator=(const BoundedReadCache&) = delete;

  // The kept value (or kept error), or the result of a load this call starts
  // or joins.
  template <class Loader>
  Result<V> Get(const Context& ctx, const K& key, Loader&& loader);

  // What Get would answer at once from a kept entry that is still fresh
  // (a value or a kept error); nullopt when Get would load or wait. Needs no
  // context, so a hot read spares building one.
  std::optional<Result<V>> Peek(const K& key) {
    const TimePoint now = clock_.Now();
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    Entry& e = *it->second;
    if (e.loading || !(now < e.expires)) return std::nullopt;
    lru_.splice(lru_.begin(), lru_, e.position);
    return *e.result;
  }

  // Empties the cache and returns how many keys it held, loading ones
  // included. A running load still answers its caller and waiters but is not
  // kept.
  int ClearAndCount() {
    std::lock_guard lock(mu_);
    int n = static_cast<int>(entries_.size());
    lru_.clear();
    entries_.clear();
    bytes_ = 0;
    return n;
  }
  void Clear() { ClearAndCount(); }

 private:
  struct Entry;
  using Map = std::map<K, std::shared_ptr<Entry>, Compare>;
  struct Entry {
    bool loading = true;
    std::condition_variable_any ready;
    std::optional<Result<V>> result;
    TimePoint expires;
    int64_t bytes = 0;
    // Valid while the entry is in lru_ (it is then also in entries_).
    typename Map::iterator self;
    typename std::list<Entry*>::iterator position;
  };

  static constexpr int64_t kMinCharge = 256;
  static constexpr Duration kErrorTtl = std::chrono::seconds(1);

  // Unlinks a kept entry and drops it from the table.
  void Remove(Entry* e) {
    lru_.erase(e->position);
    bytes_ -= e->bytes;
    entries_.erase(e->self);
  }
  bool EvictOne() {
    if (lru_.empty()) return false;
    Remove(lru_.back());
    return true;
  }
  // Called under mu_ when a load ends.
  void Finish(const K& key, const std::shared_ptr<Entry>& e, Result<Loaded<V>> loaded);

  const ReadCacheLimits limits_;
  const Clock& clock_;
  std::mutex mu_;
  Map entries_;
  std::list<Entry*> lru_;  // finished entries, most recently used first
  int64_t bytes_ = 0;
  int loads_ = 0;
};

template <class K, class V, class Compare>
template <class Loader>
Result<V> BoundedReadCache<K, V, Compare>::Get(const Context& ctx, const K& key, Loader&& loader) {
  ZX_RETURN_IF_ERROR(ctx.Err());
  TimePoint now = clock_.Now();
  std::unique_lock lock(mu_);
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    std::shared_ptr<Entry> e = it->second;
    if (e->loading) {
      while (e->loading) {
        if (ctx.Done()) return Fail(ctx.Err().error());
        ctx.Wait(e->ready, lock, [&] { return !e->loading; });
      }
      return *e->result;
    }
    if (now < e->expires) {
      lru_.splice(lru_.begin(), lru_, e->position);
      return *e->result;
    }
    Remove(e.get());
  }
  if (loads_ >= limits_.max_loads) return Fail(kErrReadCacheBusy);
  while (static_cast<int64_t>(entries_.size()) >= limits_.max_entries) {
    if (!EvictOne()) return Fail(kErrReadCacheBusy);
  }
  auto e = std::make_shared<Entry>();
  entries_.emplace(key, e);
  ++loads_;
  lock.unlock();

  std::optional<Result<Loaded<V>>> loaded;
  try {
    loaded.emplace(loader(ctx));
  } catch (...) {
    lock.lock();
    --loads_;
    e->result.emplace(Fail(kReadCacheLoadAbortedMessage));
    e->loading = false;
    auto mapped = entries_.find(key);
    if (mapped != entries_.end() && mapped->second == e) entries_.erase(mapped);
    e->ready.notify_all();
    throw;
  }

  lock.lock();
  Finish(key, e, std::move(*loaded));
  e->ready.notify_all();
  return *e->result;
}

template <class K, class V, class Compare>
void BoundedReadCache<K, V, Compare>::Finish(const K& key, const std::shared_ptr<Entry>& e,
                                             Result<Loaded<V>> loaded) {
  --loads_;
  int64_t size = kMinCharge;
  bool failed = !loaded.has_value();
  bool interrupted = false;
  if (failed) {
    interrupted = loaded.error().Is(kErrCanceled) || loaded.error().Is(kErrDeadlineExceeded);
    e->result.emplace(Fail(std::move(loaded).error()));
  } else {
    size = std::max(loaded->bytes, kMinCharge);
    e->result.emplace(std::move(loaded->value));
  }
  e->loading = false;

  auto mapped = entries_.find(key);
  if (mapped == entries_.end() || mapped->second != e) return;
  if (size > limits_.max_bytes || interrupted) {
    entries_.erase(mapped);
    return;
  }
  while (bytes_ + size > limits_.max_bytes && EvictOne()) {
  }
  e->bytes = size;
  e->expires = clock_.Now() + (failed ? kErrorTtl : limits_.ttl);
  e->self = mapped;
  lru_.push_front(e.get());
  e->position = lru_.begin();
  bytes_ += size;
}

}  // namespace zolvex::platform
