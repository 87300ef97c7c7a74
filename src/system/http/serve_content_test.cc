/*
 * Checks the content server end to end, mostly with curl against a real server on a loopback port.
 * ServeContentTest serves 1000 patterned bytes from a reader that counts what it hands out, so a
 * test can tell that no more than the asked range was read. The ServeFileTest cases put a
 * descriptor behind the body and compare sending from it with copying through memory, including a
 * descriptor that cannot be sent from and a server stopped midway. The remaining tests call the
 * range, date and media header functions directly.
 */
#include "system/http/serve_content.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "base/testing/curl.h"
#include "base/testing/temp_dir.h"
#include "system/http/http_date.h"
#include "system/http/media_headers.h"
#include "system/http/router.h"
#include "system/http/server.h"
#include "system/http/test_client.h"

namespace zolvex::http {
namespace {

using namespace std::chrono_literals;

// Bytes in memory that count how much was read, so a test sees that only
// the asked range was touched.
class CountingReader final : public SeekableReader {
 public:
  explicit CountingReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> ReadAt(std::span<char> out, int64_t offset) override {
    // Has to come before the subtraction below, which is unsigned and would wrap to a huge count
    // for an offset past the end.
    if (offset >= static_cast<int64_t>(data_.size())) return size_t{0};
    size_t n = std::min(out.size(), data_.size() - static_cast<size_t>(offset));
    std::copy_n(data_.data() + offset, n, out.data());
    read_ += static_cast<int64_t>(n);
    return n;
  }
  int64_t read_ = 0;

 private:
  std::string data_;
};

// Neighbouring bytes differ, so a range that is off by one shows in the body: byte 990 is "c",
// since 990 % 26 is 2.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

const TimePoint kModified = std::chrono::sys_days(std::chrono::year(2026) / 3 / 4) + 5h + 6min +
                            7s + 300ms;  // the fraction is below what HTTP dates carry

class ServeContentTest : public ::testing::Test {
 protected:
  // The checks here are EXPECT because ASSERT returns from the function, which a constructor does
  // not allow.
  ServeContentTest() : data_(Pattern(1000)) {
    auto& root = router_.NewGroup("");
    root.Any("/file", [this](Request& r, ResponseWriter& w) {
      // A new reader for each request, so last_read_ holds the count of the latest answer and not
      // a running sum.
      CountingReader body(data_);
      w.Header().Set("Content-Type", "video/mp4");
      ContentFacts facts;
      facts.size = static_cast<int64_t>(data_.size());
      facts.etag = "\"v1\"";
      facts.last_modified = kModified;
      ServeContent(r, w, body, facts);
      last_read_ = body.read_;
    });
    // Port 0 lets the system pick a free one, so tests running side by side do not collide; the
    // URL is built from the port actually bound.
    auto server = Server::ListenTcp(router_, 0);
    EXPECT_TRUE(server);
    server_ = std::move(*server);
    url_ = "http://127.0.0.1:" + std::to_string(server_->port()) + "/file";
  }
  // When curl itself fails, the failure is recorded and an empty answer returned, so the caller's
  // own checks still run and fail in turn.
  testing::CurlAnswer Get(std::vector<std::string> args) {
    auto a = testing::Curl(url_, args);
    EXPECT_TRUE(a) << a.error().Text();
    return a ? *a : testing::CurlAnswer{};
  }

  std::string data_;
  Router router_;
  // Declared after data_ and router_, which its requests use, so it is destroyed before them.
  std::unique_ptr<Server> server_;
  std::string url_;
  int64_t last_read_ = 0;
};

// curl turns "-r 0-99" into "Range: bytes=0-99". The cases separate ranges cut to the body
// (900-5000 gives 900-999) from ranges starting past it (416) and from text that is no range at
// all (200 with the whole body).
TEST_F(ServeContentTest, RangesAsCurlAsksForThem) {
  struct Case {
    std::string range;
    int status;
    std::string content_range;
    std::string body;
  } cases[] = {
      {"0-99", 206, "bytes 0-99/1000", data_.substr(0, 100)},
      {"990-", 206, "bytes 990-999/1000", data_.substr(990)},
      {"-5", 206, "bytes 995-999/1000", data_.substr(995)},
      {"-5000", 206, "bytes 0-999/1000", data_},
      {"900-5000", 206, "bytes 900-999/1000", data_.substr(900)},
      {"2000-3000", 416, "bytes */1000", ""},
      {"1000-", 416, "bytes */1000", ""},
      // Not a range this server can read: the whole body.
      {"5-2", 200, "", data_},
      {"x-2", 200, "", data_},
      {"99999999999999999999-", 200, "", data_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    auto a = Get({"-r", c.range});
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.Header("content-range"), c.content_range);
    // A 416 replaces the caller's Content-Type and carries a short message of its own, so the
    // video's body and headers are not expected there.
    if (c.status != 416) {
      EXPECT_EQ(a.body, c.body);
      EXPECT_EQ(a.Header("content-type"), "video/mp4");
      EXPECT_EQ(a.Header("etag"), "\"v1\"");
      EXPECT_EQ(a.Header("last-modified"), "Wed, 04 Mar 2026 05:06:07 GMT");
      // The reader handed out exactly the bytes that were sent, which shows that a range is not
      // cut out of a full read.
      EXPECT_EQ(last_read_, static_cast<int64_t>(c.body.size()));
    }
  }
}

TEST_F(ServeContentTest, SeveralRangesComeAsMultipartByteranges) {
  auto a = Get({"-r", "0-9,20-29"});
  ASSERT_EQ(a.status, 206);
  std::string type = a.Header("content-type");
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary=")) << type;
  // The boundary is random for each answer, so the expected body has to be built around the one
  // this answer announced.
  std::string boundary = type.substr(type.find('=') + 1);
  std::string want = "--" + boundary +
                     "\r\nContent-Type: video/mp4\r\nContent-Range: bytes 0-9/1000" + "\r\n\r\n" +
                     data_.substr(0, 10) + "\r\n--" + boundary +
                     "\r\nContent-Type: video/mp4\r\nContent-Range: bytes 20-29/1000\r\n\r\n" +
                     data_.substr(20, 10) + "\r\n--" + boundary + "--\r\n";
  EXPECT_EQ(a.body, want);
  EXPECT_EQ(a.Header("content-length"), std::to_string(want.size()));
  // Ten bytes for each part; the ten between the ranges are not read.
  EXPECT_EQ(last_read_, 20);

  // One satisfiable range among unsatisfiable ones is a plain 206.
  auto one = Get({"-r", "0-9,5000-6000"});
  // 5000-6000 starts past the 1000 bytes and is skipped, leaving one span and so no multipart
  // wrapping.
  EXPECT_EQ(one.status, 206);
  EXPECT_EQ(one.Header("content-range"), "bytes 0-9/1000");
  EXPECT_EQ(one.body, data_.substr(0, 10));

  // Ranges that ask for more than the body (overlaps) get the body once.
  auto overlapping = Get({"-r", "0-999,0-999"});
  // The two ranges sum to 2000 bytes, more than the 1000 there are, so the Range header is set
  // aside.
  EXPECT_EQ(overlapping.status, 200);
  EXPECT_EQ(overlapping.body, data_);
}

// kModified has a fraction of 300 ms, so the cases sending its own date also show that whole
// seconds are compared: 7 against 7 is "not modified" for one header and passes the other. One
// second earlier turns both results around.
TEST_F(ServeContentTest, ConditionalHeaders) {
  const std::string date = "Wed, 04 Mar 2026 05:06:07 GMT";
  const std::string earlier = "Wed, 04 Mar 2026 05:06:06 GMT";
  struct Case {
    std::string name;
    std::vector<std::string> headers;
    int status;
  } cases[] = {
      {"weak tag", {"If-None-Match: W/\"v1\""}, 304},
      {"tag in a list", {"If-None-Match: \"x\", \"v1\""}, 304},
      {"star", {"If-None-Match: *"}, 304},
      {"other tag", {"If-None-Match: \"v2\""}, 200},
      {"not modified since", {"If-Modified-Since: " + date}, 304},
      {"modified since", {"If-Modified-Since: " + earlier}, 200},
      {"obsolete date form", {"If-Modified-Since: Wednesday, 04-Mar-26 05:06:07 GMT"}, 304},
      {"unreadable date", {"If-Modified-Since: yesterday"}, 200},
      // If-None-Match decides alone when both are sent.
      {"tag beats date", {"If-None-Match: \"v2\"", "If-Modified-Since: " + date}, 200},
      {"unmodified since", {"If-Unmodified-Since: " + date}, 200},
      {"modified after", {"If-Unmodified-Since: " + earlier}, 412},
      {"if-match strong", {"If-Match: \"v1\""}, 200},
      {"if-match weak never matches", {"If-Match: W/\"v1\""}, 412},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args;
    // Each header becomes the two curl arguments "-H" and its text, so one case can send several.
    for (const auto& h : c.headers) args.insert(args.end(), {"-H", h});
    auto a = Get(args);
    EXPECT_EQ(a.status, c.status);
    if (c.status == 304) {
      EXPECT_EQ(a.body, "");
      EXPECT_EQ(a.Header("etag"), "\"v1\"");
      EXPECT_EQ(a.Header("content-type"), "");
      // A 304 is decided from the facts alone, without a read of the body.
      EXPECT_EQ(last_read_, 0);
    } else if (c.status == 200) {
      EXPECT_EQ(a.body, data_);
    }
  }
}

// The range survives only an exact match; otherwise the answer is the full 1000 bytes with 200,
// not an error. A date one second later than the modification time fails too, although the body
// has not changed since.
TEST_F(ServeContentTest, IfRangeKeepsOrDropsTheRange) {
  struct Case {
    std::string if_range;
    int status;
  } cases[] = {
      {"\"v1\"", 206},
      {"W/\"v1\"", 200},  // weak tags never satisfy If-Range
      {"\"v0\"", 200},
      {"Wed, 04 Mar 2026 05:06:07 GMT", 206},
      {"Wed, 04 Mar 2026 05:06:08 GMT", 200},  // a date must match exactly
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.if_range);
    auto a = Get({"-r", "0-99", "-H", "If-Range: " + c.if_range});
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body.size(), c.status == 206 ? 100u : 1000u);
  }
}

// -I makes the request a HEAD. The headers describe the range as a GET would get it, with length
// 100, while the body stays unread.
TEST_F(ServeContentTest, HeadSendsTheHeadersOnly) {
  auto a = Get({"-I", "-r", "0-99"});
  EXPECT_EQ(a.status, 206);
  EXPECT_EQ(a.Header("content-length"), "100");
  EXPECT_EQ(a.Header("content-range"), "bytes 0-99/1000");
  EXPECT_EQ(last_read_, 0);  // (curl -I writes the headers where the body would go)
}

// A file's reads that count the bytes copied through memory; the file
// itself is offered to the writer.
class CountingFileReader final : public SeekableReader {
 public:
  explicit CountingFileReader(FileReader& file) : file_(file) {}
  Result<size_t> ReadAt(std::span<char> out, int64_t offset) override {
    auto n = file_.ReadAt(out, offset);
    // Counts the copying path alone; bytes the writer sends from the descriptor do not pass here.
    if (n) copied_ += static_cast<int64_t>(*n);
    return n;
  }
  int FileDescriptor() const override { return file_.FileDescriptor(); }
  int64_t copied_ = 0;

 private:
  // Borrowed, so the file must stay open for as long as this reader is used.
  FileReader& file_;
};

// A body with a file behind it: the socket writer sends the bytes from the
// file itself (nothing copied through memory), a writer that cannot falls
// back to reading blocks; both answer the same bytes, across the pieces a
// long range is sent in, and in multipart answers between the part heads.
TEST(ServeFileTest, FileBodiesGoOutWholeOrInRanges) {
  testing::TempDir dir;
  const std::string path = (dir / "big.bin").string();
  // 5243003 bytes, more than one 4 MiB piece: the whole file goes out as 4194304 and then 1048699,
  // so a wrong offset for the second piece would show.
  const std::string data = Pattern((5 << 20) + 123);
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before any request opens it.
  std::ofstream(path, std::ios::binary) << data;
  const auto size = static_cast<int64_t>(data.size());

  // Starts at -1 so that a later 0 proves the handler ran and copied nothing.
  int64_t copied = -1;
  Router router;
  router.NewGroup("").Any("/file", [&](Request& r, ResponseWriter& w) {
    auto file = FileReader::Open(path);
    // Inside the handler ASSERT records the failure and returns from the lambda alone; the test
    // body goes on.
    ASSERT_TRUE(file);
    CountingFileReader body(**file);
    w.Header().Set("Content-Type", "video/mp4");
    ServeContent(r, w, body, size);
    copied = body.copied_;
  });
  auto server = Server::ListenTcp(router, 0);
  ASSERT_TRUE(server);
  const std::string url = "http://127.0.0.1:" + std::to_string((*server)->port()) + "/file";

  struct Case {
    std::string range;
    int status;
    std::string body;  // empty for the multipart case, checked apart
  } cases[] = {
      {"", 200, data},
      {"100-199", 206, data.substr(100, 100)},
      {"1000-", 206, data.substr(1000)},  // more than one piece
      {"-70000", 206, data.substr(data.size() - 70000)},
      {"1-2,4194300-4194310", 206, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    std::vector<std::string> args;
    if (!c.range.empty()) args = {"-r", c.range};
    auto a = testing::Curl(url, args);
    ASSERT_TRUE(a) << a.error().Text();
    EXPECT_EQ(a->status, c.status);
    if (!c.body.empty()) {
      // Compared inside EXPECT_TRUE so that a mismatch prints the size and not megabytes of text.
      EXPECT_TRUE(a->body == c.body) << a->body.size() << " bytes";
    } else {
      std::string type = a->Header("content-type");
      std::string boundary = type.substr(type.find('=') + 1);
      std::string part = "Content-Type: video/mp4\r\nContent-Range: bytes ";
      // The order of the parts is the order asked. The ranges hold 2 and 11 bytes, far less than
      // the file, so they stay separate parts and do not turn into a full answer.
      std::string want = "--" + boundary + "\r\n" + part + "1-2/" + std::to_string(size) +
                         "\r\n\r\n" + data.substr(1, 2) + "\r\n--" + boundary + "\r\n" + part +
                         "4194300-4194310/" + std::to_string(size) + "\r\n\r\n" +
                         data.substr(4194300, 11) + "\r\n--" + boundary + "--\r\n";
      EXPECT_EQ(a->body, want);
    }
    // Each byte of the body left through the descriptor, in the multipart case as well.
    EXPECT_EQ(copied, 0);

    // The same answer through a writer that keeps it in memory.
    Request r;
    // Built by hand, with the Range header that curl would have sent, so both writers get the same
    // question.
    r.method = "GET";
    if (!c.range.empty()) r.headers.Set("Range", "bytes=" + c.range);
    auto file = FileReader::Open(path);
    ASSERT_TRUE(file);
    CountingFileReader body(**file);
    RecordingResponseWriter w;
    ServeContent(r, w, body, size);
    EXPECT_EQ(w.StatusCode(), c.status);
    if (!c.body.empty()) {
      EXPECT_TRUE(w.body() == c.body) << w.body().size() << " bytes";
      // This writer does not send from a descriptor, so the whole range must have come through
      // ReadAt, and no more than that.
      EXPECT_EQ(body.copied_, static_cast<int64_t>(c.body.size()));
    }
  }
}

// A descriptor the kernel cannot send from (here a pipe) leaves the answer
// to the copying path, whole.
TEST(ServeFileTest, UnsendableDescriptorsAreCopied) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  // Offers the pipe as its descriptor but reads from memory. Nothing is written to the pipe, so
  // the right bytes can come only from ReadAt.
  struct PipeBacked final : SeekableReader {
    CountingReader* bytes;
    int fd;
    Result<size_t> ReadAt(std::span<char> out, int64_t offset) override {
      return bytes->ReadAt(out, offset);
    }
    int FileDescriptor() const override { return fd; }
  };
  // More than three blocks of 64 KiB: full reads take 65536 three times and then 3392, so the
  // fallback is tested across block borders.
  const std::string data = Pattern(200000);
  Router router;
  router.NewGroup("").Get("/file", [&](Request& r, ResponseWriter& w) {
    CountingReader bytes(data);
    PipeBacked body;
    body.bytes = &bytes;
    body.fd = pipe_fds[0];
    ServeContent(r, w, body, static_cast<int64_t>(data.size()));
  });
  auto server = Server::ListenTcp(router, 0);
  ASSERT_TRUE(server);
  const std::string url = "http://127.0.0.1:" + std::to_string((*server)->port()) + "/file";
  auto whole = testing::Curl(url);
  ASSERT_TRUE(whole) << whole.error().Text();
  EXPECT_TRUE(whole->body == data) << whole->body.size() << " bytes";
  // A start other than 0 shows that the range's offset survives the switch from the descriptor to
  // copying.
  auto part = testing::Curl(url, {"-r", "100-150099"});
  ASSERT_TRUE(part) << part.error().Text();
  EXPECT_EQ(part->status, 206);
  EXPECT_TRUE(part->body == data.substr(100, 150000)) << part->body.size() << " bytes";
  (*server)->Close();
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

// A server stopped while an answer is still going out of a file (the peer
// reads nothing, so the sending waits on a full socket) ends that answer;
// the broken pipe is an error of the send, not a signal that ends the
// process.
TEST(ServeFileTest, StoppingMidFileEndsTheAnswerOnly) {
  testing::TempDir dir;
  const std::string path = (dir / "sparse.bin").string();
  // 64 MiB is meant to be far more than the socket buffers take, so the send is still under way
  // when the server is closed.
  const int64_t size = int64_t{64} << 20;
  {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Sets the length without writing data; the file reads as zeros.
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
  }
  Router router;
  router.NewGroup("").Get("/file", [&](Request& r, ResponseWriter& w) {
    auto file = FileReader::Open(path);
    ASSERT_TRUE(file);
    ServeContent(r, w, **file, size);
  });
  auto server = Server::ListenTcp(router, 0);
  ASSERT_TRUE(server);
  // A bare socket in place of curl, because this client has to stop reading partway, and curl
  // would drain the answer.
  int fd = test::ConnectTcp((*server)->port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(test::SendText(fd, "GET /file HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  test::RawReader reader(fd);
  ASSERT_TRUE(reader.More());  // the head is out: the body follows from the file
  (*server)->Close();
  ::close(fd);

  // A second server over the same router shows that the process outlived the broken send and that
  // requests are still answered.
  auto again = Server::ListenTcp(router, 0);
  ASSERT_TRUE(again);
  auto a = testing::Curl("http://127.0.0.1:" + std::to_string((*again)->port()) + "/file",
                         {"-r", "0-9"});
  ASSERT_TRUE(a) << a.error().Text();
  // The string is built by count, since a literal would end at its first zero byte.
  EXPECT_EQ(a->body, std::string(10, '\0'));
}

TEST(ParseRangeHeaderTest, EdgesOfTheSyntax) {
  using Kind = RangeRequest::Kind;
  struct Case {
    std::string header;
    Kind kind;
    std::vector<std::pair<int64_t, int64_t>> spans;
  } cases[] = {
      {"", Kind::kNone, {}},
      {"items=0-1", Kind::kNone, {}},
      {"Bytes=0-1", Kind::kRanges, {{0, 1}}},
      {"bytes= 1-2 ,, 4-", Kind::kRanges, {{1, 2}, {4, 9}}},
      {"bytes=,", Kind::kNone, {}},
      {"bytes=-0", Kind::kUnsatisfiable, {}},
      {"bytes=-", Kind::kNone, {}},
      {"bytes=9223372036854775807-", Kind::kUnsatisfiable, {}},
      {"bytes=9223372036854775808-", Kind::kNone, {}},  // past 64 bits: unreadable
      {"bytes=0-18446744073709551617", Kind::kNone, {}},
      {"bytes=+1-2", Kind::kNone, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    auto r = ParseRangeHeader(c.header, 10);
    EXPECT_EQ(r.kind, c.kind);
    // Stops before the loop below indexes two lists of different length.
    ASSERT_EQ(r.spans.size(), c.spans.size());
    for (size_t i = 0; i < c.spans.size(); ++i) {
      EXPECT_EQ(r.spans[i].first, c.spans[i].first);
      EXPECT_EQ(r.spans[i].last, c.spans[i].second);
    }
  }
}

// Three date spellings and surrounding blanks are read, while writing uses the first spelling. The
// two-digit year 94 means 1994 here.
TEST(HttpDateTest, ThreeFormsReadOneWritten) {
  const TimePoint want = std::chrono::sys_days(std::chrono::year(1994) / 11 / 6) + 8h + 49min + 37s;
  EXPECT_EQ(FormatHttpDate(want), "Sun, 06 Nov 1994 08:49:37 GMT");
  for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994", " Sun, 06 Nov 1994 08:49:37 GMT "}) {
    SCOPED_TRACE(text);
    auto t = ParseHttpDate(text);
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, want);
  }
  // Each text breaks one rule: empty, a day the month lacks, a weekday that does not fit the date,
  // hour 24, a zone other than GMT, and a day without its leading zero.
  for (const char* bad : {"", "Sun, 31 Feb 1994 08:49:37 GMT", "Mon, 06 Nov 1994 08:49:37 GMT",
                          "Sun, 06 Nov 1994 24:00:00 GMT", "Sun, 06 Nov 1994 08:49:37 UTC",
                          "Sun, 6 Nov 1994 08:49:37 GMT"}) {
    EXPECT_FALSE(ParseHttpDate(bad)) << bad;
  }
}

// Both type and kind have to agree: image/png is shown inline as "image" but not as "file", and an
// empty kind leaves the decision to the type. Case and parameters of the type do not matter. SVG
// is refused although it is an image, since it can carry script.
TEST(MediaHeadersTest, OnlyScriptFreeTypesAreInline) {
  struct Case {
    std::string type;
    std::string kind;
    bool inline_;
  } cases[] = {
      {"image/png", "image", true},
      {"IMAGE/JPEG; charset=x", "", true},
      {"image/gif", "", true},
      {"image/webp", "", true},
      {"video/mp4", "video", true},
      {"audio/x-m4a", "audio", true},
      {"image/svg+xml", "image", false},
      {"text/html", "", false},
      {"application/xml", "", false},
      {"image/tiff", "image", false},
      {"video/", "", false},
      {"", "", false},
      {"image/png", "file", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.kind);
    EXPECT_EQ(ServesInline(c.type, c.kind), c.inline_);
    Headers h;
    SetStoredMediaHeaders(h, c.type, c.kind);
    // The disposition must follow ServesInline, while the two headers checked after it are
    // expected on inline and attachment answers alike.
    EXPECT_EQ(h.Get("Content-Disposition"), c.inline_ ? "inline" : "attachment");
    EXPECT_EQ(h.Get("Content-Security-Policy"), "sandbox");
    EXPECT_EQ(h.Get("X-Content-Type-Options"), "nosniff");
  }
}

}  // namespace
}  // namespace zolvex::http
