/*
 * Turns one parsed JSON value into a C++ field, with the overload picked by the type of the
 * target. The scalar readers check the type; the list and map templates call them for each element
 * and hand over the result only when all have passed. A bad element is reported under the key of
 * its list or map.
 */
#include "providers/providerpreset/json_fields.h"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <limits>

#include "base/kernel/json.h"

namespace zolvex::providerpreset::fields {

namespace json = boost::json;

namespace {

Error WrongKind(std::string_view key, std::string_view want, const json::value& v) {
  return Error::New(fmt::format("field {}: want {}, got {}", key, want, JsonKindName(v)));
}

}  // namespace

Status Read(const json::value& v, std::string_view key, std::string& out) {
  if (v.is_null()) return Ok();
  if (!v.is_string()) return Fail(WrongKind(key, "a string", v));
  out = std::string(v.get_string());
  return Ok();
}

Status Read(const json::value& v, std::string_view key, bool& out) {
  if (v.is_null()) return Ok();
  if (!v.is_bool()) return Fail(WrongKind(key, "a boolean", v));
  out = v.get_bool();
  return Ok();
}

Status Read(const json::value& v, std::string_view key, int64_t& out) {
  if (v.is_null()) return Ok();
  if (v.is_int64()) {
    out = v.get_int64();
    return Ok();
  }
  // The parser holds an integer above the int64_t maximum as uint64 and a number with a fraction
  // or exponent as double, so 1.0 is refused here just like 1.5.
  if (v.is_uint64() || v.is_double())
    return Fail(fmt::format("field {}: number does not fit a 64-bit integer", key));
  return Fail(WrongKind(key, "an integer", v));
}

Status Read(const json::value& v, std::string_view key, int& out) {
  // Starting from the current value keeps null a no-op: the inner call leaves wide alone, and the
  // old value is written back.
  int64_t wide = out;
  ZX_RETURN_IF_ERROR(Read(v, key, wide));
  if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max())
    return Fail(fmt::format("field {}: number does not fit a 32-bit integer", key));
  out = static_cast<int>(wide);
  return Ok();
}

namespace {

template <class T>
Status ReadList(const json::value& v, std::string_view key, std::vector<T>& out) {
  // Null empties the container here, whereas the scalar readers above keep the old value.
  if (v.is_null()) {
    out.clear();
    return Ok();
  }
  if (!v.is_array()) return Fail(WrongKind(key, "an array", v));
  std::vector<T> items;
  for (const json::value& item : v.get_array()) {
    // The scalar reader leaves this default in place for a null element, so [1,null] gives 1 and
    // 0.
    T value{};
    ZX_RETURN_IF_ERROR(Read(item, key, value));
    items.push_back(std::move(value));
  }
  out = std::move(items);
  return Ok();
}

template <class T>
Status ReadMap(const json::value& v, std::string_view key, std::map<std::string, T>& out) {
  if (v.is_null()) {
    out.clear();
    return Ok();
  }
  if (!v.is_object()) return Fail(WrongKind(key, "an object", v));
  std::map<std::string, T> items;
  for (const auto& member : v.get_object()) {
    T value{};
    ZX_RETURN_IF_ERROR(Read(member.value(), key, value));
    items[std::string(member.key())] = std::move(value);
  }
  // Replaced only at the end, so a failure halfway leaves the caller's map as it was.
  out = std::move(items);
  return Ok();
}

}  // namespace

Status Read(const json::value& v, std::string_view key, std::vector<std::string>& out) {
  return ReadList(v, key, out);
}
Status Read(const json::value& v, std::string_view key, std::vector<int>& out) {
  return ReadList(v, key, out);
}
Status Read(const json::value& v, std::string_view key, std::map<std::string, std::string>& out) {
  return ReadMap(v, key, out);
}
Status Read(const json::value& v, std::string_view key, std::map<std::string, int>& out) {
  return ReadMap(v, key, out);
}

}  // namespace zolvex::providerpreset::fields
