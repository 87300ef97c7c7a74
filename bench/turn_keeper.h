// What a finished assistant turn must have on disk before it is reported
// ended, done the plainest way: one line of a turn's record appended to a
// file and synced, and one entry committed to a SQLite file as the host's
// session store commits it (rollback journal emptied after each commit,
// synchronous NORMAL). The assistant benchmarks add it to their straight
// requests, which keep nothing.
#pragma once

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace zolvex::bench {

class TurnKeeper {
 public:
  explicit TurnKeeper(const std::filesystem::path& dir)
      : fd_(::open((dir / "floor.turns.jsonl").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                   0600)) {
    if (sqlite3_open((dir / "floor.sqlite").c_str(), &db_) != SQLITE_OK) return;
    sqlite3_exec(db_,
                 "PRAGMA journal_mode = TRUNCATE; PRAGMA synchronous = NORMAL;"
                 "CREATE TABLE IF NOT EXISTS entries (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                 "commit_seq INTEGER NOT NULL, turn_id TEXT NOT NULL, record TEXT NOT NULL);"
                 "CREATE INDEX IF NOT EXISTS entries_commit ON entries (commit_seq);",
                 nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db_,
                       "INSERT INTO entries (commit_seq, turn_id, record) VALUES "
                       "((SELECT COALESCE(MAX(commit_seq), 0) + 1 FROM entries), ?, ?)",
                       -1, &insert_, nullptr);
  }
  ~TurnKeeper() {
    sqlite3_finalize(insert_);
    sqlite3_close(db_);
    if (fd_ >= 0) ::close(fd_);
  }
  TurnKeeper(const TurnKeeper&) = delete;
  TurnKeeper& operator=(const TurnKeeper&) = delete;

  bool Keep(int n) {
    const std::string id = "turn-" + std::to_string(n);
    const std::string line = "{\"keptAt\":\"2026-01-01T00:00:00.000Z\",\"turn\":{\"turnId\":\"" +
                             id + "\",\"pad\":\"" + std::string(kRecordPad, 'x') + "\"}}\n";
    if (fd_ < 0 || ::write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
        ::fdatasync(fd_) != 0 || insert_ == nullptr) {
      return false;
    }
    sqlite3_reset(insert_);
    sqlite3_bind_text(insert_, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert_, 2, line.c_str(), -1, SQLITE_TRANSIENT);
    return sqlite3_step(insert_) == SQLITE_DONE;
  }

 private:
  // About the size of a one-call turn's record and of its messages.
  static constexpr size_t kRecordPad = 600;
  int fd_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
};

}  // namespace zolvex::bench
