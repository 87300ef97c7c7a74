// The error of a guarded task write whose guard matched no row: the task (or
// a record bound to it) changed since the caller read it. Shared by every
// store whose writes are guarded by the task's state or lease.
//
// Threading contract: a constant, safe everywhere.
#pragma once

#include "kernel/error.h"

namespace zolvex::repository {

inline const Error kErrTaskStateChanged = Error::New("task state changed concurrently");

}  // namespace zolvex::repository
