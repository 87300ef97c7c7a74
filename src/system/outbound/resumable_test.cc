/*
 * Runs real downloads against in-process HTTP servers under a fake clock, then checks the finished
 * bytes, the requests that arrived, the error and what is left on disk. The fixture supplies a
 * temporary directory, a clock, a progress log and a network, and Options() ties them into one set
 * of download options. A download blocks its caller, so a test that needs time to pass starts a
 * helper thread beforehand. That thread waits for a progress report, then for a sleeper on the
 * clock, and then advances it; advancing earlier would leave the download waiting for a moment
 * that does not come. The last two tests need no fixture and check the transfer rate and the
 * mirror lists.
 */
#include "system/outbound/resumable.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "base/kernel/files.h"
#include "base/kernel/json.h"
#include "base/kernel/run_folder.h"
#include "base/testing/fake_clock.h"
#include "base/testing/fake_http_server.h"
#include "base/testing/gate.h"
#include "base/testing/temp_dir.h"
#include "system/outbound/header_rules.h"
#include "system/outbound/mirrors.h"

namespace zolvex::outbound {
namespace {

using testing::FakeClock;
using testing::FakeHttpServer;
using testing::FakeRequest;
using testing::FakeResponse;
using testing::TempDir;

// Progress reports, with waits for the download thread to reach a point.
class ProgressLog {
 public:
  // The returned function holds a plain pointer to this log, so the log must outlive the download
  // that reports to it.
  std::function<void(const ResumableProgress&)> Callback() {
    return [this](const ResumableProgress& p) {
      // Reports come from the downloading thread while a helper thread may be inside WaitFor, so
      // the list is changed under the lock and the waiters are woken for each new report.
      std::lock_guard lock(mu_);
      events_.push_back(p);
      cv_.notify_all();
    };
  }
  // Gives up after 10 s or when `stop` is requested.
  bool WaitFor(const std::function<bool(const ResumableProgress&)>& pred, int count = 1,
               std::stop_token stop = {}) {
    // Counts matches over the whole history, not just new reports, so a report that came before
    // the call still counts. The limit is real time and does not depend on the fake clock. The
    // predicate runs with the mutex held and must not call back into the log.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, stop, std::chrono::seconds(10), [&] {
      return std::count_if(events_.begin(), events_.end(), pred) >= count;
    });
  }
  // Gives the attempt number carried by each "retrying" report in order. The report names the
  // attempt about to start, so one failure followed by a success yields {2}.
  std::vector<int> RetryAttempts() {
    std::lock_guard lock(mu_);
    std::vector<int> out;
    for (const auto& e : events_) {
      if (e.state == "retrying") out.push_back(e.attempt);
    }
    return out;
  }

 private:
  std::mutex mu_;
  // The plain condition_variable has no wait that takes a stop token; this one does, which lets a
  // helper thread end early.
  std::condition_variable_any cv_;
  std::vector<ResumableProgress> events_;
};

// Used as the predicate for WaitFor, which then counts the retry waits announced so far.
bool IsRetrying(const ResumableProgress& p) { return p.state == "retrying"; }

// Moves the fake clock through the retry waits, one per "retrying" report;
// stops early when the download needs fewer.
std::jthread DriveRetries(FakeClock& clock, ProgressLog& log, std::vector<int> wait_seconds) {
  // The clock and the log are captured by reference and the waits by value. The jthread's
  // destructor requests a stop and joins, so the thread must be declared after the log and the
  // clock it uses.
  return std::jthread([&clock, &log, wait_seconds](std::stop_token stop) {
    for (size_t i = 0; i < wait_seconds.size(); ++i) {
      // Round i needs i + 1 reports, since the count starts at the beginning of the log. Waiting
      // for one report each time would let the second round through on the first round's report.
      if (!log.WaitFor(IsRetrying, static_cast<int>(i + 1), stop)) return;
      // The report comes before the wait itself begins. If the clock moved in between, the wait
      // would be measured from the later time and nobody would end it.
      if (!clock.WaitForSleepers(1)) return;
      clock.Advance(std::chrono::seconds(wait_seconds[i]));
    }
  });
}

class ResumableTest : public ::testing::Test {
 protected:
  // Empty environments for the target policy and the proxy settings keep the variables of the
  // machine that runs the tests out of the results.
  ResumableTest() {
    NetworkOptions o;
    o.policy = std::make_shared<const TargetPolicy>(
        FixedEnv({}), [](const Context&, std::string_view) -> Result<std::vector<IpAddress>> {
          // Each name lookup fails, so a test that used a host name through this network would get
          // an error instead of reaching an outside host.
          return Fail(Error::New("no names in this test"));
        });
    o.proxy.env = FixedEnv({});
    o.own_ports = &own_ports_;
    network_ = std::make_unique<Network>(std::move(o));
  }

  // One attempt is the default, so a failure comes straight back without a retry wait and the test
  // needs no thread to move the clock. The limit admits 1 MiB exactly: 1048576 becomes the
  // exclusive 1048577.
  ResumableOptions Options(int attempts = 1) {
    ResumableOptions o;
    // The "dl" folder is not created here. Downloads create it themselves, and tests that plant
    // files in it must call MakeDirs first.
    o.partial_path = (dir_ / "dl" / "video.part").string();
    o.max_bytes = ExclusiveByteLimit(1 << 20);
    o.attempts = attempts;
    o.clock = &clock_;
    o.network = network_.get();
    o.on_progress = log_.Callback();
    return o;
  }

  // The letter depends on the offset, so bytes joined at the wrong place usually show in a
  // comparison. Offset 500, for example, holds 'g', because 500 % 26 is 6.
  static std::string Body(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
  }

  // Serves `body` with a strong tag, answering ranges as a server does.
  static FakeResponse Ranged(const FakeRequest& r, const std::string& body,
                             const std::string& etag) {
    std::string range = r.Header("Range");
    // The range is honoured when If-Range carries the current tag; with another tag, or with no
    // Range at all, the whole body follows below, as HTTP prescribes.
    if (!range.empty() && r.Header("If-Range") == etag) {
      // Skips the six characters of "bytes=". For "bytes=500-" stoul reads 500 and stops at the
      // dash.
      size_t from = std::stoul(range.substr(6));
      FakeResponse resp;
      resp.status = 206;
      resp.body = body.substr(from);
      // The last position in Content-Range is inclusive: resuming a 1000-byte body at 500 gives
      // "bytes 500-999/1000".
      resp.headers = {{"ETag", etag},
                      {"Content-Type", "video/mp4"},
                      {"Content-Range", "bytes " + std::to_string(from) + "-" +
                                            std::to_string(body.size() - 1) + "/" +
                                            std::to_string(body.size())}};
      return resp;
    }
    FakeResponse resp;
    resp.body = body;
    // The codecs parameter is there to be removed: the result's mime_type is expected to be plain
    // "video/mp4".
    resp.headers = {{"ETag", etag}, {"Content-Type", "video/mp4; codecs=avc1"}};
    return resp;
  }

  // Members are destroyed in reverse order, so the network goes first, while the ports object
  // whose address it was given still exists.
  TempDir dir_;
  FakeClock clock_;
  ProgressLog log_;
  OwnPorts own_ports_;
  std::unique_ptr<Network> network_;
};

TEST_F(ResumableTest, SizeLimitIsExclusive) {
  EXPECT_EQ(ExclusiveByteLimit(100), 101);
  EXPECT_EQ(ExclusiveByteLimit(0), 0);
  EXPECT_EQ(ExclusiveByteLimit(-5), 0);
  EXPECT_EQ(ExclusiveByteLimit(INT64_MAX), INT64_MAX);

  FakeHttpServer server;
  server.Handle("/100", [](const FakeRequest&) { return FakeResponse::Text(200, Body(100)); });
  server.Handle("/101", [](const FakeRequest&) { return FakeResponse::Text(200, Body(101)); });
  server.Handle("/101-unannounced", [](const FakeRequest&) {
    FakeResponse r = FakeResponse::Text(200, Body(101));
    // A chunked answer carries no length, so the excess cannot be refused from the head and has to
    // be noticed while the body arrives.
    r.chunked = true;
    return r;
  });
  ResumableOptions o = Options();
  // The exclusive limit is 101 here: a body of 100 bytes passes and one of 101 is refused.
  o.max_bytes = ExclusiveByteLimit(100);
  auto ok = DownloadResumableToFile(Context::Background(), server.URL("/100"), o);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->size, 100);
  EXPECT_EQ(*ReadFile(ok->path), Body(100));
  for (std::string path : {"/101", "/101-unannounced"}) {
    auto r = DownloadResumableToFile(Context::Background(), server.URL(path), o);
    ASSERT_FALSE(r) << path;
    EXPECT_TRUE(r.error().Is(kErrRemoteTooLarge)) << r.error().Text();
    EXPECT_EQ(r.error().Text(), "远程资源超过大小上限");
    // A file that is too large would be too large again, so neither the partial bytes nor the
    // sidecar stay behind for a later resume.
    EXPECT_FALSE(PathExists(o.partial_path)) << path;
    EXPECT_FALSE(PathExists(o.partial_path + ".json")) << path;
  }
}

TEST_F(ResumableTest, CutOffDownloadResumesFromItsOffset) {
  const std::string body = Body(1000);
  const std::string etag = "\"v1\"";
  FakeHttpServer server;
  std::atomic<int> calls = 0;
  server.Handle("/clip.mp4", [&](const FakeRequest& r) {
    FakeResponse resp = Ranged(r, body, etag);
    // The first answer announces 1000 bytes but the connection ends after 500. Later answers come
    // through whole, so the second attempt can finish.
    if (++calls == 1) resp.cut_after = 500;
    return resp;
  });
  // Started before the download because that call blocks this thread until the retry wait has been
  // driven past. Two attempts have one wait between them, of 1 s.
  auto driver = DriveRetries(clock_, log_, {1});
  ResumableOptions o = Options(2);
  o.headers.Add("X-Token", "t");
  auto r = DownloadResumableToFile(Context::Background(), server.URL("/clip.mp4?sig=1"), o);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*ReadFile(r->path), body);
  EXPECT_EQ(r->size, 1000);
  EXPECT_EQ(r->mime_type, "video/mp4");
  // The name comes from the path of the address; the query "sig=1" is not part of it.
  EXPECT_EQ(r->file_name, "clip.mp4");
  EXPECT_TRUE(r->path.starts_with(o.partial_path + ".complete-"));
  // The finished copy names this run, as its run folders do.
  const std::optional<RunFolderOwner> run =
      RunFolderOwnerOf(r->path.substr(o.partial_path.size() + 1));
  // The substr above cuts off the partial path and the dot after it, leaving
  // "complete-<pid>-<start>-<hex>", the form the owner is read from.
  ASSERT_TRUE(run) << r->path;
  EXPECT_EQ(run->pid, ::getpid());
  // The start is compared as well as the process id, since an id can be given to another process
  // later.
  EXPECT_EQ(RunningProcessStart(run->pid), run->start);
  EXPECT_FALSE(PathExists(o.partial_path));
  EXPECT_FALSE(PathExists(o.partial_path + ".json"));

  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The first request must ask for the whole file; the second continues at 500, the number of
  // bytes that arrived before the cut.
  EXPECT_FALSE(requests[0].HasHeader("Range"));
  EXPECT_EQ(requests[0].Header("User-Agent"), kDefaultUserAgent);
  EXPECT_EQ(requests[1].Header("Range"), "bytes=500-");
  EXPECT_EQ(requests[1].Header("If-Range"), etag);
  EXPECT_EQ(requests[1].Header("X-Token"), "t");
  // A lost connection makes the next attempt use a new one.
  EXPECT_EQ(requests[1].Header("Connection"), "close");
  EXPECT_EQ(log_.RetryAttempts(), std::vector<int>{2});
}

TEST_F(ResumableTest, RestartsWhenTheServerIgnoresTheRange) {
  const std::string first = Body(1000);
  // A different length and a letter pattern unlike the first body make a wrong join visible:
  // appending to the 600 bytes kept would give 1400 bytes beginning with the alphabet.
  const std::string second(800, 'z');
  FakeHttpServer server;
  std::atomic<int> calls = 0;
  server.Handle("/v", [&](const FakeRequest&) {
    FakeResponse resp;
    resp.headers = {{"ETag", "\"v1\""}};
    if (++calls == 1) {
      resp.body = first;
      resp.cut_after = 600;
    } else {
      resp.body = second;  // a 200 to a range request: start over
    }
    return resp;
  });
  auto driver = DriveRetries(clock_, log_, {1});
  auto r = DownloadResumableToFile(Context::Background(), server.URL("/v"), Options(2));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*ReadFile(r->path), second);
  // The second request did ask to resume, so starting over was decided by the answer and not by
  // the request.
  EXPECT_EQ(server.Requests()[1].Header("Range"), "bytes=600-");
  // Neither the path "/v" nor a header offers a usable file name here, and the result leaves it
  // empty.
  EXPECT_EQ(r->file_name, "");
}

TEST_F(ResumableTest, ResumeNeedsAStrongMatchingTagAndRange) {
  // Each row describes a first answer cut at 500 of 1000 bytes and what the server says if the
  // client then tries to resume. The weak row leaves the last two strings unused, because its
  // second request carries no Range.
  struct Case {
    std::string name;
    std::string etag;           // of the first answer
    std::string second_etag;    // of the 206
    std::string content_range;  // of the 206
    bool want_range_on_second;  // the second request resumes
    // Two requests when the second attempt starts at zero by itself, three when a 206 has to be
    // thrown away first.
    size_t want_requests;
  };
  const Case cases[] = {
      // A weak tag is stored but never used for resuming.
      {"weak", "W/\"v1\"", "", "", false, 2},
      // A 206 that starts elsewhere or carries another tag is thrown away
      // and the next attempt starts at zero.
      {"moved", "\"v1\"", "\"v1\"", "bytes 10-999/1000", true, 3},
      {"changed", "\"v1\"", "\"v2\"", "bytes 500-999/1000", true, 3},
  };
  const std::string body = Body(1000);
  for (const Case& c : cases) {
    FakeHttpServer server;
    std::atomic<int> calls = 0;
    server.Handle("/f", [&](const FakeRequest& r) {
      int n = ++calls;
      FakeResponse resp;
      if (n == 1) {
        resp.body = body;
        resp.cut_after = 500;
        resp.headers = {{"ETag", c.etag}};
      } else if (n == 2 && r.HasHeader("Range")) {
        resp.status = 206;
        resp.body = body.substr(500);
        resp.headers = {{"ETag", c.second_etag}, {"Content-Range", c.content_range}};
      } else {
        resp.body = body;
        resp.headers = {{"ETag", c.etag}};
      }
      return resp;
    });
    // Each case has its own log because WaitFor counts from the first report; with a shared one,
    // retries of an earlier case would release the driver too soon.
    ProgressLog log;
    ResumableOptions o = Options(3);
    o.partial_path = (dir_ / (c.name + ".part")).string();
    o.on_progress = log.Callback();
    // Two waits are prepared though the weak case needs one. Its driver is then still waiting for
    // a second report, and the stop request at the end of the round releases it.
    auto driver = DriveRetries(clock_, log, {1, 2});
    auto r = DownloadResumableToFile(Context::Background(), server.URL("/f"), o);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    EXPECT_EQ(*ReadFile(r->path), body) << c.name;
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), c.want_requests) << c.name;
    EXPECT_EQ(requests[1].HasHeader("Range"), c.want_range_on_second) << c.name;
    // The final request asked for the whole file, so the bytes compared above come from a single
    // answer and not from a rejected range.
    EXPECT_FALSE(requests.back().HasHeader("Range")) << c.name;
  }
}

// A 206 that leaves its total out ("bytes N-M/*") and has no length ends
// with the connection; a body that stops before the range's end (or the
// total the sidecar remembers) is a short transfer, never a finished file.
TEST_F(ResumableTest, ShortRangeWithoutTotalIsIncomplete) {
  const std::string body = Body(3000);
  const std::string etag = "\"v1\"";
  FakeHttpServer server;
  std::atomic<int> calls = 0;
  // Switched by the test between the two downloads while the server keeps running, hence atomic.
  std::atomic<bool> honest = false;
  server.Handle("/v.mp4", [&](const FakeRequest& r) {
    int n = ++calls;
    if (n == 1) {
      FakeResponse resp = Ranged(r, body, etag);
      // This first answer carries the full length, which is how the sidecar learns the total of
      // 3000.
      resp.cut_after = 1000;
      return resp;
    }
    if (honest) return Ranged(r, body, etag);
    size_t from = std::stoul(r.Header("Range").substr(6));
    FakeResponse resp;
    resp.status = 206;
    // Sends 500 bytes although the Content-Range below announces 1000-2999, that is 2000 bytes.
    resp.body = body.substr(from, 500);
    // Without a length the end of the connection looks like a normal end of the body, so the
    // shortfall can be seen only by comparing with the range or the remembered total.
    resp.omit_content_length = true;
    resp.headers = {{"ETag", etag},
                    {"Content-Range", "bytes " + std::to_string(from) + "-" +
                                          std::to_string(body.size() - 1) + "/*"}};
    return resp;
  });
  auto driver = DriveRetries(clock_, log_, {1});
  ResumableOptions o = Options(2);
  auto r = DownloadResumableToFile(Context::Background(), server.URL("/v.mp4"), o);
  ASSERT_FALSE(r) << "finished with " << r->size << " bytes";
  EXPECT_TRUE(IsConnectionDrop(r.error())) << r.error().Text();
  // The 500 bytes of the short answer are valid and stay: 1000 from the first attempt plus 500
  // make 1500.
  EXPECT_EQ(*ReadFile(o.partial_path), body.substr(0, 1500));
  auto sidecar = ParseJsonObject(*ReadFile(o.partial_path + ".json"));
  ASSERT_TRUE(sidecar);
  EXPECT_EQ(JsonInt(*sidecar, "total").value_or(0), 3000);

  honest = true;
  // Options() builds the same partial path again, so this separate call picks up the file and
  // sidecar left by the failed one and asks for the bytes from 1500 on.
  auto again = DownloadResumableToFile(Context::Background(), server.URL("/v.mp4"), Options(1));
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(*ReadFile(again->path), body);
  EXPECT_EQ(server.Requests().back().Header("Range"), "bytes=1500-");
}

TEST_F(ResumableTest, AlwaysUnavailableEndsWithTheLastStatus) {
  FakeHttpServer server;
  std::vector<TimePoint> arrivals;
  std::mutex mu;
  server.Handle("/busy", [&](const FakeRequest&) {
    std::lock_guard lock(mu);
    // Arrival times are read from the fake clock, which moves only when the driver advances it, so
    // the gaps between them are exactly the retry waits.
    arrivals.push_back(clock_.Now());
    return FakeResponse::Text(503, "busy");
  });
  TimePoint start = clock_.Now();
  // Four attempts have three waits between them. After the last failure there is no further wait,
  // which is why the clock ends 7 s (1 + 2 + 4) after the start.
  auto driver = DriveRetries(clock_, log_, {1, 2, 4});
  auto r = DownloadResumableToFile(Context::Background(), server.URL("/busy"), Options(4));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "远程资源下载失败：503 Service Unavailable");
  const HTTPStatusError* status = r.error().As<HTTPStatusError>();
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->status_code, 503);
  EXPECT_TRUE(status->Temporary());
  // The log holds a report for each wait, naming the attempt that follows it; the first attempt
  // has none.
  EXPECT_EQ(log_.RetryAttempts(), (std::vector<int>{2, 3, 4}));
  std::lock_guard lock(mu);
  ASSERT_EQ(arrivals.size(), 4u);
  EXPECT_EQ(arrivals[1] - arrivals[0], std::chrono::seconds(1));
  EXPECT_EQ(arrivals[2] - arrivals[1], std::chrono::seconds(2));
  EXPECT_EQ(arrivals[3] - arrivals[2], std::chrono::seconds(4));
  EXPECT_EQ(clock_.Now() - start, std::chrono::seconds(7));
}

TEST_F(ResumableTest, FinalStatusesEndAtOnce) {
  struct Case {
    int status;
    // After 401 or 403 the partial file stays, as a later call with valid credentials can still
    // continue it. After 404 or 400 it is removed.
    bool keeps_partial;
  };
  for (const Case& c : {Case{404, false}, Case{401, true}, Case{403, true}, Case{400, false}}) {
    // Four attempts are allowed so that the single request counted below shows the status itself
    // ended the call. Nothing advances the clock here, so a retry would hang in its wait.
    ResumableOptions o = Options(4);
    ASSERT_TRUE(MakeDirs(std::filesystem::path(o.partial_path).parent_path()));
    // Planted so that there is something to keep or remove; an absent file would look the same as
    // a deleted one.
    ASSERT_TRUE(WriteFileAtomic(o.partial_path, "old bytes"));
    FakeHttpServer server;
    server.SetDefault([&](const FakeRequest&) { return FakeResponse::Text(c.status, "no"); });
    auto r = DownloadResumableToFile(Context::Background(), server.URL("/x"), o);
    ASSERT_FALSE(r);
    ASSERT_NE(r.error().As<HTTPStatusError>(), nullptr);
    EXPECT_EQ(r.error().As<HTTPStatusError>()->status_code, c.status);
    EXPECT_EQ(server.RequestCount(), 1u) << c.status;
    EXPECT_EQ(PathExists(o.partial_path), c.keeps_partial) << c.status;
    std::error_code ec;
    // Clears the file for the next case. The error code form does not throw when the call has
    // already removed it.
    std::filesystem::remove(o.partial_path, ec);
  }
}

TEST_F(ResumableTest, AMediaDownloadRefusesAPageAtItsHeadAndKeepsNothing) {
  // Covers letter case, parameters and the +json and +xml suffixes. An SVG is XML too, but its
  // image/ prefix makes it pass as media.
  struct Case {
    std::string type;
    bool refused;
  };
  for (const Case& c : {Case{"text/html; charset=utf-8", true}, Case{"TEXT/PLAIN", true},
                        Case{"application/json", true}, Case{"application/problem+json", true},
                        Case{"application/xhtml+xml", true}, Case{"image/svg+xml", false},
                        Case{"video/mp4", false}}) {
    ResumableOptions o = Options(4);
    o.media_only = true;
    // What an earlier attempt left of the real file goes too: a whole answer
    // replaces it, and this one is not the file.
    ASSERT_TRUE(MakeDirs(std::filesystem::path(o.partial_path).parent_path()));
    ASSERT_TRUE(WriteFileAtomic(o.partial_path, "old bytes"));
    ASSERT_TRUE(WriteFileAtomic(o.partial_path + ".json", R"({"etag":"\"v0\""})"));
    FakeHttpServer server;
    server.SetDefault([&](const FakeRequest&) {
      // The body is a web page in each case, even under "video/mp4", so the declared type decides
      // and not the content.
      FakeResponse resp;
      resp.body = "<!doctype html><html><body>Sign in</body></html>";
      resp.headers = {{"Content-Type", c.type}};
      return resp;
    });
    auto r = DownloadResumableToFile(Context::Background(), server.URL("/result.png"), o);
    // Checked before the cases part, since a refused page must not be requested again and an
    // accepted file needs just one answer.
    EXPECT_EQ(server.RequestCount(), 1u) << c.type;
    if (!c.refused) {
      ASSERT_TRUE(r) << c.type << ": " << r.error().Text();
      // The finished copy belongs to the caller, so the test removes it itself.
      std::filesystem::remove(r->path);
      continue;
    }
    ASSERT_FALSE(r) << c.type;
    // Callers can match the error kind, while the text continues after the colon with the details
    // of this answer.
    EXPECT_TRUE(r.error().Is(kErrRemoteNotMedia)) << r.error().Text();
    EXPECT_TRUE(r.error().Text().starts_with("远程资源不是媒体文件：")) << r.error().Text();
    EXPECT_FALSE(PathExists(o.partial_path)) << c.type;
    EXPECT_FALSE(PathExists(o.partial_path + ".json")) << c.type;
  }

  // Without the option a page is a file like any other.
  FakeHttpServer server;
  server.SetDefault([](const FakeRequest&) { return FakeResponse::Text(200, "<html></html>"); });
  auto plain = DownloadResumableToFile(Context::Background(), server.URL("/page"), Options());
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_EQ(*ReadFile(plain->path), "<html></html>");
}

// Only a caller that asks for it loses the empty file: another may hold
// the name itself.
TEST_F(ResumableTest, AStopBeforeTheFirstByteLeavesNoPartialWhenAsked) {
  FakeHttpServer server;
  server.Handle("/held.png", [](const FakeRequest&) {
    FakeResponse resp;
    resp.headers = {{"Content-Type", "image/png"}, {"ETag", "\"p1\""}};
    // The head announces 4096 bytes and none follow, which holds the download between creating its
    // files and writing the first byte.
    resp.content_length = 4096;
    resp.stream = [](testing::ResponseWriter& w) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      // The predicate is always false and nothing notifies, so the wait ends only when the
      // server's stop token fires. This keeps the connection open and silent.
      cv.wait(lock, w.stop_token(), [] { return false; });
    };
    return resp;
  });
  // The dropping round comes first and leaves nothing behind, so the second round also starts
  // without a partial file.
  for (bool drop : {true, false}) {
    SCOPED_TRACE(drop);
    ProgressLog log;
    ResumableOptions o = Options(4);
    o.on_progress = log.Callback();
    o.drop_empty_partial = drop;
    Context ctx = Context::Background().WithCancel();
    // Cancels from another thread because the download blocks this one. The jthread is declared
    // after the log and the context, so it is joined before they go.
    std::jthread closer([&] {
      // The head's report comes once the partial file and its sidecar exist.
      if (log.WaitFor([](const ResumableProgress& p) { return p.total_bytes == 4096; })) {
        ctx.Cancel();
      }
    });
    auto r = DownloadResumableToFile(ctx, server.URL("/held.png"), o);
    ASSERT_FALSE(r);
    // Four attempts were allowed and none is used after the cancellation: it ends the call instead
    // of being retried.
    EXPECT_TRUE(r.error().Is(kErrCanceled)) << r.error().Text();
    // With the option off, the empty file and its sidecar both survive the failed call.
    EXPECT_EQ(PathExists(o.partial_path), !drop);
    EXPECT_EQ(PathExists(o.partial_path + ".json"), !drop);
  }
}

TEST_F(ResumableTest, CompletePartialFinishesWithoutARequest) {
  ResumableOptions o = Options();
  // The length is given explicitly to take the eight signature bytes as they are; with 92 filler
  // bytes the file is 100 bytes long, the same as the sidecar's total.
  std::string png = std::string("\x89PNG\x0D\x0A\x1A\x0A", 8) + std::string(92, 'p');
  ASSERT_TRUE(MakeDirs(std::filesystem::path(o.partial_path).parent_path()));
  ASSERT_TRUE(WriteFileAtomic(o.partial_path, png));
  std::string url = "http://127.0.0.1:9/a/picture.png";  // nothing listens there
  // The total equals the size of the planted file and the url matches the requested one, so the
  // download counts as complete. The sidecar has no mimeType, and the result's type has to be
  // found without it.
  json::object side{{"url", url}, {"etag", "\"x\""}, {"lastModified", ""}, {"total", 100}};
  ASSERT_TRUE(WriteFileAtomic(o.partial_path + ".json", WriteJson(side)));
  // There is a single attempt and no listener at the address, so a request sent here would fail
  // the call.
  auto r = DownloadResumableToFile(Context::Background(), url, o);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->size, 100);
  EXPECT_EQ(r->mime_type, "image/png");
  EXPECT_EQ(r->file_name, "picture.png");
  EXPECT_EQ(*ReadFile(r->path), png);
}

TEST_F(ResumableTest, StalledBodyTimesOutAndResumes) {
  const std::string body = Body(1000);
  const std::string etag = "\"s1\"";
  FakeHttpServer server;
  std::atomic<int> calls = 0;
  server.Handle("/slow", [&](const FakeRequest& r) {
    // Only the first request meets the stall. The retry is served normally and can continue by
    // range.
    if (++calls > 1) return Ranged(r, body, etag);
    FakeResponse resp;
    resp.headers = {{"ETag", etag}};
    // Announces the full 1000 bytes, so the 400 that arrive are plainly unfinished. It also gives
    // the total that the driver below waits for.
    resp.content_length = 1000;
    resp.stream = [&](testing::ResponseWriter& w) {
      w.Write(std::string_view(body).substr(0, 400));
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      cv.wait(lock, w.stop_token(), [] { return false; });
    };
    return resp;
  });
  ResumableOptions o = Options(2);
  // Shorter than the 45 s default; the driver advances the clock by the same 5 s to reach it
  // exactly.
  o.idle_timeout = std::chrono::seconds(5);
  std::jthread driver([&] {
    // The forced report at the start of writing comes just before the idle
    // timer starts; it is then the only sleeper on the clock.
    if (!log_.WaitFor([](const ResumableProgress& p) { return p.total_bytes == 1000; })) return;
    if (!clock_.WaitForSleepers(1)) return;
    clock_.Advance(std::chrono::seconds(5));
    // The idle timeout and the retry wait both show up as a sleeper on the clock. Waiting for the
    // "retrying" report first makes sure the next second goes to the retry wait.
    if (!log_.WaitFor(IsRetrying)) return;
    if (!clock_.WaitForSleepers(1)) return;
    clock_.Advance(std::chrono::seconds(1));
  });
  std::optional<Error> first_failure;
  auto r = DownloadResumableToFile(Context::Background(), server.URL("/slow"), o);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*ReadFile(r->path), body);
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The 400 bytes received before the silence are kept and not fetched again.
  EXPECT_EQ(requests[1].Header("Range"), "bytes=400-");
  // A stall is not a lost connection: the pooled connection may be used.
  EXPECT_NE(requests[1].Header("Connection"), "close");
}

TEST_F(ResumableTest, StallErrorTextAndCancellation) {
  FakeHttpServer server;
  server.Handle("/stall", [](const FakeRequest&) {
    FakeResponse resp;
    resp.content_length = 10;
    resp.stream = [](testing::ResponseWriter& w) {
      w.Write("abc");
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      cv.wait(lock, w.stop_token(), [] { return false; });
    };
    return resp;
  });
  // With a single attempt the stall is the final error, so its own text reaches the caller.
  ResumableOptions o = Options(1);
  o.idle_timeout = std::chrono::seconds(5);
  std::jthread driver([&] {
    if (!log_.WaitFor([](const ResumableProgress& p) { return p.total_bytes == 10; })) return;
    if (!clock_.WaitForSleepers(1)) return;
    // 6 s is past the 5 s idle timeout set above.
    clock_.Advance(std::chrono::seconds(6));
  });
  auto r = DownloadResumableToFile(Context::Background(), server.URL("/stall"), o);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("下载长时间没有收到数据：")) << r.error().Text();
  // A stall and a lost connection are told apart because the latter makes the next attempt open a
  // new connection.
  EXPECT_FALSE(IsConnectionDrop(r.error()));

  // Cancelling during a retry wait returns the context's own error.
  server.Handle("/busy", [](const FakeRequest&) { return FakeResponse::Text(503, ""); });
  Context ctx = Context::Background().WithCancel();
  ProgressLog log;
  ResumableOptions busy = Options(3);
  // A fresh log, so that the canceller reacts to a retry of this download alone.
  busy.on_progress = log.Callback();
  std::jthread canceller([&] {
    // Cancels only once the download is asleep in its first retry wait, with two attempts still
    // unused.
    if (log.WaitFor(IsRetrying) && clock_.WaitForSleepers(1)) ctx.Cancel();
  });
  auto cancelled = DownloadResumableToFile(ctx, server.URL("/busy"), busy);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().SameAs(kErrCanceled)) << cancelled.error().Text();
}

using ::zolvex::testing::Gate;

TEST_F(ResumableTest, SilentServerHitsTheHeaderTimeout) {
  FakeHttpServer server;
  Gate gate;  // declared after the server, so it opens before the server stops
  server.SetDefault([&](const FakeRequest&) {
    gate.Wait();
    return FakeResponse::Text(200, "late");
  });
  ResumableOptions o = Options(1);
  o.header_timeout = std::chrono::seconds(30);
  std::jthread driver([&] {
    // The request must have reached the server before time moves, so that the 30 s run out while
    // waiting for the answer and not while connecting.
    if (!server.WaitForRequests(1) || !clock_.WaitForSleepers(1)) return;
    clock_.Advance(std::chrono::seconds(30));
  });
  auto r = DownloadResumableToFile(Context::Background(), server.URL("/x"), o);
  // The handler is still held after the client gave up; opening the gate lets it return.
  gate.Open();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("等待下载响应超时：")) << r.error().Text();
  // The header timeout also counts as an exceeded deadline, so callers can test for that kind
  // instead of the text.
  EXPECT_TRUE(r.error().Is(kErrDeadlineExceeded));
}

TEST_F(ResumableTest, OpenResponseReplacesTheClient) {
  ResumableOptions o = Options();
  std::vector<std::string> ranges;
  // Stands in for the client entirely. The test's resolver refuses names, so the address below
  // could not be fetched through the network.
  o.open_response = [&](const Context&, const HttpRequest& req, ResponseSink& sink) -> Status {
    ranges.push_back(req.headers.Get("Range"));
    HttpResponse head;
    head.status = 200;
    head.reason = "OK";
    head.content_length = 5;
    head.headers.Add("Content-Type", "text/plain; charset=utf-8");
    // The head goes to the sink before the body, and a refusal by the sink must be passed on: the
    // sink may reject the answer before a byte is written.
    ZX_RETURN_IF_ERROR(sink.OnResponse(head));
    return sink.OnBody("hello");
  };
  auto r = DownloadResumableToFile(Context::Background(), "https://files.example/notes.txt", o);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*ReadFile(r->path), "hello");
  EXPECT_EQ(r->mime_type, "text/plain");
  EXPECT_EQ(r->file_name, "notes.txt");
  // A single entry also shows that the function was called once, as the five bytes match the
  // announced length.
  EXPECT_EQ(ranges, std::vector<std::string>{""});
}

TEST_F(ResumableTest, CrossOriginRedirectDropsCallerHeaders) {
  // Two servers listen on different ports, which makes them different origins although they share
  // a host.
  FakeHttpServer first;
  FakeHttpServer other;
  first.Handle("/start",
               [&](const FakeRequest&) { return FakeResponse::Redirect(302, other.URL("/hop")); });
  other.Handle("/hop", [&](const FakeRequest&) {
    // Sends the client back to where it started, to check that returning to the first origin does
    // not restore the caller's headers.
    return FakeResponse::Redirect(302, first.URL("/file.bin"));
  });
  first.Handle("/file.bin", [](const FakeRequest&) { return FakeResponse::Text(200, "payload"); });
  ResumableOptions o = Options();
  o.headers.Add("Authorization", "Bearer secret");
  o.headers.Add("X-Channel", "c1");
  o.headers.Add("Cookie", "s=1");
  auto r = DownloadResumableToFile(Context::Background(), first.URL("/start"), o);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*ReadFile(r->path), "payload");
  auto at_first = first.Requests();
  ASSERT_EQ(at_first.size(), 2u);
  EXPECT_EQ(at_first[0].Header("X-Channel"), "c1");
  EXPECT_EQ(at_first[0].Header("Authorization"), "Bearer secret");
  // Both requests after the first hop are checked, the one to the other server and the one back at
  // the first. The braces copy the requests, so the temporary lists they come from may go.
  for (const FakeRequest& later : {other.Requests().at(0), at_first[1]}) {
    EXPECT_FALSE(later.HasHeader("Authorization")) << later.path;
    EXPECT_FALSE(later.HasHeader("X-Channel")) << later.path;
    EXPECT_FALSE(later.HasHeader("Cookie")) << later.path;
    // The default agent is not one of the caller's headers and is still sent after the redirect.
    EXPECT_EQ(later.Header("User-Agent"), kDefaultUserAgent);
  }
}

TEST_F(ResumableTest, SidecarRemembersTheSource) {
  FakeHttpServer server;
  server.Handle("/a.mp4", [](const FakeRequest&) {
    FakeResponse r = FakeResponse::Text(200, Body(300));
    r.headers = {{"ETag", "\"e\""},
                 {"Last-Modified", "Tue, 01 Jan 2030 00:00:00 GMT"},
                 {"Content-Type", "application/octet-stream"}};
    // Announces 300 bytes and stops after 100, so the call fails and leaves its partial file and
    // sidecar to be inspected.
    r.cut_after = 100;
    return r;
  });
  ResumableOptions o = Options(1);
  // The address carries a query and a fragment, and neither may appear in the sidecar's url.
  auto r = DownloadResumableToFile(Context::Background(), server.URL("/a.mp4?sig=x#frag"), o);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsConnectionDrop(r.error()));
  EXPECT_TRUE(r.error().Text().starts_with(
      "生成结果下载失败：连接意外中断，请检查网络或代理设置后重试取回："))
      << r.error().Text();
  auto side = ParseJsonObject(*ReadFile(o.partial_path + ".json"));
  ASSERT_TRUE(side);
  // The query (a signature, a key) never reaches the disk.
  EXPECT_EQ(*JsonString(*side, "url"), server.URL("/a.mp4"));
  // Searches the raw text of the sidecar, so the query would be found under any key.
  EXPECT_EQ(ReadFile(o.partial_path + ".json")->find("sig"), std::string::npos);
  EXPECT_EQ(*JsonString(*side, "etag"), "\"e\"");
  EXPECT_EQ(*JsonString(*side, "lastModified"), "Tue, 01 Jan 2030 00:00:00 GMT");
  EXPECT_EQ(*JsonInt(*side, "total"), 300);
  EXPECT_EQ(*JsonString(*side, "mimeType"), "application/octet-stream");
  struct stat st {};
  ASSERT_EQ(::stat((o.partial_path + ".json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(o.partial_path.c_str(), &st), 0);
  // The partial file is as private as its sidecar: readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 100);

  // A freshly signed address of the same object resumes under the strong
  // tag; another path does not.
  (void)DownloadResumableToFile(Context::Background(), server.URL("/a.mp4?sig=y"), o);
  (void)DownloadResumableToFile(Context::Background(), server.URL("/b/a.mp4?sig=x"), o);
  auto requests = server.Requests();
  // One request from each of the three calls, since a single attempt is allowed.
  ASSERT_EQ(requests.size(), 3u);
  // The signature changed from x to y but the path did not, so the stored tag still applies and
  // the request continues at 100.
  EXPECT_EQ(requests[1].Header("Range"), "bytes=100-");
  EXPECT_EQ(requests[1].Header("If-Range"), "\"e\"");
  // The last part of the path is the same "a.mp4", yet the folder differs, so the stored bytes are
  // not taken for this file.
  EXPECT_FALSE(requests[2].HasHeader("Range"));
}

TEST_F(ResumableTest, RefusesBadArguments) {
  ResumableOptions o = Options();
  // An unsupported scheme and, below, a missing host give the same error.
  EXPECT_EQ(DownloadResumableToFile(Context::Background(), "ftp://h/x", o).error().Text(),
            "外部资源地址无效");
  EXPECT_EQ(DownloadResumableToFile(Context::Background(), "http:///x", o).error().Text(),
            "外部资源地址无效");
  ResumableOptions no_path = o;
  // A path of blanks counts as not set.
  no_path.partial_path = "  ";
  EXPECT_EQ(DownloadResumableToFile(Context::Background(), "http://h/x", no_path).error().Text(),
            "下载缓存路径未配置");
  ResumableOptions no_limit = o;
  // ExclusiveByteLimit turns a limit of zero or less into 0, so such a limit ends in this error
  // and does not mean "unlimited".
  no_limit.max_bytes = 0;
  EXPECT_EQ(DownloadResumableToFile(Context::Background(), "http://h/x", no_limit).error().Text(),
            "下载大小上限未配置");
}

TEST_F(ResumableTest, SweepRemovesOnlyOldArtifacts) {
  namespace fs = std::filesystem;
  fs::path d = dir_.path();
  const char* old_names[] = {"a.part",        "a.part.json",
                             "b.complete",    "c.part.complete-0123",
                             "d.part.done-1", "zolvex-content-7.bin"};
  // These are as old as the others but differ in name: ".partial" is not ".part", and a content
  // file needs its ".bin" ending. Age alone must not remove a file.
  const char* kept_names[] = {"notes.txt", "e.partial", "zolvex-content-7.txt"};
  // Twice the age passed to the sweep below. The files get real times because the sweep uses the
  // real clock by default.
  auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(48);
  for (const char* n : old_names) {
    ASSERT_TRUE(WriteFileAtomic(d / n, "x"));
    // Set after the write, which would otherwise renew the time.
    fs::last_write_time(d / n, old_time);
  }
  for (const char* n : kept_names) {
    ASSERT_TRUE(WriteFileAtomic(d / n, "x"));
    fs::last_write_time(d / n, old_time);
  }
  ASSERT_TRUE(WriteFileAtomic(d / "fresh.part", "x"));
  // The inner folder checks that leftovers are removed with their contents. The time is set after
  // it is made, because adding an entry renews the outer folder's time.
  ASSERT_TRUE(MakeDirs(d / ".zolvex-remux-1" / "inner"));
  fs::last_write_time(d / ".zolvex-remux-1", old_time);
  // A new folder with a matching name, which must stay because of its age.
  ASSERT_TRUE(MakeDirs(d / ".zolvex-probe-2"));

  SweepResumableArtifacts(d, std::chrono::hours(24));
  for (const char* n : old_names) EXPECT_FALSE(PathExists(d / n)) << n;
  for (const char* n : kept_names) EXPECT_TRUE(PathExists(d / n)) << n;
  EXPECT_TRUE(PathExists(d / "fresh.part"));
  EXPECT_FALSE(PathExists(d / ".zolvex-remux-1"));
  EXPECT_TRUE(PathExists(d / ".zolvex-probe-2"));
  // A folder that does not exist must be passed over quietly, and the zero age below just has to
  // return.
  SweepResumableArtifacts(d / "missing", std::chrono::hours(24));
  SweepResumableArtifacts(d, Duration::zero());
}

TEST_F(ResumableTest, SweepRemovesTheWholeCopiesOfEndedRunsAtOnce) {
  namespace fs = std::filesystem;
  fs::path d = dir_.path();
  // A download of this run names it in its finished copy.
  FakeHttpServer server;
  server.Handle("/f.bin", [](const FakeRequest&) { return FakeResponse::Text(200, "whole"); });
  ResumableOptions o = Options();
  o.partial_path = (d / "mine.part").string();
  // Leaves a finished copy named after this very process, which is still running, so the sweep has
  // to leave it alone.
  auto mine = DownloadResumableToFile(Context::Background(), server.URL("/f.bin"), o);
  ASSERT_TRUE(mine) << mine.error().Text();
  // What runs killed between a finished download and its save left (an
  // ended process, one whose id now names another process), beside an
  // unfinished download and a copy of the older form, all of the same hour.
  const std::string gone = "a.part.complete-" + std::to_string(INT32_MAX - 7) + "-12345-0a1b2c";
  // Uses this process's id with start 1, which is not its real start. The id alone would make the
  // run look alive.
  const std::string recycled = "b.part.complete-" + std::to_string(::getpid()) + "-1-0a1b2c";
  const char* kept[] = {"a.part", "c.part.complete-0123456789abcdef"};
  // One hour is well below the 24 h limit, so whatever disappears does so because its run has
  // ended and not because of its age.
  auto earlier = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const std::string& n : {gone, recycled, std::string(kept[0]), std::string(kept[1])}) {
    ASSERT_TRUE(WriteFileAtomic(d / n, "x"));
    fs::last_write_time(d / n, earlier);
  }

  SweepResumableArtifacts(d, std::chrono::hours(24));
  EXPECT_FALSE(PathExists(d / gone));
  EXPECT_FALSE(PathExists(d / recycled));
  // The first is an unfinished partial file; the second has no process id in its name and is
  // judged by age alone.
  for (const char* n : kept) EXPECT_TRUE(PathExists(d / n)) << n;
  EXPECT_TRUE(PathExists(mine->path));
}

TEST(ProgressRateTest, RateOverTheLastThreeSeconds) {
  using std::chrono::milliseconds;
  TimePoint t0{};
  ProgressRate rate;
  // Without samples there is nothing to measure from, and the rate is 0.
  EXPECT_EQ(rate.Rate(t0, 0), 0);
  rate.Observe(t0, 0);
  rate.Observe(t0 + milliseconds(50), 999);  // too close to the last sample
  // The report at 50 ms is not stored, and the rate stays 0; 999 bytes in 50 ms would otherwise
  // read as 19980 per second.
  EXPECT_EQ(rate.Rate(t0 + milliseconds(50), 999), 0);
  rate.Observe(t0 + milliseconds(1000), 1000);
  // Measured from the oldest sample kept: 3000 bytes since t0 in 2 s give 1500. From the sample at
  // 1 s it would be 2000.
  EXPECT_EQ(rate.Rate(t0 + milliseconds(2000), 3000), 1500);
  rate.Observe(t0 + milliseconds(3500), 3000);
  rate.Observe(t0 + milliseconds(5000), 5000);  // drops the samples more than 3 s older
  // At 5 s the samples from 0 and 1 s are too old, so 3.5 s with 3000 bytes is the base: 3000 more
  // bytes in 2.5 s give 1200.
  EXPECT_EQ(rate.Rate(t0 + milliseconds(6000), 6000), 1200);
}

TEST(MirrorsTest, GitHubDownloadsGetMirrorCandidates) {
  // 64 hexadecimal digits, a length the digest check accepts; without a valid digest no mirror is
  // offered.
  const std::string digest(64, 'a');
  const std::string src = "https://github.com/o/r/releases/download/v1/p.tgz";
  // One mirror prefix ends in a slash and the other does not, yet the expected addresses have
  // exactly one slash after the host.
  MirrorSettings m{"npmmirror.com", {"https://m1.example/", "https://m2.example"}};
  // The blanks around the source are trimmed, and the source itself comes before its mirrors.
  EXPECT_EQ(
      ExpandGitHubMirrorURLs(" " + src + " ", "", digest, "", m),
      (std::vector<std::string>{src, "https://m1.example/" + src, "https://m2.example/" + src}));
  // The registry host lies under the configured "npmmirror.com", so the second address moves to
  // the front and the mirrors of the source follow.
  EXPECT_EQ(ExpandGitHubMirrorURLs(src, "https://cdn.example/p.tgz", digest,
                                   "https://registry.npmmirror.com/", m),
            (std::vector<std::string>{"https://cdn.example/p.tgz", src, "https://m1.example/" + src,
                                      "https://m2.example/" + src}));
  // No digest, another host or another registry: no mirrors.
  EXPECT_EQ(ExpandGitHubMirrorURLs(src, "", "xyz", "", m), std::vector<std::string>{src});
  EXPECT_EQ(ExpandGitHubMirrorURLs("https://example.com/p.tgz", "", digest, "", m),
            std::vector<std::string>{"https://example.com/p.tgz"});
  // With a registry outside the configured domain the source stays first, the second address
  // follows it, and no mirrors are added despite the valid digest.
  EXPECT_EQ(ExpandGitHubMirrorURLs(src, "https://cdn.example/p.tgz", digest,
                                   "https://registry.npmjs.org/", m),
            (std::vector<std::string>{src, "https://cdn.example/p.tgz"}));
  EXPECT_TRUE(ValidHexDigest(std::string(40, 'F')));
  // Both conditions count: 41 digits have a wrong length, and the next string has the right length
  // of 64 but ends in a letter that is not hexadecimal.
  EXPECT_FALSE(ValidHexDigest(std::string(41, 'f')));
  EXPECT_FALSE(ValidHexDigest(std::string(63, 'f') + "g"));
}

}  // namespace
}  // namespace zolvex::outbound
