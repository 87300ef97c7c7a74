/*
 * Turns spans and point events into journal records tied to an owner. Start merges the fields
 * carried by the context with those given, writes a "start" record, and returns a new context plus
 * an end function; that function leads to OnEnd, which writes the matching "end" record. Owner
 * fields, the current span ids and a preset trace id travel in the Context, while the Recorder
 * itself guards just the journal and its closed flag with one mutex. Input that is refused is
 * mostly not reported to the caller but counted as a drop against the owner.
 */
#include "diagnostics/supporttrace/recorder.h"

#include <sys/random.h>

#include <array>
#include <atomic>
#include <random>

#include "base/kernel/random.h"
#include "diagnostics/supporttrace/journal.h"

namespace zolvex::supporttrace {
namespace {

using TraceBytes = std::array<uint8_t, 16>;
using SpanBytes = std::array<uint8_t, 8>;

template <size_t N>
bool AllZero(const std::array<uint8_t, N>& a) {
  for (uint8_t b : a) {
    if (b != 0) return false;
  }
  return true;
}

template <size_t N>
std::string Hex(const std::array<uint8_t, N>& a) {
  return HexEncode(std::string_view(reinterpret_cast<const char*>(a.data()), N));
}

// Accepts exactly 2 * N lower-case digits, so an 8-byte span id needs 16 characters. An all-zero
// value is refused after `out` has been written, so callers may use `out` only when this returns
// true.
template <size_t N>
bool FromHex(std::string_view text, std::array<uint8_t, N>& out) {
  if (!IsLowerHex(text, 2 * N)) return false;
  auto bytes = HexDecode(text);
  if (!bytes || bytes->size() != N) return false;
  for (size_t i = 0; i < N; ++i) out[i] = static_cast<uint8_t>((*bytes)[i]);
  return !AllZero(out);
}

// A default-constructed value is all zeros and therefore not Valid(), which is how "no current
// span" is expressed.
struct SpanContext {
  TraceBytes trace{};
  SpanBytes span{};
  bool remote = false;
  bool Valid() const { return !AllZero(trace) && !AllZero(span); }
};

// Context values of this package; each type is its own private key.
struct CurrentSpan {
  SpanContext sc;
};
struct ContextFields {
  Fields fields;
};
// Consulted by NewTraceID alone, so it has no effect while the context holds a valid span to
// inherit a trace from.
struct DesiredTraceID {
  TraceBytes id;
};

// Trace and span ids need to be unique, not secret: a fast generator per
// thread, seeded from the kernel's random source.
std::mt19937_64& IdGenerator() {
  thread_local std::mt19937_64 gen = [] {
    uint64_t seed = 0;
    // A failed or short read falls back to two 32-bit draws, the first shifted into the upper half
    // of the seed.
    if (::getrandom(&seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed)) {
      std::random_device rd;
      seed = (static_cast<uint64_t>(rd()) << 32) ^ rd();
    }
    return std::mt19937_64(seed);
  }();
  return gen;
}

// Writes the most significant byte first into 8 bytes: v = 0x0102 ends as out[6] = 1 and out[7] =
// 2, with zeros before them.
void Store64(uint64_t v, uint8_t* out) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

// Zero is drawn again because Valid() would treat such a span as absent.
SpanBytes NewSpanID() {
  uint64_t v = 0;
  while (v == 0) v = IdGenerator()();
  SpanBytes out;
  Store64(v, out.data());
  return out;
}

TraceBytes NewTraceID(const Context& ctx) {
  if (const DesiredTraceID* d = ctx.Value<DesiredTraceID>(); d != nullptr && !AllZero(d->id)) {
    return d->id;
  }
  uint64_t hi = 0, lo = 0;
  // Only both halves being zero makes the id invalid; a single zero half is kept.
  while (hi == 0 && lo == 0) {
    hi = IdGenerator()();
    lo = IdGenerator()();
  }
  TraceBytes out;
  Store64(hi, out.data());
  Store64(lo, out.data() + 8);
  return out;
}

SpanContext CurrentOf(const Context& ctx) {
  const CurrentSpan* c = ctx.Value<CurrentSpan>();
  return c != nullptr ? c->sc : SpanContext{};
}

Fields FieldsOf(const Context& ctx) {
  const ContextFields* c = ctx.Value<ContextFields>();
  return c != nullptr ? c->fields : Fields{};
}

// Record ids are cut from the kernel's per-thread block of random bytes
// rather than costing a generator call each: every span writes two.
std::string RandomID() { return NewID(); }

// An empty value means "not given", so a child span can replace an inherited field but cannot
// clear it.
void Overlay(std::string& into, const std::string& value) {
  if (!value.empty()) into = value;
}

// The order must match FromAttributes below. The end function in Start also relies on it, using
// index 0 as the owner and index 8 as the reason.
std::array<std::string, 9> Attributes(const Fields& f) {
  return {f.user_id,    f.request_id, f.task_id,      f.zadavu_id, f.node_id,
          f.session_id, f.turn_id,    f.operation_id, f.reason};
}

Fields FromAttributes(const std::array<std::string, 9>& a) {
  return Fields{a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8]};
}

// Gives callers something they can always call; invoking an empty std::function would throw.
EndFunc NoEnd() {
  return [](std::string_view) {};
}

}  // namespace

// One started span. The attributes mirror the nine fields, in the order
// "support.user_id" ... "support.reason".
struct Recorder::Span {
  // Not owned: the recorder must outlive any end function that may still be called.
  Recorder* recorder = nullptr;
  std::string name;
  SpanContext sc;
  SpanContext parent;
  TimePoint start{};
  TimePoint end{};
  std::array<std::string, 9> attributes;
  bool error = false;
  std::atomic<bool> ended{false};
};

Recorder::Recorder(std::unique_ptr<Journal> journal, const Clock& clock)
    : journal_(std::move(journal)), clock_(clock), launch_id_(RandomID()) {}

// Defined here because the header only forward-declares Journal, and destroying the unique_ptr
// needs the complete type.
Recorder::~Recorder() = default;

Result<std::unique_ptr<Recorder>> Recorder::New(const std::string& base, const Clock& clock) {
  ZX_ASSIGN_OR_RETURN(auto journal, Journal::Open(base, clock));
  return std::unique_ptr<Recorder>(new Recorder(std::move(journal), clock));
}

// The answer can be stale as soon as the lock is released, which is why Reject and Record check
// closed_ again under their own lock.
bool Recorder::Enabled() {
  std::lock_guard lock(mu_);
  return !closed_;
}

// Takes mu_, which is not recursive, so it must not be called with the lock held. Without an owner
// there is no one to count the drop against.
void Recorder::Reject(const std::string& owner) {
  if (owner.empty()) return;
  std::lock_guard lock(mu_);
  if (!closed_) journal_->Drop(owner, 1);
}

void Recorder::Record(bool flush, const supporttrace::Event& e) {
  std::lock_guard lock(mu_);
  if (!closed_) journal_->Append(flush, e);
}

std::optional<Fields> Recorder::Merge(const Context& ctx, std::string_view name,
                                      const Fields& given) {
  const Fields current = FieldsOf(ctx);
  const Fields clean = CleanFields(given);
  // A conflicting owner is counted against the one already in the context, not the one asking.
  if (!current.user_id.empty() && !given.user_id.empty() && current.user_id != given.user_id) {
    Reject(current.user_id);
    return std::nullopt;
  }
  // An owner that was given but did not survive cleaning refuses the record without counting a
  // drop.
  if (!given.user_id.empty() && clean.user_id.empty()) return std::nullopt;
  Fields merged = current;
  Overlay(merged.user_id, clean.user_id);
  Overlay(merged.request_id, clean.request_id);
  Overlay(merged.task_id, clean.task_id);
  Overlay(merged.zadavu_id, clean.zadavu_id);
  Overlay(merged.node_id, clean.node_id);
  Overlay(merged.session_id, clean.session_id);
  Overlay(merged.turn_id, clean.turn_id);
  Overlay(merged.operation_id, clean.operation_id);
  Overlay(merged.reason, clean.reason);
  if (!merged.user_id.empty() && !SafeValue(name, ValueRule::kName).empty()) {
    // The record is still made, but a value the caller gave is missing
    // from it, which its owner's coverage has to show.
    if (!(clean == given)) Reject(merged.user_id);
    return merged;
  }
  // Reached when the owner is missing or the name is refused. Reject ignores an empty owner, so
  // only the bad name of a known owner is counted.
  Reject(merged.user_id);
  return std::nullopt;
}

Started Recorder::Start(const Context& ctx, std::string_view name, const Fields& fields) {
  if (!Enabled()) return {ctx, NoEnd()};
  const Fields current = FieldsOf(ctx);
  // Tested ahead of Merge, which would refuse too, because the returned context must differ: here
  // fields and span are blanked, so a later Start from it can begin a new root for the other
  // owner.
  if (!current.user_id.empty() && !fields.user_id.empty() && current.user_id != fields.user_id) {
    // Work for another owner must not join this owner's trace.
    Reject(current.user_id);
    return {ctx.WithValue(ContextFields{}).WithValue(CurrentSpan{}), NoEnd()};
  }
  std::optional<Fields> merged = Merge(ctx, name, fields);
  // The caller keeps its old context, so later spans attach to the enclosing span as if this one
  // had not been tried.
  if (!merged) return {ctx, NoEnd()};

  auto span = std::make_shared<Span>();
  span->recorder = this;
  span->name = std::string(name);
  span->parent = CurrentOf(ctx);
  // A valid parent, local or taken from a request header, hands down its trace id; otherwise this
  // is a root span.
  span->sc.trace = span->parent.Valid() ? span->parent.trace : NewTraceID(ctx);
  span->sc.span = NewSpanID();
  span->attributes = Attributes(*merged);
  span->start = clock_.Now();

  supporttrace::Event record;
  record.fields = *merged;
  record.id = RandomID();
  record.timestamp = span->start;
  record.name = span->name;
  record.phase = "start";
  record.launch_id = launch_id_;
  record.trace_id = Hex(span->sc.trace);
  record.span_id = Hex(span->sc.span);
  // Reads the incoming ctx, not `next`, so this is the parent's id, or "" for a root.
  record.parent_span_id = SpanID(ctx);
  Record(true, record);

  Context next = ctx.WithValue(ContextFields{*merged}).WithValue(CurrentSpan{span->sc});
  // Copies of the end function share one Span through the shared_ptr, and with it one `ended`
  // flag. The exchange lets a single caller through, so the writes below need no lock.
  EndFunc end = [span](std::string_view reason) {
    if (span->ended.exchange(true)) return;
    Recorder* r = span->recorder;
    if (!reason.empty()) {
      std::string word = SafeValue(reason, ValueRule::kName);
      if (word.empty()) {
        // The drop is counted, yet the end record is still written with the substitute word and
        // status "error".
        r->Reject(span->attributes[0]);
        word = "diagnostic_reason_rejected";
      }
      span->attributes[8] = std::move(word);
      span->error = true;
    }
    span->end = r->clock_.Now();
    r->OnEnd(*span);
  };
  return {std::move(next), std::move(end)};
}

void Recorder::OnEnd(const Span& span) {
  const Fields fields = CleanFields(FromAttributes(span.attributes));
  if (fields.user_id.empty()) return;
  if (SafeValue(span.name, ValueRule::kName).empty()) {
    Reject(fields.user_id);
    return;
  }
  supporttrace::Event record;
  record.fields = fields;
  record.id = RandomID();
  record.timestamp = span.end;
  record.name = span.name;
  record.phase = "end";
  record.launch_id = launch_id_;
  record.trace_id = Hex(span.sc.trace);
  record.span_id = Hex(span.sc.span);
  // No context is available at the end, so the parent comes from the copy Start kept in the span.
  if (span.parent.Valid()) record.parent_span_id = Hex(span.parent.span);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(span.end - span.start).count();
  // Whole milliseconds, rounded down; a clock that stepped backwards gives 0 rather than a
  // negative duration.
  record.duration_ms = ms > 0 ? ms : 0;
  record.status = span.error ? "error" : "ok";
  Record(false, record);
}

void Recorder::Event(const Context& ctx, std::string_view name, const Fields& fields) {
  if (!Enabled()) return;
  std::optional<Fields> merged = Merge(ctx, name, fields);
  if (!merged) return;
  supporttrace::Event record;
  record.fields = *merged;
  record.id = RandomID();
  record.timestamp = clock_.Now();
  record.name = std::string(name);
  record.phase = "event";
  record.launch_id = launch_id_;
  // Both ids are "" when no span is current; the event is still recorded if an owner is known.
  record.trace_id = TraceID(ctx);
  record.span_id = SpanID(ctx);
  Record(false, record);
}

SnapshotResult Recorder::Snapshot(const std::string& owner, TimePoint from, TimePoint to) {
  // Emptiness is tested separately because an empty owner could equal an empty result from
  // SafeValue. closed_ is not consulted, so reading works after Close.
  if (owner.empty() || SafeValue(owner, ValueRule::kIdentifier) != owner) {
    SnapshotResult out;
    out.snapshot.coverage.status = "unavailable";
    out.error = Error::New("invalid support trace owner");
    return out;
  }
  std::lock_guard lock(mu_);
  return journal_->Query(owner, from, to);
}

Status Recorder::Close(const Context&) {
  std::lock_guard lock(mu_);
  if (closed_) return Ok();
  // Set under the same lock as the sync, so no record can be appended after it, even if Sync
  // fails.
  closed_ = true;
  // Nothing is buffered and no span is exported, so flushing the journal
  // is all a shutdown needs.
  return journal_->Sync();
}

Started StartSpan(Recorder* r, const Context& ctx, std::string_view name, const Fields& fields) {
  if (r == nullptr) return {ctx, NoEnd()};
  return r->Start(ctx, name, fields);
}

void RecordEvent(Recorder* r, const Context& ctx, std::string_view name, const Fields& fields) {
  if (r != nullptr) r->Event(ctx, name, fields);
}

SnapshotResult TraceSnapshot(Recorder* r, const std::string& owner, TimePoint from, TimePoint to) {
  // Leaves `error` unset, unlike a refused owner in Snapshot.
  if (r == nullptr) {
    SnapshotResult out;
    out.snapshot.coverage.status = "unavailable";
    return out;
  }
  return r->Snapshot(owner, from, to);
}

Status CloseRecorder(Recorder* r, const Context& ctx) {
  if (r == nullptr) return Ok();
  return r->Close(ctx);
}

Context WithTraceID(const Context& ctx, std::string_view trace_id) {
  TraceBytes id;
  if (!FromHex(trace_id, id)) return ctx;
  return ctx.WithValue(DesiredTraceID{id});
}

std::string TraceID(const Context& ctx) {
  SpanContext sc = CurrentOf(ctx);
  return sc.Valid() ? Hex(sc.trace) : std::string();
}

std::string SpanID(const Context& ctx) {
  SpanContext sc = CurrentOf(ctx);
  return sc.Valid() ? Hex(sc.span) : std::string();
}

Context Extract(const Context& ctx, const HeaderLookup& headers) {
  if (!headers) return ctx;
  // version "00" - trace id - parent id - flags, all lower-case hex.
  const std::string parent = headers("traceparent");
  // The length is 2+1+32+1+16+1+2 = 55, which puts dashes at 2, 35 and 52. Checking the size first
  // keeps the indexing and substr calls in range. The flags are checked for form and then
  // discarded.
  if (parent.size() != 55 || !parent.starts_with("00-") || parent[35] != '-' || parent[52] != '-' ||
      !IsLowerHex(std::string_view(parent).substr(53, 2), 2)) {
    return ctx;
  }
  SpanContext sc;
  if (!FromHex(std::string_view(parent).substr(3, 32), sc.trace) ||
      !FromHex(std::string_view(parent).substr(36, 16), sc.span)) {
    return ctx;
  }
  sc.remote = true;
  // Sets the span only; the owner still has to come from the fields.
  return ctx.WithValue(CurrentSpan{sc});
}

}  // namespace zolvex::supporttrace
