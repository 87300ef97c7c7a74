// MultipartWriter writes a multipart body (RFC 2046, as HTML forms send it)
// to a sink part by part: CreatePart writes a part's delimiter and headers,
// Write its content in as many pieces as the caller likes, and Close the
// closing delimiter. Nothing is buffered; every piece goes to the sink as it
// is written.
//
// The boundary is random unless the caller gives one. Header names must be
// tokens and values may not hold a line break or NUL, so nothing a caller
// passes can start another header or part. The first sink error is kept
// and returned by every later call.
//
// A writer is used by one thread at a time.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/kernel/error.h"

namespace zolvex::platform {

class MultipartWriter {
 public:
  using Sink = std::function<Status(std::string_view)>;
  using Headers = std::vector<std::pair<std::string, std::string>>;

  // A writer with a boundary of 60 random hexadecimal digits.
  static Result<MultipartWriter> New(Sink sink);
  // A writer with the given boundary: 1 to 70 of the characters RFC 2046
  // allows, not ending in a blank.
  static Result<MultipartWriter> WithBoundary(Sink sink, std::string boundary);

  const std::string& Boundary() const { return boundary_; }
  // "multipart/form-data; boundary=<boundary>", quoted where it must be.
  std::string FormDataContentType() const;

  // Ends the current part, if any, and starts a new one with the headers in
  // the order given.
  Status CreatePart(const Headers& headers);
  // A text field: a part whose only header is its form-data disposition.
  Status WriteField(std::string_view name, std::string_view value);
  // Content of the current part; an error before the first part.
  Status Write(std::string_view bytes);
  // Writes the closing delimiter; nothing may be written after it.
  Status Close();

 private:
  MultipartWriter(Sink sink, std::string boundary)
      : sink_(std::move(sink)), boundary_(std::move(boundary)) {}
  Status Emit(std::string_view bytes);

  Sink sink_;
  std::string boundary_;
  bool in_part_ = false;
  bool closed_ = false;
  std::optional<Error> error_;
};

}  // namespace zolvex::platform
