/*
 * Calls append straight to the string behind out_, so text is never buffered or revisited. Value
 * and key calls go through Separate(), which decides on a comma from depth_ and fresh_ alone.
 * Opening a container or writing a key sets fresh_, and finishing a value or closing a container
 * clears it. One flag therefore serves every nesting level without a stack. The keyed overloads
 * write the key first, then reuse the plain value path.
 */
#include "base/kernel/json_writer.h"

#include <charconv>

#include "base/kernel/json.h"
#include "base/kernel/time_text.h"

namespace zolvex {

// out_ holds the address of this object's own_, so the writer has to stay where it was built; the
// deleted copy operations ensure that.
JsonWriter::JsonWriter(JsonEscape escape)
    : out_(&own_), escape_html_(escape == JsonEscape::kHtml) {}

JsonWriter::JsonWriter(std::string& out, JsonEscape escape)
    : out_(&out), escape_html_(escape == JsonEscape::kHtml) {}

// For [1,2] the bracket leaves fresh_ true, so 1 gets no comma; writing 1 clears it, so 2 does.
void JsonWriter::Separate() {
  // Outside any container the caller places the value.
  if (depth_ > 0 && !fresh_) out_->push_back(',');
}

void JsonWriter::PutKey(JsonKey key) {
  Separate();
  out_->push_back('"');
  out_->append(key.text());
  out_->append("\":", 2);
  // The value call that follows runs Separate() again; without this it would put a comma after the
  // colon.
  fresh_ = true;
}

void JsonWriter::PutText(std::string_view s) {
  AppendJsonString(*out_, s, escape_html_);
  fresh_ = false;
}

void JsonWriter::PutRaw(std::string_view json) {
  out_->append(json);
  fresh_ = false;
}

JsonWriter& JsonWriter::BeginObject() {
  Separate();
  out_->push_back('{');
  ++depth_;
  fresh_ = true;
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  out_->push_back('}');
  --depth_;
  // The closed container is now a sibling itself, even when empty, so what follows {} gets its
  // comma.
  fresh_ = false;
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  Separate();
  out_->push_back('[');
  ++depth_;
  fresh_ = true;
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  out_->push_back(']');
  --depth_;
  fresh_ = false;
  return *this;
}

JsonWriter& JsonWriter::Text(std::string_view value) {
  Separate();
  PutText(value);
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t value) {
  Separate();
  // The longest int64_t, -9223372036854775808, takes 20 characters, so to_chars always has room
  // and r.ec needs no check. It writes no terminator, hence the length from r.ptr.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  PutRaw(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
  return *this;
}

JsonWriter& JsonWriter::Uint(uint64_t value) {
  Separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  PutRaw(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
  return *this;
}

JsonWriter& JsonWriter::Double(double value) {
  Separate();
  PutRaw(FormatJsonDouble(value));
  return *this;
}

JsonWriter& JsonWriter::Bool(bool value) {
  Separate();
  PutRaw(value ? "true" : "false");
  return *this;
}

JsonWriter& JsonWriter::Null() {
  Separate();
  PutRaw("null");
  return *this;
}

JsonWriter& JsonWriter::Raw(std::string_view json) {
  Separate();
  PutRaw(json);
  return *this;
}

JsonWriter& JsonWriter::Time(TimePoint t) { return Text(FormatRfc3339(t)); }

JsonWriter& JsonWriter::Key(std::string_view name) {
  Separate();
  AppendJsonString(*out_, name, escape_html_);
  out_->push_back(':');
  fresh_ = true;
  return *this;
}

JsonWriter& JsonWriter::BeginObject(JsonKey key) {
  PutKey(key);
  return BeginObject();
}

JsonWriter& JsonWriter::BeginArray(JsonKey key) {
  PutKey(key);
  return BeginArray();
}

JsonWriter& JsonWriter::Text(JsonKey key, std::string_view value) {
  PutKey(key);
  PutText(value);
  return *this;
}

JsonWriter& JsonWriter::Int(JsonKey key, int64_t value) {
  PutKey(key);
  return Int(value);
}

JsonWriter& JsonWriter::Uint(JsonKey key, uint64_t value) {
  PutKey(key);
  return Uint(value);
}

JsonWriter& JsonWriter::Double(JsonKey key, double value) {
  PutKey(key);
  return Double(value);
}

JsonWriter& JsonWriter::Bool(JsonKey key, bool value) {
  PutKey(key);
  return Bool(value);
}

JsonWriter& JsonWriter::Null(JsonKey key) {
  PutKey(key);
  return Null();
}

JsonWriter& JsonWriter::Raw(JsonKey key, std::string_view json) {
  PutKey(key);
  PutRaw(json);
  return *this;
}

JsonWriter& JsonWriter::Time(JsonKey key, TimePoint t) { return Text(key, FormatRfc3339(t)); }

JsonWriter& JsonWriter::Texts(JsonKey key, std::span<const std::string> values) {
  BeginArray(key);
  for (const std::string& v : values) Text(v);
  return EndArray();
}

JsonWriter& JsonWriter::TextUnlessEmpty(JsonKey key, std::string_view value) {
  // A skipped member leaves fresh_ untouched, so no stray comma appears.
  return value.empty() ? *this : Text(key, value);
}

JsonWriter& JsonWriter::IntUnlessZero(JsonKey key, int64_t value) {
  return value == 0 ? *this : Int(key, value);
}

JsonWriter& JsonWriter::OptionalInt(JsonKey key, const std::optional<int64_t>& value) {
  // Presence decides, not the value: a held 0 is written, whereas IntUnlessZero drops it.
  return value ? Int(key, *value) : *this;
}

JsonWriter& JsonWriter::OptionalBool(JsonKey key, const std::optional<bool>& value) {
  return value ? Bool(key, *value) : *this;
}

JsonWriter& JsonWriter::OptionalTime(JsonKey key, const std::optional<TimePoint>& t) {
  return t ? Time(key, *t) : *this;
}

std::string JsonWriter::Done() {
  std::string text = std::move(own_);
  // A moved-from string has unspecified content, so it is cleared before reuse.
  own_.clear();
  depth_ = 0;
  fresh_ = true;
  return text;
}

}  // namespace zolvex
