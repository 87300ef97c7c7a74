// The raw SQLite side of the benchmarks' comparisons: binding a record
// layer value straight to a C API statement, so a baseline pays nothing of
// the handle's own binding.
#pragma once

#include <sqlite3.h>

#include "store/sqldb/value.h"

namespace zolvex::bench {

inline void BindValue(sqlite3_stmt* st, int index, const sqldb::Value& v) {
  switch (v.type()) {
    case sqldb::Value::Type::kNull:
      sqlite3_bind_null(st, index);
      break;
    case sqldb::Value::Type::kInt:
      sqlite3_bind_int64(st, index, v.AsInt());
      break;
    case sqldb::Value::Type::kReal:
      sqlite3_bind_double(st, index, v.AsDouble());
      break;
    case sqldb::Value::Type::kText:
      sqlite3_bind_text64(st, index, v.text()->data(), v.text()->size(), SQLITE_STATIC,
                          SQLITE_UTF8);
      break;
  }
}

}  // namespace zolvex::bench
