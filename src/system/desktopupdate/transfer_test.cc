// The updater's transfers against loopback TLS fakes of the feed host and
// two download mirrors: feed limits and redirects, resumed ranges, answers
// that do not fit the request, stalls and crawls on a fake clock, and the
// checks before a download counts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>

#include "base/kernel/files.h"
#include "base/kernel/text.h"
#include "base/testing/fake_clock.h"
#include "base/testing/fake_http_server.h"
#include "base/testing/refused_port.h"
#include "base/testing/temp_dir.h"
#include "base/testing/test_certificate.h"
#include "system/desktopupdate/engine.h"
#include "system/desktopupdate/errors.h"
#include "system/desktopupdate/update_test_support.h"
#include "system/outbound/host_lookup.h"

namespace zolvex::desktopupdate {
namespace {

using std::chrono::milliseconds;
using testing::FakeClock;
using testing::FakeHttpServer;
using testing::FakeRequest;
using testing::FakeResponse;
using testing::TempDir;

// Fills the string from a linear congruential generator whose uint32_t state wraps on overflow.
// Bits 16 to 23 of each state become one byte. The same seed gives the same bytes on each run, and
// a shorter result is a prefix of a longer one, so two artifacts that must differ need different
// seeds.
std::string Bytes(size_t n, uint32_t seed = 7) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245 + 12345;
    s[i] = static_cast<char>(seed >> 16);
  }
  return s;
}

// The start of a "bytes=N-" request, or -1.
int64_t RangeStart(const FakeRequest& r) {
  // Only the open-ended form counts. "bytes=100-" has 10 characters: 6 go for the prefix and 1 for
  // the dash, which leaves "100". A closed range such as "bytes=0-99" and an absent header both
  // give -1.
  std::string range = r.Header("Range");
  if (!range.starts_with("bytes=") || !range.ends_with("-")) return -1;
  return ParseDecimalInt(range.substr(6, range.size() - 7)).value_or(-1);
}

// A download host that answers ranges as it should.
FakeResponse Serve(const std::string& data, const FakeRequest& r) {
  // An absent range and an offset of 0 both get the whole body with status 200. For 200 bytes and
  // "bytes=100-" the answer is 206 with the last 100 bytes and "bytes 100-199/200". The offset
  // must not exceed the data size, because substr throws past the end.
  int64_t start = RangeStart(r);
  if (start <= 0) return FakeResponse::Text(200, data);
  FakeResponse resp = FakeResponse::Text(206, data.substr(start));
  resp.headers.emplace_back("Content-Range", "bytes " + std::to_string(start) + "-" +
                                                 std::to_string(data.size() - 1) + "/" +
                                                 std::to_string(data.size()));
  return resp;
}

// Owns the servers, clock, keys and directory that an engine from MakeEngine works with. Tests
// script the servers with handlers, plant partial files where needed, run one engine call, and
// then read requests, files, log and snapshot to see which path it took.
class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "tls");
    certs_ = testing::MakeTestCertificates(dir_.path() / "tls", {"127.0.0.1"});
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with a server
    // that lacks its certificate.
    ASSERT_FALSE(certs_.ca_file.empty());
    for (FakeHttpServer* s : {&feed_, &mirror_a_, &mirror_b_}) {
      ASSERT_TRUE(s->EnableTls(certs_.cert_file, certs_.key_file));
    }
    // Built after the certificates because it takes the CA file that signed them. It also gets a
    // pointer to own_ports_, which is declared before network_ and so is destroyed after it.
    network_ = LoopbackTestNetwork(certs_.ca_file, &own_ports_);
  }

  // Lets go the handlers still blocked in a stall before the servers are destroyed. The flag is
  // set under the mutex, so a handler cannot test it and then miss the notification.
  void TearDown() override {
    {
      std::lock_guard lock(stall_mu_);
      released_ = true;
    }
    stall_cv_.notify_all();
  }

  // Builds an engine on the fixture's directory, feed and key. Engines made in one test share the
  // data directory, so partial files and log lines carry over from one to the next. The options
  // hold pointers and a lambda into the fixture, so the engine must not outlive it.
  std::unique_ptr<Engine> MakeEngine(const Clock* clock = nullptr) {
    EngineOptions o;
    o.current_version = "v1.0.0";
    o.data_dir = (dir_.path() / "data").string();
    fs::create_directories(o.data_dir);
    o.staging_root = (dir_.path() / "data" / "cache" / "updates").string();
    o.feed_url = feed_.URL("/zolvex/desktop-update-v2.json");
    o.public_key = publisher_.PublicKeyBase64();
    o.locale = "en_US.UTF-8";
    o.timezone = "UTC";
    o.client = outbound::HttpClient(network_->PolicyTransport(), nullptr, Duration::zero());
    UpdateHosts hosts;
    hosts.update_mirror = "127.0.0.1";  // the port is not part of the allow-list
    o.hosts = hosts;
    // Records the attempt number and asks for no delay. Tests read the list to see how many
    // retries happened, and a retry adds nothing to the fake clock's time.
    o.retry_backoff = [this](int n) {
      std::lock_guard lock(backoff_mu_);
      backoffs_.push_back(n);
      return Duration::zero();
    };
    o.locate = [] { return Result<Target>(Target{}); };
    o.clock = clock ? clock : &clock_;
    return std::make_unique<Engine>(std::move(o));
  }

  // Describes `data` truthfully, with its real digest and size, so a test that wants a mismatch
  // changes the answer or the artifact afterwards. The list must hold at least one address,
  // because front() on an empty vector is undefined.
  PlatformArtifact Artifact(const std::string& data, std::vector<std::string> urls) {
    PlatformArtifact a;
    a.urls = std::move(urls);
    a.url = a.urls.front();
    a.sha256 = ToUpperAscii(Sha256Hex(data));  // either case counts
    a.size = static_cast<int64_t>(data.size());
    return a;
  }

  // Mirrors the engine's naming: downloads/<digest>.part under the staging root. The digest is
  // used as Sha256Hex returns it, while Artifact passes it in upper case, so the resume tests also
  // depend on the engine bringing both to one spelling.
  fs::path Partial(const std::string& data) {
    return dir_.path() / "data" / "cache" / "updates" / "downloads" / (Sha256Hex(data) + ".part");
  }
  // Plants what an earlier, interrupted download would have left. The temporary stream closes at
  // the end of the statement, so the content is on disk before an engine looks for it, and an
  // existing partial is truncated first.
  void WritePartial(const std::string& data, std::string_view content) {
    fs::create_directories(Partial(data).parent_path());
    std::ofstream(Partial(data), std::ios::binary) << content;
  }
  std::string Log() {
    auto text = ReadFile(dir_.path() / "data" / "update.log");
    return text ? *text : "";
  }
  // A missing file reads as "<missing>" rather than as an empty string, so a failed comparison
  // shows which of the two it was.
  std::string Read(const fs::path& p) {
    auto text = ReadFile(p);
    return text ? *text : "<missing>";
  }
  fs::path Destination() { return dir_.path() / "update.zip"; }

  // Streams the first `n` bytes of `data` and then sends nothing more until
  // the server stops.
  FakeResponse Stalling(const std::string& data, size_t n) {
    FakeResponse r;
    r.status = 200;
    // Announces the full size although only `n` bytes follow, so with `n` below that size the
    // client keeps waiting for the rest instead of taking the body as complete.
    r.content_length = static_cast<int64_t>(data.size());
    // The head is copied into the closure, because the lambda runs after this function has
    // returned. The wait ends when TearDown sets released_ or when the server's stop token fires.
    r.stream = [this, head = data.substr(0, n)](testing::ResponseWriter& w) {
      w.Write(head);
      std::unique_lock lock(stall_mu_);
      stall_cv_.wait(lock, w.stop_token(), [&] { return released_; });
    };
    return r;
  }

  // Waits (bounded) until the first `bytes` of a stalling answer arrived, so
  // the clock moves only once the body is being watched.
  void WaitForBytes(Engine& engine, int64_t bytes, const std::atomic<bool>& done) {
    // The deadline is in real time, since the fake clock stands still here. It keeps a broken
    // transfer from hanging the driver thread; on expiry the function simply returns.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::unique_lock lock(stall_mu_);
    while (!done && engine.Snapshot().downloaded_bytes < bytes &&
           std::chrono::steady_clock::now() < deadline) {
      // No one signals the arrival of bytes, so this is a 20 ms poll that gives up the mutex while
      // it sleeps.
      stall_cv_.wait_for(lock, milliseconds(20));
    }
  }

  TempDir dir_;
  testing::TestCertificates certs_;
  // Time moves on this clock only when a test advances it. Without that, idle and head limits
  // never expire, however slow the machine is.
  FakeClock clock_;
  TestPublisher publisher_;
  outbound::OwnPorts own_ports_;
  std::unique_ptr<outbound::Network> network_;
  std::mutex backoff_mu_;
  std::vector<int> backoffs_;
  std::mutex stall_mu_;
  // The _any variant is needed for the wait overload that takes a stop token.
  std::condition_variable_any stall_cv_;
  // Guarded by stall_mu_.
  bool released_ = false;
  // The servers are declared last and so destroyed first, while the mutex and condition variable
  // used by their handlers still exist.
  FakeHttpServer feed_;
  FakeHttpServer mirror_a_;
  FakeHttpServer mirror_b_;
};

std::string Payload() {
  return R"({"schema":2,"version":"v1.1.0","commit":")" + std::string(40, 'c') +
         R"(","platforms":{"linux-amd64":{"urls":["https://127.0.0.1/zolvex/a.zip"],"sha256":")" +
         std::string(64, 'a') + R"(","size":10}}})";
}

TEST_F(TransferTest, FeedOfExactlyTheLimitIsReadAndOneByteMoreIsRefusedOnce) {
  std::string doc = publisher_.Envelope(Payload());
  // JSON permits trailing spaces, so padding reaches the exact byte count without changing the
  // document. The envelope must be shorter than the limit, or the subtraction would wrap around.
  std::string body = doc + std::string(kFeedBodyLimit - doc.size(), ' ');
  feed_.Handle("/zolvex/desktop-update-v2.json",
               [&](const FakeRequest&) { return FakeResponse::Text(200, body); });
  auto engine = MakeEngine();
  auto feed = engine->FetchFeed(Context::Background());
  ASSERT_TRUE(feed) << feed.error().Text();
  EXPECT_EQ(feed->payload.version, "v1.1.0");
  EXPECT_EQ(feed_.Requests().back().Header("User-Agent"), "Zolvex-Desktop-Updater/v1.0.0");

  // The handler holds `body` by reference, so the next request gets limit + 1 bytes. The change
  // falls between two fetches, when no request is being answered.
  body += " ";
  auto over = engine->FetchFeed(Context::Background());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Text(), "更新信息过大");
  // One request for each fetch: a body over the limit would be just as long on the next try.
  EXPECT_EQ(feed_.RequestCount(), 2u);  // not retried
}

TEST_F(TransferTest, FeedFollowsSevenRedirectsButNotAnEighthNorOneToHttp) {
  std::string doc = publisher_.Envelope(Payload());
  // The feed path has its own handler below, so this one sees only the /hop/ paths, and substr(5)
  // leaves the number after "/hop/".
  feed_.SetDefault([&](const FakeRequest& r) {
    // /hop/<n> leads to /hop/<n+1>; /hop/7 answers.
    int n = std::stoi(r.path.substr(5));
    if (r.path.starts_with("/hop/") && n < 7) {
      return FakeResponse::Redirect(302, feed_.URL("/hop/" + std::to_string(n + 1)));
    }
    return FakeResponse::Text(200, doc);
  });
  feed_.Handle("/zolvex/desktop-update-v2.json", [&](const FakeRequest&) {
    return FakeResponse::Redirect(302, feed_.URL("/hop/1"));
  });
  auto engine = MakeEngine();
  auto seven = engine->FetchFeed(Context::Background());
  ASSERT_TRUE(seven) << seven.error().Text();
  // The feed path and /hop/1 to /hop/7 make 8 requests joined by 7 redirects.
  EXPECT_EQ(feed_.RequestCount(), 8u);

  feed_.Handle("/zolvex/desktop-update-v2.json", [&](const FakeRequest&) {
    // Entering at /hop/0 makes the chain one longer. The feed path and /hop/0 to /hop/6 are 8
    // requests, and the answer of /hop/6 is the eighth redirect, which is refused before /hop/7 is
    // asked.
    return FakeResponse::Redirect(302, feed_.URL("/hop/0"));
  });
  auto eight = engine->FetchFeed(Context::Background());
  ASSERT_FALSE(eight);
  EXPECT_EQ(eight.error().Text(), "重定向次数过多");
  EXPECT_EQ(PublicError(eight.error()), "重定向次数过多");
  EXPECT_EQ(feed_.RequestCount(), 16u);  // eight requests, no retry

  // The same host, port and path as the feed, so the scheme alone is the reason for the refusal.
  std::string plain = "http://" + feed_.HostPort() + "/zolvex/desktop-update-v2.json";
  feed_.Handle("/zolvex/desktop-update-v2.json",
               [&](const FakeRequest&) { return FakeResponse::Redirect(302, plain); });
  auto http = engine->FetchFeed(Context::Background());
  ASSERT_FALSE(http);
  EXPECT_EQ(http.error().Text(), "更新地址必须使用 HTTPS");
  // Just one more than 16: the plain address was refused without being asked, and the fetch was
  // not repeated.
  EXPECT_EQ(feed_.RequestCount(), 17u);
}

TEST_F(TransferTest, FeedServerErrorsAreTriedThreeTimes) {
  feed_.SetDefault([](const FakeRequest&) { return FakeResponse::Text(503, "busy"); });
  auto engine = MakeEngine();
  auto r = engine->FetchFeed(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrServerUnavailable));
  EXPECT_EQ(feed_.RequestCount(), 3u);
  // Two waits for three attempts, as none follows the last one.
  EXPECT_EQ(backoffs_, (std::vector<int>{1, 2}));
  EXPECT_NE(Log().find("check attempt=3 failed: HTTP 503"), std::string::npos);
}

TEST_F(TransferTest, FeedThatNeverAnswersIsGivenUpAfterItsLimitOnTheEngineClock) {
  std::atomic<int> calls = 0;
  feed_.SetDefault([&](const FakeRequest&) {
    ++calls;
    std::unique_lock lock(stall_mu_);
    // The 30 seconds here are real time and only bound the handler if the test goes wrong. The
    // limit under test runs on clock_, and a request that has been given up stays parked here
    // until TearDown.
    stall_cv_.wait_for(lock, std::chrono::seconds(30), [&] { return released_; });
    return FakeResponse::Text(500, "");
  });
  auto engine = MakeEngine();
  std::atomic<bool> done = false;
  std::atomic<bool> early = false;
  // Plays one round per attempt: wait until the server has the request, wait until its timer
  // sleeps on the clock, move 29 s, check, then move the last second. Advancing before the timer
  // sleeps would let the time pass unseen by that attempt.
  std::jthread driver([&] {
    for (int attempt = 1; attempt <= 3 && !done; ++attempt) {
      while (!done && calls < attempt) {
        std::unique_lock lock(stall_mu_);
        stall_cv_.wait_for(lock, milliseconds(20));
      }
      // A second short of the limit the request still waits.
      if (!clock_.WaitForSleepers(1)) return;
      clock_.Advance(std::chrono::seconds(29));
      if (!clock_.WaitForSleepers(1)) return;
      // After 29 s the fetch must neither have ended nor have sent its next request. Either would
      // mean a limit shorter than 30 s.
      if (done || calls != attempt) early = true;
      clock_.Advance(std::chrono::seconds(1));
    }
  });
  auto r = engine->FetchFeed(Context::Background());
  done = true;
  // The driver has to be finished before `early` is read, or it might still set the flag.
  driver.join();
  ASSERT_FALSE(r);
  EXPECT_FALSE(early);
  EXPECT_TRUE(r.error().Is(kErrNetworkIdle)) << FailureCauseText(r.error());
  EXPECT_EQ(calls, 3);  // a time-out is worth another try
  EXPECT_EQ(backoffs_, (std::vector<int>{1, 2}));
}

TEST_F(TransferTest, ForgedFeedIsUnverified) {
  // Has its own key pair, while the engine was given the key of publisher_. The payload is the one
  // accepted in the other feed tests, so only the signature can be at fault.
  TestPublisher stranger;
  feed_.SetDefault(
      [&](const FakeRequest&) { return FakeResponse::Text(200, stranger.Envelope(Payload())); });
  auto engine = MakeEngine();
  auto r = engine->FetchFeed(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrFeedUnverified));
  EXPECT_EQ(engine->Failed(r.error()).error, "更新文件损坏或被篡改。");
}

TEST_F(TransferTest, FreshDownloadIsVerifiedAndMovedIntoPlace) {
  std::string data = Bytes(300000);
  mirror_a_.SetDefault([&](const FakeRequest& r) { return Serve(data, r); });
  auto engine = MakeEngine();
  // A download of another artifact left behind.
  auto stale = engine->PartialPath(Artifact(Bytes(10, 99), {mirror_a_.URL("/zolvex/b.zip")}));
  ASSERT_TRUE(stale);
  // Nothing in the test has created the downloads directory by now, so this write relies on
  // PartialPath having done it.
  std::ofstream(*stale) << "old";
  engine->Set([&](UpdateState& s) { s.total_bytes = static_cast<int64_t>(data.size()); });
  Status s = engine->DownloadArchive(Context::Background(), Destination(),
                                     Artifact(data, {mirror_a_.URL("/zolvex/a.zip")}));
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(Read(Destination()), data);
  EXPECT_FALSE(fs::exists(Partial(data)));
  EXPECT_FALSE(fs::exists(*stale));
  EXPECT_EQ(engine->Snapshot().downloaded_bytes, static_cast<int64_t>(data.size()));
  EXPECT_EQ(engine->Snapshot().phase, "verifying");
  // A download that begins at 0 sends no Range header at all, rather than "bytes=0-".
  EXPECT_FALSE(mirror_a_.Requests().front().HasHeader("Range"));
  EXPECT_NE(Log().find("download start size=300000 resumeFrom=0 route=custom-client"),
            std::string::npos);
  // Elapsed time is 0s because it is taken from the fake clock, which this test never advances.
  EXPECT_NE(Log().find("download complete bytes=300000 resumedFrom=0 elapsed=0s"),
            std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(Partial(data).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The partial file became the archive: owner-only from the first byte.
  ASSERT_EQ(::stat(Destination().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(TransferTest, ResumesWithAMatchingRange) {
  std::string data = Bytes(200);
  // Half of the file is in place, so the log must later show 200 bytes in all with 100 of them
  // resumed.
  WritePartial(data, data.substr(0, 100));
  ::chmod(Partial(data).c_str(), 0644);
  mirror_a_.SetDefault([&](const FakeRequest& r) { return Serve(data, r); });
  auto engine = MakeEngine();
  Status s = engine->DownloadArchive(Context::Background(), Destination(),
                                     Artifact(data, {mirror_a_.URL("/zolvex/a.zip")}));
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(Read(Destination()), data);
  ASSERT_EQ(mirror_a_.RequestCount(), 1u);
  EXPECT_EQ(mirror_a_.Requests()[0].Header("Range"), "bytes=100-");
  EXPECT_NE(Log().find("download complete bytes=200 resumedFrom=100"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(Destination().c_str(), &st), 0);
  // The partial was loosened to 0644 above, so this shows that an existing file is tightened as
  // well, not just a new one created with the right mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// With a single source the engine cannot ask another host for the same offset, so it gives up the
// partial data and asks for the whole file. Each case spoils only the answer to the ranged
// request; the unranged one is served properly.
TEST_F(TransferTest, RangesThatDoNotFitStartOverWithOneMirror) {
  struct Case {
    std::string name;
    std::function<FakeResponse(const std::string&, const FakeRequest&)> first;
    std::string logged;
  } cases[] = {
      {"length not given",
       [](const std::string& data, const FakeRequest&) {
         // The body is the right half, yet "*" leaves the total unknown, so nothing shows that the
         // file on the server is still 200 bytes long.
         FakeResponse r = FakeResponse::Text(206, data.substr(100));
         r.headers.emplace_back("Content-Range", "bytes 100-199/*");
         return r;
       },
       "download attempt=1 failed: unexpected Content-Range \"bytes 100-199/*\""},
      {"other start",
       [](const std::string& data, const FakeRequest&) {
         // Header and body agree with each other, 101 bytes from offset 99, but the request asked
         // for 100. Appending them would duplicate one byte and shift the rest.
         FakeResponse r = FakeResponse::Text(206, data.substr(99));
         r.headers.emplace_back("Content-Range", "bytes 99-199/200");
         return r;
       },
       "unexpected Content-Range \"bytes 99-199/200\""},
      {"416", [](const std::string&, const FakeRequest&) { return FakeResponse::Text(416, ""); },
       "download attempt=1 failed: HTTP 416"},
  };
  for (const Case& c : cases) {
    TempDir fresh;
    std::string data = Bytes(200);
    WritePartial(data, data.substr(0, 100));
    // A new server for each case, so its request count starts at zero.
    FakeHttpServer mirror;
    ASSERT_TRUE(mirror.EnableTls(certs_.cert_file, certs_.key_file));
    mirror.SetDefault([&](const FakeRequest& r) {
      return RangeStart(r) > 0 ? c.first(data, r) : Serve(data, r);
    });
    auto engine = MakeEngine();
    Status s = engine->DownloadArchive(Context::Background(), Destination(),
                                       Artifact(data, {mirror.URL("/zolvex/a.zip")}));
    ASSERT_TRUE(s) << c.name << ": " << s.error().Text();
    EXPECT_EQ(Read(Destination()), data) << c.name;
    auto requests = mirror.Requests();
    ASSERT_EQ(requests.size(), 2u) << c.name;
    EXPECT_FALSE(requests[1].HasHeader("Range")) << c.name << ": the next attempt starts at 0";
    EXPECT_NE(Log().find(c.logged), std::string::npos) << c.name << "\n" << Log();
    // The cases share dir_, so the archive and the log must go. Otherwise a stale log line could
    // satisfy the search of a later case, as two of them look for text that differs only in
    // detail.
    fs::remove(Destination());
    fs::remove(dir_.path() / "data" / "update.log");
  }
}

TEST_F(TransferTest, WithTwoMirrorsTheNextIsAskedForTheSameOffset) {
  std::string data = Bytes(200);
  WritePartial(data, data.substr(0, 100));
  // A 416 with one mirror makes the engine start over. Here a second source is left, so the 100
  // bytes on disk are kept and offered to it first.
  mirror_a_.SetDefault([](const FakeRequest&) { return FakeResponse::Text(416, ""); });
  mirror_b_.SetDefault([&](const FakeRequest& r) { return Serve(data, r); });
  auto engine = MakeEngine();
  Status s = engine->DownloadArchive(
      Context::Background(), Destination(),
      Artifact(data, {mirror_a_.URL("/zolvex/a.zip"), mirror_b_.URL("/zolvex/a.zip")}));
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(Read(Destination()), data);
  ASSERT_EQ(mirror_b_.RequestCount(), 1u);
  EXPECT_EQ(mirror_b_.Requests()[0].Header("Range"), "bytes=100-");
}

TEST_F(TransferTest, WholeFileAnswerToARangeRewritesFromZero) {
  std::string data = Bytes(200);
  // If the 200 bytes were appended, the file would hold 300. If these bytes were kept, the digest
  // would fail and cost a second request, which the count of 1 below rules out.
  WritePartial(data, std::string(100, 'x'));  // not even the right bytes
  mirror_a_.SetDefault([&](const FakeRequest&) { return FakeResponse::Text(200, data); });
  auto engine = MakeEngine();
  Status s = engine->DownloadArchive(Context::Background(), Destination(),
                                     Artifact(data, {mirror_a_.URL("/zolvex/a.zip")}));
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(Read(Destination()), data);
  EXPECT_EQ(mirror_a_.RequestCount(), 1u);
}

TEST_F(TransferTest, WholeFileOfAnotherLengthIsCorrupted) {
  std::string data = Bytes(200);
  // The answer is 201 bytes for an artifact of 200. It is refused as corrupted with no second
  // request, since the size in the artifact is fixed.
  mirror_a_.SetDefault([&](const FakeRequest&) { return FakeResponse::Text(200, data + "x"); });
  auto engine = MakeEngine();
  Status s = engine->DownloadArchive(Context::Background(), Destination(),
                                     Artifact(data, {mirror_a_.URL("/zolvex/a.zip")}));
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(kErrCorrupted));
  EXPECT_EQ(mirror_a_.RequestCount(), 1u);
}

TEST_F(TransferTest, BodyLongerThanAnnouncedDeletesThePartialWithOneMirror) {
  std::string data = Bytes(200);
  mirror_a_.SetDefault([&](const FakeRequest&) {
    FakeResponse r = FakeResponse::Text(200, data + std::string(70000, 'x'));
    // Without a Content-Length the head gives no hint of the surplus, so it can only be noticed
    // while the body is read.
    r.omit_content_length = true;
    return r;
  });
  auto engine = MakeEngine();
  Status s = engine->DownloadArchive(Context::Background(), Destination(),
                                     Artifact(data, {mirror_a_.URL("/zolvex/a.zip")}));
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(kErrCorrupted));
  // Once the body has run past 200 bytes, what was written is not trusted for a resume: the
  // partial file is deleted and the progress goes back to 0.
  EXPECT_FALSE(fs::exists(Partial(data)));
  EXPECT_FALSE(fs::exists(Destination()));
  EXPECT_EQ(engine->Snapshot().downloaded_bytes, 0);
}

TEST_F(TransferTest, BodyLongerThanAnnouncedOnAResumeIsCutBackForTheNextMirror) {
  std::string data = Bytes(200);
  WritePartial(data, data.substr(0, 100));
  mirror_a_.SetDefault([&](const FakeRequest& r) {
    FakeResponse resp = Serve(data, r);
    // Only the body grows. The Content-Range still reads "bytes 100-199/200", so the head passes
    // and the surplus shows up during the transfer.
    resp.body += std::string(70000, 'x');
    return resp;
  });
  mirror_b_.SetDefault([&](const FakeRequest& r) { return Serve(data, r); });
  auto engine = MakeEngine();
  Status s = engine->DownloadArchive(
      Context::Background(), Destination(),
      Artifact(data, {mirror_a_.URL("/zolvex/a.zip"), mirror_b_.URL("/zolvex/a.zip")}));
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(Read(Destination()), data);
  ASSERT_EQ(mirror_b_.RequestCount(), 1u);
  // The offset is 100 again, not 200: what the first mirror sent is cut off, and the 100 bytes
  // that were there before its answer remain.
  EXPECT_EQ(mirror_b_.Requests()[0].Header("Range"), "bytes=100-");
}

TEST_F(TransferTest, ServerErrorsAreRetriedAndMissingFilesEndOnEveryMirror) {
  std::string data = Bytes(200);
  int calls = 0;
  mirror_a_.SetDefault([&](const FakeRequest& r) {
    // The 502 costs one wait and the second request succeeds, so mirror_a_ has 2 requests before
    // the second half of the test begins.
    return ++calls == 1 ? FakeResponse::Text(502, "") : Serve(data, r);
  });
  auto engine = MakeEngine();
  ASSERT_TRUE(engine->DownloadArchive(Context::Background(), Destination(),
                                      Artifact(data, {mirror_a_.URL("/zolvex/a.zip")})));
  EXPECT_EQ(backoffs_, std::vector<int>{1});

  fs::remove(Destination());
  mirror_a_.SetDefault([](const FakeRequest&) { return FakeResponse::Text(404, ""); });
  mirror_b_.SetDefault([](const FakeRequest&) { return FakeResponse::Text(404, ""); });
  Status missing = engine->DownloadArchive(
      Context::Background(), Destination(),
      Artifact(data, {mirror_a_.URL("/zolvex/a.zip"), mirror_b_.URL("/zolvex/a.zip")}));
  ASSERT_FALSE(missing);
  // A 404 is not retried on the same mirror, but the next one is still asked. The download fails
  // once both have refused.
  EXPECT_EQ(PublicError(missing.error()), "更新服务器暂时不可用");
  EXPECT_EQ(mirror_a_.RequestCount(), 3u);  // two before, one now
  EXPECT_EQ(mirror_b_.RequestCount(), 1u);
}

TEST_F(TransferTest, RetriesRunningOutAfterDataKeepTheProgress) {
  std::string data = Bytes(200);
  int calls = 0;
  mirror_a_.SetDefault([&](const FakeRequest&) {
    if (++calls > 1) return FakeResponse::Text(503, "");
    FakeResponse r = FakeResponse::Text(200, data);
    // Announces 200 bytes and breaks off after 50, so the first attempt fails but leaves data
    // behind.
    r.cut_after = 50;
    return r;
  });
  auto engine = MakeEngine();
  Status s = engine->DownloadArchive(Context::Background(), Destination(),
                                     Artifact(data, {mirror_a_.URL("/zolvex/a.zip")}));
  ASSERT_FALSE(s);
  // The later failures are all 503, yet the error is not the server one, because 50 bytes are on
  // disk and the user should learn that they were kept.
  EXPECT_TRUE(s.error().Is(kErrNetworkUnstable)) << s.error().Text();
  EXPECT_EQ(PublicError(s.error()), "网络不稳定，已保留下载进度");
  EXPECT_EQ(Read(Partial(data)), data.substr(0, 50));
  struct stat st {};
  ASSERT_EQ(::stat(Partial(data).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The failure that brought data counts as the first of five in a row.
  EXPECT_EQ(mirror_a_.RequestCount(), 5u);
  // Stays set after the failure; the test of the crawling mirror shows it cleared by success.
  EXPECT_TRUE(engine->Snapshot().reconnecting);
}

TEST_F(TransferTest, ResumedFileThatFailsVerificationStartsOverOnce) {
  std::string data = Bytes(200);
  // Wrong bytes of a plausible length: the resume completes the file to 200 bytes, and only the
  // digest reveals the bad first half.
  WritePartial(data, std::string(100, 'x'));
  mirror_a_.SetDefault([&](const FakeRequest& r) { return Serve(data, r); });
  auto engine = MakeEngine();
  Status s = engine->DownloadArchive(Context::Background(), Destination(),
                                     Artifact(data, {mirror_a_.URL("/zolvex/a.zip")}));
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(Read(Destination()), data);
  EXPECT_NE(Log().find("download resumed file failed verification, restarting from zero"),
            std::string::npos);
  ASSERT_EQ(mirror_a_.RequestCount(), 2u);
  EXPECT_FALSE(mirror_a_.Requests()[1].HasHeader("Range"));

  // A fresh download that fails is not tried again.
  fs::remove(Destination());
  PlatformArtifact wrong = Artifact(data, {mirror_a_.URL("/zolvex/a.zip")});
  // Size and content still fit each other, so the digest check alone can refuse this file. It
  // began at 0, so there is no older data to blame and no restart.
  wrong.sha256 = std::string(64, '0');
  Status bad = engine->DownloadArchive(Context::Background(), Destination(), wrong);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(kErrCorrupted));
  EXPECT_EQ(mirror_a_.RequestCount(), 3u);
}

TEST_F(TransferTest, PartialFilesOfTheWholeSizeOrLongerNeedNoRange) {
  std::string data = Bytes(200);
  // The file is already complete. It goes straight to verification, so mirror_a_ needs no handler
  // and gets no request.
  WritePartial(data, data);
  auto engine = MakeEngine();
  ASSERT_TRUE(engine->DownloadArchive(Context::Background(), Destination(),
                                      Artifact(data, {mirror_a_.URL("/zolvex/a.zip")})));
  EXPECT_EQ(mirror_a_.RequestCount(), 0u);
  EXPECT_EQ(Read(Destination()), data);

  fs::remove(Destination());
  // 205 bytes for an artifact of 200 cannot be a prefix of it, so the file is dropped and fetched
  // from 0.
  WritePartial(data, data + "extra");
  mirror_a_.SetDefault([&](const FakeRequest& r) { return Serve(data, r); });
  ASSERT_TRUE(engine->DownloadArchive(Context::Background(), Destination(),
                                      Artifact(data, {mirror_a_.URL("/zolvex/a.zip")})));
  ASSERT_EQ(mirror_a_.RequestCount(), 1u);
  EXPECT_FALSE(mirror_a_.Requests()[0].HasHeader("Range"));
}

TEST_F(TransferTest, CrawlingMirrorIsLeftForTheNextOne) {
  std::string data = Bytes(200000);
  mirror_a_.SetDefault([&](const FakeRequest&) { return Stalling(data, 1000); });
  mirror_b_.SetDefault([&](const FakeRequest& r) { return Serve(data, r); });
  // Used in place of clock_ so that the driver can move time in step with the engine's periodic
  // speed check, 250 ms at a time.
  SteppingClock clock(milliseconds(250));
  auto engine = MakeEngine(&clock);
  TimePoint started = clock.Now();
  TimePoint switched{};
  mirror_b_.SetDefault([&](const FakeRequest& r) {
    switched = clock.Now();
    return Serve(data, r);
  });
  std::atomic<bool> done = false;
  std::jthread driver([&] {
    // Stepping begins only after the 1000 bytes have arrived, so none of the stepped time is spent
    // on connecting.
    WaitForBytes(*engine, 1000, done);
    // One step per pass of the speed check, until the first mirror is
    // given up; the second is never hurried.
    while (!done && !engine->Snapshot().reconnecting && mirror_b_.RequestCount() == 0) {
      (void)clock.Step(milliseconds(50));
    }
  });
  Status s = engine->DownloadArchive(
      Context::Background(), Destination(),
      Artifact(data, {mirror_a_.URL("/zolvex/a.zip"), mirror_b_.URL("/zolvex/a.zip")}));
  done = true;
  driver.join();
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(Read(Destination()), data);
  ASSERT_EQ(mirror_b_.RequestCount(), 1u);
  // The 1000 bytes from the slow mirror are kept, and the second one supplies the rest.
  EXPECT_EQ(mirror_b_.Requests()[0].Header("Range"), "bytes=1000-");
  // The speed check, not the idle timer, gave up on the first mirror.
  EXPECT_GE(switched - started, std::chrono::seconds(10));
  // The idle window is 60 s, so a switch before that can only come from the speed check.
  EXPECT_LT(switched - started, std::chrono::seconds(60));
  EXPECT_NE(Log().find("download attempt=1 failed: "), std::string::npos);
  EXPECT_FALSE(engine->Snapshot().reconnecting);
}

TEST_F(TransferTest, StalledSingleMirrorIsAskedAgainAfterTheIdleWindow) {
  std::string data = Bytes(200000);
  TimePoint started = clock_.Now();
  TimePoint again{};
  int calls = 0;
  mirror_a_.SetDefault([&](const FakeRequest& r) {
    if (++calls == 1) return Stalling(data, 1000);
    again = clock_.Now();
    return Serve(data, r);
  });
  auto engine = MakeEngine();
  std::atomic<bool> done = false;
  std::jthread driver([&] {
    WaitForBytes(*engine, 1000, done);
    // The idle timer alone sleeps on the clock.
    while (!done && !engine->Snapshot().reconnecting) {
      // Moves in small steps and looks at the snapshot after each, so that time stops soon after
      // the first request is given up and the second is not aged as well. The bounded wait lets
      // the loop notice `done` when nothing sleeps on the clock.
      if (clock_.WaitForSleepers(1, milliseconds(20))) clock_.Advance(milliseconds(250));
    }
  });
  Status s = engine->DownloadArchive(Context::Background(), Destination(),
                                     Artifact(data, {mirror_a_.URL("/zolvex/a.zip")}));
  done = true;
  driver.join();
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(Read(Destination()), data);
  ASSERT_EQ(mirror_a_.RequestCount(), 2u);
  // The stall ends the request but not the partial file, so the same mirror is asked for the
  // remainder.
  EXPECT_EQ(mirror_a_.Requests()[1].Header("Range"), "bytes=1000-");
  // One source is never left for slowness: only the idle window ends it.
  EXPECT_GE(again - started, std::chrono::seconds(60));
}

TEST_F(TransferTest, AnswerWithoutAHeadIsGivenUpAfterThirtySeconds) {
  std::string data = Bytes(2000);
  TimePoint asked{};
  TimePoint again{};
  std::atomic<int> calls = 0;
  mirror_a_.SetDefault([&](const FakeRequest& r) {
    if (++calls == 1) {
      asked = clock_.Now();
      // Accepts the request and says nothing until the test ends.
      std::unique_lock lock(stall_mu_);
      stall_cv_.wait_for(lock, std::chrono::seconds(30), [&] { return released_; });
      return FakeResponse::Text(500, "");
    }
    again = clock_.Now();
    return Serve(data, r);
  });
  auto engine = MakeEngine();
  std::atomic<bool> done = false;
  std::jthread driver([&] {
    // Once the request waits at the server, the idle timer and the head
    // timer sleep on the clock.
    while (!done && calls == 0) {
      std::unique_lock lock(stall_mu_);
      stall_cv_.wait_for(lock, milliseconds(20));
    }
    // One move to the head limit: the idle window (60 s) is not reached.
    if (!done && clock_.WaitForSleepers(2)) clock_.Advance(std::chrono::seconds(30));
  });
  Status s = engine->DownloadArchive(Context::Background(), Destination(),
                                     Artifact(data, {mirror_a_.URL("/zolvex/a.zip")}));
  done = true;
  driver.join();
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(calls, 2);
  // Exact equality holds because the clock is moved only once and the recorded backoff adds no
  // time.
  EXPECT_EQ(again - asked, std::chrono::seconds(30));
  // Given up by the watch, not answered by the server.
  EXPECT_NE(Log().find("download attempt=1 failed: context canceled"), std::string::npos) << Log();
}

TEST_F(TransferTest, TransportFailuresSayWhatToCheck) {
  auto engine = MakeEngine();
  // Nobody listens: another try may find the server up.
  testing::RefusedPort closed;
  // GetBytes is called directly, so this looks at how one failed connection is classified, without
  // the retry loop around it.
  auto refused =
      engine->GetBytes(Context::Background(), "https://" + closed.HostPort() + "/zolvex/f.json",
                       100, std::chrono::seconds(20));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kErrServerUnreachable)) << FailureCauseText(refused.error());
  EXPECT_TRUE(refused.error().As<NetFailure>()->retryable);
  EXPECT_EQ(PublicError(refused.error()), "连不上更新服务器，请检查网络");

  // A certificate of an authority nobody trusts: no retry helps, and no
  // other mirror is there to try.
  fs::create_directories(dir_.path() / "other-tls");
  // Issued for the same address but by another authority, so the name matches and only the issuer
  // is unknown to the engine's network.
  auto other = testing::MakeTestCertificates(dir_.path() / "other-tls", {"127.0.0.1"});
  FakeHttpServer stranger;
  ASSERT_TRUE(stranger.EnableTls(other.cert_file, other.key_file));
  std::string data = Bytes(100);
  Status s = engine->DownloadArchive(Context::Background(), Destination(),
                                     Artifact(data, {stranger.URL("/zolvex/a.zip")}));
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(kErrTLSFailed)) << FailureCauseText(s.error());
  EXPECT_EQ(PublicError(s.error()), "安全连接失败，请检查代理设置");
  // Covers both halves of the test: neither the direct request nor the failed download led to a
  // retry.
  EXPECT_TRUE(backoffs_.empty());
  // The handshake fails before any HTTP is sent, so the server never counts a request.
  EXPECT_EQ(stranger.RequestCount(), 0u);
}

TEST_F(TransferTest, AddressesMustBeHttps) {
  std::string data = Bytes(10);
  auto engine = MakeEngine();
  PlatformArtifact a = Artifact(data, {"http://127.0.0.1:1/zolvex/a.zip"});
  EXPECT_TRUE(engine->DownloadArchive(Context::Background(), Destination(), a)
                  .error()
                  .Is(kErrConfigIncomplete));
  // Both fields are emptied, so that no address is left in the list or in the single field.
  a.urls.clear();
  a.url.clear();
  EXPECT_TRUE(engine->DownloadArchive(Context::Background(), Destination(), a)
                  .error()
                  .Is(kErrConfigIncomplete));
}

TEST(ContentRangeTest, OnlyTheExactRangeToTheEnd) {
  // Surrounding spaces are accepted. The arguments are the start and the total, so for 100 and 200
  // the last byte has to be 199.
  EXPECT_TRUE(ContentRangeStartsAt(" bytes 100-199/200 ", 100, 200));
  // Each value departs from the accepted one in a single way, such as an unknown total, an end one
  // too low or a start one too high. The empty string is what a response without the header would
  // amount to.
  for (const char* v :
       {"bytes 100-199/*", "bytes 100-198/200", "bytes 101-199/200", "bytes 100-199/201",
        "bytes=100-199/200", "items 100-199/200", "bytes 100-/200", ""}) {
    EXPECT_FALSE(ContentRangeStartsAt(v, 100, 200)) << v;
  }
}

}  // namespace
}  // namespace zolvex::desktopupdate
