/*
 * Copies parsed JSON values into typed fields and, on a mismatch, returns an error that names the
 * field's path. Members walks an object and hands each non-null member to a callback, which can
 * use the typed readers and Path for nested names. Null counts as absent: single values keep what
 * they held, so defaults set beforehand survive, while lists are emptied. A reader that fails
 * leaves its output untouched.
 */
#include "providers/modelcatalog/json_decode.h"

#include <fmt/format.h>

#include "base/kernel/json.h"
#include "base/kernel/text.h"

namespace zolvex::modelcatalog::decode {

namespace json = boost::json;

namespace {

Error Wrong(std::string_view path, std::string_view want, const json::value& v) {
  return Error::New(fmt::format("{}: want {}, got {}", path, want, JsonKindName(v)));
}

}  // namespace

std::string Path(std::string_view parent, std::string_view key) {
  return parent.empty() ? std::string(key) : fmt::format("{}.{}", parent, key);
}

// Keys reach the callback in lower case, so "Size" and "size" in one object both arrive as "size".
// The key is only valid during the call. The first failure stops the walk, but members already
// handled stay applied.
Status Members(const json::value& v, std::string_view path,
               const std::function<Status(std::string_view, const json::value&)>& fn) {
  if (v.is_null()) return Ok();
  if (!v.is_object()) return Fail(Wrong(path, "an object", v));
  for (const auto& member : v.get_object()) {
    if (member.value().is_null()) continue;
    std::string key = ToLowerAscii(member.key());
    ZX_RETURN_IF_ERROR(fn(key, member.value()));
  }
  return Ok();
}

Status Int(const json::value& v, std::string_view path, int64_t& out) {
  if (v.is_null()) return Ok();
  if (v.is_int64()) {
    out = v.get_int64();
    return Ok();
  }
  // Boost.JSON's parser stores 1.0 as a double and 9223372036854775808 as unsigned, so both are
  // refused here rather than rounded or wrapped.
  if (v.is_uint64() || v.is_double())
    return Fail(fmt::format("{}: number does not fit an integer field", path));
  return Fail(Wrong(path, "an integer", v));
}

Status Bool(const json::value& v, std::string_view path, bool& out) {
  if (v.is_null()) return Ok();
  if (!v.is_bool()) return Fail(Wrong(path, "a boolean", v));
  out = v.get_bool();
  return Ok();
}

Status OptionalBool(const json::value& v, std::string_view path, std::optional<bool>& out) {
  if (v.is_null()) return Ok();
  if (!v.is_bool()) return Fail(Wrong(path, "a boolean", v));
  out = v.get_bool();
  return Ok();
}

Status Double(const json::value& v, std::string_view path, std::optional<double>& out) {
  if (v.is_null()) return Ok();
  if (!v.is_number()) return Fail(Wrong(path, "a number", v));
  double d = v.to_number<double>();
  if (!std::isfinite(d)) return Fail(fmt::format("{}: number out of range", path));
  out = d;
  return Ok();
}

Status String(const json::value& v, std::string_view path, std::string& out) {
  if (v.is_null()) return Ok();
  if (!v.is_string()) return Fail(Wrong(path, "a string", v));
  out = std::string(v.get_string());
  return Ok();
}

Status Strings(const json::value& v, std::string_view path, std::vector<std::string>& out) {
  if (v.is_null()) {
    out.clear();
    return Ok();
  }
  if (!v.is_array()) return Fail(Wrong(path, "an array", v));
  std::vector<std::string> items;
  for (const json::value& item : v.get_array()) {
    // Declared inside the loop so that a null item becomes an empty string instead of repeating
    // the one before: ["a", null] gives "a" and "".
    std::string s;
    ZX_RETURN_IF_ERROR(String(item, path, s));
    items.push_back(std::move(s));
  }
  out = std::move(items);
  return Ok();
}

// A null item becomes 0, so [1, null, 3] reads as 1, 0, 3 and positions are kept.
Status Ints(const json::value& v, std::string_view path, std::vector<int64_t>& out) {
  if (v.is_null()) {
    out.clear();
    return Ok();
  }
  if (!v.is_array()) return Fail(Wrong(path, "an array", v));
  std::vector<int64_t> items;
  for (const json::value& item : v.get_array()) {
    int64_t n = 0;
    ZX_RETURN_IF_ERROR(Int(item, path, n));
    items.push_back(n);
  }
  out = std::move(items);
  return Ok();
}

}  // namespace zolvex::modelcatalog::decode
