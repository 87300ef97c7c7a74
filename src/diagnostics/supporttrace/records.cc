/*
 * Turns trace records, the loss accounting and snapshots into JSON and back, and decides which
 * values a record may hold. Journal lines are streamed through a parser handler straight into an
 * Event, while the state document is parsed whole and then checked entry by entry. Decoding a line
 * checks only its JSON shape and member types; the value rules are applied by ValidEvent, so a
 * reader of stored lines needs both, decoding first. The compiled patterns are shared between
 * threads and not changed after startup, and the memo of values that passed is kept per thread.
 */
#include "diagnostics/supporttrace/records.h"

#include <re2/re2.h>

#include <array>
#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <cstdlib>

#include "base/kernel/json.h"
#include "base/kernel/json_writer.h"
#include "base/kernel/logger.h"
#include "base/kernel/time_text.h"

namespace zolvex::supporttrace {
namespace {

// The pattern object is never freed, so the references bound below stay usable until the process
// ends. A pattern that does not compile stops the program at startup instead of failing every
// later check.
const re2::RE2& CompiledRule(const char* pattern) {
  auto* re = new re2::RE2(pattern);
  if (!re->ok()) {
    ProcessLogger("supporttrace").Error(std::string("support trace: bad pattern ") + pattern);
    std::abort();
  }
  return *re;
}

// Compiled while the program starts, so a value check never compiles.
const re2::RE2& kIdentifierRule = CompiledRule("^[A-Za-z0-9_-][A-Za-z0-9_.:-]{0,127}$");
const re2::RE2& kNameRule = CompiledRule("^[a-z][a-z0-9_.]{0,95}$");

// Looked for in a lower-cased copy of the value, so an entry must itself be lower case. A match
// anywhere refuses the value: "reset_password.done" fits the name pattern and still fails.
constexpr std::array<std::string_view, 7> kRefusedWords = {
    "password", "secret", "authorization", "bearer", "api_key", "access_token", "refresh_token"};

// One record as a value: the whole line, or an item of a snapshot.
void WriteEvent(JsonWriter& w, const Event& e) {
  const Fields& f = e.fields;
  // The order of these calls is the order of the keys in the line. A zero duration is left out and
  // still reads back as zero, because the decoder resets it before parsing.
  w.BeginObject()
      .Text("userId", f.user_id)
      .TextUnlessEmpty("requestId", f.request_id)
      .TextUnlessEmpty("taskId", f.task_id)
      .TextUnlessEmpty("zadavuId", f.zadavu_id)
      .TextUnlessEmpty("nodeId", f.node_id)
      .TextUnlessEmpty("sessionId", f.session_id)
      .TextUnlessEmpty("turnId", f.turn_id)
      .TextUnlessEmpty("operationId", f.operation_id)
      .TextUnlessEmpty("reason", f.reason)
      .Text("id", e.id)
      .Time("timestamp", e.timestamp)
      .Text("name", e.name)
      .Text("phase", e.phase)
      .Text("launchId", e.launch_id)
      .TextUnlessEmpty("traceId", e.trace_id)
      .TextUnlessEmpty("spanId", e.span_id)
      .TextUnlessEmpty("parentSpanId", e.parent_span_id)
      .IntUnlessZero("durationMs", e.duration_ms)
      .TextUnlessEmpty("status", e.status)
      .EndObject();
}

}  // namespace

void AppendEvent(std::string& out, const Event& e) {
  JsonWriter w(out);
  WriteEvent(w, e);
}

namespace {

// A text member: absent and null read as empty, another type fails.
bool ReadText(const json::object& o, std::string_view key, std::string& out) {
  const json::value* v = o.if_contains(key);
  // Success without touching `out`: the text reads as empty only because callers pass a string
  // that is still empty.
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  out.assign(v->as_string().data(), v->as_string().size());
  return true;
}

// Absent and null keep the caller's value. A number stored as a double is taken when it has no
// fraction, so 3.0 reads as 3 and 3.5 fails.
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
  // Empty text has three causes here. An absent key and a null succeed and leave `out` unset,
  // while an explicit "" is refused as a malformed time.
  if (text.empty()) return !o.contains(key) || o.at(key).is_null();
  auto t = ParseTime(text);
  if (!t) return false;
  out = *t;
  return true;
}

}  // namespace

bool PassesRule(std::string_view value, ValueRule rule) {
  if (value.empty()) return false;  // both rules need a character
  const re2::RE2& re = rule == ValueRule::kIdentifier ? kIdentifierRule : kNameRule;
  // This match has to come before the copy below, since it bounds the length: the identifier
  // pattern takes one character and up to 127 more, the name pattern one and up to 95. It also
  // admits ASCII only, so shifting A to Z is all the lower-casing needed.
  if (!re2::RE2::FullMatch(re2::StringPiece(value.data(), value.size()), re)) return false;
  // A value that passed either rule has at most 128 bytes.
  char buf[128];
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    buf[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  const std::string_view lower(buf, value.size());
  for (std::string_view w : kRefusedWords) {
    if (lower.find(w) != std::string_view::npos) return false;
  }
  // Prefixes count only at the start, so "task-1" passes although it contains "sk-". The first two
  // are matched in any case, the last one exactly as spelt: "SK-1" fails and "eyjafjall" passes.
  return !lower.starts_with("sk-") && !lower.starts_with("sk_") && !value.starts_with("eyJ");
}

std::string SafeValue(std::string_view value, ValueRule rule) {
  return PassesRule(value, rule) ? std::string(value) : std::string();
}

Fields CleanFields(const Fields& f) {
  auto id = [](const std::string& v) { return SafeValue(v, ValueRule::kIdentifier); };
  // Filled by position, so the order must follow the declaration of Fields; two swapped ids would
  // still compile. A refused value is blanked on its own and the others are kept.
  return Fields{id(f.user_id),   id(f.request_id),   id(f.task_id),
                id(f.zadavu_id), id(f.node_id),      id(f.session_id),
                id(f.turn_id),   id(f.operation_id), SafeValue(f.reason, ValueRule::kName)};
}

bool IsLowerHex(std::string_view s, size_t n) {
  if (s.size() != n) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

namespace {

// Consecutive records of one run share their owner, launch, name and often
// their request and task, so each value slot remembers the last value that
// passed and skips the pattern for it. Reading a full journal checks tens
// of thousands of records.
class RuleMemo {
 public:
  // A remembered value is accepted without looking at `rule`, so a slot must be used with one rule
  // only. A refused value is not stored and leaves the earlier one in place.
  bool Passes(size_t slot, std::string_view v, ValueRule rule) {
    if (slot < last_.size() && last_[slot] == v) return true;
    if (!PassesRule(v, rule)) return false;
    if (slot < last_.size()) last_[slot].assign(v.data(), v.size());
    return true;
  }

 private:
  // Slots start as "", which would match an empty value and let it pass, so the caller has to deal
  // with empty values before asking.
  std::array<std::string, 12> last_;
};

}  // namespace

bool ValidEvent(const Event& e) {
  // One memo per thread needs no lock, and what it remembers outlasts the call.
  thread_local RuleMemo memo;
  auto hex_or_empty = [](std::string_view s, size_t n) { return s.empty() || IsLowerHex(s, n); };
  // Cleaning must change nothing: every value is empty or passes its rule.
  size_t slot = 0;
  // Slots are numbered by the order of the calls below: the user id gets 0, the reason 8, the name
  // 9 and the launch id 10. The number advances for empty values too, and `&&` only cuts the
  // sequence short, so a member has the same slot in every record. A call that is made only
  // sometimes in the middle would shift the later ones onto slots of another rule.
  auto clean = [&](std::string_view v, ValueRule rule) {
    const size_t at = slot++;
    return v.empty() || memo.Passes(at, v, rule);
  };
  const Fields& f = e.fields;
  const ValueRule id = ValueRule::kIdentifier;
  // `clean` lets empty values through, so the members that must be present are tested for
  // emptiness separately. An empty record id needs no such test, as PassesRule refuses it.
  return !f.user_id.empty() && clean(f.user_id, id) && clean(f.request_id, id) &&
         clean(f.task_id, id) && clean(f.zadavu_id, id) && clean(f.node_id, id) &&
         clean(f.session_id, id) && clean(f.turn_id, id) && clean(f.operation_id, id) &&
         clean(f.reason, ValueRule::kName) && e.timestamp != TimePoint{} && !e.name.empty() &&
         clean(e.name, ValueRule::kName) && !e.launch_id.empty() && clean(e.launch_id, id) &&
         // Record ids are 32 lower-case hex digits, which the identifier
         // rule always accepts (no refused word is spelt in hex digits).
         (IsLowerHex(e.id, 32) || PassesRule(e.id, id)) &&
         (e.phase == "start" || e.phase == "end" || e.phase == "event") &&
         hex_or_empty(e.trace_id, 32) && hex_or_empty(e.span_id, 16) &&
         hex_or_empty(e.parent_span_id, 16) &&
         (e.status.empty() || e.status == "ok" || e.status == "error");
}

std::string EncodeEvent(const Event& e) {
  std::string out;
  out.reserve(256);
  AppendEvent(out, e);
  return out;
}

namespace {

struct TextSlot {
  std::string_view key;
  std::string* target;
};

// The text members of a record by their keys; "timestamp" is read into
// `timestamp` as text and parsed afterwards.
std::array<TextSlot, 18> TextSlots(Event& e, std::string* timestamp) {
  // The pointers lead into `e`, so the table is good only while that Event stays in place. It
  // serves both key lookup and clearing: a text member without an entry here would be skipped when
  // read and keep its old value when an Event is reused.
  Fields& f = e.fields;
  return {{
      {"userId", &f.user_id},
      {"requestId", &f.request_id},
      {"taskId", &f.task_id},
      {"zadavuId", &f.zadavu_id},
      {"nodeId", &f.node_id},
      {"sessionId", &f.session_id},
      {"turnId", &f.turn_id},
      {"operationId", &f.operation_id},
      {"reason", &f.reason},
      {"id", &e.id},
      {"timestamp", timestamp},
      {"name", &e.name},
      {"phase", &e.phase},
      {"launchId", &e.launch_id},
      {"traceId", &e.trace_id},
      {"spanId", &e.span_id},
      {"parentSpanId", &e.parent_span_id},
      {"status", &e.status},
  }};
}

// Reads one record straight from the parser's events: compaction decodes
// every line of an 8 MiB journal, and building a JSON document per line
// (with its duplicate-key checks) cost more than all the rest of the work.
// A known member of the wrong type fails the record; unknown members are
// skipped whatever they hold.
class EventHandler {
 public:
  // The parser demands these limits of its handler. The largest size_t amounts to no limit, so
  // bounding a line's length is up to the caller.
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  // The parser constructs its handler from the arguments that follow the parse options, which is
  // how the caller's Event arrives here.
  explicit EventHandler(Event& into) : event(into) {}

  Event& event;
  std::string timestamp;

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_array_begin(boost::system::error_code& ec) { return Nested(ec); }
  bool on_array_end(std::size_t, boost::system::error_code&) { return Leave(); }
  // The first object is the record and raises the depth to 1, the only depth at which keys and
  // values count. In {"a":{"id":"x"}} the inner key arrives at depth 2, so it cannot set the
  // record's id.
  bool on_object_begin(boost::system::error_code& ec) {
    if (depth_ == 0) {
      ++depth_;
      return true;
    }
    return Nested(ec);
  }
  bool on_object_end(std::size_t, boost::system::error_code&) { return Leave(); }
  // A string may arrive in several pieces, the last one through on_string, so the text is gathered
  // in `text_` until then.
  bool on_string_part(json::string_view s, std::size_t, boost::system::error_code&) {
    if (Member()) text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, boost::system::error_code& ec) {
    if (depth_ == 0) return Wrong(ec);
    if (!Member()) return true;
    text_.append(s.data(), s.size());
    if (target_ == nullptr) return Wrong(ec);  // durationMs
    // The swap hands over the gathered text and takes the target's old buffer for the next string.
    // That buffer is not empty after a repeated key, hence the clear: for {"id":"a","id":"b"} the
    // id ends as "b", and without the clear the next string would begin with "a".
    target_->swap(text_);
    text_.clear();
    return true;
  }
  bool on_key_part(json::string_view s, std::size_t, boost::system::error_code&) {
    if (depth_ == 1) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, boost::system::error_code&) {
    if (depth_ != 1) return true;
    key_.append(s.data(), s.size());
    Select(key_);
    key_.clear();
    return true;
  }
  bool on_number_part(json::string_view, boost::system::error_code&) { return true; }
  bool on_int64(int64_t i, json::string_view, boost::system::error_code& ec) {
    if (depth_ == 0) return Wrong(ec);
    if (!Member()) return true;
    // A known member with no text target is durationMs, so an integer is wrong for all the others.
    if (target_ != nullptr) return Wrong(ec);
    event.duration_ms = i;
    return true;
  }
  // These kinds never fit a known member: a duration written as 42.0 arrives as a double and fails
  // the record, while the same number under an unknown key is skipped.
  bool on_uint64(uint64_t, json::string_view, boost::system::error_code& ec) { return Scalar(ec); }
  bool on_double(double, json::string_view, boost::system::error_code& ec) { return Scalar(ec); }
  bool on_bool(bool, boost::system::error_code& ec) { return Scalar(ec); }
  // A null leaves the member as it is: empty after the reset, or the earlier value if the key is
  // repeated.
  bool on_null(boost::system::error_code& ec) {
    if (depth_ == 0) return Wrong(ec);
    return true;
  }
  bool on_comment_part(json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(json::string_view, boost::system::error_code&) { return true; }

 private:
  // True while the value of a known member of the record is being read.
  bool Member() const { return depth_ == 1 && known_; }
  // Returning false stops the parser and `ec` tells it why, so the two go together. The code
  // itself does not reach callers, as DecodeEventInto reports its own message.
  bool Wrong(boost::system::error_code& ec) {
    ec = json::error::syntax;
    return false;
  }
  bool Scalar(boost::system::error_code& ec) {
    if (depth_ == 0 || Member()) return Wrong(ec);
    return true;
  }
  bool Nested(boost::system::error_code& ec) {
    if (depth_ == 0 || Member()) return Wrong(ec);
    ++depth_;
    return true;
  }
  bool Leave() {
    --depth_;
    return true;
  }
  void Select(std::string_view key) {
    // Both members are set afresh for each key, so nothing carries over from the member before.
    known_ = key == "durationMs";
    target_ = nullptr;
    for (const TextSlot& slot : TextSlots(event, &timestamp)) {
      if (slot.key.size() == key.size() && slot.key == key) {
        known_ = true;
        target_ = slot.target;
        return;
      }
    }
  }

  int depth_ = 0;
  // Read together with `target_`: false means a member to skip, true with a target a text member,
  // and true without one the duration.
  bool known_ = false;
  std::string* target_ = nullptr;
  std::string key_;
  std::string text_;
};

}  // namespace

Status DecodeEventInto(std::string_view line, Event& out) {
  // Emptied member by member, so a reader that reuses one Event keeps its
  // strings' storage from record to record.
  for (const TextSlot& slot : TextSlots(out, nullptr)) {
    // The timestamp entry has no string in this call; the time itself is reset after the loop.
    if (slot.target != nullptr) slot.target->clear();
  }
  out.timestamp = TimePoint{};
  out.duration_ms = 0;
  json::basic_parser<EventHandler> parser{json::parse_options{}, out};
  boost::system::error_code ec;
  // `false` says that no more input follows, so a line cut short is an error. Parsing stops after
  // one complete value, so text left over shows as `used` below the size: {"id":"a"}x is refused.
  const size_t used = parser.write_some(false, line.data(), line.size(), ec);
  if (ec || used != line.size()) return Fail("support trace record is not a record object");
  EventHandler& h = parser.handler();
  // A missing, null or empty timestamp is no error here. It leaves the default time, which
  // ValidEvent refuses.
  if (!h.timestamp.empty()) {
    auto t = ParseTime(h.timestamp);
    if (!t) return Fail(t.error());
    out.timestamp = *t;
  }
  return Ok();
}

Result<Event> DecodeEvent(std::string_view line) {
  Event e;
  ZX_RETURN_IF_ERROR(DecodeEventInto(line, e));
  return e;
}

std::string EncodeState(const JournalState& s) {
  JsonWriter w;
  w.BeginObject();
  // No owners are written as null, and DecodeState takes null, a missing key and an empty list
  // alike.
  if (s.owners.empty()) {
    w.Null("owners");
  } else {
    w.BeginArray("owners");
    for (const OwnerCoverage& c : s.owners) {
      w.BeginObject()
          .Text("userId", c.user_id)
          .Int("dropped", c.dropped)
          .Int("writeErrors", c.write_errors)
          .OptionalTime("droppedFrom", c.dropped_from)
          .OptionalTime("droppedTo", c.dropped_to)
          .OptionalTime("errorsFrom", c.errors_from)
          .OptionalTime("errorsTo", c.errors_to)
          .EndObject();
    }
    w.EndArray();
  }
  if (s.incomplete) w.Bool("incomplete", true);
  w.EndObject();
  return w.Done();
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
  // `incomplete` has been read by now, so {"owners":null,"incomplete":true} keeps its flag.
  if (owners == nullptr || owners->is_null()) return s;
  if (!owners->is_array()) return Fail("support trace state: owners is not a list");
  const json::array& list = owners->as_array();
  if (list.size() > 128) return Fail("support trace state: too many owners");
  // Compares only when both ends are known; a range with one end, or with equal ends, is accepted.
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
    // SafeValue returns "" for a refused id, so a difference means refusal. The separate emptiness
    // test is needed because "" equals its own result.
    if (!ok || c.user_id.empty() || SafeValue(c.user_id, ValueRule::kIdentifier) != c.user_id ||
        c.dropped < 0 || c.write_errors < 0 || before(c.dropped_from, c.dropped_to) ||
        before(c.errors_from, c.errors_to)) {
      return Fail("support trace state: invalid owner entry");
    }
    s.owners.push_back(std::move(c));
  }
  return s;
}

std::string EncodeSnapshot(const Snapshot& s) {
  JsonWriter w;
  w.BeginObject().BeginArray("events");
  for (const Event& e : s.events) WriteEvent(w, e);
  // The counters are written even at zero; only the two ends of the time range are left out when
  // unset.
  const Coverage& c = s.coverage;
  w.EndArray()
      .BeginObject("coverage")
      .Text("status", c.status)
      .Int("records", c.records)
      .Int("dropped", c.dropped)
      .Int("writeErrors", c.write_errors)
      .Int("bytes", c.bytes)
      .OptionalTime("from", c.from)
      .OptionalTime("to", c.to)
      .Int("retentionHours", c.retention_hours)
      .Int("maxBytes", c.max_bytes)
      .EndObject()
      .EndObject();
  return w.Done();
}

}  // namespace zolvex::supporttrace
