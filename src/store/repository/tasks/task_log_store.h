// The task log: the rows that tell a user what happened to a task, written
// by whoever runs or changes the task (the terminal writer through the
// generation road, the text replay store, the project outcomes).
//
// Threading contract: as the repository handle; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/kernel/error.h"
#include "store/repository/core/repository.h"

namespace zolvex::repository {

inline constexpr size_t kTaskLogPayloadLimit = 4000;
// At most kTaskLogPayloadLimit bytes, cut on a character boundary, and the
// note naming the full length when anything was cut.
std::string TruncateTaskLogPayload(std::string_view payload);

// Adds a row to the task's log, with the task's trace and request ids when
// it can still be read; the payload is cut as above.
Status WriteTaskLog(const Repository& repo, std::string_view user_id, std::string_view task_id,
                    std::string_view level, std::string_view message, std::string_view payload);

}  // namespace zolvex::repository
