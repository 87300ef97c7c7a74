/*
 * Answers a request for a seekable body with the whole of it, one range, several ranges, or a
 * short refusal. ServeContent writes the validators, lets the preconditions end the request with
 * 304 or 412, and then turns the Range header into spans. Body bytes leave through SendSpan, which
 * first tries to have the writer send from the body's descriptor and otherwise copies blocks.
 * Headers and length are fixed before the first byte goes out, so a later failure can only cut the
 * body short.
 */
#include "system/http/serve_content.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/kernel/random.h"
#include "base/kernel/text.h"
#include "system/http/http_date.h"

namespace zolvex::http {
namespace {

// Below malloc's mmap threshold, so a block comes from the thread's arena
// and its release unmaps nothing (unmapping stalls every thread of the
// process while many answers run at once).
constexpr size_t kBlockBytes = 64 * 1024;
// More ranges than this, or ranges that add up to more than the body, are
// a client asking for trouble (overlaps, tiny pieces): the whole body is
// cheaper for both sides.
constexpr size_t kMaxRanges = 32;
// A body with a file behind it goes to the writer in pieces this big, so a
// request that ends is noticed between them.
constexpr int64_t kFilePieceBytes = 4 << 20;

// Digits only, no sign; nullopt when empty or past 64 bits.
std::optional<int64_t> ReadCount(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    // Tested before multiplying, so the next line cannot overflow. With v at 922337203685477580 a
    // final 7 gives exactly INT64_MAX, while an 8 lowers the bound to ...579 and is refused.
    if (v > (INT64_MAX - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

// opaque is a view into the text that was parsed, so that text must outlive the tag.
struct EntityTag {
  bool weak = false;
  std::string_view opaque;  // quotes included
};

// Reads the next entry of an entity-tag list: "*" comes back as an opaque
// "*"; nullopt at the end. A malformed entry is skipped to its comma.
std::optional<EntityTag> NextTag(std::string_view& s) {
  for (;;) {
    while (!s.empty() && (s[0] == ' ' || s[0] == '\t' || s[0] == ',')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    if (s[0] == '*') {
      s.remove_prefix(1);
      return EntityTag{false, "*"};
    }
    EntityTag tag;
    std::string_view rest = s;
    if (rest.starts_with("W/")) {
      tag.weak = true;
      rest.remove_prefix(2);
    }
    // The search starts behind the opening quote, so that quote is not taken for the closing one.
    // A comma between the quotes stays part of the tag.
    size_t close = rest.size() > 1 && rest[0] == '"' ? rest.find('"', 1) : std::string_view::npos;
    if (close == std::string_view::npos) {
      size_t comma = s.find(',');
      // Stops at the comma and leaves it for the skipping loop above, so abc, "v1" still yields
      // "v1". Without a comma the view becomes empty and the next pass ends the list.
      s = comma == std::string_view::npos ? std::string_view() : s.substr(comma);
      continue;
    }
    tag.opaque = rest.substr(0, close + 1);
    s = rest.substr(close + 1);
    return tag;
  }
}

// An empty or unreadable tag comes back with an empty opaque; callers test for that so a body
// without a tag does not match by accident.
EntityTag OwnTag(std::string_view etag) {
  std::string_view s = etag;
  auto tag = NextTag(s);
  return tag ? *tag : EntityTag{};
}

// Strong comparison: a weak tag on either side rules out a match, and "*" holds only when the body
// has a tag.
bool IfMatchFinds(std::string_view header, std::string_view etag) {
  EntityTag own = OwnTag(etag);
  std::string_view s = header;
  while (auto tag = NextTag(s)) {
    if (tag->opaque == "*") return !etag.empty();
    if (!tag->weak && !own.weak && !own.opaque.empty() && tag->opaque == own.opaque) return true;
  }
  return false;
}

// HTTP dates carry whole seconds. Without dropping the fraction, a body changed at 7.3 s would
// look newer than its own Last-Modified of 7 s, and a client echoing that date would not get a
// 304.
int64_t Seconds(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The If-Range test: an entity tag matches strongly, a date exactly.
bool IfRangeHolds(std::string_view header, const ContentFacts& facts) {
  std::string value = Trim(header);
  if (value.starts_with("\"") || value.starts_with("W/")) {
    EntityTag asked = OwnTag(value), own = OwnTag(facts.etag);
    return !asked.weak && !own.weak && !own.opaque.empty() && asked.opaque == own.opaque;
  }
  auto date = ParseHttpDate(value);
  // An unreadable date or an unknown modification time fails the test, which makes ServeContent
  // drop the range and send the whole body.
  return date && facts.last_modified && Seconds(*date) == Seconds(*facts.last_modified);
}

enum class Precondition { kProceed, kNotModified, kFailed };

// The tag headers come before their date counterparts: If-Unmodified-Since is looked at only
// without If-Match, and If-Modified-Since only without If-None-Match. A date that does not parse
// is passed over as if it had not been sent.
Precondition EvaluatePreconditions(const Request& r, const ContentFacts& facts) {
  bool safe = r.method == "GET" || r.method == "HEAD";
  std::string if_match = r.Header("If-Match");
  if (!if_match.empty()) {
    if (!IfMatchFinds(if_match, facts.etag)) return Precondition::kFailed;
  } else if (facts.last_modified) {
    if (auto since = ParseHttpDate(r.Header("If-Unmodified-Since"))) {
      if (Seconds(*facts.last_modified) > Seconds(*since)) return Precondition::kFailed;
    }
  }
  std::string if_none = r.Header("If-None-Match");
  if (!if_none.empty()) {
    if (IfNoneMatchFinds(if_none, facts.etag)) {
      // 304 is meant for GET and HEAD; for other methods a matching tag means the condition
      // failed, hence 412.
      return safe ? Precondition::kNotModified : Precondition::kFailed;
    }
  } else if (safe && facts.last_modified) {
    if (auto since = ParseHttpDate(r.Header("If-Modified-Since"))) {
      if (Seconds(*facts.last_modified) <= Seconds(*since)) return Precondition::kNotModified;
    }
  }
  return Precondition::kProceed;
}

std::string ContentRange(const ByteSpan& span, int64_t size) {
  return "bytes " + std::to_string(span.first) + "-" + std::to_string(span.last) + "/" +
         std::to_string(size);
}

// Sends [first, first+length) of the body; false when the peer left or the
// body ended early (the announced length makes that visible to the peer).
// A body over a file goes straight from it when the writer can do that;
// else through `block` (sized here on first use when empty).
bool SendSpan(Request& r, ResponseWriter& w, SeekableReader& body, std::vector<char>& block,
              int64_t first, int64_t length) {
  int64_t offset = first;
  int64_t left = length;
  if (int fd = body.FileDescriptor(); fd >= 0) {
    while (left > 0) {
      if (r.ctx.Done()) return false;
      int64_t piece = std::min(left, kFilePieceBytes);
      auto sent = w.WriteFile(fd, offset, piece);
      // No result means the writer could not send from this descriptor. offset and left still
      // describe what remains, so the copying loop below takes over from there. A result of false
      // means the peer is gone, and copying would not help.
      if (!sent) break;
      if (!*sent) return false;
      offset += piece;
      left -= piece;
    }
  }
  // Reached with bytes left only when the descriptor path did not finish, so a body sent from its
  // file allocates no block. A short range gets a block of its own size.
  if (left > 0 && block.empty()) {
    block.resize(static_cast<size_t>(std::min<int64_t>(kBlockBytes, left)));
  }
  while (left > 0) {
    if (r.ctx.Done()) return false;
    // Caps the read at what is left, so nothing past the range is touched: 150000 bytes take full
    // reads of 65536, 65536 and 18928.
    size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(block.size())));
    auto n = body.ReadAt(std::span<char>(block.data(), want), offset);
    // Zero bytes with some still owed means the body is shorter than announced; going on would
    // loop forever.
    if (!n || *n == 0) return false;
    if (!w.Write(std::string_view(block.data(), *n))) return false;
    offset += static_cast<int64_t>(*n);
    left -= static_cast<int64_t>(*n);
  }
  return true;
}

// Expects at least one satisfiable span. The part heads are built up front, because Content-Length
// has to cover heads, data and tail before anything is written.
void ServeMultipart(Request& r, ResponseWriter& w, SeekableReader& body, int64_t size,
                    const std::vector<ByteSpan>& spans) {
  auto random = RandomHex(16);
  // A boundary must not occur in the parts; 128 random bits make that a
  // non-event, and without randomness there is no safe boundary at all.
  if (!random) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(500);
    w.Write("internal server error\n");
    return;
  }
  std::string boundary = *random;
  // Has to be read before Content-Type is replaced by the multipart type below; each part repeats
  // the original type.
  std::string part_type = w.Header().Get("Content-Type");
  std::vector<std::string> heads;
  int64_t total = 0;
  for (size_t i = 0; i < spans.size(); ++i) {
    // The line break before a later boundary closes the previous part's data; the first boundary
    // has nothing to close.
    std::string head = (i == 0 ? "--" : "\r\n--") + boundary + "\r\n";
    if (!part_type.empty()) head += "Content-Type: " + part_type + "\r\n";
    head += "Content-Range: " + ContentRange(spans[i], size) + "\r\n\r\n";
    // last is included, so a span of 0-9 counts 9 - 0 + 1 = 10 bytes.
    total += static_cast<int64_t>(head.size()) + (spans[i].last - spans[i].first + 1);
    heads.push_back(std::move(head));
  }
  std::string tail = "\r\n--" + boundary + "--\r\n";
  total += static_cast<int64_t>(tail.size());
  w.Header().Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  w.Header().Set("Content-Length", std::to_string(total));
  w.WriteHeader(206);
  if (r.method == "HEAD") {
    w.Flush();
    return;
  }
  std::vector<char> block(kBlockBytes);
  for (size_t i = 0; i < spans.size(); ++i) {
    // The status is already out, so a failure can only stop here. The closing boundary then stays
    // unwritten.
    if (!w.Write(heads[i])) return;
    if (!SendSpan(r, w, body, block, spans[i].first, spans[i].last - spans[i].first + 1)) return;
  }
  w.Write(tail);
}

}  // namespace

bool SendBodyRange(Request& request, ResponseWriter& writer, SeekableReader& body, int64_t first,
                   int64_t length) {
  std::vector<char> block;
  return SendSpan(request, writer, body, block, first, length);
}

// The weak flags are ignored, so W/"v1" finds "v1". Unlike in IfMatchFinds, "*" matches even when
// the body has no tag.
bool IfNoneMatchFinds(std::string_view header, std::string_view etag) {
  EntityTag own = OwnTag(etag);
  std::string_view s = header;
  while (auto tag = NextTag(s)) {
    if (tag->opaque == "*") return true;
    if (!own.opaque.empty() && tag->opaque == own.opaque) return true;
  }
  return false;
}

// One unreadable element discards the whole header, while a readable one that lies outside the
// body is just skipped. With size 10, "bytes= 1-2 ,, 4-" gives 1-2 and 4-9.
RangeRequest ParseRangeHeader(std::string_view header, int64_t size) {
  RangeRequest out;
  std::string h = Trim(header);
  if (h.size() < 6 || ToLowerAscii(std::string_view(h).substr(0, 6)) != "bytes=") return out;
  std::string_view list = std::string_view(h).substr(6);
  std::vector<ByteSpan> spans;
  bool any = false;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string item = Trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (item.empty()) continue;  // empty list elements are allowed
    size_t dash = item.find('-');
    if (dash == std::string::npos) return {};
    std::string a = Trim(std::string_view(item).substr(0, dash));
    std::string b = Trim(std::string_view(item).substr(dash + 1));
    // Separates a list without any element ("bytes=,", ignored) from one whose elements all miss
    // the body ("bytes=-0", unsatisfiable).
    any = true;
    if (a.empty()) {
      auto n = ReadCount(b);
      if (!n) return {};
      if (*n == 0 || size == 0) continue;
      // A suffix counts from the end: with size 1000, "-5" gives 995-999, and "-5000" is cut to
      // the size and gives 0-999.
      spans.push_back({size - std::min(*n, size), size - 1});
      continue;
    }
    auto first = ReadCount(a);
    if (!first) return {};
    std::optional<int64_t> last;
    if (!b.empty()) {
      last = ReadCount(b);
      if (!last || *last < *first) return {};
    }
    // This also catches each start on an empty body, so size - 1 below is not used with size 0.
    if (*first >= size) continue;
    spans.push_back({*first, last ? std::min(*last, size - 1) : size - 1});
  }
  if (!any) return {};
  if (spans.empty()) {
    out.kind = RangeRequest::Kind::kUnsatisfiable;
    return out;
  }
  out.kind = RangeRequest::Kind::kRanges;
  out.spans = std::move(spans);
  return out;
}

void ServeContent(Request& request, ResponseWriter& writer, SeekableReader& body,
                  const ContentFacts& facts) {
  auto& h = writer.Header();
  if (!facts.etag.empty()) h.Set("ETag", facts.etag);
  // A time at or before the epoch is not sent as Last-Modified, though the preconditions still
  // compare it.
  if (facts.last_modified && Seconds(*facts.last_modified) > 0) {
    h.Set("Last-Modified", FormatHttpDate(*facts.last_modified));
  }
  switch (EvaluatePreconditions(request, facts)) {
    case Precondition::kNotModified:
      // A 304 has no body, so the type and length the caller may have set are removed; the
      // validators stay.
      h.Del("Content-Type");
      h.Del("Content-Length");
      writer.WriteHeader(304);
      return;
    case Precondition::kFailed:
      h.Set("Content-Type", "text/plain; charset=utf-8");
      writer.WriteHeader(412);
      writer.Write("precondition failed\n");
      return;
    case Precondition::kProceed:
      break;
  }

  const int64_t size = facts.size;
  RangeRequest ranges;
  std::string range_header = request.Header("Range");
  std::string if_range = request.Header("If-Range");
  if (!range_header.empty() && (Trim(if_range).empty() || IfRangeHolds(if_range, facts))) {
    ranges = ParseRangeHeader(range_header, size);
  }
  if (ranges.kind == RangeRequest::Kind::kUnsatisfiable) {
    h.Set("Content-Range", "bytes */" + std::to_string(size));
    h.Set("Content-Type", "text/plain; charset=utf-8");
    writer.WriteHeader(416);
    writer.Write("requested range not satisfiable\n");
    return;
  }
  if (ranges.kind == RangeRequest::Kind::kRanges && ranges.spans.size() > 1) {
    int64_t sum = 0;
    for (const auto& s : ranges.spans) sum += s.last - s.first + 1;
    if (ranges.spans.size() > kMaxRanges || sum > size) {
      // Back to kNone, so the code below sends the whole body with 200: "0-999,0-999" on 1000
      // bytes sums to 2000 and ends here.
      ranges = {};
    } else {
      return ServeMultipart(request, writer, body, size, ranges.spans);
    }
  }
  // For an empty body this is 0 to -1, which makes the length 0, and nothing is sent.
  ByteSpan span{0, size - 1};
  int status = 200;
  if (ranges.kind == RangeRequest::Kind::kRanges) {
    span = ranges.spans.front();
    status = 206;
    h.Set("Content-Range", ContentRange(span, size));
  }
  int64_t length = span.last - span.first + 1;
  h.Set("Content-Length", std::to_string(length));
  writer.WriteHeader(status);
  if (request.method == "HEAD") {
    writer.Flush();
    return;
  }
  // The result is dropped because the status and length are already out; the peer notices a short
  // body by the announced length.
  SendBodyRange(request, writer, body, span.first, length);
}

// With neither tag nor date, a non-blank If-Range cannot hold, and the whole body goes out.
void ServeContent(Request& request, ResponseWriter& writer, SeekableReader& body, int64_t size) {
  ContentFacts facts;
  facts.size = size;
  ServeContent(request, writer, body, facts);
}

Result<std::unique_ptr<FileReader>> FileReader::Open(const std::string& path) {
  // O_CLOEXEC keeps the descriptor from leaking into programs the process starts.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::Errno("open " + path));
  return std::make_unique<FileReader>(fd);
}

FileReader::~FileReader() {
  if (fd_ >= 0) ::close(fd_);
}

Result<size_t> FileReader::ReadAt(std::span<char> out, int64_t offset) {
  for (;;) {
    // May return fewer bytes than asked, and 0 at the end of the file; an interrupted read is
    // repeated and not reported.
    ssize_t n = ::pread(fd_, out.data(), out.size(), offset);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Fail(Error::Errno("read"));
  }
}

Result<int64_t> FileReader::Size() const {
  // Asks the open descriptor, so the answer concerns this file even if its path has since been
  // renamed or replaced.
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return Fail(Error::Errno("stat"));
  return static_cast<int64_t>(st.st_size);
}

}  // namespace zolvex::http
