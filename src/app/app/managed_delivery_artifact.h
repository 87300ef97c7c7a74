// Whether an output of a task is a result of the managed cloud service,
// which is fetched over public HTTPS only. Read from the task's stored
// input, the sealed configuration of its image submission, and its latest
// route attempt.
//
// Any thread may call it; the port runs on the calling thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/kernel/error.h"
#include "store/repository/core/repository.h"

namespace zolvex::app {

// A task that no longer exists is not managed; a key without ":" fails.
// Errors reading the route attempt or the image submission count as not
// managed; errors decoding the input or opening its sealed configuration
// are returned.
Result<bool> ManagedDeliveryArtifact(
    const repository::Repository& repo,
    const std::function<Result<std::string>(std::string_view)>& decrypt_setting,
    std::string_view user_id, std::string_view delivery_key);

}  // namespace zolvex::app
