/*
 * Looks for a full disk in the errno values first, then in SQLite's code.
 */
#include "app/app/disk_full.h"

#include <cerrno>

#include "store/sqldb/errors.h"

namespace zolvex::app {

bool IsDiskFullError(const Error& e) {
  if (e.HasErrno(ENOSPC) || e.HasErrno(EDQUOT)) return true;
  // The low byte of an extended SQLite code is its primary code.
  return (sqldb::SqliteCode(e) & 0xff) == sqldb::kSqliteFull;
}

}  // namespace zolvex::app
