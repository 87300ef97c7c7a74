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
// so after a burst of reads every connection holds a full cache while the
// program sits idle. When the last lease out comes back, the pool frees
// the caches of every other connection that read since; the connection
// just returned keeps its own, and it is the one lent next (the free list
// is last in, first out), so reads one at a time stay warm.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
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

  // Opens `count` read-only connections of the file at path `name` (which
  // must exist and be in WAL mode); `options` gives the statement log.
  static Result<std::unique_ptr<ReaderPool>> Open(const std::string& name, size_t count,
                                                  const OpenOptions& options = {});
  ~ReaderPool();

  std::optional<Lease> TryLease();
  // Closes every connection, each once the read it serves ends; later
  // statements on them fail with kErrClosed. The writer closes after this,
  // as the file's last connection, and removes the log.
  void Close();
  size_t size() const { return readers_.size(); }

 private:
  ReaderPool() = default;
  void Give(size_t index);
  void ReleaseCache(size_t index);

  std::vector<std::unique_ptr<Db>> readers_;
  std::mutex mu_;
  std::vector<size_t> free_;
  // Per connection: lent since its cache was last freed.
  std::vector<bool> warm_;
};

}  // namespace zolvex::sqldb
