// Task-level classification and the stored form of a failed task.
//
// A failed task keeps the user message of its classified failure and the
// category word as its error code. These rules classify an error with the
// wrappers only the task level knows (image recovery, unknown submissions,
// video downloads, circuit breaker, concurrency slots, application errors)
// and rebuild a Failure from the stored pair and the task's stage: to show
// it again, to decide whether an automatic retry is safe, and to report the
// category.
//
// Pure; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/kernel/error.h"
#include "providers/failure/failure.h"

namespace zolvex::failure {

// The stage of a task whose request was never submitted.
inline constexpr std::string_view kStageNotSubmitted = "请求尚未提交";
// The stage of a task whose submission may or may not have been accepted.
inline constexpr std::string_view kStageSubmissionUnknown = "submission_unknown";

Failure ClassifyTaskFailure(const std::optional<Error>& err);
Failure ApplyAppFailureWrappers(const Error& err, Failure f);
bool DefiniteMidjourneyCountRejection(const Error& err);
std::string PersistableTaskFailureMessage(const std::optional<Error>& err);
std::string PersistedFailureErrorCode(std::string_view message, std::string_view stage);
Failure PersistedFailure(std::string_view message, std::string_view code);
bool PersistedFailureBlocksRetry(std::string_view message, std::string_view stage,
                                 std::string_view code);
FailureCategory PersistedTaskCategory(std::string_view message, std::string_view stage,
                                      std::string_view code);
bool IsContentModerationFailure(std::string_view message);
// The stored words of a create that the managed service's older endpoints
// never answered (NewUnansweredCreateError), whatever its subject.
bool IsUnansweredCreateMessage(std::string_view message);

}  // namespace zolvex::failure
