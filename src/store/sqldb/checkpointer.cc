#include "store/sqldb/checkpointer.h"

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "store/sqldb/errors.h"

namespace zolvex::sqldb {

struct Checkpointer::State {
  sqlite3* main = nullptr;
  std::string file;
  // The statement a checkpoint connection runs before it checkpoints: a
  // fresh connection knows nothing of the log until it has read the file,
  // and checkpoints nothing. Where the main connection's synchronous
  // setting must be given, that PRAGMA is the read; elsewhere a read of the
  // header's schema cookie, which leaves the schema itself unparsed.
  std::string opening;
  int frames = 0;
  // Set once the file could not be opened again: commits then checkpoint
  // inline, as SQLite's own hook does, so the log cannot grow unchecked.
  std::atomic<bool> inline_only{false};

  std::mutex mu;
  std::condition_variable_any cv;
  bool due = false;
  // Last: it stops and joins before the rest goes.
  std::jthread thread;

  // Called by SQLite after each commit on `main`, on the committing thread,
  // with the pages the log then holds.
  static int OnCommit(void* arg, sqlite3* db, const char* name, int logged) {
    auto* s = static_cast<State*>(arg);
    if (logged < s->frames) return SQLITE_OK;
    if (s->inline_only.load(std::memory_order_relaxed)) {
      (void)sqlite3_wal_checkpoint(db, name);
      return SQLITE_OK;
    }
    {
      std::lock_guard<std::mutex> lock(s->mu);
      s->due = true;
    }
    s->cv.notify_one();
    return SQLITE_OK;
  }

  // A connection of its own for one checkpoint: held only while pages are
  // copied, so that between checkpoints the main connection is the file's
  // only one (changing the journal mode, for one, needs that).
  void Checkpoint() {
    sqlite3* own = nullptr;
    int rc =
        sqlite3_open_v2(file.c_str(), &own, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_exec(own, opening.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_close_v2(own);
      inline_only.store(true, std::memory_order_relaxed);
      return;
    }
    // Busy (another checkpoint of the file under way) and a log the
    // readers keep from being copied whole are both left to the next
    // commit past the limit, as SQLite's own checkpoint leaves them.
    (void)sqlite3_wal_checkpoint_v2(own, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    sqlite3_close_v2(own);
  }

  void Run(std::stop_token stop) {
    std::unique_lock<std::mutex> lock(mu);
    while (cv.wait(lock, stop, [this] { return due; })) {
      due = false;
      lock.unlock();
      Checkpoint();
      lock.lock();
    }
  }
};

Checkpointer::Checkpointer(std::unique_ptr<State> state) : state_(std::move(state)) {}

Result<std::unique_ptr<Checkpointer>> Checkpointer::Start(sqlite3* main, int frames) {
  const char* file = sqlite3_db_filename(main, "main");
  if (file == nullptr || *file == '\0') return Fail("the database has no file to checkpoint");
  int synchronous = -1;
  {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(main, "PRAGMA synchronous", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      synchronous = sqlite3_column_int(st, 0);
    }
    sqlite3_finalize(st);
  }
  if (synchronous < 0 || synchronous > 3) {
    return Fail("the database's synchronous setting is unknown");
  }
  // The file must open a second time before commits rely on it.
  sqlite3* probe = nullptr;
  int rc = sqlite3_open_v2(file, &probe, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = probe ? sqlite3_errmsg(probe) : sqlite3_errstr(rc);
    sqlite3_close_v2(probe);
    return Fail(Error::WithDetail(SqliteError{rc}, std::move(message)));
  }
  sqlite3_close_v2(probe);

  auto state = std::make_unique<State>();
  state->main = main;
  state->file = file;
  // A checkpoint flushes the log before it copies and the file after at
  // every level but OFF, so only OFF (the main connection's, or a fresh
  // connection's by the build's default) needs saying. Saying it parses
  // the whole schema on every checkpoint's new connection, a third of the
  // checkpoint's own time with the workspace's tables.
  const bool fresh_off = sqlite3_compileoption_used("DEFAULT_SYNCHRONOUS=0") ||
                         sqlite3_compileoption_used("DEFAULT_WAL_SYNCHRONOUS=0");
  state->opening = synchronous == 0 || fresh_off
                       ? "PRAGMA synchronous = " + std::to_string(synchronous)
                       : std::string("PRAGMA schema_version");
  state->frames = frames;
  State* s = state.get();
  state->thread = std::jthread([s](std::stop_token stop) { s->Run(std::move(stop)); });
  // Takes the place of SQLite's own checkpoint after a commit.
  sqlite3_wal_hook(main, &State::OnCommit, s);
  return std::unique_ptr<Checkpointer>(new Checkpointer(std::move(state)));
}

Checkpointer::~Checkpointer() {
  sqlite3_wal_hook(state_->main, nullptr, nullptr);
  // A checkpoint under way ends with its connection, so the main
  // connection closes last and, as the file's last one, checkpoints the
  // log and removes it.
  state_->thread.request_stop();
  if (state_->thread.joinable()) state_->thread.join();
}

}  // namespace zolvex::sqldb
