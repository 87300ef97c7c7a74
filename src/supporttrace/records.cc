/*
 * Writes trace events, journal state and snapshots as JSON text, reads events and state back, and
 * decides which strings may stand in a record. The encoders append members by hand in a fixed
 * order through small helpers that share a comma flag for each object. The decoders parse the
 * whole object first and fail as a whole on the first member of a wrong type. DecodeEvent checks
 * types and the time text only, so its result needs ValidEvent before the values can be relied on;
 * DecodeState checks its entries itself.
 */
#include "supporttrace/records.h"

#include <re2/re2.h>

#include <array>
#include <boost/json.hpp>
#include <cstdio>
#include <cstdlib>

#include "kernel/json.h"
#include "kernel/text.h"
#include "kernel/time_text.h"

namespace zolvex::supporttrace {
namespace {

const re2::RE2& CompiledRule(const char* pattern) {
  // The pattern object is not deleted, so the returned reference stays good until the process
  // ends. A pattern that does not compile stops the program at startup instead of failing value
  // checks later.
  auto* re = new re2::RE2(pattern);
  if (!re->ok()) {
    std::fprintf(stderr, "support trace: bad pattern %s\n", pattern);
    std::abort();
  }
  return *re;
}

// Compiled while the program starts, so a value check never compiles.
const re2::RE2& kIdentifierRule = CompiledRule("^[A-Za-z0-9_-][A-Za-z0-9_.:-]{0,127}$");
const re2::RE2& kNameRule = CompiledRule("^[a-z][a-z0-9_.]{0,95}$");

// Looked for anywhere in the lower-cased value, so "my-Secret-1" is refused as a whole.
constexpr std::array<std::string_view, 7> kRefusedWords = {
    "password", "secret", "authorization", "bearer", "api_key", "access_token", "refresh_token"};

// `first` belongs to one JSON object and is shared by all helper calls for it. It is cleared only
// when a member is really written, so a skipped empty member leaves no stray comma.
void AddText(std::string& out, bool& first, std::string_view key, std::string_view value,
             bool omit_empty = true) {
  if (omit_empty && value.empty()) return;
  if (!first) out.push_back(',');
  first = false;
  AppendJsonString(out, key);
  out.push_back(':');
  AppendJsonString(out, value);
}

void AddInt(std::string& out, bool& first, std::string_view key, int64_t value) {
  if (!first) out.push_back(',');
  first = false;
  AppendJsonString(out, key);
  out.push_back(':');
  out += std::to_string(value);
}

void AddTime(std::string& out, bool& first, std::string_view key,
             const std::optional<TimePoint>& t) {
  if (t) AddText(out, first, key, FormatRfc3339(*t), false);
}

// Members passed with omit_empty=false are written even when empty, the other texts only when they
// hold something, and a duration of 0 is left out.
void AppendEventTo(std::string& out, const Event& e) {
  bool first = true;
  out.push_back('{');
  const Fields& f = e.fields;
  AddText(out, first, "userId", f.user_id, false);
  AddText(out, first, "requestId", f.request_id);
  AddText(out, first, "taskId", f.task_id);
  AddText(out, first, "zadavuId", f.zadavu_id);
  AddText(out, first, "nodeId", f.node_id);
  AddText(out, first, "sessionId", f.session_id);
  AddText(out, first, "turnId", f.turn_id);
  AddText(out, first, "operationId", f.operation_id);
  AddText(out, first, "reason", f.reason);
  AddText(out, first, "id", e.id, false);
  AddText(out, first, "timestamp", FormatRfc3339(e.timestamp), false);
  AddText(out, first, "name", e.name, false);
  AddText(out, first, "phase", e.phase, false);
  AddText(out, first, "launchId", e.launch_id, false);
  AddText(out, first, "traceId", e.trace_id);
  AddText(out, first, "spanId", e.span_id);
  AddText(out, first, "parentSpanId", e.parent_span_id);
  if (e.duration_ms != 0) AddInt(out, first, "durationMs", e.duration_ms);
  AddText(out, first, "status", e.status);
  out.push_back('}');
}

// A text member: absent and null read as empty, another type fails.
bool ReadText(const json::object& o, std::string_view key, std::string& out) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  out.assign(v->as_string().data(), v->as_string().size());
  return true;
}

// An absent or null member leaves `out` as the caller set it and counts as success. A double is
// taken only when it is whole: 5.0 gives 5 and 5.5 fails.
bool ReadInt(const json::object& o, std::string_view key, int64_t& out) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return true;
  if (v->is_int64()) {
    out = v->as_int64();
    return true;
  }
  if (v->is_uint64()) return false;  // beyond int64
  if (v->is_double()) {
    double d = v->as_double();
    if (d != static_cast<double>(static_cast<int64_t>(d))) return false;
    out = static_cast<int64_t>(d);
    return true;
  }
  return false;
}

bool ReadTime(const json::object& o, std::string_view key, std::optional<TimePoint>& out) {
  std::string text;
  if (!ReadText(o, key, text)) return false;
  // ReadText gives an empty text for an absent member, a null and a literal "". The first two mean
  // no time and pass with `out` untouched; the literal "" fails.
  if (text.empty()) return !o.contains(key) || o.at(key).is_null();
  auto t = ParseTime(text);
  if (!t) return false;
  out = *t;
  return true;
}

}  // namespace

// Gives back the value unchanged or an empty string, never a shortened one. Callers can therefore
// test for emptiness or compare the result with the input. An empty input also gives empty,
// because both patterns need at least one character.
std::string SafeValue(std::string_view value, ValueRule rule) {
  const re2::RE2& re = rule == ValueRule::kIdentifier ? kIdentifierRule : kNameRule;
  if (!re2::RE2::FullMatch(re2::StringPiece(value.data(), value.size()), re)) return {};
  std::string lower = ToLowerAscii(value);
  for (std::string_view w : kRefusedWords) {
    if (lower.find(w) != std::string::npos) return {};
  }
  if (lower.starts_with("sk-") || lower.starts_with("sk_")) return {};
  // Compared in the original case, unlike the two checks above, so "eyj" is not caught here.
  if (value.starts_with("eyJ")) return {};
  return std::string(value);
}

// A field that breaks its rule is emptied and the others are kept. The braces fill Fields by
// position and the members are all strings, so a swapped pair would still compile: keep this order
// equal to the declaration.
Fields CleanFields(const Fields& f) {
  auto id = [](const std::string& v) { return SafeValue(v, ValueRule::kIdentifier); };
  return Fields{id(f.user_id),      id(f.request_id), id(f.task_id),
                id(f.zadavu_id),    id(f.node_id),    id(f.session_id),
                id(f.turn_id),      id(f.operation_id), SafeValue(f.reason, ValueRule::kName)};
}

// `n` counts characters, so 32 stands for 16 bytes. Capital A to F are refused.
bool IsLowerHex(std::string_view s, size_t n) {
  if (s.size() != n) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool ValidEvent(const Event& e) {
  auto hex_or_empty = [](std::string_view s, size_t n) { return s.empty() || IsLowerHex(s, n); };
  // Cleaning leaves good fields alone, so equality proves that each field is empty or passes its
  // rule. An empty user_id would also equal its cleaned form, hence the separate test.
  return !e.fields.user_id.empty() && CleanFields(e.fields) == e.fields &&
         e.timestamp != TimePoint{} && !SafeValue(e.name, ValueRule::kName).empty() &&
         !SafeValue(e.id, ValueRule::kIdentifier).empty() &&
         !SafeValue(e.launch_id, ValueRule::kIdentifier).empty() &&
         (e.phase == "start" || e.phase == "end" || e.phase == "event") &&
         hex_or_empty(e.trace_id, 32) && hex_or_empty(e.span_id, 16) &&
         hex_or_empty(e.parent_span_id, 16) &&
         (e.status.empty() || e.status == "ok" || e.status == "error");
}

std::string EncodeEvent(const Event& e) {
  std::string out;
  out.reserve(256);
  AppendEventTo(out, e);
  return out;
}

Result<Event> DecodeEvent(std::string_view line) {
  auto parsed = ParseJsonObject(line);
  if (!parsed) return Fail(parsed.error());
  const json::object& o = *parsed;
  Event e;
  Fields& f = e.fields;
  std::string timestamp;
  // The chain stops at the first member of a wrong type, and the partly filled event is then
  // dropped with the failure.
  bool ok = ReadText(o, "userId", f.user_id) && ReadText(o, "requestId", f.request_id) &&
            ReadText(o, "taskId", f.task_id) && ReadText(o, "zadavuId", f.zadavu_id) &&
            ReadText(o, "nodeId", f.node_id) && ReadText(o, "sessionId", f.session_id) &&
            ReadText(o, "turnId", f.turn_id) && ReadText(o, "operationId", f.operation_id) &&
            ReadText(o, "reason", f.reason) && ReadText(o, "id", e.id) &&
            ReadText(o, "timestamp", timestamp) && ReadText(o, "name", e.name) &&
            ReadText(o, "phase", e.phase) && ReadText(o, "launchId", e.launch_id) &&
            ReadText(o, "traceId", e.trace_id) && ReadText(o, "spanId", e.span_id) &&
            ReadText(o, "parentSpanId", e.parent_span_id) &&
            ReadInt(o, "durationMs", e.duration_ms) && ReadText(o, "status", e.status);
  if (!ok) return Fail("support trace record has a member of the wrong type");
  // A missing or empty timestamp is no error here and leaves the default in place; ValidEvent is
  // what refuses a time equal to TimePoint{}.
  if (!timestamp.empty()) {
    auto t = ParseTime(timestamp);
    if (!t) return Fail(t.error());
    e.timestamp = *t;
  }
  return e;
}

std::string EncodeState(const JournalState& s) {
  std::string out = "{\"owners\":";
  // An empty list is written as null, which DecodeState reads as no owners, the same as an absent
  // member.
  if (s.owners.empty()) {
    out += "null";
  } else {
    out.push_back('[');
    for (size_t i = 0; i < s.owners.size(); ++i) {
      const OwnerCoverage& c = s.owners[i];
      if (i > 0) out.push_back(',');
      bool first = true;
      out.push_back('{');
      AddText(out, first, "userId", c.user_id, false);
      AddInt(out, first, "dropped", c.dropped);
      AddInt(out, first, "writeErrors", c.write_errors);
      AddTime(out, first, "droppedFrom", c.dropped_from);
      AddTime(out, first, "droppedTo", c.dropped_to);
      AddTime(out, first, "errorsFrom", c.errors_from);
      AddTime(out, first, "errorsTo", c.errors_to);
      out.push_back('}');
    }
    out.push_back(']');
  }
  if (s.incomplete) out += ",\"incomplete\":true";
  out.push_back('}');
  return out;
}

Result<JournalState> DecodeState(std::string_view text) {
  auto parsed = ParseJsonObject(text);
  if (!parsed) return Fail(parsed.error());
  const json::object& o = *parsed;
  JournalState s;
  if (const json::value* inc = o.if_contains("incomplete"); inc && !inc->is_null()) {
    if (!inc->is_bool()) return Fail("support trace state: incomplete is not a boolean");
    s.incomplete = inc->as_bool();
  }
  const json::value* owners = o.if_contains("owners");
  if (owners == nullptr || owners->is_null()) return s;
  if (!owners->is_array()) return Fail("support trace state: owners is not a list");
  const json::array& list = owners->as_array();
  // Exactly 128 owners still pass. The check comes before the loop, so an oversized list is
  // refused without reading its entries.
  if (list.size() > 128) return Fail("support trace state: too many owners");
  // True when both ends are set and the second is earlier than the first, that is, for an inverted
  // range. Equal ends, or a range with one end missing, pass.
  auto before = [](const std::optional<TimePoint>& a, const std::optional<TimePoint>& b) {
    return a && b && *a > *b;
  };
  for (const json::value& v : list) {
    if (!v.is_object()) return Fail("support trace state: owner entry is not an object");
    const json::object& e = v.as_object();
    OwnerCoverage c;
    bool ok = ReadText(e, "userId", c.user_id) && ReadInt(e, "dropped", c.dropped) &&
              ReadInt(e, "writeErrors", c.write_errors) &&
              ReadTime(e, "droppedFrom", c.dropped_from) &&
              ReadTime(e, "droppedTo", c.dropped_to) && ReadTime(e, "errorsFrom", c.errors_from) &&
              ReadTime(e, "errorsTo", c.errors_to);
    // One bad entry fails the whole state. Comparing SafeValue's result with the input refuses an
    // id that cleaning would have emptied.
    if (!ok || c.user_id.empty() || SafeValue(c.user_id, ValueRule::kIdentifier) != c.user_id ||
        c.dropped < 0 || c.write_errors < 0 || before(c.dropped_from, c.dropped_to) ||
        before(c.errors_from, c.errors_to)) {
      return Fail("support trace state: invalid owner entry");
    }
    s.owners.push_back(std::move(c));
  }
  return s;
}

// Unlike the owners of EncodeState, an empty event list is written as []. The coverage counts are
// always present, even at 0; only "from" and "to" can be missing.
std::string EncodeSnapshot(const Snapshot& s) {
  std::string out = "{\"events\":[";
  for (size_t i = 0; i < s.events.size(); ++i) {
    if (i > 0) out.push_back(',');
    AppendEventTo(out, s.events[i]);
  }
  out += "],\"coverage\":{";
  const Coverage& c = s.coverage;
  bool first = true;
  AddText(out, first, "status", c.status, false);
  AddInt(out, first, "records", c.records);
  AddInt(out, first, "dropped", c.dropped);
  AddInt(out, first, "writeErrors", c.write_errors);
  AddInt(out, first, "bytes", c.bytes);
  AddTime(out, first, "from", c.from);
  AddTime(out, first, "to", c.to);
  AddInt(out, first, "retentionHours", c.retention_hours);
  AddInt(out, first, "maxBytes", c.max_bytes);
  out += "}}";
  return out;
}

}  // namespace zolvex::supporttrace
