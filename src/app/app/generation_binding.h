// The service's side of every provider call: the ports the generation code
// needs (resources, limits, receipts, stages, progress, image submissions,
// prompts, configuration, styles, probes) over the workspace's services,
// which the one generation::RuntimeBinding puts into a call's Context, and
// the small operations every provider road shares: the texts and codes of
// provider failures, the provider submission key of a route attempt and
// the protocol registry bridges.
//
// The generation road that owns the ports and the runner table is
// app/app/generation_road.h.
//
// Pure over their arguments; any thread may call them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "providers/protocol/registry.h"
#include "store/model/catalogue_records.h"
#include "store/model/task_records.h"

namespace zolvex::app {

inline constexpr std::string_view kMsgTaskInputUnreadable = "任务输入解析失败";

// A context whose runtime records request receipts even where no service
// bound one: request evidence only, no call log row. A runtime that has a
// receipt port already keeps it (the very context comes back).
Context BindRequestReceipts(const Context& ctx);

// The classified failure's user message (a missing error is classified as
// none).
std::string ProviderUserFacingErrorMessage(const std::optional<Error>& err);
// The category of the classified failure; "unknown" when it has none.
std::string TaskFailureErrorCode(const Error& err);
// Whether a stored failure forbids an automatic retry.
bool PersistedFailureBlocksRetry(std::string_view message, std::string_view stage,
                                 std::string_view code);

// The context with the provider submission key of a route attempt: every
// resend of the same attempt carries the same key, a new attempt a new
// one; an attempt without id leaves the context as it is.
Context WithProviderSubmissionKey(const Context& ctx, const model::RouteAttempt& attempt);
// The route attempt id WithProviderSubmissionKey stored; "" when none.
std::string ProviderAttemptID(const Context& ctx);

// A context without a protocol registry gets the official one when that
// resolves the protocol to a declarative adapter.
Context EnsureOfficialProtocolAdapter(const Context& ctx, std::string_view protocol_id);
// The adapter of the protocol in the context's registry when it runs
// declaratively or as a module.
std::pair<protocol::AdapterPtr, bool> DeclarativeProtocolAdapterForContext(
    const Context& ctx, std::string_view protocol_id);

}  // namespace zolvex::app
