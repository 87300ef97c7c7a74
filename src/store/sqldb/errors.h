// Errors of the database layer.
//
// Every failure that SQLite reports becomes an Error whose text is SQLite's
// own message ("UNIQUE constraint failed: tasks.id", "no such table: x",
// "database or disk is full") and which carries the extended result code as
// a typed detail, so callers test the kind with the predicates below rather
// than by reading the text. The sentinels are the layer's own conditions.
//
// All functions are pure and safe from any thread.
#pragma once

#include "base/kernel/error.h"

namespace zolvex::sqldb {

// The typed detail of an error that SQLite reported.
struct SqliteError {
  int extended_code = 0;
  int primary_code() const { return extended_code & 0xff; }
};

// A few extended result codes callers test for, with SQLite's own values so
// that sqlite3.h need not be included.
inline constexpr int kSqliteBusy = 5;
inline constexpr int kSqliteLocked = 6;
inline constexpr int kSqliteFull = 13;
inline constexpr int kSqliteConstraint = 19;
inline constexpr int kSqliteConstraintForeignKey = 19 | (3 << 8);
inline constexpr int kSqliteConstraintNotNull = 19 | (5 << 8);
inline constexpr int kSqliteConstraintPrimaryKey = 19 | (6 << 8);
inline constexpr int kSqliteConstraintTrigger = 19 | (7 << 8);
inline constexpr int kSqliteConstraintUnique = 19 | (8 << 8);

// A single-row read that matched no row.
inline const Error kErrNoRows = Error::New("record not found");
// The calling thread already holds the connection (through a transaction or
// an open statement) and asked the root handle for it again; waiting would
// never end.
inline const Error kErrConnectionHeld =
    Error::New("database connection is already held by this thread");
// A statement or commit on a transaction that has ended.
inline const Error kErrTxDone = Error::New("transaction has already been committed or rolled back");
// The handle has been closed.
inline const Error kErrClosed = Error::New("database is closed");

// The extended result code along the chain, or 0 when SQLite did not report
// the error.
int SqliteCode(const Error& e);
bool IsUniqueViolation(const Error& e);  // unique index or primary key
// Any refusal by a foreign key, ON DELETE RESTRICT included.
bool IsForeignKeyViolation(const Error& e);
bool IsConstraintViolation(const Error& e);  // any constraint
bool IsBusy(const Error& e);                 // busy or locked
bool IsDiskFull(const Error& e);

}  // namespace zolvex::sqldb
