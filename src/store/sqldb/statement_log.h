// The statement log: where the database handle reports statements that
// failed and statements that ran longer than the slow threshold (1 s by
// default). Nothing else is logged: a read that finds no row is an ordinary
// result, not an error. Entries carry the SQL text with its `?`
// placeholders, never the bound values, so no secret that a statement binds
// reaches the log. For the same reason a statement that fails while it runs
// is logged with the generic text of its result code ("constraint failed"),
// not SQLite's message, which may quote a bound value; a statement that
// fails to compile (no value bound yet) keeps SQLite's message.
//
// A handle calls its sink from whichever thread runs the statement, one call
// at a time (statements on one handle never overlap). A sink shared by
// several handles must guard itself; the standard-output sink does.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string_view>

#include "base/kernel/clock.h"

namespace zolvex::sqldb {

struct StatementLogEntry {
  enum class Level { kError, kSlow };
  Level level = Level::kError;
  std::string_view sql;    // with placeholders
  Duration elapsed{};      // time spent stepping the statement
  int64_t rows = 0;        // rows read, or rows changed by a write
  std::string_view error;  // for kError: see above
};

class StatementLog {
 public:
  virtual ~StatementLog() = default;
  virtual void Write(const StatementLogEntry& entry) = 0;
};

// Writes each entry as a line break (CR LF), the local date and time, and
// the entry: "[error] <message>" or "SLOW SQL >= 1s", then the duration, row
// count and SQL on the next line. No colours.
std::shared_ptr<StatementLog> NewStreamStatementLog(std::FILE* out,
                                                    const Clock& clock = RealClock());
// The default sink: standard output.
std::shared_ptr<StatementLog> StdoutStatementLog();

}  // namespace zolvex::sqldb
