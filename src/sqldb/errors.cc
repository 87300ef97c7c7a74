/*
 * Classifies database errors by the extended SQLite code that SqliteCode extracts; an error of
 * another kind yields 0 and fails the tests below.
 */
#include "sqldb/errors.h"

namespace zolvex::sqldb {

int SqliteCode(const Error& e) {
  const SqliteError* d = e.As<SqliteError>();
  return d ? d->extended_code : 0;
}

bool IsUniqueViolation(const Error& e) {
  int code = SqliteCode(e);
  return code == kSqliteConstraintUnique || code == kSqliteConstraintPrimaryKey;
}

bool IsForeignKeyViolation(const Error& e) { return SqliteCode(e) == kSqliteConstraintForeignKey; }

// The low byte is the primary code: 2067 (unique) gives 19, the constraint code.
bool IsConstraintViolation(const Error& e) { return (SqliteCode(e) & 0xff) == kSqliteConstraint; }

bool IsBusy(const Error& e) {
  int primary = SqliteCode(e) & 0xff;
  return primary == kSqliteBusy || primary == kSqliteLocked;
}

bool IsDiskFull(const Error& e) { return (SqliteCode(e) & 0xff) == kSqliteFull; }

}  // namespace zolvex::sqldb
