// Test support for the record tests: a duplicate that a unique index must
// refuse, next to a near neighbour it must accept, written as insert steps.
#pragma once

#include <functional>

#include "base/kernel/error.h"
#include "store/sqldb/db.h"
#include "store/sqldb/record.h"

namespace zolvex::model {

struct UniqueCase {
  const char* name;
  std::function<Status(sqldb::Conn&)> first;
  std::function<Status(sqldb::Conn&)> allowed;
  std::function<Status(sqldb::Conn&)> refused;
};

// An insert of `rec` as a step of a UniqueCase.
template <class T>
std::function<Status(sqldb::Conn&)> Put(T rec) {
  return [rec](sqldb::Conn& c) { return sqldb::Insert(c, rec); };
}

}  // namespace zolvex::model
