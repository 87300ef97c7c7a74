// Read connections of a WAL file, beside its one writing handle.
//
// The writing `Db` serialises every statement of the process, so readers
// that need no order among themselves (the outside agents' reads of
// canvases and the library) queued behind each other and behind every
// write. In WAL mode a reader sees the last commit made when its read
// began and neither waits for the writer nor holds it up, so a pool of
// read-only connections lets those reads run side by side. Writes never
// go through a pool connection: SQLite refuses them on a read-only open.
//
// Threading contract. `ReaderPool` is safe from any thread. `TryLease`
// never waits: it hands out a free connection, or nothing when every one
// is lent (the caller then reads through the writing handle as before). A
// lease is used by one thread and returns its connection when destroyed;
// it must not outlive the pool.
//
// Idle memory. Each connection keeps the pages it read in its own cache,
// so after a burst of reads every connection would hold a full cache while
// the program sits idle. A thread of the pool's own frees the cache of a
// connection that has stayed free for `idle_release` since its last read,
// except the one lent next (the free list is last in, first out), so reads
// one at a time stay warm. A connection lent again within that time keeps
// its cache: under load nothing is freed and no read pays for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/kernel/error.h"
#include "store/sqldb/db.h"

namespace zolvex::sqldb {

class ReaderPool {
 public:
  class Lease {
   public:
    Lease(Lease&& other) noexcept : pool_(other.pool_), index_(other.index_) {
      other.pool_ = nullptr;
    }
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Db& db() const;

   private:
    friend class ReaderPool;
    Lease(ReaderPool* pool, size_t index) : pool_(pool), index_(index) {}
    ReaderPool* pool_;
    size_t index_;
  };

  using Duration = std::chrono::steady_clock::duration;
  static constexpr Duration kIdleRelease = std::chrono::seconds(1);

  // Up to `count` read-only connections of the file at path `name` (which
  // must exist and be in WAL mode); `options` gives the statement log. One
  // is opened at once; each of the others when a read first needs it.
  static Result<std::unique_ptr<ReaderPool>> Open(const std::string& name, size_t count,
                                                  const OpenOptions& options = {},
                                                  Duration idle_release = kIdleRelease);
  ~ReaderPool();

  std::optional<Lease> TryLease();
  // Closes every connection, each once the read it serves ends; later
  // statements on them fail with kErrClosed. The writer closes after this,
  // as the file's last connection, and removes the log.
  void Close();
  size_t size() const { return readers_.size(); }

 private:
  ReaderPool() = default;
  using TimePoint = std::chrono::steady_clock::time_point;
  void Give(size_t index);
  void Sweep(std::stop_token stop);
  void ReleaseCache(size_t index);

  // Opened when first lent (the first one at Open); written only under the
  // lock by the thread that holds its index.
  std::vector<std::unique_ptr<Db>> readers_;
  std::string uri_;
  OpenOptions options_;
  bool closed_ = false;
  Duration idle_release_{};
  std::mutex mu_;
  std::vector<size_t> free_;
  // Per connection: lent since its cache was last freed, and when it last
  // came back.
  std::vector<bool> warm_;
  std::vector<TimePoint> returned_;
  // The sweeper waits with no deadline until a connection comes back.
  bool sweeper_waits_ = false;
  std::condition_variable_any wake_;
  std::jthread sweeper_;
};

}  // namespace zolvex::sqldb
