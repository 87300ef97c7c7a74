// The call-log row of one provider exchange, built from the transport's
// observation, and the call metadata every row is stamped with.
//
// Secrets never reach a row: besides the payload redaction of the platform,
// every text of the row is scrubbed of the call's own secret values (the
// channel's API and secret keys and header values, the credential headers
// and the credential query values of the request), so a key that a
// provider echoes in an error body is stored as "[REDACTED]".
//
// Pure apart from the sink; safe from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "providers/generation/runtime.h"
#include "providers/generation/types.h"
#include "store/model/task_records.h"
#include "store/repository/core/repository.h"

namespace zolvex::generation {

inline constexpr char kRedacted[] = "[REDACTED]";

// The call meta of the claimed task, kept next to the CallRuntime's.
Context WithAnalyticsCallMeta(const Context& ctx, CallMeta meta);
// The call meta stored by WithAnalyticsCallMeta, when there is one.
std::optional<CallMeta> AnalyticsCallMetaFromContext(const Context& ctx);
// The CallRuntime's meta when it names a user, task or request kind or a
// concurrency limit; else the analytics meta; else an empty one.
CallMeta CanonicalCallMeta(const Context& ctx);
// The call meta of a task record: its own fields, the capability of its
// type, and the channel, model and video seconds of its stored input's
// configuration when the input decodes (a mode that names a capability
// replaces the type's).
CallMeta TaskAnalyticsContext(const model::Task& task);
// Sets the request kind in both places.
Context WithProviderRequestKind(const Context& ctx, std::string kind);
// "download", "poll", "repair" or "create".
std::string ProviderRequestKind(std::string_view method, std::string_view path);
// "上游 HTTP <status>" for an HTTP error; else the text cut to 500 characters.
std::string SafeProviderLogError(const Error& err);

// The secret values of one call: the ones its builder recorded in the
// context and the credential header and query values of the request.
Context WithCallSecrets(const Context& ctx, const Config& config);
std::vector<std::string> CallSecretValues(const Context& ctx, const outbound::HttpRequest& request);
// Every occurrence of each value (of at least 4 characters) replaced.
std::string ScrubSecrets(std::string text, const std::vector<std::string>& secrets);

using CallLogSink = std::function<void(model::ApiCallLog)>;
// A "backend-task" row stamped with the meta's user, trace, request,
// channel, task, capability, operation and model.
model::ApiCallLog CallLogRowFor(const CallMeta& meta);
// Builds the row of the exchange, enriched from the reply, and hands it to
// the sink; nothing without a request or a sink. With a store, a succeeded
// image or video create or poll first moves the task's provider progress,
// and a video create or poll stores the managed service's settlement state.
// `now` ends the duration.
void RecordProviderRequest(const repository::Repository* store, const CallLogSink& sink,
                           const TransportObservation& observation, TimePoint now);

}  // namespace zolvex::generation
