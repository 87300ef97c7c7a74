/*
 * Runs the video download against loopback HTTP servers and a temporary cache directory, and
 * checks both ends: the requests a server saw, and the files, errors, leases and receipts that
 * remain. Call() builds the context with limits, receipts, network and fake clock, Get() wraps it
 * in a request with a bearer header, and most tests pass that to GetResumableVideoFile with the
 * shared partial path. Resuming takes two runs in order: a cut one that leaves a partial and its
 * .json sidecar, then one that asks for the rest. The two servers are separate origins, which the
 * redirect tests depend on. The last test drives the progress reporter alone, without a server.
 */
#include "providers/generation/delivery/video_download.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <vector>

#include "base/kernel/files.h"
#include "base/testing/fake_clock.h"
#include "base/testing/fake_http_server.h"
#include "base/testing/temp_dir.h"
#include "providers/failure/errors.h"
#include "providers/generation/delivery/video_test_support.h"
#include "providers/generation/transport/http.h"
#include "providers/generation/transport/loopback_test_support.h"
#include "providers/generation/transport/receipt_test_support.h"
#include "providers/generation/transport/video_delivery.h"
#include "system/outbound/errors.h"

namespace zolvex::generation {
namespace {

namespace fs = std::filesystem;
using testing::FakeClock;
using testing::FakeHttpServer;
using testing::FakeRequest;
using testing::FakeResponse;
using testing::TempDir;

class VideoDownloadTest : public ::testing::Test {
 protected:
  VideoDownloadTest()
      : network_(LoopbackNetwork(&own_ports_)),
        limits_(std::make_shared<VideoLimits>(int64_t{1} << 20)),
        receipts_(std::make_shared<KeepingReceipts>()) {
    // Partials get a directory of their own, so that an is_empty check can show that a run left
    // nothing behind.
    fs::create_directories(dir_ / "cache");
  }
  ~VideoDownloadTest() override { receipts_->Clear(); }

  // Without an argument the fixture's limit of 1 MiB applies, well above the bodies used with it;
  // a test that probes the limit passes its own port. The channel id set here is the name the
  // download slot is leased under.
  Context Call(std::shared_ptr<const LimitsPort> limits = nullptr) {
    CallRuntime rt;
    rt.limits = limits ? std::move(limits) : limits_;
    rt.receipts = receipts_;
    rt.call.channel_id = "ch1";
    rt.call.task_id = "t1";
    rt.call.request_kind = "download";
    Context ctx = WithRuntime(Context::Background(), rt);
    return WithProviderTransportEnv(ctx, {.network = network_.get(), .clock = &clock_});
  }

  ProviderRequest Get(const Context& ctx, std::string url) {
    ProviderRequest r;
    r.ctx = ctx;
    r.http.url = std::move(url);
    r.http.headers.Set("Authorization", "Bearer sk-video");
    return r;
  }

  // Every test of the fixture that names this path shares it, and the sidecar is the same path
  // with ".json" added. Loops over several cases have to leave both gone before the next case.
  std::string Partial() const { return (dir_ / "cache" / "video.part").string(); }

  TempDir dir_;
  FakeClock clock_;
  // Declared before network_, because the constructor hands its address to LoopbackNetwork;
  // members are destroyed in reverse, so it also outlives the network.
  outbound::OwnPorts own_ports_;
  std::unique_ptr<outbound::Network> network_;
  std::shared_ptr<VideoLimits> limits_;
  std::shared_ptr<KeepingReceipts> receipts_;
  FakeHttpServer provider_;
  FakeHttpServer storage_;
};

TEST_F(VideoDownloadTest, CutTransferResumesInTheNextRunWithRangeAndIfRange) {
  const std::string body = PatternBytes(300000);
  std::atomic<int> calls = 0;
  storage_.Handle("/v.mp4", [&](const FakeRequest& r) {
    FakeResponse resp = RangedVideo(r, body, "\"s1\"");
    // Only the first answer is cut: 120000 of 300000 bytes arrive, and the second request is left
    // to fetch the other 180000.
    if (++calls == 1) resp.cut_after = 120000;
    return resp;
  });
  auto first = GetResumableVideoFile(Get(Call(), storage_.URL("/v.mp4?sig=1")), Partial(), 0);
  ASSERT_FALSE(first);
  EXPECT_TRUE(outbound::IsConnectionDrop(first.error())) << first.error().Text();
  // The runtime's partial and its sidecar outlive the failed run.
  EXPECT_EQ(fs::file_size(Partial()), 120000u);
  EXPECT_TRUE(PathExists(Partial() + ".json"));

  // The next run goes through the provider download of the transport,
  // which the partial path in the context routes here.
  Context ctx = WithVideoDownloadPartial(Call(), Partial());
  // The signature in the query has changed from sig=1 to sig=2, as with a newly signed link, and
  // the partial must still be taken up.
  auto again = GetExternalBinary(ctx, storage_.URL("/v.mp4?sig=2"));
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->body, body);
  EXPECT_EQ(again->content_type, "video/mp4");
  auto seen = storage_.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].Header("Range"), "bytes=120000-");
  // The ETag guards the join: by the HTTP rules a server whose object has changed answers If-Range
  // with the whole body, so old bytes are not continued with those of another object.
  EXPECT_EQ(seen[1].Header("If-Range"), "\"s1\"");
  EXPECT_FALSE(PathExists(Partial()));
  EXPECT_FALSE(PathExists(Partial() + ".json"));
  EXPECT_TRUE(fs::is_empty(dir_ / "cache"));
}

TEST_F(VideoDownloadTest, PartialDownloadPathOnlyTakesPlainGets) {
  provider_.SetDefault([](const FakeRequest&) {
    FakeResponse r = FakeResponse::Text(200, "v");
    r.headers = {{"ETag", "\"p\""}};
    return r;
  });
  testing::TempDir dir;
  const std::string partial = (dir / "video.part").string();
  // The context carries nothing but the partial path, so this route has to work without a runtime,
  // limits or receipts.
  Context ctx = WithVideoDownloadPartial(Context::Background(), partial);
  ProviderRequest get;
  get.ctx = ctx;
  get.http.url = provider_.URL("/v.mp4");
  // A plain GET is the resumable download: its partial file and sidecar
  // are used and finished.
  auto resumable = DoBinaryWithConsumer(get, nullptr);
  ASSERT_TRUE(resumable) << resumable.error().Text();
  EXPECT_EQ(resumable->body, "v");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  // A request with a consumer, and then a POST, still carry the partial path in their context.
  // Both have to succeed at the cost of one request each, three in all with the plain GET.
  auto consumed = DoBinaryWithConsumer(get, [](std::string_view, std::string_view) {});
  ASSERT_TRUE(consumed) << consumed.error().Text();
  ProviderRequest post = get;
  post.http.method = "POST";
  ASSERT_TRUE(DoBinaryWithConsumer(post, nullptr));
  EXPECT_EQ(provider_.RequestCount(), 3u);
}

TEST_F(VideoDownloadTest, LimitAcceptsExactlyItsSize) {
  struct Case {
    const char* name;
    size_t size;
    bool omit_length;
    bool ok;
  };
  // The limit is inclusive: 1000 bytes pass and 1001 do not. Without a Content-Length the excess
  // cannot be known from the head and shows only while the body is read, so that case covers the
  // count during the transfer.
  const Case cases[] = {
      {"exactly the limit", 1000, false, true},
      {"one byte more, declared", 1001, false, false},
      {"one byte more, undeclared", 1001, true, false},
  };
  auto limits = std::make_shared<VideoLimits>(1000);
  for (const Case& c : cases) {
    FakeHttpServer server;
    server.Handle("/v", [&](const FakeRequest&) {
      FakeResponse r = FakeResponse::Text(200, PatternBytes(c.size));
      r.headers = {{"Content-Type", "video/mp4"}};
      r.omit_content_length = c.omit_length;
      return r;
    });
    auto out = GetResumableVideoFile(Get(Call(limits), server.URL("/v")), Partial(), 0);
    EXPECT_EQ(bool(out), c.ok) << c.name;
    if (out) {
      EXPECT_EQ(fs::file_size(out->path), c.size);
      // A finished file belongs to the caller, who has to remove it.
      fs::remove(out->path);
    } else {
      EXPECT_TRUE(out.error().Is(outbound::kErrRemoteTooLarge)) << c.name;
      EXPECT_EQ(out.error().Text(), "远程资源超过大小上限") << c.name;
      // Unlike a cut transfer, an oversized one leaves no partial, since resuming it could only
      // run into the limit again.
      EXPECT_FALSE(PathExists(Partial())) << c.name;
    }
  }
  // The refused transfers took a slot as well, one for each case.
  EXPECT_EQ(limits->leases().size(), 3u);
}

TEST_F(VideoDownloadTest, RefusedAnswersKeepOrDropThePartial) {
  struct Case {
    int status;
    bool ranged;   // the partial has a resumable sidecar
    bool kept;     // partial and sidecar stay
    bool restart;  // also the restart error
    bool retryable;
  };
  // A 400 is judged by whether a Range was sent: with one, the partial goes and the restart error
  // comes with a retryable failure; without one, the failure is final. 401, 403, 429 and 500 leave
  // the 2000 bytes for a later resume, but only the last two count as retryable. 410 drops the
  // bytes and is final.
  const Case cases[] = {
      {400, true, false, true, true},   {400, false, false, false, false},
      {401, true, true, false, false},  {403, true, true, false, false},
      {410, true, false, false, false}, {500, true, true, false, true},
      {429, true, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    FakeHttpServer server;
    std::atomic<int> calls = 0;
    server.Handle("/v", [&](const FakeRequest&) {
      // In a ranged row the first request plants the partial, 2000 of 5000 bytes with an ETag, and
      // the second meets the refusal. The other row meets it at once.
      if (++calls == 1 && c.ranged) {
        FakeResponse r = FakeResponse::Text(200, PatternBytes(5000));
        r.headers = {{"ETag", "\"e\""}};
        r.cut_after = 2000;
        return r;
      }
      FakeResponse r = FakeResponse::Text(c.status, R"({"error":{"message":"no"}})");
      r.headers = {{"X-Request-Id", "rq-9"}};
      return r;
    });
    if (c.ranged) {
      (void)GetResumableVideoFile(Get(Call(), server.URL("/v")), Partial(), 0);
      ASSERT_EQ(fs::file_size(Partial()), 2000u);
    } else {
      // Bytes without a sidecar carry no ETag to resume with, so the request must go out without a
      // Range.
      ASSERT_TRUE(WriteFileAtomic(Partial(), "stale"));
    }
    // Forgets the receipt of the planting run, so that the single one expected below belongs to
    // the refusal.
    receipts_->Clear();
    auto out = GetResumableVideoFile(Get(Call(), server.URL("/v")), Partial(), 0);
    ASSERT_FALSE(out);
    const failure::HTTPError* http = out.error().As<failure::HTTPError>();
    ASSERT_NE(http, nullptr) << out.error().Text();
    EXPECT_EQ(http->status_code, c.status);
    EXPECT_EQ(http->request_id, "rq-9");
    EXPECT_EQ(out.error().Is(outbound::kErrRemoteRestartRequired), c.restart);
    // The refusal came from the server that was asked, with no redirect between, so it must not be
    // taken for an expired link.
    EXPECT_EQ(out.error().As<failure::VideoBackupLinkExpiredError>(), nullptr);
    EXPECT_EQ(failure::RetryableVideoPollError(Context::Background(), out.error()).retryable,
              c.retryable);
    EXPECT_EQ(PathExists(Partial()), c.kept);
    EXPECT_EQ(PathExists(Partial() + ".json"), c.kept && c.ranged);
    EXPECT_EQ(server.Requests().back().HasHeader("Range"), c.ranged);
    auto seen = receipts_->seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].status_code, c.status);
    EXPECT_EQ(seen[0].request_id, "rq-9");
    EXPECT_EQ(seen[0].body, R"({"error":{"message":"no"}})");
    ASSERT_TRUE(seen[0].err);
    EXPECT_TRUE(seen[0].dispatched);
    // Rows that keep their files would hand them to the next row. The overloads with an error code
    // accept that other rows have already lost theirs.
    std::error_code ec;
    fs::remove(Partial(), ec);
    fs::remove(Partial() + ".json", ec);
  }
}

TEST_F(VideoDownloadTest, CrossOriginRedirectLeavesCredentialsBehind) {
  const std::string body = PatternBytes(4000);
  std::atomic<int> calls = 0;
  storage_.Handle("/obj", [&](const FakeRequest& r) {
    FakeResponse resp = RangedVideo(r, body, "\"o\"");
    if (++calls == 1) resp.cut_after = 1000;
    return resp;
  });
  // The link carries the provider's key as token beside a signature of its own; the first must not
  // reach the storage server, the second must.
  const std::string foreign = storage_.URL("/obj?token=sk-video&sig=abc");
  // The first run is sent straight to storage, the second through a hop on the provider's own
  // origin, so the provider sees three requests: content, content, hop.
  std::atomic<int> hops = 0;
  provider_.Handle("/v1/videos/vid_1/content", [&](const FakeRequest&) {
    if (++hops == 1) return FakeResponse::Redirect(302, foreign);
    return FakeResponse::Redirect(302, provider_.URL("/v1/hop?key=sk-video"));
  });
  provider_.Handle("/v1/hop",
                   [&](const FakeRequest&) { return FakeResponse::Redirect(302, foreign); });
  // Names the provider's base URL and its key, the same value that stands in the query of the
  // foreign link.
  Context ctx = WithVideoCredentials(Call(), {provider_.URL("/v1"), {"sk-video"}});
  auto request = [&] {
    ProviderRequest r = Get(ctx, provider_.URL("/v1/videos/vid_1/content"));
    r.http.headers.Set("X-Channel", "chan");
    return r;
  };
  (void)GetResumableVideoFile(request(), Partial(), 0);
  // The first run stopped at 1000 of 4000 bytes. This one starts again at the provider's URL,
  // already with the Range, which then has to survive both redirects.
  auto out = GetResumableVideoFile(request(), Partial(), 0);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(*ReadFile(out->path), body);

  auto at_provider = provider_.Requests();
  ASSERT_EQ(at_provider.size(), 3u);
  EXPECT_EQ(at_provider[1].Header("Range"), "bytes=1000-");
  // A redirect on the same origin keeps every header and the query.
  EXPECT_EQ(at_provider[2].path, "/v1/hop");
  EXPECT_EQ(at_provider[2].query, "key=sk-video");
  EXPECT_EQ(at_provider[2].Header("Authorization"), "Bearer sk-video");
  EXPECT_EQ(at_provider[2].Header("X-Channel"), "chan");
  EXPECT_EQ(at_provider[2].Header("Range"), "bytes=1000-");
  // Holds for both runs: the bearer header and the channel header stay behind, and of the query
  // only sig=abc is left.
  for (const FakeRequest& r : storage_.Requests()) {
    EXPECT_FALSE(r.HasHeader("Authorization"));
    EXPECT_FALSE(r.HasHeader("X-Channel"));
    EXPECT_EQ(r.query, "sig=abc");
  }
  auto at_storage = storage_.Requests();
  ASSERT_EQ(at_storage.size(), 2u);
  EXPECT_EQ(at_storage[1].Header("Range"), "bytes=1000-");
  EXPECT_EQ(at_storage[1].Header("If-Range"), "\"o\"");
}

TEST_F(VideoDownloadTest, RefusalAfterForeignRedirectIsAnExpiredLink) {
  storage_.Handle("/obj", [](const FakeRequest&) { return FakeResponse::Text(403, "expired"); });
  provider_.Handle("/v1/c", [&](const FakeRequest&) {
    return FakeResponse::Redirect(302, storage_.URL("/obj"));
  });
  ASSERT_TRUE(WriteFileAtomic(Partial(), "kept"));
  auto out = GetResumableVideoFile(Get(Call(), provider_.URL("/v1/c")), Partial(), 0);
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().As<failure::VideoBackupLinkExpiredError>(), nullptr);
  EXPECT_NE(out.error().As<failure::HTTPError>(), nullptr);
  // The same status asked for directly is final in the table of refusals above. Behind a redirect
  // to another origin it is retryable, because a new attempt begins at the provider, which can
  // hand out a new link.
  EXPECT_TRUE(failure::RetryableVideoPollError(Context::Background(), out.error()).retryable);
  EXPECT_TRUE(PathExists(Partial()));
}

TEST_F(VideoDownloadTest, FifthRedirectFails) {
  provider_.SetDefault([&](const FakeRequest& r) {
    // Paths have the form /r/N, so substr(3) is the number. Each answer points to N + 1, and the
    // chain has no end of its own.
    int n = std::stoi(r.path.substr(3));
    return FakeResponse::Redirect(302, provider_.URL("/r/" + std::to_string(n + 1)));
  });
  auto out = GetResumableVideoFile(Get(Call(), provider_.URL("/r/0")), Partial(), 0);
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().Text().find("外部服务重定向次数过多"), std::string::npos)
      << out.error().Text();
  // /r/0 to /r/4 are requested. Four redirects are followed, and the one answered by /r/4 is
  // refused, so /r/5 is not asked for.
  EXPECT_EQ(provider_.RequestCount(), 5u);
}

TEST_F(VideoDownloadTest, StalledBodyEndsAfterTheIdleTimeOnTheClock) {
  storage_.Handle("/v", [](const FakeRequest&) {
    FakeResponse r;
    r.content_length = 10000;
    r.headers = {{"ETag", "\"st\""}};
    r.stream = [](testing::ResponseWriter& w) {
      w.Write(std::string(3000, 'x'));
      // Holds the response open after 3000 of 10000 bytes. If the handler returned here, the body
      // would end short and the test would see a cut transfer instead of a silent one.
      while (!w.stop_token().stop_requested()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    };
    return r;
  });
  // The sample that carries the announced total comes with the response
  // head, once the head timer is gone; the one sleeper after it is the
  // idle timer.
  std::atomic<bool> answered = false;
  Context ctx = WithDownloadObserver(WithVideoDelivery(Call(), kVideoDeliveryIdleTimeout),
                                     [&](int64_t, int64_t total) {
                                       if (total == 10000) answered = true;
                                     });
  // The download blocks the test's thread, so the clock has to be moved from another. If the total
  // is never reported, the destructor of the jthread requests a stop and ends the spin.
  std::jthread driver([&](std::stop_token stop) {
    while (!answered && !stop.stop_requested()) std::this_thread::yield();
    // The timer must be asleep before the clock moves; one that started after the advance would
    // count its idle time from the later moment and not fire.
    if (!clock_.WaitForSleepers(1)) return;
    clock_.Advance(kVideoDeliveryIdleTimeout);
  });
  auto out = GetResumableVideoFile(Get(ctx, storage_.URL("/v")), Partial(), 0);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().Is(kErrDeadlineExceeded)) << out.error().Text();
  EXPECT_TRUE(failure::RetryableVideoPollError(Context::Background(), out.error()).retryable);
  // The sidecar has to stay, or the retry could not resume the 3000 bytes.
  EXPECT_TRUE(PathExists(Partial() + ".json"));
}

TEST_F(VideoDownloadTest, SlotIsHeldForTheTransferUnderTheCallsChannel) {
  storage_.Handle("/v", [&](const FakeRequest&) {
    // Checked inside the handler, which is while the transfer is under way; the count after the
    // return shows the release.
    EXPECT_EQ(limits_->held(), 1);
    return FakeResponse::Text(200, "data");
  });
  Context ctx = Call().WithTimeout(std::chrono::minutes(10));
  auto out = GetResumableVideoFile(Get(ctx, storage_.URL("/v")), Partial(), 0);
  ASSERT_TRUE(out) << out.error().Text();
  fs::remove(out->path);
  EXPECT_EQ(limits_->held(), 0);
  auto leases = limits_->leases();
  ASSERT_EQ(leases.size(), 1u);
  EXPECT_EQ(leases[0].first, "ch1");
  // The lease must outlast the call's ten minutes, so that the slot is not given to another while
  // this transfer may still run, but by no more than one minute.
  EXPECT_GT(leases[0].second, std::chrono::minutes(10));
  EXPECT_LE(leases[0].second, std::chrono::minutes(11));

  CallRuntime rt = RuntimeFromContext(Call()).first;
  // A call without a channel has no name to lease under; the host and port of the server take its
  // place.
  rt.call.channel_id.clear();
  auto custom =
      GetResumableVideoFile(Get(WithRuntime(Call(), rt), storage_.URL("/v")), Partial(), 0);
  ASSERT_TRUE(custom) << custom.error().Text();
  fs::remove(custom->path);
  EXPECT_EQ(limits_->leases().back().first, "custom:" + storage_.HostPort());
}

TEST_F(VideoDownloadTest, TemporaryPartialIsMadeOnceAndCleanedUp) {
  auto partial = WithVideoDownloadPartial(Call());
  ASSERT_TRUE(partial) << partial.error().Text();
  std::string path = VideoDownloadPartialPath(partial->ctx);
  fs::path name = fs::path(path).filename();
  EXPECT_TRUE(name.string().starts_with("zolvex-video-download-")) << path;
  EXPECT_TRUE(name.string().ends_with(".part")) << path;
  EXPECT_EQ(fs::path(path).parent_path(), fs::temp_directory_path());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The file lies in the temporary directory that programs share, so nobody but its owner may read
  // or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No download has run here, so the sidecar is written by hand to show that cleanup removes both
  // files.
  ASSERT_TRUE(WriteFileAtomic(path + ".json", "{}"));
  partial->cleanup();
  EXPECT_FALSE(PathExists(path));
  EXPECT_FALSE(PathExists(path + ".json"));

  // The runtime's own partial path is used as it is and never removed.
  CallRuntime rt = RuntimeFromContext(Call()).first;
  // The port's answer is padded with blanks, and the path in the context has to come out trimmed.
  rt.download_cache = std::make_shared<FixedPartial>("  " + Partial() + " ");
  auto kept = WithVideoDownloadPartial(WithRuntime(Call(), rt));
  ASSERT_TRUE(kept);
  EXPECT_EQ(VideoDownloadPartialPath(kept->ctx), Partial());
  ASSERT_TRUE(WriteFileAtomic(Partial(), "x"));
  kept->cleanup();
  EXPECT_TRUE(PathExists(Partial()));
}

TEST_F(VideoDownloadTest, PostResultIsStreamedToAContentFileBesideThePartial) {
  auto limits = std::make_shared<VideoLimits>(100);
  // Atomic because the handler reads it on the server's side while the test changes it between the
  // two requests.
  std::atomic<size_t> size = 80;
  provider_.Handle("/v1/result", [&](const FakeRequest& r) {
    EXPECT_EQ(r.method, "POST");
    FakeResponse resp = FakeResponse::Text(200, std::string(size, 'v'));
    resp.headers = {{"Content-Type", "video/mp4"}};
    return resp;
  });
  auto post = [&] {
    ProviderRequest r =
        Get(WithVideoDownloadPartial(Call(limits), Partial()), provider_.URL("/v1/result"));
    r.http.method = "POST";
    r.http.body = "{}";
    return ExecuteVideoRequestToFile(r);
  };
  auto out = post();
  ASSERT_TRUE(out) << out.error().Text();
  // Only the directory is taken from the partial path; the result of a POST gets a file name of
  // its own.
  EXPECT_EQ(fs::path(out->path).parent_path(), dir_ / "cache");
  EXPECT_TRUE(fs::path(out->path).filename().string().starts_with("zolvex-content-"));
  EXPECT_EQ(*ReadFile(out->path), std::string(80, 'v'));
  EXPECT_EQ(out->content_type, "video/mp4");
  fs::remove(out->path);

  size = 101;
  auto big = post();
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().Is(outbound::kErrRemoteTooLarge)) << big.error().Text();
  // The 80-byte file was removed above, so an empty directory shows that the refused run of 101
  // bytes removed its own.
  EXPECT_TRUE(fs::is_empty(dir_ / "cache"));
}

TEST_F(VideoDownloadTest, GetWithoutPartialUsesATemporaryOneAndLeavesNothing) {
  storage_.Handle("/v", [](const FakeRequest&) {
    FakeResponse r = FakeResponse::Text(200, PatternBytes(2000));
    r.headers = {{"ETag", "\"a\""}};
    // With an ETag and 500 of 2000 bytes received, a partial named by the runtime would be kept
    // for a resume. A temporary one must go even so, since no later run would know its path.
    r.cut_after = 500;
    return r;
  });
  auto out = ExecuteVideoRequestToFile(Get(Call(), storage_.URL("/v")));
  ASSERT_FALSE(out);
  ASSERT_EQ(storage_.RequestCount(), 1u);
  // Other test processes may make temporary partials at the same time; a
  // leftover of this one would hold the 500 bytes or name this server.
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path())) {
    std::string name = e.path().filename().string();
    if (!name.starts_with("zolvex-video-download-")) continue;
    // Another process may delete its file between the listing and this call. With an error code
    // file_size then returns the largest value instead of throwing, and that is not 500.
    std::error_code ec;
    EXPECT_NE(fs::file_size(e.path(), ec), 500u) << name;
    if (name.ends_with(".json")) {
      EXPECT_EQ(ReadFile(e.path()).value_or("").find(storage_.HostPort()), std::string::npos);
    }
  }
}

TEST(VideoDownloadReporterTest, ReportsStatesAttemptsAndLastCounts) {
  FakeClock clock;
  auto port = std::make_shared<DeliveryLog>();
  videoDownloadReporter reporter(port, clock);
  Context ctx = reporter.BeginAttempt(Context::Background(), 1);
  DownloadObserver observe = DownloadObserverFromContext(ctx);
  ASSERT_TRUE(observe);
  observe(0, 1000);
  // One second between the counts 0 and 400 gives the rate of 400 bytes per second expected below.
  clock.Advance(std::chrono::seconds(1));
  observe(400, 1000);
  // The flag picks the state: true gives "waiting", false "retrying". Both samples repeat the last
  // counts, 400 of 1000, so the shown progress does not fall back to zero during a wait.
  reporter.WaitForRetry(3, true);
  reporter.WaitForRetry(3, false);
  auto got = port->samples();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].state, "downloading");
  EXPECT_EQ(got[0].total_bytes, 0);  // nothing known yet
  EXPECT_EQ(got[2].received_bytes, 400);
  EXPECT_EQ(got[2].bytes_per_second, 400);
  EXPECT_EQ(got[3].state, "waiting");
  EXPECT_EQ(got[3].attempt, 3);
  EXPECT_EQ(got[3].received_bytes, 400);
  EXPECT_EQ(got[3].total_bytes, 1000);
  EXPECT_EQ(got[4].state, "retrying");
  reporter.clear();
  EXPECT_EQ(port->clears(), 1);

  // Without a port nothing is reported and the context stays as it was.
  videoDownloadReporter none(nullptr, clock);
  Context plain = Context::Background();
  EXPECT_FALSE(DownloadObserverFromContext(none.BeginAttempt(plain, 1)));
  // Both calls have to pass as no-ops when there is no port.
  none.WaitForRetry(2, true);
  none.clear();
}

}  // namespace
}  // namespace zolvex::generation
