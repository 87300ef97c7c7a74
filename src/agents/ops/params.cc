/*
 * Holds the untemplated half of parameter decoding: raw text becomes one JSON value before the
 * templates in the header fill a record from it, and a decode failure becomes an operation error
 * afterwards. An undeclared member is also recorded as a cause in a fixed wording, from which its
 * name can be read back later.
 */
#include "agents/ops/params.h"

#include <boost/json/parser.hpp>

#include "agents/ops/error.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"

namespace zolvex::ops {

namespace {

// Written by FailureError and matched by UnknownField, so both must use the same text.
constexpr std::string_view kUnknownFieldPrefix = "json: unknown field ";

bool OnlySpace(std::string_view s) {
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

namespace params_detail {

Result<boost::json::value> ReadSingleValue(std::string_view raw) {
  boost::json::parse_options options;
  options.max_depth = kJsonMaxDepth;
  // Parameters are small: the parser's stack starts on this one.
  unsigned char temp[1024];
  boost::json::parser p({}, options, temp, sizeof temp);
  boost::system::error_code ec;
  // write_some stops after the first complete value and returns the characters consumed, which
  // lets the rest be checked separately: "{} x" parses, then fails on the x. Empty or cut-off
  // input such as "{" sets ec instead.
  const size_t used = p.write_some(raw.data(), raw.size(), ec);
  if (ec) {
    return zolvex::Fail(InvalidArg("invalid_params", ec.message()));
  }
  if (!OnlySpace(raw.substr(used))) {
    return zolvex::Fail(InvalidArg("invalid_params", "参数包含多余内容"));
  }
  return p.release();
}

// A wrong type is reported by its dotted path, an undeclared member by its bare name: colour
// inside patch gives "colour", not "patch.colour".
zolvex::Error FailureError(const Failure& failure) {
  if (!failure.unknown) {
    return InvalidArg("invalid_params", "参数类型不正确: 字段 " + failure.path);
  }
  // The decoder's own report stays the cause, so UnknownField reads the
  // member back from any chain that carries it.
  const zolvex::Error report =
      zolvex::Error::New(std::string(kUnknownFieldPrefix) + QuoteText(failure.member));
  boost::json::object details;
  details["field"] = failure.member;
  return MakeError(kInvalidArgument, "unknown_field", "参数包含未知字段: " + failure.member,
                   std::move(details), &report);
}

}  // namespace params_detail

// Empty means either no matching link or a report whose quoted name is itself empty.
std::string UnknownField(const zolvex::Error& e) {
  std::string name;
  e.Walk([&](const zolvex::Error& link) {
    std::string_view text = link.Message();
    if (!text.starts_with(kUnknownFieldPrefix)) return false;
    text.remove_prefix(kUnknownFieldPrefix.size());
    while (!text.empty() && text.front() == '"') text.remove_prefix(1);
    while (!text.empty() && text.back() == '"') text.remove_suffix(1);
    name = std::string(text);
    return true;
  });
  return name;
}

}  // namespace zolvex::ops
