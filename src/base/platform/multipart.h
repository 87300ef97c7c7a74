// MultipartReader streams a multipart body (RFC 2046, as HTML forms send
// it) part by part: NextPart reads the next part's headers, ReadPart its
// content. Nothing but the current window of the body is held in memory.
//
// The body may use CRLF or, when its first boundary line says so, bare LF
// line ends; a preamble before the first boundary is skipped. Header blocks
// are limited to 64 KiB per part.
//
// A reader is used by one thread at a time.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/kernel/error.h"
#include "base/platform/payload_reader.h"

namespace zolvex::platform {

struct MultipartPart {
  // Header names lower-cased, in arrival order.
  std::vector<std::pair<std::string, std::string>> headers;

  // The first value of the header, or "".
  std::string Header(std::string_view name) const;
  // The "name" parameter when the disposition is "form-data", else "".
  std::string FormName() const;
  // The base name of the disposition's "filename" parameter, or "".
  std::string FileName() const;
};

class MultipartReader {
 public:
  // `body` must outlive the reader; `boundary` must not be empty.
  MultipartReader(PayloadReader& body, std::string_view boundary);

  // The next part; nullopt after the closing boundary. The rest of the
  // current part is skipped first.
  Result<std::optional<MultipartPart>> NextPart();
  // Up to n bytes of the current part; 0 at its end. A body that ends
  // before the part's closing boundary is an error.
  Result<size_t> ReadPart(char* buf, size_t n);

 private:
  enum class Scan { kMore, kEnd, kFailed };
  struct Line {
    std::string_view text;
    bool at_end;  // the body ended before a line feed
  };

  // Reads more of the body into the window; false at its end.
  Result<bool> Fill();
  Result<Line> ReadLine(size_t max);
  bool IsDelimiter(std::string_view line);
  bool IsFinal(std::string_view line) const;
  Result<MultipartPart> ReadHeaders();
  // How much of the window is part content and whether the part ends there.
  std::pair<size_t, Scan> ScanContent(std::string_view window, bool input_ended) const;

  PayloadReader& body_;
  std::string nl_ = "\r\n";
  std::string dash_boundary_;       // "--" + boundary
  std::string dash_boundary_dash_;  // "--" + boundary + "--"
  std::string nl_dash_boundary_;    // nl + "--" + boundary
  std::string window_;
  size_t pos_ = 0;
  bool eof_ = false;
  std::optional<Error> read_error_;
  int parts_read_ = 0;
  bool in_part_ = false;
  // The current part: content found but not yet handed out, how much was
  // handed out, and how the part ends.
  size_t ready_ = 0;
  size_t part_total_ = 0;
  Scan part_state_ = Scan::kMore;
};

}  // namespace zolvex::platform
