// The JSON layer. Boost.JSON is the value model and the parser; output goes
// through WriteJson, which writes numbers the way the rest of the system's
// peers expect (shortest round-trip doubles, integers exact, no "2.5E0"),
// optionally with sorted keys and the \u003c \u003e \u0026 escapes of a
// canonical form. Parsing allows deep nesting (canvas documents are deep);
// the writer and the walkers here do not recurse.
//
// All functions are pure and safe from any thread.
#pragma once

#include <boost/json/value.hpp>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/kernel/error.h"

namespace zolvex {

namespace json = boost::json;

inline constexpr size_t kJsonMaxDepth = 10000;

struct JsonParseOptions {
  size_t max_depth = kJsonMaxDepth;
  bool allow_comments = false;
  bool allow_trailing_commas = false;
  // Where the parsed value's containers and strings live; the default
  // resource when null. A caller that parses a large document only to read
  // and rewrite it can pass a monotonic resource and skip freeing every
  // string and container one at a time.
  json::storage_ptr storage = {};
};

// Where a parse stopped, as a detail of its error (Error::As): the byte
// offset of the first byte the parser could not take (the text's length when
// the text ended too early), and its 1-based line and column (columns count
// characters, not bytes). `too_deep` marks a text refused only for nesting
// beyond max_depth, which is no fault of the syntax.
struct JsonParsePosition {
  size_t offset = 0;
  size_t line = 1;
  size_t column = 1;
  bool too_deep = false;
};

// Fails with "invalid JSON: <reason> at line L column C", carrying a
// JsonParsePosition.
Result<json::value> ParseJson(std::string_view text, const JsonParseOptions& options = {});
// Parses and requires an object at the top.
Result<json::object> ParseJsonObject(std::string_view text, const JsonParseOptions& options = {});

struct JsonWriteOptions {
  bool sort_keys = false;
  bool escape_html = false;  // < > & as \u003c \u003e \u0026
  // Indentation per level; 0 writes compact output.
  int indent = 0;
};

namespace json_detail {
std::string WriteJsonObject(const json::object& o, const JsonWriteOptions& options);
void AppendJsonObject(std::string& out, const json::object& o, const JsonWriteOptions& options);
// Only an argument that is an object itself: a braced list or anything
// else that converts to an object, or to a value, still takes the value
// forms, so no call becomes ambiguous.
template <class T>
concept JsonObjectArg = std::same_as<T, json::object>;
}  // namespace json_detail

std::string WriteJson(const json::value& v, const JsonWriteOptions& options = {});
// The same text for an object, written where it stands: handing an object
// to the value form makes a value of it first, a copy of the whole tree
// (megabytes for a canvas).
template <json_detail::JsonObjectArg T>
std::string WriteJson(const T& o, const JsonWriteOptions& options = {}) {
  return json_detail::WriteJsonObject(o, options);
}
// WriteJson's text appended to `out`, for a caller that joins the writings
// of several values into one buffer.
void AppendJson(std::string& out, const json::value& v, const JsonWriteOptions& options = {});
template <json_detail::JsonObjectArg T>
void AppendJson(std::string& out, const T& o, const JsonWriteOptions& options = {}) {
  json_detail::AppendJsonObject(out, o, options);
}
// Canonical form: sorted keys, HTML escapes, compact.
std::string WriteCanonicalJson(const json::value& v);
template <json_detail::JsonObjectArg T>
std::string WriteCanonicalJson(const T& o) {
  return json_detail::WriteJsonObject(o, {.sort_keys = true, .escape_html = true});
}
void AppendJsonString(std::string& out, std::string_view s, bool escape_html = false);
// The text a string's value is written as once the escaped form above is
// parsed: the same, except that bytes that are no UTF-8 are written as the
// replacement character itself (U+FFFD), not as its escape. For answers
// written as text that must give the bytes of the value they stand for.
void AppendJsonStringAsValue(std::string& out, std::string_view s);
// An integer's decimal text, as JSON writes it.
void AppendJsonInt(std::string& out, int64_t v);
// A double as JSON writes it (Go's encoding/json form).
std::string FormatJsonDouble(double d);
// A double as plain text: shortest digits, in exponent form ("1e+06",
// "1.5e-05") when the decimal exponent is below -4 or 6 or more.
std::string FormatGeneralDouble(double d);

// Text of a decoded JSON value: "" for null or absent, a string itself, other
// values in their default text form (numbers in shortest %g form, so 1000000
// is "1e+06"; lists and maps as compact JSON).
std::string StringValue(const json::value* v);

// Depth of nesting (an empty document or a scalar is 0). Iterative.
size_t JsonDepth(const json::value& v);
// The JSON type of a value as messages name it: "null", "boolean",
// "number", "string", "array" or "object".
std::string_view JsonKindName(const json::value& v);

// Structural equality: objects by key, arrays in order, numbers by value
// with integers compared exactly (1 equals 1.0; 2^53 + 1 differs from
// 2^53). Iterative.
bool JsonDeepEqual(const json::value& a, const json::value& b);
// The same for two objects, without making values of them (a copy each).
bool JsonDeepEqual(const json::object& a, const json::object& b);

// Object look-ups that tolerate a missing key or another type.
const json::value* JsonFind(const json::object& o, std::string_view key);
std::optional<std::string> JsonString(const json::object& o, std::string_view key);
std::optional<int64_t> JsonInt(const json::object& o, std::string_view key);
std::optional<double> JsonNumber(const json::object& o, std::string_view key);
std::optional<bool> JsonBool(const json::object& o, std::string_view key);

}  // namespace zolvex
