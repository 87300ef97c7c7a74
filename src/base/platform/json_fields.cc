/*
 * Reads text out of loosely typed JSON objects; FirstJSONString runs OptionalJSONString on its
 * keys in order, so both share one notion of a missing value and one error text.
 */
#include "base/platform/json_fields.h"

#include <boost/json/object.hpp>
#include <optional>

#include "base/kernel/json.h"
#include "base/kernel/text.h"

namespace zolvex::platform {

namespace {}  // namespace

Result<std::string> OptionalJSONString(const json::object* object, std::string_view key) {
  if (object == nullptr) return std::string();
  const json::value* v = JsonFind(*object, key);
  if (v == nullptr || v->is_null()) return std::string();
  if (v->is_string()) return std::string(v->get_string());
  return Fail("field " + std::string(key) + ": expected string, got " +
              std::string(JsonKindName(*v)));
}

Result<std::string> FirstJSONString(const json::object* object,
                                    std::initializer_list<std::string_view> keys) {
  std::optional<Error> first_error;
  for (std::string_view key : keys) {
    Result<std::string> text = OptionalJSONString(object, key);
    if (!text) {
      // Only the first type error is kept, and it matters only if no later key gives a text:
      // {"a":5,"b":"x"} still returns "x".
      if (!first_error) first_error = text.error();
      continue;
    }
    std::string trimmed = Trim(*text);
    if (!trimmed.empty()) return trimmed;
  }
  if (first_error) return Fail(*first_error);
  return std::string();
}

}  // namespace zolvex::platform
