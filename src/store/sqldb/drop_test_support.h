// Test support for the sqldb tests: a Result's outcome without its value.
#pragma once

#include "base/kernel/error.h"

namespace zolvex::sqldb {

template <class T>
Status Drop(Result<T> r) {
  if (!r) return Fail(r.error());
  return Ok();
}

}  // namespace zolvex::sqldb
