// JsonWriter assembles JSON text member by member, in the order of the
// calls, for records whose bytes are fixed by what stored files, journals,
// bundles and peers already hold. It writes no whitespace, escapes strings
// as WriteJson does (AppendJsonString) and writes numbers as WriteJson
// writes them; text that is already JSON (a stored document, a record
// written elsewhere) goes in raw, as it stands.
//
// The writer keeps no record of the shape beyond the nesting depth and
// whether a sibling came before: a member call outside an object, an
// unclosed container or a raw text that is no JSON value gives text that is
// no JSON either. A writer given a string
// appends to it; one without writes its own text and hands it over with
// Done().
//
// Member names written in the code are `JsonKey`s, checked when the program
// is built to need no escaping, and copied as they stand; names that come
// from data go through Key(), which escapes them.
//
// This header stays free of Boost.JSON so that any package may write JSON
// without its build cost. A writer is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/kernel/clock.h"

namespace zolvex {

// Which characters a writer escapes beyond the quote, the backslash and the
// control characters. Both forms write U+2028 and U+2029 as \u2028 and
// \u2029 and a byte that is no UTF-8 as \ufffd. Stored texts depend on each:
// request bodies and snapshots compared as text were written HTML-safe,
// every other record plain, so a writer keeps the form its record had.
enum class JsonEscape {
  kPlain,  // "<", ">" and "&" as they are
  kHtml,   // "<", ">" and "&" as \u003c, \u003e and \u0026
};

// A member name spelt in the code: printable ASCII without the characters
// either escape form changes, so it is written without a scan.
class JsonKey {
 public:
  // Implicit, so that a literal at a member call is a key.
  template <size_t N>
  consteval JsonKey(const char (&text)[N]) : text_(text, N - 1) {
    for (char c : text_) {
      if (c < 0x20 || c > 0x7e || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
        throw "a JSON key written in the code must need no escaping";
      }
    }
  }
  constexpr std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

class JsonWriter {
 public:
  explicit JsonWriter(JsonEscape escape = JsonEscape::kPlain);
  // Appends to `out`, which outlives the writer.
  explicit JsonWriter(std::string& out, JsonEscape escape = JsonEscape::kPlain);
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  // Values: the whole text, the next item of the open array, or the value
  // of the key just written.
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Text(std::string_view value);
  JsonWriter& Int(int64_t value);
  JsonWriter& Uint(uint64_t value);
  // Go's encoding/json form (FormatJsonDouble); NaN and infinities as null.
  JsonWriter& Double(double value);
  JsonWriter& Bool(bool value);
  JsonWriter& Null();
  // JSON text written as it stands.
  JsonWriter& Raw(std::string_view json);
  // RFC 3339 in UTC (FormatRfc3339).
  JsonWriter& Time(TimePoint t);

  // The name of the next member of the open object, escaped; a value call
  // follows.
  JsonWriter& Key(std::string_view name);

  // Members of the open object: the key, then the value as above.
  JsonWriter& BeginObject(JsonKey key);
  JsonWriter& BeginArray(JsonKey key);
  JsonWriter& Text(JsonKey key, std::string_view value);
  JsonWriter& Int(JsonKey key, int64_t value);
  JsonWriter& Uint(JsonKey key, uint64_t value);
  JsonWriter& Double(JsonKey key, double value);
  JsonWriter& Bool(JsonKey key, bool value);
  JsonWriter& Null(JsonKey key);
  JsonWriter& Raw(JsonKey key, std::string_view json);
  JsonWriter& Time(JsonKey key, TimePoint t);
  // An array of texts; [] when there are none.
  JsonWriter& Texts(JsonKey key, std::span<const std::string> values);

  // Members left out when they hold nothing.
  JsonWriter& TextUnlessEmpty(JsonKey key, std::string_view value);
  JsonWriter& IntUnlessZero(JsonKey key, int64_t value);
  JsonWriter& OptionalInt(JsonKey key, const std::optional<int64_t>& value);
  JsonWriter& OptionalBool(JsonKey key, const std::optional<bool>& value);
  JsonWriter& OptionalTime(JsonKey key, const std::optional<TimePoint>& t);

  // The text of a writer that owns it; the writer is empty afterwards.
  std::string Done();

 private:
  // The comma before a value or key that follows a sibling.
  void Separate();
  void PutKey(JsonKey key);
  void PutText(std::string_view s);
  void PutRaw(std::string_view json);

  std::string own_;
  std::string* out_;
  size_t depth_ = 0;
  // Nothing written yet in the open container, or a key waits for its value.
  bool fresh_ = true;
  bool escape_html_;
};

}  // namespace zolvex
