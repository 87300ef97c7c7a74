// The logical-model check of task admission: a task that names a logical
// model may be admitted only while that model is enabled, not archived and
// still on the revision the task was planned against.
//
// Threading contract: one read on the repository it is given (the
// admission's transaction); writes nothing.
#pragma once

#include "base/kernel/error.h"
#include "store/model/task_records.h"
#include "store/repository/core/repository.h"
#include "store/repository/core/store_errors.h"

namespace zolvex::repository {

// Passes at once for a task without a logical model; otherwise
// kErrLogicalModelUnavailable unless the model is enabled, not archived and
// its active revision is the task's.
Status RequireActiveLogicalModelForTask(const Repository& tx, const model::Task& task);

}  // namespace zolvex::repository
