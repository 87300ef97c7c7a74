/*
 * Turns request input into typed values: JSON bodies and their members, positive query numbers and
 * size-capped body streams. Failures come back as Result or Status carrying a message that mostly
 * names the offending parameter or member, so handlers can pass them on. Absent input is not an
 * error here; it selects the fallback or leaves the output as it was.
 */
#include "handler/route_bodies.h"

#include <boost/json.hpp>

#include "kernel/json.h"
#include "kernel/text.h"

namespace zolvex::handler {

Result<boost::json::object> ReadJsonObjectBody(http::Request& request, int64_t limit) {
  ZX_ASSIGN_OR_RETURN(std::string body, request.ReadBody(limit));
  return ParseJsonObject(body);
}

// Empty text means the parameter was not given. With a fallback of 20, "" gives 20 and "7" gives
// 7, while "0", "-3" and "abc" fail.
Result<int64_t> ParsePositiveQueryInt(std::string_view text, int64_t fallback) {
  if (text.empty()) return fallback;
  auto n = ParseDecimalInt(text);
  if (!n || *n <= 0) return Fail(kBadPositiveQueryMessage);
  return *n;
}

Result<std::pair<int64_t, int64_t>> ParsePaginationQuery(const http::Request& r,
                                                         int64_t page_size_fallback) {
  // Checked before pageSize, so when both are bad only the page message is reported.
  auto page = ParsePositiveQueryInt(r.Query("page").value_or(""), 1);
  if (!page) return Fail(std::string("page: ") + kBadPositiveQueryMessage);
  auto size = ParsePositiveQueryInt(r.Query("pageSize").value_or(""), page_size_fallback);
  if (!size) return Fail(std::string("pageSize: ") + kBadPositiveQueryMessage);
  return std::pair{*page, *size};
}

Result<int> PositiveQuery(const http::Request& r, std::string_view name, int fallback) {
  auto n = ParsePositiveQueryInt(r.Query(name).value_or(""), fallback);
  if (!n) return Fail(std::string(name) + ": " + kBadPositiveQueryMessage);
  // Large values are clamped, not refused: 3000000000 becomes 2147483647.
  return *n > INT32_MAX ? INT32_MAX : static_cast<int>(*n);
}

Status BindText(const boost::json::object& o, std::string_view key, std::string* out) {
  const boost::json::value* v = JsonFind(o, key);
  // A missing member and an explicit null are treated alike: `*out` keeps the default that the
  // caller put there. BindBool and BindInt follow the same rule.
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_string()) return Fail("JSON member \"" + std::string(key) + "\" must be a string");
  *out = std::string(v->get_string());
  return Ok();
}

Status BindBool(const boost::json::object& o, std::string_view key, bool* out) {
  const boost::json::value* v = JsonFind(o, key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_bool()) return Fail("JSON member \"" + std::string(key) + "\" must be true or false");
  *out = v->get_bool();
  return Ok();
}

Status BindInt(const boost::json::object& o, std::string_view key, int64_t* out, int64_t min,
               int64_t max) {
  const boost::json::value* v = JsonFind(o, key);
  if (v == nullptr || v->is_null()) return Ok();
  auto n = JsonInt(o, key);
  // Both bounds are inclusive, and a number out of range gets the same message as a value that is
  // not an integer.
  if (!n || *n < min || *n > max) {
    return Fail("JSON member \"" + std::string(key) + "\" must be an integer");
  }
  *out = *n;
  return Ok();
}

Result<size_t> CappedRequestBody::Read(char* buf, size_t n) {
  if (announced_over_) return Fail(http::kErrBodyTooLarge);
  if (request_.body == nullptr || n == 0) return size_t{0};
  // One byte past the cap is asked for, so a body that ends exactly at the
  // cap reads to its end and one that goes on is seen to go on.
  size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), left_ + 1));
  // With 10 bytes left and a large buffer, 11 are requested: getting 11 fails the read, getting 10
  // leaves 0, and the next call asks for a single byte to learn whether the body has ended.
  ZX_ASSIGN_OR_RETURN(size_t got, request_.body->Read(buf, want));
  if (static_cast<int64_t>(got) > left_) return Fail(http::kErrBodyTooLarge);
  left_ -= static_cast<int64_t>(got);
  return got;
}

}  // namespace zolvex::handler
