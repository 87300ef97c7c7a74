// Moves the write-ahead log's checkpoints off the committing thread.
//
// SQLite checkpoints a WAL database from inside the commit that pushes the
// log past its limit: that commit then also copies every logged page into
// the database file and flushes both files, which for a transaction of
// megabytes costs more than the transaction itself. A Checkpointer takes
// the same decision (a commit leaving at least `frames` pages in the log)
// and runs the same passive checkpoint on a thread of its own, over a
// second connection to the file that is open only while it copies pages
// and runs nothing else, so the commit answers at once and readers and
// writers of the main connection go on meanwhile. The checkpoint flushes
// with the main connection's synchronous setting, as SQLite's own would.
// Should the file stop opening a second time, commits go back to
// checkpointing inline.
//
// Threading contract: Start and the destructor run while the caller holds
// the main connection (no statement runs on it meanwhile); the commit hook
// runs on whichever thread commits. The destructor waits for a checkpoint
// under way.
#pragma once

#include <memory>

#include "base/kernel/error.h"

struct sqlite3;

namespace zolvex::sqldb {

class Checkpointer {
 public:
  // Hooks `main` (a connection to a file in WAL mode). Fails, leaving
  // `main` as it was, when the file cannot be opened a second time.
  static Result<std::unique_ptr<Checkpointer>> Start(sqlite3* main, int frames);
  // Unhooks `main` and stops the thread, waiting for a checkpoint under
  // way.
  ~Checkpointer();
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

 private:
  struct State;
  explicit Checkpointer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace zolvex::sqldb
