/*
 * Frames parts for a multipart body and passes the bytes straight to the caller's sink.
 * CreatePart, Write and Close check the state of the writer and then go through Emit, the one
 * place that calls the sink and remembers its first error. in_part_ decides whether a delimiter
 * needs a leading CRLF and whether content is allowed; closed_ refuses further calls.
 */
#include "base/platform/multipart_writer.h"

#include <algorithm>
#include <cstring>

#include "base/kernel/random.h"
#include "base/platform/media_type.h"

namespace zolvex::platform {
namespace {

// The boundary characters of RFC 2046 ("bchars").
bool IsBoundaryChar(char c) {
  // strchr also finds the terminating NUL of its string, so NUL has to be ruled out first.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         (c != '\0' && std::strchr("'()+_,-./:=? ", c) != nullptr);
}

// The token characters of RFC 9110, the only ones a field name may hold.
bool IsHeaderNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

bool IsSafeHeaderValue(std::string_view value) {
  // The explicit length keeps the NUL in the search set; without it the set would end before it.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace

Result<MultipartWriter> MultipartWriter::New(Sink sink) {
  ZX_ASSIGN_OR_RETURN(std::string boundary, RandomHex(30));
  return MultipartWriter(std::move(sink), std::move(boundary));
}

Result<MultipartWriter> MultipartWriter::WithBoundary(Sink sink, std::string boundary) {
  // The empty check comes first because back() must not be called on an empty string.
  if (boundary.empty() || boundary.size() > 70 || boundary.back() == ' ' ||
      !std::all_of(boundary.begin(), boundary.end(), IsBoundaryChar)) {
    return Fail("multipart: invalid boundary");
  }
  return MultipartWriter(std::move(sink), std::move(boundary));
}

std::string MultipartWriter::FormDataContentType() const {
  return FormatMediaType("multipart/form-data", {{"boundary", boundary_}});
}

Status MultipartWriter::Emit(std::string_view bytes) {
  if (error_) return Fail(*error_);
  if (Status s = sink_(bytes); !s) {
    error_ = s.error();
    return s;
  }
  return {};
}

Status MultipartWriter::CreatePart(const Headers& headers) {
  if (closed_) return Fail("multipart: writer is closed");
  // All headers are checked before anything is emitted, so a refused part leaves the body and the
  // state as they were.
  for (const auto& [name, value] : headers) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), IsHeaderNameChar)) {
      return Fail("multipart: invalid part header name");
    }
    if (!IsSafeHeaderValue(value)) return Fail("multipart: invalid value of part header " + name);
  }
  // The CRLF that ends the previous content is part of the delimiter. With boundary b1 the first
  // part starts with "--b1" and later ones with "\r\n--b1".
  std::string head = in_part_ ? "\r\n--" : "--";
  head += boundary_;
  head += "\r\n";
  for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
  head += "\r\n";
  ZX_RETURN_IF_ERROR(Emit(head));
  // Set only once the sink has taken the head, so content cannot follow a delimiter that failed.
  in_part_ = true;
  return {};
}

Status MultipartWriter::WriteField(std::string_view name, std::string_view value) {
  ZX_RETURN_IF_ERROR(CreatePart(
      {{"Content-Disposition", FormatMediaType("form-data", {{"name", std::string(name)}})}}));
  return Write(value);
}

Status MultipartWriter::Write(std::string_view bytes) {
  if (closed_) return Fail("multipart: writer is closed");
  if (!in_part_) return Fail("multipart: content written before the first part");
  if (bytes.empty()) return {};
  return Emit(bytes);
}

Status MultipartWriter::Close() {
  if (closed_) return Fail("multipart: writer is closed");
  // With no parts written, the whole body is "--", the boundary and "--\r\n".
  ZX_RETURN_IF_ERROR(Emit((in_part_ ? "\r\n--" : "--") + boundary_ + "--\r\n"));
  closed_ = true;
  return {};
}

}  // namespace zolvex::platform
