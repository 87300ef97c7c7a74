// Request bodies as the content routes read them: a JSON object under a
// cap, typed members of it, and the raw body as a stream for the stores
// (a chunk, a multipart form) that fails once it passes its cap.
//
// Each value belongs to its request's thread.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "base/kernel/error.h"
#include "base/platform/payload_reader.h"
#include "library/asset/body.h"
#include "system/http/request.h"

namespace zolvex::handler {

// The body as one JSON object; kErrBodyTooLarge past `limit`, a parse
// error for an empty body or anything that is not an object.
Result<boost::json::object> ReadJsonObjectBody(http::Request& request, int64_t limit);

// A member that is absent or null leaves *out alone; another type is an
// error naming the member.
Status BindText(const boost::json::object& o, std::string_view key, std::string* out);
// The member's text, or "" when it is absent or not a string.
std::string TextMember(const boost::json::object& o, std::string_view key);
Status BindBool(const boost::json::object& o, std::string_view key, bool* out);
Status BindInt(const boost::json::object& o, std::string_view key, int64_t* out,
               int64_t min = INT64_MIN, int64_t max = INT64_MAX);

inline constexpr char kBadPositiveQueryMessage[] = "查询参数必须是正整数";

// A query value as a positive integer: `fallback` when empty, else a
// base-10 integer (an optional sign, no spaces, within 64 bits) above 0,
// or the error kBadPositiveQueryMessage.
Result<int64_t> ParsePositiveQueryInt(std::string_view text, int64_t fallback);
// (page, pageSize) from the query values "page" (fallback 1) and
// "pageSize" (fallback `page_size_fallback`), page first; a failure's text
// is "page 必须是正整数" or "pageSize 必须是正整数". No upper bound.
Result<std::pair<int64_t, int64_t>> ParsePaginationQuery(const http::Request& r,
                                                         int64_t page_size_fallback);

// A positive integer query value, `fallback` when absent or empty (values
// past INT32_MAX are INT32_MAX); otherwise an error whose text names the
// value: "<name> 必须是正整数".
Result<int> PositiveQuery(const http::Request& r, std::string_view name, int fallback);

// The request body, read as it arrives; more than `limit` bytes fail with
// http::kErrBodyTooLarge, and so does the first read of a body announced
// longer than that unless `judge_announced` is false (a reader that stops
// early on its own, like a chunk's store, judges the bytes themselves).
class CappedRequestBody final : public asset::Body, public platform::PayloadReader {
 public:
  CappedRequestBody(http::Request& request, int64_t limit, bool judge_announced = true)
      : request_(request),
        left_(limit),
        announced_over_(judge_announced && request.content_length &&
                        *request.content_length > limit) {}
  Result<size_t> Read(std::span<char> out) override { return Read(out.data(), out.size()); }
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  http::Request& request_;
  int64_t left_;
  bool announced_over_;
};

// A multipart form read under a cap on the whole body: the first part of
// the file field that carries a file name goes to a temporary file of
// TMPDIR (made by mkstemps and unlinked at once, so nothing is left behind
// whatever happens), every other value stays in memory under 64 KiB. The
// form belongs to its request's thread.
// The boundary of a multipart/form-data request; an error for any other
// body or a form that names none.
Result<std::string> MultipartBoundary(const http::Request& request);

class CappedForm {
 public:
  CappedForm() = default;
  ~CappedForm();
  CappedForm(const CappedForm&) = delete;
  CappedForm& operator=(const CappedForm&) = delete;

  // Reads the form of `request`; more than `limit` body bytes fail with
  // http::kErrBodyTooLarge, a body that is no multipart form with the
  // error's text.
  Status Read(http::Request& request, int64_t limit, std::string_view file_field);

  bool has_file() const { return fd_ >= 0; }
  const std::string& file_name() const { return file_name_; }
  int64_t file_size() const { return file_size_; }
  // The file's bytes, at most `max_bytes` of them.
  Result<std::string> FileBytes(int64_t max_bytes) const;
  // The first value sent under `name`; "" when none.
  std::string Value(std::string_view name) const;

 private:
  int fd_ = -1;
  std::string file_name_;
  int64_t file_size_ = 0;
  std::map<std::string, std::string, std::less<>> values_;
};

}  // namespace zolvex::handler
