// The tests' own HTTP reader takes answers the same however their bytes
// arrive: in one read, byte by byte, or cut inside a line's end.
#include "system/http/test_client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace zolvex::http {
namespace {

// Writes `pieces` to one end of a socket pair with a pause between them, so
// the reader at the other end sees them in separate reads; then closes it.
class Feed {
 public:
  explicit Feed(std::vector<std::string> pieces) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    read_fd_ = fds[0];
    writer_ = std::jthread([fd = fds[1], pieces = std::move(pieces)] {
      for (const std::string& p : pieces) {
        (void)test::SendText(fd, p);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      ::close(fd);
    });
  }
  ~Feed() {
    // Assigning an empty jthread joins the writer, so the read end stays open until the last piece
    // is out. The test has to read to the end, because a piece larger than the socket's buffer is
    // written only as fast as the reader takes it.
    writer_ = {};
    ::close(read_fd_);
  }
  int fd() const { return read_fd_; }

 private:
  int read_fd_ = -1;
  std::jthread writer_;
};

// `text` cut at each of `cuts` (offsets in ascending order).
std::vector<std::string> Cut(const std::string& text, std::vector<size_t> cuts) {
  // The cuts must not run backwards, since `c - from` is unsigned. "abcde" cut at 2 and 3 gives
  // "ab", "c" and "de".
  std::vector<std::string> out;
  size_t from = 0;
  for (size_t c : cuts) {
    out.push_back(text.substr(from, c - from));
    from = c;
  }
  out.push_back(text.substr(from));
  return out;
}

TEST(TestClientTest, AnswersReadTheSameHoweverTheirBytesArrive) {
  const std::string big(3 * 1024 * 1024 + 7, 'x');
  // The first line has its \r at offset 15 and its \n at 16, the second at 34 and 35, so cuts at
  // 16 and 35 fall between the two.
  const std::string sized = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A: 1\r\n\r\nhello";
  const std::string chunked =
      "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n"
      "4\r\ndefg\r\n0\r\n\r\n";
  // The case that uses this expects just the 200 after it: the reader has to pass over an interim
  // answer.
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  const std::string large =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big;
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::pair<int, std::string>> answers;  // status, body, in order
  };
  const std::vector<Case> cases = {
      {"whole", {sized}, {{200, "hello"}}},
      {"a line's end cut in two", Cut(sized, {16, 35}), {{200, "hello"}}},
      {"body cut", Cut(sized, {sized.size() - 3}), {{200, "hello"}}},
      {"byte by byte",
       [&] {
         // Offsets 1 to 50 of these 51 bytes, which leaves one byte in each piece.
         std::vector<size_t> all;
         for (size_t i = 1; i < sized.size(); ++i) all.push_back(i);
         return Cut(sized, all);
       }(),
       {{200, "hello"}}},
      {"chunked, its sizes cut", Cut(chunked, {52, 56, 63, 66}), {{201, "abcdefg"}}},
      {"interim then answer", {interim + sized}, {{200, "hello"}}},
      {"two answers in one read", {sized + chunked}, {{200, "hello"}, {201, "abcdefg"}}},
      {"second answer cut after the first body",
       Cut(sized + chunked, {sized.size() + 1}),
       {{200, "hello"}, {201, "abcdefg"}}},
      {"a large body in many reads", Cut(large, {10, 1000, 70000, 2000000}), {{200, big}}},
      {"a large body, then an answer", {large + sized}, {{200, big}, {200, "hello"}}},
  };
  for (const Case& c : cases) {
    Feed feed(c.pieces);
    // One reader serves all answers of a case, so bytes of the second answer that came with the
    // first must not be lost between reads.
    test::RawReader reader(feed.fd());
    for (const auto& [status, body] : c.answers) {
      test::RawResponse r = reader.Read();
      EXPECT_TRUE(r.complete) << c.name;
      EXPECT_EQ(r.status, status) << c.name;
      EXPECT_EQ(r.body.size(), body.size()) << c.name;
      // A plain comparison keeps a failure from printing a body of 3 MiB.
      EXPECT_TRUE(r.body == body) << c.name;
    }
    EXPECT_EQ(reader.Rest(), "") << c.name;
  }
}

TEST(TestClientTest, LinesPiecesAndTheRestComeInOrder) {
  // The pieces are "one\r", "\n", "two\r\nAB", "CD" and "EFthe rest", so the first line and the
  // first four bytes each span two reads.
  Feed feed(Cut("one\r\ntwo\r\nABCDEFthe rest", {4, 5, 12, 14}));
  test::RawReader reader(feed.fd());
  EXPECT_EQ(reader.Line(), "one");
  EXPECT_EQ(reader.Line(), "two");
  EXPECT_EQ(reader.Bytes(4), "ABCD");
  EXPECT_EQ(reader.Bytes(2), "EF");
  EXPECT_EQ(reader.Rest(), "the rest");
  // Once the stream has ended, a line or a byte count gives no value, which differs from an empty
  // line.
  EXPECT_EQ(reader.Line(), std::nullopt);
  EXPECT_EQ(reader.Bytes(1), std::nullopt);
}

}  // namespace
}  // namespace zolvex::http
