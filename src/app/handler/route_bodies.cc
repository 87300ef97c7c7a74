/*
 * Turns untrusted request input into typed values: JSON bodies, positive query numbers, optional
 * JSON members and multipart forms. Failures come back as Result or Status, and nothing here
 * writes a response. For a form, CappedForm::Read pulls parts through a MultipartReader, which
 * reads from a CappedRequestBody that counts bytes against the limit. The chosen file goes to an
 * unlinked temporary file and other fields stay in memory, to be fetched afterwards with FileBytes
 * and Value.
 */
#include "app/handler/route_bodies.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/kernel/environment_names.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "base/platform/media_type.h"
#include "base/platform/multipart.h"

namespace zolvex::handler {

// A body that can't be read within `limit` fails before parsing starts, so the caller may receive
// either a read error or a parse error.
Result<boost::json::object> ReadJsonObjectBody(http::Request& request, int64_t limit) {
  ZX_ASSIGN_OR_RETURN(std::string body, request.ReadBody(limit));
  return ParseJsonObject(body);
}

// An empty text means "not given" and yields the fallback, which isn't checked itself. "7" gives
// 7, while "0", "-3" and "abc" fail.
Result<int64_t> ParsePositiveQueryInt(std::string_view text, int64_t fallback) {
  if (text.empty()) return fallback;
  auto n = ParseDecimalInt(text);
  if (!n || *n <= 0) return Fail(kBadPositiveQueryMessage);
  return *n;
}

// A parameter that is absent and one sent empty count the same: "?page=2&pageSize=" with a
// fallback of 20 gives {2, 20}. Page is checked first, so when both are bad only its message is
// returned. Neither number has an upper bound here.
Result<std::pair<int64_t, int64_t>> ParsePaginationQuery(const http::Request& r,
                                                         int64_t page_size_fallback) {
  auto page = ParsePositiveQueryInt(r.Query("page").value_or(""), 1);
  if (!page) return Fail("page 必须是正整数");
  auto size = ParsePositiveQueryInt(r.Query("pageSize").value_or(""), page_size_fallback);
  if (!size) return Fail("pageSize 必须是正整数");
  return std::pair{*page, *size};
}

// Values too large for an int are clamped rather than refused: 3000000000 becomes 2147483647.
Result<int> PositiveQuery(const http::Request& r, std::string_view name, int fallback) {
  auto n = ParsePositiveQueryInt(r.Query(name).value_or(""), fallback);
  if (!n) return Fail(std::string(name) + " 必须是正整数");
  return *n > INT32_MAX ? INT32_MAX : static_cast<int>(*n);
}

// For optional text where absence doesn't matter: the caller can't tell a missing member from an
// empty string.
std::string TextMember(const boost::json::object& o, std::string_view key) {
  return JsonString(o, key).value_or("");
}

// An absent or null member succeeds and leaves `*out` alone, so the caller sets its default there
// beforehand. A failure leaves it alone too. BindBool and BindInt keep the same rule.
Status BindText(const boost::json::object& o, std::string_view key, std::string* out) {
  const boost::json::value* v = JsonFind(o, key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_string()) return Fail("JSON member \"" + std::string(key) + "\" must be a string");
  *out = std::string(v->get_string());
  return Ok();
}

// Nothing is converted: 1 or "true" is refused, only a JSON true or false is stored.
Status BindBool(const boost::json::object& o, std::string_view key, bool* out) {
  const boost::json::value* v = JsonFind(o, key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_bool()) return Fail("JSON member \"" + std::string(key) + "\" must be true or false");
  *out = v->get_bool();
  return Ok();
}

// Both bounds are inclusive. A number outside them gets the same message as a value that isn't an
// integer.
Status BindInt(const boost::json::object& o, std::string_view key, int64_t* out, int64_t min,
               int64_t max) {
  const boost::json::value* v = JsonFind(o, key);
  if (v == nullptr || v->is_null()) return Ok();
  auto n = JsonInt(o, key);
  if (!n || *n < min || *n > max) {
    return Fail("JSON member \"" + std::string(key) + "\" must be an integer");
  }
  *out = *n;
  return Ok();
}

// Returns 0 at the end of the body, as the multipart reader's source. With 10 bytes left and a
// large buffer it asks for 11: a 10-byte body returns 10 and then 0, while a longer one may return
// 11 and fails.
Result<size_t> CappedRequestBody::Read(char* buf, size_t n) {
  // Refused up front, without reading a single byte of the body.
  if (announced_over_) return Fail(http::kErrBodyTooLarge);
  if (request_.body == nullptr || n == 0) return size_t{0};
  // One byte past the cap is asked for, so a body that ends exactly at the
  // cap reads to its end and one that goes on is seen to go on.
  size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), left_ + 1));
  ZX_ASSIGN_OR_RETURN(size_t got, request_.body->Read(buf, want));
  // The surplus byte may already lie in `buf`, so the buffer's content must not be used after this
  // failure.
  if (static_cast<int64_t>(got) > left_) return Fail(http::kErrBodyTooLarge);
  left_ -= static_cast<int64_t>(got);
  return got;
}

namespace {

// Applies to each form value by itself; the form as a whole is bounded by the limit given to Read.
constexpr size_t kFormValueCap = 64 * 1024;

// A new temporary file of TMPDIR (else /tmp), already unlinked.
Result<int> NewUnlinkedTempFile() {
  const char* dir = std::getenv(kEnvTmpDir);
  std::string pattern = (dir != nullptr && *dir != '\0') ? dir : "/tmp";
  pattern += "/zolvex-upload-XXXXXX.part";
  // mkstemps writes the chosen name into its argument, so it needs a writable, null-terminated
  // copy.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // 5 is the length of ".part", the suffix kept after the six replaced X characters.
  int fd = mkstemps(name.data(), 5);
  if (fd < 0) return Fail(Error::FromErrno(errno, "create upload file"));
  // With its name gone, the file lives only as long as the descriptor: closing it, or the process
  // ending in any way, frees the space with no cleanup step.
  unlink(name.data());
  return fd;
}

// write may take fewer bytes than offered, so the loop advances by what was taken until nothing is
// left. An interrupted call is simply repeated.
Status WriteAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "write upload file"));
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return Ok();
}

}  // namespace

// Closing also discards the upload, since the file has no name. A negative descriptor means no
// file was received.
CappedForm::~CappedForm() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::string> MultipartBoundary(const http::Request& request) {
  ZX_ASSIGN_OR_RETURN(auto type, platform::ParseMediaType(request.Header("Content-Type")));
  if (type.type != "multipart/form-data") return Fail("the body is not a multipart form");
  auto boundary = type.params.find("boundary");
  if (boundary == type.params.end() || boundary->second.empty()) {
    return Fail("the multipart form names no boundary");
  }
  return boundary->second;
}

// The limit covers the whole body, boundaries and part headers included, not just the file. The
// content type is checked before any of the body is read. A failure midway leaves what was already
// stored in the object, so its values count only after success.
Status CappedForm::Read(http::Request& request, int64_t limit, std::string_view file_field) {
  ZX_ASSIGN_OR_RETURN(std::string boundary, MultipartBoundary(request));
  CappedRequestBody body(request, limit);
  platform::MultipartReader reader(body, boundary);
  std::vector<char> buf(64 * 1024);
  for (;;) {
    ZX_ASSIGN_OR_RETURN(auto part, reader.NextPart());
    if (!part) break;
    std::string name = part->FormName();
    if (name.empty()) continue;
    // Only the first part that has both the wanted name and a file name is spooled to disk. Any
    // later one, and a file under another name, is read as a plain value and falls under the 64
    // KiB cap.
    if (name == file_field && !part->FileName().empty() && fd_ < 0) {
      ZX_ASSIGN_OR_RETURN(fd_, NewUnlinkedTempFile());
      file_name_ = part->FileName();
      for (;;) {
        ZX_ASSIGN_OR_RETURN(size_t n, reader.ReadPart(buf.data(), buf.size()));
        if (n == 0) break;
        ZX_RETURN_IF_ERROR(WriteAll(fd_, buf.data(), n));
        // Counted after the write succeeded, so the size never exceeds what the file holds.
        file_size_ += static_cast<int64_t>(n);
      }
      continue;
    }
    std::string value;
    for (;;) {
      ZX_ASSIGN_OR_RETURN(size_t n, reader.ReadPart(buf.data(), buf.size()));
      if (n == 0) break;
      // Checked before appending, so the string never grows past the cap; exactly 65536 bytes
      // still pass.
      if (value.size() + n > kFormValueCap) return Fail("multipart: form value too large");
      value.append(buf.data(), n);
    }
    values_.emplace(std::move(name), std::move(value));
  }
  return Ok();
}

// Returns at most `max_bytes` from the start of the file, cutting a longer one without an error:
// 1000 asked of a 5000-byte file gives the first 1000. A negative maximum gives an empty string,
// but having no file is a failure.
Result<std::string> CappedForm::FileBytes(int64_t max_bytes) const {
  if (fd_ < 0) return Fail("http: no such file");
  std::string out;
  int64_t want = std::min(max_bytes, file_size_);
  out.resize(static_cast<size_t>(std::max<int64_t>(want, 0)));
  size_t got = 0;
  while (got < out.size()) {
    // pread takes its own offset and leaves the descriptor's position alone, so repeated calls
    // each begin at byte 0 although writing left the position at the end.
    ssize_t n = ::pread(fd_, out.data() + got, out.size() - got, static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "read upload file"));
    }
    // The file ended early; the final resize trims the zero bytes that were never filled.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

// Returns a copy, empty both for an unknown field and for one sent empty.
std::string CappedForm::Value(std::string_view name) const {
  auto it = values_.find(name);
  return it == values_.end() ? std::string() : it->second;
}

}  // namespace zolvex::handler
