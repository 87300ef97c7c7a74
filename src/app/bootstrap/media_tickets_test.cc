/*
 * Drives the ticket route through in-process requests, with real files in a temporary folder
 * behind it. FolderFiles replaces the services with a ticket map filled by hand and a switch for
 * the playback copy. The fixture stores 1000 letters as the original and 300 times 'P' as the
 * copy, so the body alone shows which of them was sent. The tests go through ranges, the choice of
 * the copy, inline display and refusals.
 */
#include "app/bootstrap/media_tickets.h"

#include <gtest/gtest.h>

#include <map>

#include "base/kernel/files.h"
#include "base/testing/temp_dir.h"
#include "media/playback/service.h"
#include "system/http/in_process.h"

namespace zolvex::bootstrap {
namespace {

// The port over files of a folder; tickets and playback states by hand.
class FolderFiles final : public MediaFiles {
 public:
  explicit FolderFiles(std::filesystem::path dir) : dir_(std::move(dir)) {}
  bool HasTickets() const override { return true; }
  std::optional<MediaTicketInfo> Lookup(std::string_view t) override {
    auto it = tickets.find(std::string(t));
    if (it == tickets.end()) return std::nullopt;
    return it->second;
  }
  bool HasPlayback() const override { return true; }
  Result<OpenedMedia> OpenPlayback(std::string_view, std::string_view id) override {
    // It has to be this very error; the handler answers another one with 500 and does not fall
    // back.
    if (!playback_ready) return Fail(playback::ErrPlaybackNotReady);
    return Open(std::string(id) + ".playback");
  }
  Result<OpenedMedia> OpenStored(std::string_view, std::string_view id) override {
    return Open(std::string(id));
  }

  std::map<std::string, MediaTicketInfo> tickets;
  // False by default, so the fixture's playback ticket gets the stored file unless a test flips
  // this.
  bool playback_ready = false;
  std::string kind = "video";

 private:
  Result<OpenedMedia> Open(const std::string& name) {
    auto path = dir_ / name;
    // The handler turns a failed stored open into 404.
    if (!PathExists(path)) return Fail(Error::FromErrno(ENOENT, "open"));
    OpenedMedia m;
    auto reader = http::FileReader::Open(path.string());
    if (!reader) return Fail(reader.error());
    m.body = std::move(*reader);
    m.size = static_cast<int64_t>(std::filesystem::file_size(path));
    // Differs from the ticket's video/quicktime, so a wrong order of preference between the two
    // would show in Content-Type.
    m.mime_type = "image/png";
    m.kind = kind;
    return m;
  }
  std::filesystem::path dir_;
};

class MediaTicketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Byte i is 'a' + i % 26, which makes a shifted slice visible: byte 990 is 'c', since 990 = 38
    // * 26 + 2.
    for (int i = 0; i < 1000; ++i) content_.push_back(static_cast<char>('a' + i % 26));
    ASSERT_TRUE(WriteFileAtomic(tmp_ / "r1", content_));
    ASSERT_TRUE(WriteFileAtomic(tmp_ / "r1.playback", std::string(300, 'P')));
    // The blanks around the type exercise the trimming; the range test expects it without them.
    // "r1.mp4" is the name in the URL, while the file on disk is "r1".
    files_.tickets[ticket_] = {"u1", "r1", "playback", "r1.mp4", " video/quicktime "};
  }
  http::InProcessResponse Get(std::string method, std::string target,
                              std::vector<std::pair<std::string, std::string>> headers = {},
                              std::string remote = "127.0.0.1:4000") {
    // A local class cannot use the fixture's members directly, so the port is passed in through a
    // field.
    struct H final : http::Handler {
      MediaFiles* files;
      void Serve(http::Request& r, http::ResponseWriter& w) const override {
        // The empty environment keeps variables of the machine that runs the tests out of the
        // origin check.
        ServeLoopbackMediaTicket(r, w, files, FixedEnv({}));
      }
    } h;
    h.files = &files_;
    http::InProcessRequest req;
    req.method = std::move(method);
    req.target = std::move(target);
    req.headers = std::move(headers);
    req.remote_addr = std::move(remote);
    return http::CallInProcess(h, req);
  }

  testing::TempDir tmp_;
  std::string content_;
  // Takes its folder from tmp_, so it must stay declared after it.
  FolderFiles files_{tmp_.path()};
  std::string ticket_ = std::string(64, 't');
};

TEST_F(MediaTicketTest, RangeGivesPartialContentAndConditionalsAreIgnored) {
  // In plain HTTP, If-None-Match "*" on an existing file means 304; the 206 shows that the header
  // was dropped.
  auto r = Get("GET", "/media/" + ticket_ + "/r1.mp4",
               {{"Range", "bytes=0-99"},
                {"If-None-Match", "*"},
                {"If-Modified-Since", "Mon, 01 Jan 2100 00:00:00 GMT"}});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, content_.substr(0, 100));
  EXPECT_EQ(r.headers.Get("Content-Range"), "bytes 0-99/1000");
  EXPECT_EQ(r.headers.Get("Content-Type"), "video/quicktime");
  EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store");
  EXPECT_EQ(r.headers.Get("Accept-Ranges"), "bytes");

  auto whole = Get("GET", "/media/" + ticket_ + "/r1.mp4", {{"If-None-Match", "*"}});
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, content_);
  // A suffix range asks for the last 10 bytes, offsets 990 to 999.
  auto tail = Get("GET", "/media/" + ticket_ + "/r1.mp4", {{"Range", "bytes=-10"}});
  EXPECT_EQ(tail.body, content_.substr(990));
  // The last offset is 999, so a range from 1000 holds nothing, and the answer names only the
  // total length.
  auto beyond = Get("GET", "/media/" + ticket_ + "/r1.mp4", {{"Range", "bytes=1000-"}});
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.headers.Get("Content-Range"), "bytes */1000");
}

TEST_F(MediaTicketTest, ReadyPlaybackCopyIsServedAsMp4) {
  files_.playback_ready = true;
  auto r = Get("GET", "/media/" + ticket_ + "/r1.mp4");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, std::string(300, 'P'));
  // The ticket still says video/quicktime; the handler overrides it because the copy is a
  // different file.
  EXPECT_EQ(r.headers.Get("Content-Type"), "video/mp4");
  auto head = Get("HEAD", "/media/" + ticket_ + "/r1.mp4");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
}

// Both type and kind count: an SVG can carry script and is refused by type, while a PNG of kind
// "file" is refused by kind alone.
TEST_F(MediaTicketTest, OnlyScriptFreeMediaAreShownInline) {
  struct Case {
    std::string mime, kind, disposition;
  } cases[] = {
      {"video/quicktime", "video", "inline"},
      {"image/svg+xml", "image", "attachment"},
      {"text/html", "file", "attachment"},
      {"image/png", "file", "attachment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mime + " " + c.kind);
    // Set on the ticket, since its type beats the record's as long as no playback copy is served.
    files_.tickets[ticket_].mime_type = c.mime;
    files_.kind = c.kind;
    auto r = Get("GET", "/media/" + ticket_ + "/r1.mp4");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.Get("Content-Disposition"), c.disposition);
    EXPECT_EQ(r.headers.Get("Content-Security-Policy"), "sandbox");
    EXPECT_EQ(r.headers.Get("X-Content-Type-Options"), "nosniff");
  }
}

TEST_F(MediaTicketTest, Refusals) {
  struct Case {
    std::string method, target, remote, origin;
    int status;
    std::string body;
  };
  std::string good = "/media/" + ticket_ + "/r1.mp4";
  // Each row breaks one check and keeps the rest valid, so the status and text show which check
  // refused.
  const Case cases[] = {
      {"GET", good, "10.0.0.2:4000", "", 403, "forbidden\n"},
      {"GET", good, "127.0.0.1:1", "http://evil.example", 403, "forbidden\n"},
      {"POST", good, "127.0.0.1:1", "", 405, "method not allowed\n"},
      {"GET", "/media/" + std::string(64, 'u') + "/r1.mp4", "127.0.0.1:1", "", 403,
       "invalid or expired media ticket\n"},
      {"GET", "/media/" + ticket_ + "/other.mp4", "127.0.0.1:1", "", 404, "404 page not found\n"},
      {"GET", good + "/extra", "127.0.0.1:1", "", 404, "404 page not found\n"},
      {"GET", "/media/" + ticket_, "127.0.0.1:1", "", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.origin.empty()) headers.emplace_back("Origin", c.origin);
    auto r = Get(c.method, c.target, headers, c.remote);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    EXPECT_EQ(r.headers.Get("X-Content-Type-Options"), "nosniff");
  }
  EXPECT_EQ(Get("POST", good).headers.Get("Allow"), "GET, HEAD");
  // The loopback origin is accepted although the environment names none.
  auto pre = Get("OPTIONS", good, {{"Origin", "http://127.0.0.1:5173"}});
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.headers.Get("Access-Control-Allow-Methods"), "GET, HEAD, OPTIONS");
  EXPECT_EQ(pre.headers.Get("Access-Control-Allow-Origin"), "http://127.0.0.1:5173");
}

}  // namespace
}  // namespace zolvex::bootstrap
