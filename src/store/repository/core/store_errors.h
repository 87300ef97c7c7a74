// Error values that several stores of this package return and their callers
// test by identity. Each is declared once here so that every store and
// caller shares the same identity.
#pragma once

#include "base/kernel/error.h"

namespace zolvex::repository {

// A guarded write on a task (or a revision-guarded profile) matched no row.
inline const Error kErrTaskStateChanged = Error::New("task state changed concurrently");
// A guarded creation write lost: the run or the exclusive mark of a route
// attempt changed under the caller.
inline const Error kErrCreationStateChanged =
    Error::New("creation state changed; reload before continuing");
// A task names a logical model that is missing, disabled, archived or no
// longer on the task's revision.
inline const Error kErrLogicalModelUnavailable = Error::New("logical model is unavailable");
// A write called without the record it requires (an agent profile save
// without a profile), or a guarded update that had to change exactly one
// row and changed another number.
inline const Error kErrUnsupportedData = Error::New("unsupported data");

}  // namespace zolvex::repository
