// The provider's own progress of an image or video job, found in a create
// or poll reply ("progress": 45, "percent": "45%", "progress": 0.45, also
// nested under "data", "task", "output" and similar), and its hand-over to
// the task store, which only ever raises a running task's progress.
//
// Pure apart from the store and the log line; safe from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "base/kernel/logger.h"
#include "store/repository/core/repository.h"

namespace zolvex::generation {

// 0 to 100, or none when the reply holds no usable value.
std::optional<int> ProviderProgressFromResponse(std::string_view body);

// Stores the reply's progress for the task; nothing without a store, with a
// blank task id or without a progress. A store error is logged, never
// returned.
void SyncProviderTaskProgress(const repository::Repository* store, std::string_view task_id,
                              std::string_view body, const Logger& log = {});

}  // namespace zolvex::generation
