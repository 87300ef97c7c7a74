// The support trace journal: records as JSON lines in
// "support-traces/events.jsonl" of the folder it is given, under an 8 MiB
// cap and a 7-day retention, and beside them "coverage.json", which counts
// per owner every record that could not be kept or written. A reader can
// therefore always tell whether its view of an owner's trace is complete.
//
// No failure reaches the traced work: losses become counts. Files are never
// followed through links, and each record opens, appends to and closes the
// file, so nothing is buffered in memory.
//
// Internal to the support trace. Not thread-safe: the recorder serialises
// every call under its one mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/kernel/clock.h"
#include "base/kernel/error.h"
#include "diagnostics/supporttrace/records.h"

namespace zolvex::supporttrace {

inline constexpr int64_t kJournalMaxBytes = 8388608;
inline constexpr std::chrono::hours kJournalRetention{168};
inline constexpr size_t kMaxLineBytes = 4096;  // JSON and line feed
inline constexpr size_t kMaxOwners = 128;

class Journal {
 public:
  // Opens or creates the journal below `base`; fails only for an empty base
  // or a journal folder that cannot be made private.
  static Result<std::unique_ptr<Journal>> Open(const std::string& base, const Clock& clock);

  // Appends one record; every failure becomes a count of its owner.
  void Append(bool flush, const Event& e);
  // Counts n records of the owner as not kept.
  void Drop(const std::string& owner, int64_t n);
  // The owner's records in [from, to] (a zero bound means the default).
  SnapshotResult Query(const std::string& owner, TimePoint from, TimePoint to);
  // Saves the state and flushes the records, at close.
  Status Sync();

  const std::string& path() const { return path_; }
  const std::string& state_path() const { return state_path_; }
  const JournalState& state() const { return state_; }

 private:
  struct CompactResult {
    std::vector<Event> records;
    std::optional<Error> error;
  };

  Journal(std::string dir, const Clock& clock);
  Status SaveState();
  OwnerCoverage& Entry(const std::string& owner);
  void RecordDrop(const std::string& owner, TimePoint at, int64_t n);
  void FailedWrite(const std::string& owner);
  // Hands every valid record, in file order, to `visit` in one reused Event
  // and answers how many lines were not valid records.
  Result<int> ReadEvents(const std::function<void(Event&)>& visit);
  // `want_records`: whether the caller reads the kept records it returns.
  CompactResult Compact(bool pressure, bool want_records);
  Status AppendLine(const std::string& line, bool flush);

  std::string dir_;
  std::string path_;
  std::string state_path_;
  const Clock& clock_;
  JournalState state_;
  int64_t size_ = 0;
  TimePoint oldest_{};
  bool state_dirty_ = false;
  TimePoint last_state_attempt_{};
};

}  // namespace zolvex::supporttrace
