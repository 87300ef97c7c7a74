/*
 * Gives handlers their view of a request: parameters looked up by name, the body pulled in pieces
 * under a cap, the path percent-decoded. Query parses the raw query again through QueryParams on
 * each call. ReadBody uses up the BodyReader, so a second call on a StringBodyReader finds no
 * bytes left.
 */
#include "system/http/request.h"

#include <algorithm>
#include <boost/url/params_encoded_view.hpp>
#include <boost/url/parse_query.hpp>
#include <cstring>

namespace zolvex::http {

Result<size_t> StringBodyReader::Read(char* out, size_t n) {
  // Once pos_ reaches the body size k is 0, which ReadBody takes as the end.
  size_t k = std::min(n, body_.size() - pos_);
  std::memcpy(out, body_.data() + pos_, k);
  pos_ += k;
  return k;
}

std::string Request::Param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return {};
}

Result<QueryValues> Request::QueryParams() const {
  QueryValues out;
  if (raw_query.empty()) return out;
  auto parsed = boost::urls::parse_query(raw_query);
  if (!parsed) return zolvex::Fail("invalid query");
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;
  for (auto p : *parsed) {
    // A name without "=" gets an empty value: "a=1&b" yields ("a", "1") and ("b", "").
    out.emplace_back(p.key.decode(opts), p.has_value ? p.value.decode(opts) : std::string());
  }
  return out;
}

std::optional<std::string> Request::Query(std::string_view name) const {
  auto all = QueryParams();
  if (!all) return std::nullopt;
  for (const auto& [k, v] : *all) {
    if (k == name) return v;
  }
  return std::nullopt;
}

Result<std::string> Request::ReadBody(int64_t limit) {
  if (limit < 0) limit = 0;
  if (content_length && *content_length > limit) return zolvex::Fail(kErrBodyTooLarge);
  std::string out;
  if (body == nullptr) return out;
  // An announced length within the cap is taken at once, so a large body
  // is not copied again at every doubling.
  if (content_length && *content_length > 0) out.reserve(static_cast<size_t>(*content_length));
  char buf[16 * 1024];
  for (;;) {
    auto n = body->Read(buf, sizeof buf);
    if (!n) return zolvex::Fail(n.error());
    if (*n == 0) return out;
    // Checked on arriving bytes too, as content_length may be absent: with limit 10 and 8 bytes
    // held, a piece of 4 makes 12 and fails, while exactly 10 is accepted.
    if (static_cast<int64_t>(out.size() + *n) > limit) return zolvex::Fail(kErrBodyTooLarge);
    out.append(buf, *n);
  }
}

namespace {
int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

Result<std::string> DecodePath(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    int hi = i + 1 < raw.size() ? HexDigitValue(raw[i + 1]) : -1;
    int lo = i + 2 < raw.size() ? HexDigitValue(raw[i + 2]) : -1;
    if (hi < 0 || lo < 0) return zolvex::Fail("invalid path escape");
    out.push_back(static_cast<char>(hi * 16 + lo));
    // Together with the loop's ++i this passes the whole escape, so decoded output is not decoded
    // again: "%252F" becomes "%2F".
    i += 2;
  }
  return out;
}

}  // namespace zolvex::http
