/*
 * Stores a CallRuntime in a Context and derives changed ones from it. StoredRuntime is the one
 * place that looks the value up, and the readers go through it. The writers copy the runtime,
 * alter the copy and attach it to a child context, so holders of the earlier context see no
 * change.
 */
#include "providers/generation/runtime.h"

#include <utility>

#include "base/kernel/text.h"

namespace zolvex::generation {
namespace {

// The context value; a type of its own so that no other package's value of
// type CallRuntime could be taken for it.
struct RuntimeValue {
  CallRuntime runtime;
};

}  // namespace

// The pointer leads into the context's own value, so it must not be kept once the contexts
// carrying that value are gone.
const CallRuntime* StoredRuntime(const Context& ctx) {
  const RuntimeValue* v = ctx.Value<RuntimeValue>();
  return v ? &v->runtime : nullptr;
}

std::pair<CallRuntime, bool> RuntimeFromContext(const Context& ctx) {
  if (const CallRuntime* r = StoredRuntime(ctx)) return {*r, true};
  return {CallRuntime{}, false};
}

Context WithRuntime(const Context& ctx, CallRuntime runtime) {
  return ctx.WithValue(RuntimeValue{std::move(runtime)});
}

namespace {

// Returned as a value, so it is built where WithValue's parameter lives:
// the copy reaches the context with one move (a named value passed on is
// moved twice, into the parameter and into the context).
RuntimeValue LimitedRuntime(const CallRuntime& runtime, int64_t concurrency_limit) {
  RuntimeValue value{runtime};
  // Set on the copy, so the caller's runtime keeps its own limit.
  value.runtime.call.concurrency_limit = concurrency_limit;
  return value;
}

}  // namespace

Context WithRuntimeLimit(const Context& ctx, const CallRuntime& runtime,
                         int64_t concurrency_limit) {
  return ctx.WithValue(LimitedRuntime(runtime, concurrency_limit));
}

Context WithCallMeta(const Context& ctx, CallMeta call) {
  // Takes the stored runtime or an empty one, so the ports already present survive and the result
  // carries a runtime either way.
  CallRuntime r = RuntimeFromContext(ctx).first;
  r.call = std::move(call);
  return WithRuntime(ctx, std::move(r));
}

CallMeta EnrichCallMeta(CallMeta base, const CallMeta& update) {
  auto take = [](std::string& into, const std::string& from) {
    // A blank update never erases: "  " leaves the old value, while " t9 " replaces it with "t9".
    // The concurrency limit is not among the merged members, so base's stays.
    std::string trimmed = Trim(from);
    if (!trimmed.empty()) into = std::move(trimmed);
  };
  take(base.user_id, update.user_id);
  take(base.task_id, update.task_id);
  take(base.project_id, update.project_id);
  take(base.task_type, update.task_type);
  take(base.request_kind, update.request_kind);
  take(base.provider_request_id, update.provider_request_id);
  return base;
}

Context EnrichCallMeta(const Context& ctx, const CallMeta& update) {
  CallRuntime r = RuntimeFromContext(ctx).first;
  r.call = EnrichCallMeta(std::move(r.call), update);
  return WithRuntime(ctx, std::move(r));
}

std::pair<CallMeta, bool> CallMetaFromContext(const Context& ctx) {
  // True means a runtime is stored, even if its CallMeta is empty.
  if (const CallRuntime* r = StoredRuntime(ctx)) return {r->call, true};
  return {CallMeta{}, false};
}

Context WithRequestKind(const Context& ctx, std::string kind) {
  const CallRuntime* stored = StoredRuntime(ctx);
  // Unlike WithCallMeta, this creates no runtime where there is none.
  if (!stored) return ctx;
  CallRuntime r = *stored;
  r.call.request_kind = std::move(kind);
  return WithRuntime(ctx, std::move(r));
}

Result<bool> LegacyCreateKept(const Context& ctx) {
  const CallRuntime* rt = StoredRuntime(ctx);
  if (rt == nullptr || !rt->managed_media) return false;
  // An error from the port is passed on, so callers must tell it apart from a plain false.
  return rt->managed_media->LegacyCreateKept(ctx);
}

std::string ResumedProviderRequestID(const Context& ctx) {
  const CallRuntime* r = StoredRuntime(ctx);
  // Trimming makes a blank id come back empty, so it does not count as a resume.
  return r ? Trim(r->call.provider_request_id) : std::string();
}

std::string TaskExecutionID(const Context& ctx) {
  const CallRuntime* r = StoredRuntime(ctx);
  return r ? Trim(r->call.task_id) : std::string();
}

Context WithTaskExecutionID(const Context& ctx, std::string_view task_id) {
  CallRuntime r = RuntimeFromContext(ctx).first;
  r.call.task_id = Trim(task_id);
  return WithRuntime(ctx, std::move(r));
}

Context WithoutCallAccounting(const Context& ctx) {
  const CallRuntime* stored = StoredRuntime(ctx);
  if (!stored) return ctx;
  CallRuntime r = *stored;
  r.limits.reset();
  r.receipts.reset();
  // Starting from a fresh CallMeta resets whatever is not copied, including the provider request
  // id: ResumedProviderRequestID is empty on the result, so such calls do not pass for a resume.
  CallMeta kept;
  kept.user_id = r.call.user_id;
  kept.task_id = r.call.task_id;
  r.call = std::move(kept);
  return WithRuntime(ctx, std::move(r));
}

// Null has two causes, no port or a port without the capability, and callers need not tell them
// apart.
const ResourceMetadataPort* ResourceMetadataOf(const ResourcePort* resources) {
  return resources ? resources->Metadata() : nullptr;
}

const GeneratedVideoStorePort* GeneratedVideoStoreOf(const ResourcePort* resources) {
  return resources ? resources->VideoStore() : nullptr;
}

}  // namespace zolvex::generation
