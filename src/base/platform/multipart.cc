/*
 * Splits a multipart body into parts while reading it as a stream. Fill appends input to window_,
 * and pos_ marks the first unconsumed byte; ReadLine serves boundaries and headers from there, and
 * ReadPart serves content. Callers alternate NextPart, which skips what is left of the current
 * part and reads the next headers, with ReadPart until it returns 0. ScanContent decides how much
 * of the window is surely content, holding back a tail that may be the start of a boundary.
 */
#include "base/platform/multipart.h"

#include <algorithm>
#include <cstring>

#include "base/kernel/text.h"
#include "base/kernel/utf8.h"
#include "base/platform/media_type.h"

namespace zolvex::platform {

namespace {

constexpr size_t kChunk = 64 * 1024;
constexpr size_t kMaxLine = 64 * 1024;
constexpr size_t kMaxHeaderBytes = 64 * 1024;

std::string_view SkipLinearSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}

// Whether `buf`, which begins with `prefix`, is a boundary: +1 yes, -1 no,
// 0 when more input must decide.
int MatchAfterPrefix(std::string_view buf, std::string_view prefix, bool input_ended) {
  // With prefix "--b", the text "--b" or "--b-" must wait for more input, "--b--" is a boundary
  // and "--bx" is not. Once input has ended the answer is never 0, so ReadPart cannot loop waiting
  // for more.
  if (buf.size() == prefix.size()) return input_ended ? 1 : 0;
  char c = buf[prefix.size()];
  if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return 1;
  if (c == '-') {
    if (buf.size() == prefix.size() + 1) return input_ended ? -1 : 0;
    if (buf[prefix.size() + 1] == '-') return 1;
  }
  return -1;
}

}  // namespace

std::string MultipartPart::Header(std::string_view name) const {
  std::string lower = ToLowerAscii(name);
  for (const auto& [key, value] : headers) {
    if (key == lower) return value;
  }
  return {};
}

std::string MultipartPart::FormName() const {
  Result<MediaType> d = ParseMediaType(Header("content-disposition"));
  if (!d || d->type != "form-data") return {};
  return d->Param("name");
}

std::string MultipartPart::FileName() const {
  Result<MediaType> d = ParseMediaType(Header("content-disposition"));
  if (!d) return {};
  const std::string param = d->Param("filename");
  std::string_view name = param;
  if (name.empty()) return {};
  // Clients on Windows send either separator; the directories never count.
  while (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.remove_suffix(1);
  // The name held nothing but separators.
  if (name.empty()) return "/";
  size_t sep = name.find_last_of("/\\");
  return std::string(sep == std::string_view::npos ? name : name.substr(sep + 1));
}

// Members are initialised in declaration order, so nl_ and dash_boundary_ must be declared ahead
// of the members built from them.
MultipartReader::MultipartReader(PayloadReader& body, std::string_view boundary)
    : body_(body),
      dash_boundary_("--" + std::string(boundary)),
      dash_boundary_dash_(dash_boundary_ + "--"),
      nl_dash_boundary_(nl_ + dash_boundary_) {}

Result<bool> MultipartReader::Fill() {
  if (read_error_) return Fail(*read_error_);
  if (eof_) return false;
  if (pos_ > 0) {
    // Dropping consumed bytes moves the rest to the front, so a Line obtained earlier must not be
    // used after a call that can reach Fill.
    window_.erase(0, pos_);
    pos_ = 0;
  }
  size_t old = window_.size();
  window_.resize(old + kChunk);
  Result<size_t> n = body_.Read(window_.data() + old, kChunk);
  window_.resize(old + (n ? *n : 0));
  if (!n) {
    // The error is remembered, and later calls return it without touching the body again.
    read_error_ = n.error();
    return Fail(n.error());
  }
  if (*n == 0) {
    eof_ = true;
    return false;
  }
  return true;
}

Result<MultipartReader::Line> MultipartReader::ReadLine(size_t max) {
  size_t searched = pos_;
  while (true) {
    size_t nl = window_.find('\n', searched);
    if (nl != std::string::npos) {
      std::string_view line(window_.data() + pos_, nl + 1 - pos_);
      pos_ = nl + 1;
      return Line{line, false};
    }
    // Tested only while no line feed is in the window, so it limits how much is gathered in search
    // of one.
    if (window_.size() - pos_ > max) return Fail("multipart: line too long");
    // Kept relative to pos_ across Fill, which may reset pos_ to 0. With pos_ 100 and size 160
    // this is 60, the index of the first new byte afterwards.
    searched = window_.size() - pos_;
    ZX_ASSIGN_OR_RETURN(bool more, Fill());
    searched += pos_;
    if (!more) {
      std::string_view line(window_.data() + pos_, window_.size() - pos_);
      pos_ = window_.size();
      return Line{line, true};
    }
  }
}

bool MultipartReader::IsDelimiter(std::string_view line) {
  if (!line.starts_with(dash_boundary_)) return false;
  std::string_view rest = SkipLinearSpace(line.substr(dash_boundary_.size()));
  // A body whose first boundary line ends in a bare LF uses LF throughout.
  if (parts_read_ == 0 && rest == "\n") {
    nl_ = "\n";
    nl_dash_boundary_ = nl_ + dash_boundary_;
  }
  return rest == nl_;
}

bool MultipartReader::IsFinal(std::string_view line) const {
  if (!line.starts_with(dash_boundary_dash_)) return false;
  std::string_view rest = SkipLinearSpace(line.substr(dash_boundary_dash_.size()));
  // An empty rest accepts a closing boundary that ends the body without a line break.
  return rest.empty() || rest == nl_;
}

Result<MultipartPart> MultipartReader::ReadHeaders() {
  MultipartPart part;
  size_t total = 0;
  while (true) {
    ZX_ASSIGN_OR_RETURN(Line line, ReadLine(kMaxHeaderBytes));
    if (line.at_end) return Fail("multipart: body ends inside a part's headers");
    total += line.text.size();
    if (total > kMaxHeaderBytes) return Fail("multipart: part headers too large");
    std::string_view text = line.text;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    if (text.empty()) return part;
    if (text.front() == ' ' || text.front() == '\t') {
      if (part.headers.empty()) return Fail("multipart: malformed header line");
      // A line that starts with a blank continues the previous header and is joined to it by one
      // space.
      part.headers.back().second += " " + Trim(text);
      continue;
    }
    size_t colon = text.find(':');
    std::string key = Trim(text.substr(0, colon == std::string_view::npos ? 0 : colon));
    if (colon == std::string_view::npos || key.empty()) {
      return Fail("multipart: malformed header line");
    }
    part.headers.emplace_back(ToLowerAscii(key), Trim(text.substr(colon + 1)));
  }
}

Result<std::optional<MultipartPart>> MultipartReader::NextPart() {
  if (in_part_) {
    // Whatever is left of the current part is skipped; a broken body shows
    // up on the boundary search below.
    char sink[16 * 1024];
    while (true) {
      Result<size_t> n = ReadPart(sink, sizeof sink);
      if (!n || *n == 0) break;
    }
    in_part_ = false;
  }
  bool expect_new_part = false;
  while (true) {
    ZX_ASSIGN_OR_RETURN(Line line, ReadLine(kMaxLine));
    if (line.at_end) {
      if (IsFinal(line.text)) return std::optional<MultipartPart>();
      return Fail("multipart: body ends before the closing boundary");
    }
    if (IsDelimiter(line.text)) {
      ++parts_read_;
      ZX_ASSIGN_OR_RETURN(MultipartPart part, ReadHeaders());
      in_part_ = true;
      ready_ = 0;
      part_total_ = 0;
      part_state_ = Scan::kMore;
      return std::optional<MultipartPart>(std::move(part));
    }
    if (IsFinal(line.text)) return std::optional<MultipartPart>();
    if (expect_new_part) return Fail("multipart: expected a new part");
    if (parts_read_ == 0) continue;  // preamble
    // ScanContent leaves the line break before a boundary unread, so after a part this bare break
    // comes first and the boundary line must follow at once.
    if (line.text == nl_) {
      expect_new_part = true;
      continue;
    }
    return Fail("multipart: unexpected line between parts");
  }
}

std::pair<size_t, MultipartReader::Scan> MultipartReader::ScanContent(std::string_view buf,
                                                                      bool input_ended) const {
  // With the input ended, text that is still undecided can no longer turn into a boundary.
  Scan unfinished = input_ended ? Scan::kFailed : Scan::kMore;
  if (part_total_ == 0) {
    // An empty part may meet the boundary without a line break before it.
    if (buf.starts_with(dash_boundary_)) {
      switch (MatchAfterPrefix(buf, dash_boundary_, input_ended)) {
        case -1:
          // "--bx" at the start of a part only resembles the boundary "--b", so the prefix is
          // released as content.
          return {dash_boundary_.size(), Scan::kMore};
        case 0:
          return {0, Scan::kMore};
        default:
          return {0, Scan::kEnd};
      }
    }
    if (std::string_view(dash_boundary_).starts_with(buf)) return {0, unfinished};
  }
  size_t i = buf.find(nl_dash_boundary_);
  if (i != std::string_view::npos) {
    switch (MatchAfterPrefix(buf.substr(i), nl_dash_boundary_, input_ended)) {
      case -1:
        return {i + nl_dash_boundary_.size(), Scan::kMore};
      case 0:
        return {i, Scan::kMore};
      default:
        return {i, Scan::kEnd};
    }
  }
  if (std::string_view(nl_dash_boundary_).starts_with(buf)) return {0, unfinished};
  // Everything before the last line feed is content, and so is the tail
  // when it cannot be the start of a boundary.
  size_t last = buf.rfind(nl_dash_boundary_.front());
  if (last != std::string_view::npos &&
      std::string_view(nl_dash_boundary_).starts_with(buf.substr(last))) {
    // For "ab\r\n-" the first 2 bytes are released and "\r\n-" is held back. At the end of input
    // the next scan sees only that tail and reports kFailed.
    return {last, Scan::kMore};
  }
  return {buf.size(), unfinished};
}

Result<size_t> MultipartReader::ReadPart(char* buf, size_t n) {
  if (!in_part_) return size_t{0};
  while (ready_ == 0 && part_state_ == Scan::kMore) {
    std::string_view window(window_.data() + pos_, window_.size() - pos_);
    // A read error counts as the end of input here, so content already in the window is delivered
    // before the error is reported.
    auto [k, state] = ScanContent(window, eof_ || read_error_.has_value());
    ready_ = k;
    part_state_ = state;
    if (k == 0 && state == Scan::kMore) {
      Result<bool> more = Fill();
      if (!more && !read_error_) return Fail(more.error());
    }
  }
  if (ready_ == 0) {
    if (part_state_ == Scan::kEnd) return size_t{0};
    if (read_error_) return Fail(*read_error_);
    return Fail("multipart: body ends inside a part");
  }
  // What does not fit stays in ready_ for the next call without a new scan. A buffer of size 0
  // also yields 0, which looks the same as the end of the part.
  size_t k = std::min(n, ready_);
  std::memcpy(buf, window_.data() + pos_, k);
  pos_ += k;
  ready_ -= k;
  part_total_ += k;
  return k;
}

}  // namespace zolvex::platform
