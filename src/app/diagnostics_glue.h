// The application's side of diagnostic bundles and support traces: the
// adapters through which the bundle service reads the workspace (its store,
// the support trace, the provider configuration and the workspace's own
// secret values), and the failure reason every support trace span of a task
// records.
//
// The adapters hold a pointer to the application Service and live as long
// as it; they are safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "kernel/context.h"
#include "kernel/error.h"
#include "model/task_records.h"
#include "supporttrace/recorder.h"
#include "supporttrace/records.h"

namespace zolvex::app {

class Service;

// The reason word a support trace span records for an error: "" for none,
// "deadline_exceeded", "context_cancelled", the reason of an AppError along
// the chain, else "operation_failed".
std::string SupportFailureReason(const Error* error);

// The support trace fields of a span about a task: its user, request, id,
// canvas, target node and client operation.
supporttrace::Fields TaskSupportFields(const model::Task& task);
// A span of the service's support trace about a task, continuing the trace
// of the request that created it.
supporttrace::Started StartTaskSpan(Service& s, const Context& ctx, std::string_view name,
                                    const model::Task& task);
// The trimmed "nodeId" of the input's "metadata" object; "" for a blank or
// unreadable input.
std::string TaskTargetNodeID(std::string_view input_json);

}  // namespace zolvex::app
