#include "store/sqldb/errors.h"

#include <string>

namespace zolvex::sqldb {

int SqliteCode(const Error& e) {
  const SqliteError* d = e.As<SqliteError>();
  return d ? d->extended_code : 0;
}

bool IsUniqueViolation(const Error& e) {
  int code = SqliteCode(e);
  return code == kSqliteConstraintUnique || code == kSqliteConstraintPrimaryKey;
}

bool IsForeignKeyViolation(const Error& e) {
  int code = SqliteCode(e);
  if (code == kSqliteConstraintForeignKey) return true;
  // SQLite enforces RESTRICT through an internal trigger: the refusal of a
  // delete that a child row still needs carries the trigger code with the
  // foreign key's own message.
  return code == kSqliteConstraintTrigger &&
         e.Text().find("FOREIGN KEY constraint failed") != std::string::npos;
}

bool IsConstraintViolation(const Error& e) { return (SqliteCode(e) & 0xff) == kSqliteConstraint; }

bool IsBusy(const Error& e) {
  int primary = SqliteCode(e) & 0xff;
  return primary == kSqliteBusy || primary == kSqliteLocked;
}

bool IsDiskFull(const Error& e) { return (SqliteCode(e) & 0xff) == kSqliteFull; }

}  // namespace zolvex::sqldb
