// Small readers of JSON members, builders of catalogue entries and text
// helpers shared by this package's files. Not part of the package's surface.
#pragma once

#include <fmt/format.h>

#include <boost/json.hpp>
#include <string>
#include <string_view>

#include "base/kernel/app_error.h"
#include "base/kernel/error.h"
#include "base/kernel/json.h"
#include "workbench/canvasworkflow/catalogue.h"

namespace zolvex::canvasworkflow::fields {

// Each reader leaves *out alone when the member is missing or null and
// fails on a member of another type.
inline Status ReadText(const boost::json::object& o, std::string_view key, std::string* out) {
  const boost::json::value* v = JsonFind(o, key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_string()) return Fail(fmt::format("member {} is not text", key));
  *out = std::string(v->get_string());
  return Ok();
}

inline Status ReadInt(const boost::json::object& o, std::string_view key, int64_t* out) {
  const boost::json::value* v = JsonFind(o, key);
  if (v == nullptr || v->is_null()) return Ok();
  boost::system::error_code ec;
  const int64_t n = v->to_number<int64_t>(ec);
  if (ec) return Fail(fmt::format("member {} is not an integer", key));
  *out = n;
  return Ok();
}

inline Status ReadDouble(const boost::json::object& o, std::string_view key, double* out) {
  const boost::json::value* v = JsonFind(o, key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_number()) return Fail(fmt::format("member {} is not a number", key));
  *out = v->to_number<double>();
  return Ok();
}

inline Status ReadBool(const boost::json::object& o, std::string_view key, bool* out) {
  const boost::json::value* v = JsonFind(o, key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_bool()) return Fail(fmt::format("member {} is not a boolean", key));
  *out = v->get_bool();
  return Ok();
}

// The user's 400 "invalid_argument" with the message.
inline Error Invalid(std::string message) { return NewAppError(400, std::move(message)).ToError(); }

// Optional text members are left out when empty.
inline void PutText(boost::json::object& o, std::string_view key, const std::string& s) {
  if (!s.empty()) o[key] = s;
}

inline Field MakeField(std::string key, std::string label, std::string type) {
  return Field{std::move(key), std::move(label), std::move(type), {}, {}, {}};
}

inline Operation MakeOperation(std::string id, std::string name, std::string output,
                               std::vector<InputPort> inputs, std::vector<Field> fields) {
  Operation op;
  op.id = std::move(id);
  op.version = 1;
  op.name = std::move(name);
  op.output_type = std::move(output);
  op.inputs = std::move(inputs);
  op.fields = std::move(fields);
  return op;
}

inline int64_t EvenUp(int64_t v) { return v % 2 == 0 ? v : v + 1; }
inline int64_t EvenDown(int64_t v) { return v % 2 == 0 ? v : v - 1; }

// A base address compared without the slashes it may end in.
inline std::string WithoutTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace zolvex::canvasworkflow::fields
