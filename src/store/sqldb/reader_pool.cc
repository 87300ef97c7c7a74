#include "store/sqldb/reader_pool.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>

namespace zolvex::sqldb {

ReaderPool::Lease::~Lease() {
  if (pool_ != nullptr) pool_->Give(index_);
}

Db& ReaderPool::Lease::db() const { return *pool_->readers_[index_]; }

namespace {

// One read-only connection: SQLite's read-only open, through its URI form
// ("mode=ro" never creates the file and refuses every write on it).
Result<std::unique_ptr<Db>> OpenReader(const std::string& uri, const OpenOptions& options) {
  ZX_ASSIGN_OR_RETURN(std::unique_ptr<Db> db, Db::Open(uri, options));
  // query_only also refuses what a read-only open would let through
  // (a temporary table, for instance); busy_timeout covers the moment a
  // reader meets the writer's checkpoint restarting the log.
  for (const char* pragma :
       {"PRAGMA query_only = ON", "PRAGMA busy_timeout = 5000", "PRAGMA cache_size = -8192"}) {
    ZX_RETURN_IF_ERROR(db->Exec(pragma));
  }
  return db;
}

}  // namespace

Result<std::unique_ptr<ReaderPool>> ReaderPool::Open(const std::string& name, size_t count,
                                                     const OpenOptions& options,
                                                     Duration idle_release) {
  std::unique_ptr<ReaderPool> pool(new ReaderPool());
  pool->idle_release_ = idle_release;
  pool->options_ = options;
  pool->options_.uri = true;
  pool->options_.create = false;
  std::string uri = "file:";
  for (char c : name) {
    if (c == '%' || c == '?' || c == '#') {
      uri += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    } else {
      uri += c;
    }
  }
  pool->uri_ = uri + "?mode=ro";
  // The first connection is opened now, to check the file; the others when
  // a read first needs them, since each holds its own parse of the schema.
  ZX_ASSIGN_OR_RETURN(std::unique_ptr<Db> first, OpenReader(pool->uri_, pool->options_));
  ZX_ASSIGN_OR_RETURN(auto mode, first->QueryValue("PRAGMA journal_mode"));
  if (!mode || mode->AsText() != "wal") {
    return Fail("read connections need the file in WAL mode");
  }
  pool->readers_.resize(std::max<size_t>(count, 1));
  pool->readers_[0] = std::move(first);
  for (size_t i = 0; i < pool->readers_.size(); ++i)
    pool->free_.push_back(pool->readers_.size() - 1 - i);
  pool->warm_.assign(pool->readers_.size(), false);
  pool->returned_.assign(pool->readers_.size(), TimePoint{});
  pool->sweeper_ = std::jthread([p = pool.get()](std::stop_token stop) { p->Sweep(stop); });
  return pool;
}

ReaderPool::~ReaderPool() { Close(); }

void ReaderPool::Close() {
  if (sweeper_.joinable()) {
    sweeper_.request_stop();
    sweeper_.join();
  }
  std::vector<Db*> open;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    for (auto& db : readers_) {
      if (db) open.push_back(db.get());
    }
  }
  for (Db* db : open) (void)db->Close();
}

std::optional<ReaderPool::Lease> ReaderPool::TryLease() {
  std::unique_lock<std::mutex> lock(mu_);
  if (free_.empty() || closed_) return std::nullopt;
  size_t index = free_.back();
  free_.pop_back();
  if (readers_[index]) {
    warm_[index] = true;
    return Lease(this, index);
  }
  // Opened by the first read that needs it, outside the lock; a connection
  // that cannot be opened leaves the read to the writer.
  lock.unlock();
  auto db = OpenReader(uri_, options_);
  lock.lock();
  if (!db || closed_) {
    free_.insert(free_.begin(), index);
    if (db) {
      lock.unlock();
      (void)(*db)->Close();
    }
    return std::nullopt;
  }
  readers_[index] = std::move(*db);
  warm_[index] = true;
  return Lease(this, index);
}

void ReaderPool::Give(size_t index) {
  std::lock_guard<std::mutex> lock(mu_);
  free_.push_back(index);
  returned_[index] = std::chrono::steady_clock::now();
  // The sweeper is woken only when this return leaves a warm connection
  // behind the one lent next, the only case that gives it a time to wait
  // for: reads one at a time, each returning the connection lent next,
  // never wake it.
  if (sweeper_waits_) {
    const bool due =
        std::any_of(free_.begin(), free_.end() - 1, [&](size_t i) { return warm_[i]; });
    if (due) {
      sweeper_waits_ = false;
      wake_.notify_one();
    }
  }
}

void ReaderPool::Sweep(std::stop_token stop) {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop.stop_requested()) {
    // The earliest time a warm free connection, other than the one lent
    // next (the last of the list), has been idle long enough. Later
    // returns only bring later times, so a wait for this one misses none.
    std::optional<TimePoint> due;
    for (size_t k = 0; k + 1 < free_.size(); ++k) {
      const size_t i = free_[k];
      if (warm_[i] && (!due || returned_[i] + idle_release_ < *due)) {
        due = returned_[i] + idle_release_;
      }
    }
    if (!due) {
      sweeper_waits_ = true;
      wake_.wait(lock, stop, [&] { return !sweeper_waits_; });
      continue;
    }
    if (std::chrono::steady_clock::now() < *due) {
      wake_.wait_until(lock, stop, *due, [] { return false; });
      continue;
    }
    // Those idle long enough leave the free list while their caches are
    // freed, so no lease waits on one meanwhile.
    const TimePoint now = std::chrono::steady_clock::now();
    std::vector<size_t> cold;
    for (size_t k = 0; k + 1 < free_.size();) {
      const size_t i = free_[k];
      if (warm_[i] && returned_[i] + idle_release_ <= now) {
        warm_[i] = false;
        cold.push_back(i);
        free_.erase(free_.begin() + static_cast<std::ptrdiff_t>(k));
      } else {
        ++k;
      }
    }
    lock.unlock();
    for (size_t i : cold) ReleaseCache(i);
    lock.lock();
    // Back at the bottom of the list: lent only once the warm ones are out.
    free_.insert(free_.begin(), cold.begin(), cold.end());
  }
}

void ReaderPool::ReleaseCache(size_t index) {
  // No lease holds the connection, so the hold is free; a closed pool's
  // connection has nothing left to free.
  auto session = readers_[index]->Acquire();
  if (session) sqlite3_db_release_memory(session->native());
}

}  // namespace zolvex::sqldb
