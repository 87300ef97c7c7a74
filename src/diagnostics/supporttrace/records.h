// The records of the support trace: the correlation fields every record
// carries, one journal line (`Event`), the per-owner loss accounting and the
// answer of a snapshot query, with the value rules that decide what a record
// may hold. The rules refuse anything that looks like a credential or free
// text, so a journal line never carries more than identifiers and words.
//
// Plain values and pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/clock.h"
#include "base/kernel/error.h"

namespace zolvex::supporttrace {

// The nine correlation values of a record; an empty one is left out of the
// JSON form.
struct Fields {
  std::string user_id;
  std::string request_id;
  std::string task_id;
  std::string zadavu_id;
  std::string node_id;
  std::string session_id;
  std::string turn_id;
  std::string operation_id;
  std::string reason;
  bool operator==(const Fields&) const = default;
};

// One line of the journal.
struct Event {
  Fields fields;
  std::string id;
  TimePoint timestamp{};
  std::string name;
  std::string phase;  // "start", "end" or "event"
  std::string launch_id;
  std::string trace_id;
  std::string span_id;
  std::string parent_span_id;
  int64_t duration_ms = 0;
  std::string status;  // "", "ok" or "error"
  bool operator==(const Event&) const = default;
};

// What a snapshot says about its completeness.
struct Coverage {
  std::string status;  // "complete", "partial" or "unavailable"
  int64_t records = 0;
  int64_t dropped = 0;
  int64_t write_errors = 0;
  int64_t bytes = 0;
  std::optional<TimePoint> from;
  std::optional<TimePoint> to;
  int64_t retention_hours = 0;
  int64_t max_bytes = 0;
};

struct Snapshot {
  std::vector<Event> events;
  Coverage coverage;
};

// A snapshot query always has an answer; `error` says when it is partial
// because the journal could not be read or rewritten.
struct SnapshotResult {
  Snapshot snapshot;
  std::optional<Error> error;
};

// The owner accounting kept in the state file.
struct OwnerCoverage {
  std::string user_id;
  int64_t dropped = 0;
  int64_t write_errors = 0;
  std::optional<TimePoint> dropped_from, dropped_to;
  std::optional<TimePoint> errors_from, errors_to;
};

struct JournalState {
  std::vector<OwnerCoverage> owners;
  bool incomplete = false;
};

enum class ValueRule {
  kIdentifier,  // 1 to 128 of letters, digits, "_-" first, then also ".:"
  kName,        // 1 to 96 of lower-case letters, digits, "_." after a letter
};

// The value when it passes the rule and looks like no credential, else "".
std::string SafeValue(std::string_view value, ValueRule rule);
bool PassesRule(std::string_view value, ValueRule rule);
// The eight ids by the identifier rule and the reason by the name rule.
Fields CleanFields(const Fields& f);
// Whether a record read back from the journal may be kept.
bool ValidEvent(const Event& e);
// True for exactly n lower-case hexadecimal characters.
bool IsLowerHex(std::string_view s, size_t n);

// Compact one-line JSON, keys in the journal's order; no line feed.
std::string EncodeEvent(const Event& e);
void AppendEvent(std::string& out, const Event& e);
Result<Event> DecodeEvent(std::string_view line);
// The same into `out`, replacing all it held; a failure leaves it partly
// filled. A reader of many lines reuses one Event and its strings' storage.
Status DecodeEventInto(std::string_view line, Event& out);
std::string EncodeState(const JournalState& s);
// Fails for text that is not a state document or holds more than 128
// owners or an entry that breaks the accounting's invariants.
Result<JournalState> DecodeState(std::string_view text);
// The JSON object of a snapshot ({"events":[...],"coverage":{...}}).
std::string EncodeSnapshot(const Snapshot& s);

}  // namespace zolvex::supporttrace
