/*
 * Drives a video result link through to the output map against two loopback servers: provider_
 * plays the channel's origin and storage_ a foreign host holding the file. A fixture test sets
 * handlers that cut, refuse or put off the body, calls DownloadVideoURLArtifactMap with a context
 * from Call, then checks the map or error, the requests the servers saw and the recorded waits.
 * Call picks the route: a file store sends the video to the asset Service, and the managed flag
 * opens the backup content path. Two tests without the fixture cover the status table and the
 * credential record.
 */
#include "providers/generation/delivery/video_result.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <filesystem>
#include <mutex>

#include "base/kernel/files.h"
#include "base/testing/fake_http_server.h"
#include "base/testing/media_fixtures.h"
#include "providers/failure/errors.h"
#include "providers/generation/delivery/video_download_retry.h"
#include "providers/generation/delivery/video_test_support.h"
#include "providers/generation/media.h"
#include "providers/generation/transport/http.h"
#include "providers/generation/transport/loopback_test_support.h"
#include "providers/generation/transport/video_delivery.h"

namespace zolvex::generation {
namespace {

namespace fs = std::filesystem;
using testing::FakeHttpServer;
using testing::FakeRequest;
using testing::FakeResponse;

// Carries the same status and code as VideoDeliveryPendingError, so the download waits and asks
// again without using up an attempt. The code in the body matters: plain 5xx answers do count
// against the budget.
FakeResponse Pending() {
  FakeResponse r = FakeResponse::Text(503, R"({"error":{"code":"video_delivery_pending"}})");
  r.headers = {{"Content-Type", "application/json"}};
  return r;
}

// Provider V and storage S on loopback; results go to the asset Service
// on a real SQLite file; waits are recorded instead of slept.
class VideoResultTest : public asset::ServiceTest {
 protected:
  // The base fixture is set up first, since the store and the clip path below are built from its
  // service_ and dir_.
  void SetUp() override {
    ServiceTest::SetUp();
    network_ = LoopbackNetwork(&own_ports_);
    store_ = std::make_shared<VideoStoreResources>(service_.get());
    clip_path_ = (dir_ / "clip.mp4").string();
    // The helper returns an error text, empty on success. ASSERT leaves SetUp on failure, so the
    // dereference of ReadFile below is not reached without a clip.
    ASSERT_EQ(testing::MakeVideoFixture(clip_path_, 1.0, 320, 240, 25, "libx264", false), "");
    clip_ = *ReadFile(clip_path_);
    config_.base_url = "http://" + provider_.HostPort();
    config_.api_key = "sk-video";
    policy_ = DefaultVideoPollPolicy();
    // Returning an OK status at once lets the retry loop go on as if the time had passed; the
    // number of entries in waits_ is the number of pauses between attempts.
    policy_.sleep = [this](const Context&, Duration d) {
      std::lock_guard lock(mu_);
      waits_.push_back(d);
      return Status();
    };
  }

  // The runtime task "t1" and user "u" name the stored resource, while the provider's own task id,
  // such as "vid_1", is passed to the download separately. A null cache leaves the download to
  // pick its own partial file.
  Context Call(bool file_store = true, bool managed = false,
               std::shared_ptr<const VideoDownloadCachePort> cache = nullptr) {
    CallRuntime rt;
    if (file_store) rt.resources = store_;
    rt.call.user_id = "u";
    rt.call.task_id = "t1";
    rt.download_cache = std::move(cache);
    // Making the service's base URL equal to the channel's is what turns this configuration into
    // the managed video service.
    if (managed) rt.endpoints.zolvex_video_base_url = config_.base_url;
    Context ctx = WithRuntime(Context::Background(), rt);
    // The context borrows network_ and clock_ by raw pointer, so it must not be used after the
    // fixture is gone.
    return WithProviderTransportEnv(ctx, {.network = network_.get(), .clock = &clock_});
  }

  std::vector<Duration> waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }

  // The stored resource's bytes.
  std::string StoredBytes(const boost::json::object& video) {
    // StoredVideoBytes returns an empty string when the resource cannot be opened, so an empty
    // result is reported here and not only as a mismatch with the clip.
    std::string bytes = StoredVideoBytes(*service_, "u", video);
    EXPECT_FALSE(bytes.empty());
    return bytes;
  }

  // No partial, sidecar or finished file of the download is left.
  void ExpectDownloadFilesGone() {
    for (const GeneratedVideoFile& f : store_->stored()) {
      // A finished file is named after its partial: "x.complete-1" is cut back to "x", whose
      // sidecar is "x.json". The prefix check below fits only partials the download named itself,
      // so a run with a FixedPartial cannot use this helper.
      std::string partial = f.path.substr(0, f.path.find(".complete-"));
      EXPECT_TRUE(fs::path(partial).filename().string().starts_with("zolvex-video-download-"))
          << partial;
      EXPECT_FALSE(PathExists(f.path));
      EXPECT_FALSE(PathExists(partial));
      EXPECT_FALSE(PathExists(partial + ".json"));
    }
  }

  // Declared before network_, which is built from its address, so it is destroyed after network_.
  outbound::OwnPorts own_ports_;
  std::unique_ptr<outbound::Network> network_;
  std::shared_ptr<VideoStoreResources> store_;
  std::string clip_path_;
  std::string clip_;
  Config config_;
  VideoPollPolicy policy_;
  std::mutex mu_;
  std::vector<Duration> waits_;
  FakeHttpServer provider_;
  FakeHttpServer storage_;
};

TEST_F(VideoResultTest, CutBodyResumesAndTheStoredFileIsTheServedOne) {
  std::atomic<int> calls = 0;
  storage_.Handle("/obj.mp4", [&](const FakeRequest& r) {
    FakeResponse resp = RangedVideo(r, clip_, "\"clip\"");
    // Only the first answer is cut. The second request carries the matching tag in If-Range, so
    // RangedVideo answers it with a 206 holding just the rest.
    if (++calls == 1) resp.cut_after = clip_.size() / 2;
    return resp;
  });
  auto out = DownloadVideoURLArtifactMap(Call(), storage_.URL("/obj.mp4?sig=abc"), "vid_1", {},
                                         config_, policy_);
  ASSERT_TRUE(out) << out.error().Text();
  std::string id(out->at("resourceId").as_string());
  EXPECT_EQ(out->at("storageKey").as_string(), "resource:" + id);
  EXPECT_EQ(out->at("mimeType").as_string(), "video/mp4");
  EXPECT_EQ(StoredBytes(*out), clip_);
  ASSERT_EQ(store_->stored().size(), 1u);
  // The key joins the runtime task id and the slot; the provider's "vid_1" plays no part in it.
  EXPECT_EQ(store_->stored()[0].key, "t1:video");

  auto seen = storage_.Requests();
  ASSERT_EQ(seen.size(), 2u);
  // The resume starts at the number of bytes already held: a clip of 10001 bytes is cut after
  // 5000, and the next request asks for "bytes=5000-".
  EXPECT_EQ(seen[1].Header("Range"), "bytes=" + std::to_string(clip_.size() / 2) + "-");
  EXPECT_EQ(seen[1].Header("If-Range"), "\"clip\"");
  // The storage host is not the channel's origin: no key reaches it.
  for (const FakeRequest& r : seen) EXPECT_FALSE(r.HasHeader("Authorization"));
  EXPECT_EQ(waits(), std::vector<Duration>{std::chrono::seconds(30)});
  ExpectDownloadFilesGone();
}

// Three pending answers and the body make four requests with three waits, more than the three
// attempts that a lasting 500 is allowed, with two waits between them.
TEST_F(VideoResultTest, PendingDeliveriesAreFreeAndServerErrorsUseTheBudget) {
  struct Case {
    const char* name;
    int pending;  // 503 pending answers before the body
    bool always_500;
    size_t want_requests;
  };
  const Case cases[] = {
      {"three pending, then the body", 3, false, 4},
      {"500 to everything", 0, true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case starts the request count at zero; store_ is shared by the cases,
    // hence the count taken before the download.
    FakeHttpServer storage;
    std::atomic<int> calls = 0;
    storage.Handle("/v.mp4", [&](const FakeRequest& r) {
      if (c.always_500) return FakeResponse::Text(500, "down");
      // With pending at 3, calls reads 0, 1 and 2 for the pending answers, and the fourth request
      // gets the body.
      if (calls++ < c.pending) return Pending();
      return RangedVideo(r, clip_, "\"c\"");
    });
    waits_.clear();
    size_t stored_before = store_->stored().size();
    auto out =
        DownloadVideoURLArtifactMap(Call(), storage.URL("/v.mp4"), "vid_1", {}, config_, policy_);
    EXPECT_EQ(storage.RequestCount(), c.want_requests);
    if (c.always_500) {
      ASSERT_FALSE(out);
      const failure::VideoDownloadError* e = out.error().As<failure::VideoDownloadError>();
      ASSERT_NE(e, nullptr) << out.error().Text();
      EXPECT_EQ(e->task_id, "vid_1");
      EXPECT_TRUE(out.error().Text().starts_with("视频结果下载失败（任务 vid_1）："));
      EXPECT_EQ(waits().size(), 2u);
      EXPECT_EQ(store_->stored().size(), stored_before);
    } else {
      ASSERT_TRUE(out) << out.error().Text();
      EXPECT_EQ(StoredBytes(*out), clip_);
      EXPECT_EQ(waits().size(), 3u);
    }
  }
  ExpectDownloadFilesGone();
}

TEST_F(VideoResultTest, RuntimePartialSurvivesAFailedRunAndTheNextRunResumes) {
  const std::string partial = (dir_ / "cache" / "t1.part").string();
  auto cache = std::make_shared<FixedPartial>(partial);
  std::atomic<bool> healthy = false;
  std::atomic<int> calls = 0;
  storage_.Handle("/v.mp4", [&](const FakeRequest& r) {
    // The first request of the failing run passes this line, since calls becomes 1, and delivers
    // 3000 bytes. Later ones get a 502 until the attempts run out. The clip must be longer than
    // 3000 bytes for the cut to take effect.
    if (!healthy && ++calls > 1) return FakeResponse::Text(502, "bad gateway");
    FakeResponse resp = RangedVideo(r, clip_, "\"c\"");
    if (!healthy) resp.cut_after = 3000;
    return resp;
  });
  auto failed = DownloadVideoURLArtifactMap(Call(true, false, cache), storage_.URL("/v.mp4"),
                                            "vid_1", {}, config_, policy_);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().As<failure::VideoDownloadError>(), nullptr);
  // The partial and its sidecar must both outlive the failed run, because the next call shares
  // nothing else with it that records the progress.
  EXPECT_EQ(fs::file_size(partial), 3000u);
  EXPECT_TRUE(PathExists(partial + ".json"));

  healthy = true;
  auto out = DownloadVideoURLArtifactMap(Call(true, false, cache), storage_.URL("/v.mp4"), "vid_1",
                                         {}, config_, policy_);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(StoredBytes(*out), clip_);
  // Starting at 3000 proves that the second run continued the old file; equal stored bytes alone
  // would also result from a full download.
  EXPECT_EQ(storage_.Requests().back().Header("Range"), "bytes=3000-");
  EXPECT_FALSE(PathExists(partial));
}

TEST_F(VideoResultTest, AnHtmlPageIsNoVideoAndNothingIsStored) {
  storage_.Handle("/v.mp4", [](const FakeRequest&) {
    FakeResponse r = FakeResponse::Text(200, "<!DOCTYPE html><html><body>sign in</body></html>");
    r.headers = {{"Content-Type", "text/html; charset=utf-8"}};
    return r;
  });
  // Both the file route and the in-memory route must refuse the page, although its status is 200.
  for (bool file_store : {true, false}) {
    SCOPED_TRACE(file_store);
    auto out = DownloadVideoURLArtifactMap(Call(file_store), storage_.URL("/v.mp4"), "vid_1", {},
                                           config_, policy_);
    ASSERT_FALSE(out);
    EXPECT_NE(out.error().Text().find("视频结果无效：text/html"), std::string::npos)
        << out.error().Text();
  }
  EXPECT_TRUE(service_->Resources("u", 10)->empty());
  ExpectDownloadFilesGone();
}

TEST_F(VideoResultTest, ManagedDownloadSwitchesToTheBackupLinkAndKeepsIt) {
  std::atomic<int> backups = 0;
  storage_.Handle("/v.mp4", [&](const FakeRequest& r) {
    // The two servers use different tags, so a Range sent with the other server's tag would get
    // the full body and not a 206 to append.
    FakeResponse resp = RangedVideo(r, clip_, "\"s\"");
    resp.cut_after = 100;
    return resp;
  });
  provider_.Handle("/v1/videos/vid_1/content", [&](const FakeRequest& r) {
    EXPECT_EQ(r.query, "delivery=backup");
    // The backup path lies on the channel's own origin, so here the key is expected, unlike on the
    // storage host.
    EXPECT_EQ(r.Header("Authorization"), "Bearer sk-video");
    FakeResponse resp = RangedVideo(r, clip_, "\"b\"");
    if (++backups == 1) resp.cut_after = 200;
    return resp;
  });
  auto out = DownloadVideoURLArtifactMap(Call(true, true), storage_.URL("/v.mp4"), "vid_1", {},
                                         config_, policy_);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(StoredBytes(*out), clip_);
  // The first attempt fell through to the backup; the second used it alone.
  EXPECT_EQ(storage_.RequestCount(), 1u);
  EXPECT_EQ(provider_.RequestCount(), 2u);
  // Falling through to the backup happens inside the first attempt without a pause; the one wait
  // follows the backup body cut at 200 bytes.
  EXPECT_EQ(waits().size(), 1u);

  // A refusal from the managed service's own origin is an authentication
  // failure, not a rejected link: no backup, no retry.
  provider_.Handle("/v1/videos/vid_2/content", [](const FakeRequest&) {
    return FakeResponse::Text(403, R"({"error":{"message":"forbidden"}})");
  });
  auto refused = DownloadVideoURLArtifactMap(
      Call(true, true), provider_.URL("/v1/videos/vid_2/content"), "vid_2", {}, config_, policy_);
  ASSERT_FALSE(refused);
  const failure::HTTPError* http = refused.error().As<failure::HTTPError>();
  ASSERT_NE(http, nullptr);
  EXPECT_EQ(http->status_code, 403);
  EXPECT_EQ(refused.error().As<failure::VideoBackupLinkExpiredError>(), nullptr);
  // Two requests came from the first download, so the refused link added exactly one.
  EXPECT_EQ(provider_.RequestCount(), 3u);
}

TEST_F(VideoResultTest, RejectedLinkIsRequeriedAndAFreshRefusalExpiresIt) {
  storage_.SetDefault([](const FakeRequest&) { return FakeResponse::Text(403, "denied"); });
  std::atomic<int> resolved = 0;
  VideoURLResolver resolver = [&](const Context& ctx) -> zolvex::Result<std::string> {
    // The re-query fetches a link and not the video body, so its context must not carry the
    // download observer.
    EXPECT_FALSE(DownloadObserverFromContext(ctx));
    ++resolved;
    return storage_.URL("/fresh.mp4?tok=T");
  };
  auto out = DownloadVideoURLArtifactMap(Call(), storage_.URL("/old.mp4"), "vid_1", {resolver},
                                         config_, policy_);
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().As<failure::VideoDownloadError>(), nullptr);
  // The error answers to both types: the download failure wraps the expired link as its cause.
  EXPECT_NE(out.error().As<failure::VideoBackupLinkExpiredError>(), nullptr) << out.error().Text();
  // Each refused fresh link used up one attempt: three re-queries.
  EXPECT_EQ(resolved, 3);
  auto seen = storage_.Requests();
  // One request goes to the old link and three to fresh ones: after the first refusal, later
  // attempts re-query at once and do not try the old link again.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].path, "/old.mp4");
  EXPECT_EQ(seen[3].path, "/fresh.mp4");

  // Without a task id there is no backup route at all.
  resolved = 0;
  // A task id of blanks counts as none, so the resolver stays unused even though it is given, and
  // the error text names no task.
  auto anonymous = DownloadVideoURLArtifactMap(Call(), storage_.URL("/old.mp4"), " ", {resolver},
                                               config_, policy_);
  ASSERT_FALSE(anonymous);
  EXPECT_EQ(resolved, 0);
  EXPECT_TRUE(anonymous.error().Text().starts_with("视频结果下载失败："));
}

TEST_F(VideoResultTest, DataLinksAreDecodedInMemoryEvenWithAStore) {
  auto out = DownloadVideoURLArtifactMap(Call(), DataURL("video/mp4", clip_), "vid_1", {}, config_,
                                         policy_);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->at("dataUrl").as_string(), DataURL("video/mp4", clip_));
  EXPECT_EQ(out->at("mimeType").as_string(), "video/mp4");
  EXPECT_TRUE(store_->stored().empty());

  auto empty =
      DownloadVideoURLArtifactMap(Call(), "data:video/mp4;base64,", "vid_1", {}, config_, policy_);
  ASSERT_FALSE(empty);
  // The whole text is compared: an empty payload is reported without the download failure prefix
  // that the network errors carry.
  EXPECT_EQ(empty.error().Text(), "视频结果内容为空");
}

// The status is matched without regard to case or outer blanks, and it is judged before the link:
// "Expired" fails although a link is present. A link of blanks counts as missing, but a usable one
// is returned untouched, leading blank included.
TEST(VideoResultURLTest, StatusDecidesTheLink) {
  struct Case {
    std::string status;
    std::string url;
    std::string want;  // the link, or the error text
    bool pending = false;
  };
  const Case cases[] = {
      {"SUCCEEDED ", " https://s/v.mp4", " https://s/v.mp4"},
      {"succeeded", "  ", "视频任务成功但没有返回可取回的结果"},
      {"Expired", "https://s/v.mp4", "原视频任务未成功，无法取回结果"},
      {"cancelled", "", "原视频任务未成功，无法取回结果"},
      {"canceled", "", "原视频任务未成功，无法取回结果"},
      {"running", "https://s/v.mp4", "", true},
      {"", "", "", true},
  };
  for (const Case& c : cases) {
    auto got = VideoResultURL(c.status, c.url);
    if (c.pending) {
      ASSERT_FALSE(got) << c.status;
      EXPECT_TRUE(VideoResultPending(got.error())) << c.status;
      EXPECT_EQ(got.error().As<failure::HTTPError>()->status_code, 503);
    } else if (got) {
      EXPECT_EQ(*got, c.want) << c.status;
    } else {
      EXPECT_EQ(got.error().Text(), c.want) << c.status;
    }
  }
}

TEST(VideoCredentialsTest, RecordHoldsKeysHeaderValuesAndBareTokens) {
  Config config;
  config.base_url = "https://api.example";
  config.api_key = "key";
  config.secret_key = "sec";
  config.headers = {
      {"Authorization", "Bearer  tok "}, {"X-Basic", "Basic abc"}, {"cookie", "a=1; sid=xyz"}};
  Context ctx = WithVideoCredentials(Context::Background(), {"signed"}, config);
  VideoProviderCredentials got = VideoCredentialsFromContext(ctx);
  EXPECT_EQ(got.origin, "https://api.example");
  // The order is part of the check: keys, then the extra secrets, then header values. The bearer
  // header adds its full value and the trimmed "tok", Basic stays whole, and the cookie adds its
  // full value, then "1" and "xyz" without their names.
  const std::vector<std::string> want = {
      "key", "sec", "signed", "Bearer  tok ", "tok", "Basic abc", "a=1; sid=xyz", "1", "xyz"};
  EXPECT_EQ(got.values, want);
}

}  // namespace
}  // namespace zolvex::generation
