// The support trace recorder: the one writer and reader of the journal.
// Request middleware, the task runtime and the assistant open spans and
// record point events through it; each span start, span end and event
// becomes one journal record for the workspace owner it was made for.
// Spans never leave the process except as those records.
//
// The trace-context helpers carry W3C Trace Context from request headers,
// read the current trace and span ids, and preset the trace id of the next
// root span so later work for a task continues the trace of the request
// that created it.
//
// Thread-safety: every member may be called from any thread. One mutex
// guards the journal; it is never held while a span ends, because ending a
// span records through the same mutex. An end function may be called from
// any thread, and only its first call acts.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/kernel/clock.h"
#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "diagnostics/supporttrace/records.h"

namespace zolvex::supporttrace {

class Journal;

// Ends a span; the reason is a lower-case word or empty for success.
using EndFunc = std::function<void(std::string_view reason)>;

struct Started {
  Context ctx;
  EndFunc end;
};

// What the application implements for the diagnostic bundle.
class Source {
 public:
  virtual ~Source() = default;
  virtual SnapshotResult Snapshot(const std::string& owner, TimePoint from, TimePoint to) = 0;
};

class Recorder {
 public:
  // Opens the journal below `base` (the data folder's "diagnostics"
  // folder); the journal's error is returned unchanged.
  static Result<std::unique_ptr<Recorder>> New(const std::string& base, const Clock& clock);
  ~Recorder();

  Started Start(const Context& ctx, std::string_view name, const Fields& fields);
  void Event(const Context& ctx, std::string_view name, const Fields& fields);
  SnapshotResult Snapshot(const std::string& owner, TimePoint from, TimePoint to);
  // Flushes the journal; later spans and events record nothing. A second
  // call succeeds and does nothing.
  Status Close(const Context& ctx);

  const std::string& launch_id() const { return launch_id_; }

 private:
  struct Span;
  friend struct Span;
  Recorder(std::unique_ptr<Journal> journal, const Clock& clock);
  bool Enabled();
  void Reject(const std::string& owner);
  void Record(bool flush, const supporttrace::Event& e);
  // The merged fields of a record, or nullopt when it is refused.
  std::optional<Fields> Merge(const Context& ctx, std::string_view name, const Fields& given);
  void OnEnd(const Span& span);

  std::mutex mu_;
  std::unique_ptr<Journal> journal_;
  const Clock& clock_;
  std::string launch_id_;
  bool closed_ = false;
};

// The operations on a recorder that may be absent (nullptr): an absent
// recorder starts nothing, records nothing, answers snapshots with status
// "unavailable" and closes successfully.
Started StartSpan(Recorder* r, const Context& ctx, std::string_view name, const Fields& fields);
void RecordEvent(Recorder* r, const Context& ctx, std::string_view name, const Fields& fields);
SnapshotResult TraceSnapshot(Recorder* r, const std::string& owner, TimePoint from, TimePoint to);
Status CloseRecorder(Recorder* r, const Context& ctx);

// Presets the trace id of the next root span: 32 lower-case hexadecimal
// characters, not all zeros; any other text leaves the context as it was.
Context WithTraceID(const Context& ctx, std::string_view trace_id);
// The ids of the valid span context current in ctx, or "".
std::string TraceID(const Context& ctx);
std::string SpanID(const Context& ctx);

// Request headers by name (case-insensitive lookup is the caller's).
using HeaderLookup = std::function<std::string(std::string_view name)>;
// Makes the "traceparent" of the headers the current remote span context;
// headers without a valid one leave the context as it was.
Context Extract(const Context& ctx, const HeaderLookup& headers);

}  // namespace zolvex::supporttrace
