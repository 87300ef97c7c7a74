/*
 * Runs the legacy video flow against a scripted client and a scripted delivery, then tests the
 * real delivery against local HTTP servers. The fixture's Context carries both scripted parts, and
 * its lists collect waits, fetched links and stored paths for the tests to compare. Flow tests
 * cover creation, resuming, link refresh, error sorting and the content route. The delivery tests
 * at the end use VideoDeliveryForManagedLegacy itself and check its retry count, its refusal of a
 * non-video file, the last frame and the absence of channel credentials.
 */
#include "providers/generation/managed/managed_legacy_video.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/testing/fake_clock.h"
#include "base/testing/fake_http_server.h"
#include "base/testing/temp_dir.h"
#include "providers/failure/errors.h"
#include "providers/generation/managed/managed_test_support.h"
#include "providers/generation/runtime.h"
#include "providers/generation/transport/http.h"
#include "providers/generation/transport/loopback_test_support.h"
#include "providers/generation/transport/transport.h"

namespace zolvex::generation {
namespace {

namespace json = boost::json;

// Reports a fixed partial path. The query uses just its parent folder, so the file need not exist.
class PartialIn final : public VideoDownloadCachePort {
 public:
  explicit PartialIn(std::string path) : path_(std::move(path)) {}
  std::string PartialPath() const override { return path_; }

 private:
  std::string path_;
};

// The usage state and deadline are the same for every status, so a test can check that a query
// passes them on untouched.
LegacyVideoTask Task(std::string status, std::string url = "") {
  LegacyVideoTask t;
  t.id = "vt-1";
  t.status = std::move(status);
  t.url = std::move(url);
  t.usage_state = "reserved";
  t.reconcile_deadline = "2026-12-16T00:00:00Z";
  return t;
}

class ManagedLegacyVideoTest : public ::testing::Test {
 protected:
  ManagedLegacyVideoTest() : script_(std::make_shared<ClientScript>()) {
    // With no initial delay, the recorded waits hold just the pauses between poll rounds.
    policy_.initial_delay = Duration(0);
    policy_.interval = std::chrono::seconds(5);
    policy_.max_download_attempts = 3;
    policy_.retry_errors = true;
    // Waits are recorded, not slept.
    policy_.sleep = [this](const Context&, Duration d) -> Status {
      waits_.push_back(d);
      return Ok();
    };
    // Creation succeeds by default; the tests of creation failures replace this function.
    script_->create_video = [](const LegacyVideoInput&) -> zolvex::Result<std::string> {
      return std::string("vt-1");
    };
  }

  // Stands in for the video delivery: records what it is asked to fetch
  // and store, and marks the video with the last frame it is handed.
  class ScriptedDelivery final : public ManagedVideoDelivery {
   public:
    explicit ScriptedDelivery(ManagedLegacyVideoTest* test) : test_(test) {}

    // Stands in for the result download's retry: attempts while the
    // failure may be retried, within the policy's budget.
    zolvex::Result<DownloadedVideoFile> DownloadFile(const Context& c, std::string_view,
                                                     const VideoFileAttempt& a,
                                                     const VideoPollPolicy& p) const override {
      // Starts out as a failure, so a budget of zero attempts still returns an error.
      zolvex::Result<DownloadedVideoFile> got = Fail("no attempt");
      for (int i = 0; i < p.max_download_attempts; ++i) {
        got = a(c);
        // Ends on success or on an error that may not be retried. There is no sleep here, so
        // download retries add nothing to waits_.
        if (got || !failure::RetryableVideoPollError(c, got.error()).retryable) break;
      }
      if (!got) return Fail(failure::NewVideoDownloadError("vt-1", got.error()));
      return got;
    }

    zolvex::Result<DownloadedVideoFile> FetchFile(const Context& c,
                                                  std::string_view link) const override {
      // Recorded before the refusal below, so the list shows refused links as well as fetched
      // ones.
      test_->fetched_.push_back(std::string(link));
      // Notes whether the query bound this fetch to public HTTPS.
      test_->fetch_public_https_.push_back(outbound::RequiresPublicHTTPS(c));
      if (link == "https://r/expired") {
        failure::HTTPError refused;
        refused.status_code = 401;
        return Fail(failure::NewHTTPError(refused));
      }
      return test_->WriteFile("video.mp4", "mp4-bytes");
    }

    zolvex::Result<JsonMap> Persist(const Context&, std::string_view path, std::string_view type,
                                    std::string_view slot) const override {
      test_->persisted_.push_back(std::string(path));
      // Reads the file back, so the byte count in the result proves that it still existed when it
      // was stored.
      std::ifstream in{std::string(path)};
      std::string body((std::istreambuf_iterator<char>(in)), {});
      return JsonMap(json::object{{"bytes", body.size()}, {"mimeType", type}, {"slot", slot}});
    }

    void AttachLastFrame(const Context&, json::object& video, std::string_view link, bool allow_any,
                         const Config& config) const override {
      // Writes the arguments into the video, which lets a test read from the final JSON what the
      // query passed.
      video["lastFrameUrl"] = link;
      video["anyTarget"] = allow_any;
      video["frameCredential"] = config.api_key;
    }

   private:
    // Plain pointer to the fixture, so no Context holding this delivery may outlive the test.
    ManagedLegacyVideoTest* test_;
  };

  zolvex::Result<DownloadedVideoFile> WriteFile(const std::string& name, const std::string& body) {
    const std::string path = (dir_ / name).string();
    // The temporary stream closes at the end of this statement, so the content is written out
    // before the path is returned.
    std::ofstream(path) << body;
    return DownloadedVideoFile{path, "video/mp4"};
  }

  // `resumed` plays the provider request id of an earlier run. Both scripted parts are attached to
  // the Context, which is where the code under test looks for them.
  Context Call(bool key = true, std::string resumed = "") {
    CallRuntime rt;
    rt.call.task_id = "t1";
    rt.call.provider_request_id = std::move(resumed);
    rt.download_cache = std::make_shared<PartialIn>((dir_ / "partial" / "t1.part").string());
    Context ctx = WithRuntime(Context::Background(), rt);
    if (key) ctx = WithSubmissionKey(ctx, "sub-1");
    ctx = WithManagedVideoDelivery(ctx, std::make_shared<ScriptedDelivery>(this));
    return WithMediaClientFactory(ctx, ScriptedClients(script_));
  }

  static Input Managed() {
    Input in;
    in.mode = "video";
    in.prompt = "a fox";
    in.config.credential_ref = "zolvex";
    in.config.model = "video-1";
    // Set so that the first test can show this key does not reach the last-frame step.
    in.config.api_key = "sk-managed";
    in.config.video_seconds = "5";
    in.reference_images.emplace_back();
    in.reference_images[0].id = "a";
    in.reference_images[0].url = "https://h/a.png";
    return in;
  }

  testing::TempDir dir_;
  std::shared_ptr<ClientScript> script_;
  VideoPollPolicy policy_;
  std::vector<Duration> waits_;
  std::vector<std::string> fetched_;
  std::vector<bool> fetch_public_https_;
  std::vector<std::string> persisted_;
};

TEST_F(ManagedLegacyVideoTest, CreatesWithTheSubmissionKeyAndRefreshesARefusedLink) {
  // Traces one refresh: query 1 says running, query 2 says succeeded with a link that is refused
  // with 401, and query 3 comes from the second download attempt and brings the fresh link.
  int queries = 0;
  script_->query_video = [&](std::string_view id) -> LegacyVideoQuery {
    EXPECT_EQ(id, "vt-1");
    ++queries;
    if (queries == 1) return {Task("running"), std::nullopt};
    LegacyVideoTask done =
        Task("succeeded", queries == 2 ? "https://r/expired" : "https://r/fresh");
    done.last_frame_url = "https://r/last.png";
    return {done, std::nullopt};
  };
  auto got = RunManagedLegacyVideo(Call(), Managed(), policy_);
  ASSERT_TRUE(got) << got.error().Text();

  ASSERT_EQ(script_->legacy_creates.size(), 1u);
  EXPECT_EQ(script_->legacy_creates[0].first, "sub-1");
  const LegacyVideoInput& sent = script_->legacy_creates[0].second;
  EXPECT_EQ(sent.seconds, "5");
  ASSERT_EQ(sent.references.size(), 1u);
  EXPECT_EQ(sent.references[0].url, "https://h/a.png");

  // The refused link is not fetched again: the next attempt asks the task
  // for a fresh one.
  EXPECT_EQ(fetched_, (std::vector<std::string>{"https://r/expired", "https://r/fresh"}));
  // Two poll rounds plus the one query made inside the download.
  EXPECT_EQ(queries, 3);
  // Real managed configurations hold result links to public https.
  EXPECT_EQ(fetch_public_https_, (std::vector<bool>{true, true}));
  ASSERT_EQ(persisted_.size(), 1u);
  // The path was stored from, and the local copy is gone once the query has returned.
  EXPECT_FALSE(std::filesystem::exists(persisted_[0]));
  // "mp4-bytes" is 9 bytes long. frameCredential is empty although the input has an api_key,
  // because the query hands the last-frame step an empty Config.
  EXPECT_EQ(json::value(*got->get()),
            json::parse(R"({"mode":"video","video":{"bytes":9,"mimeType":"video/mp4",)"
                        R"("slot":"video","lastFrameUrl":"https://r/last.png",)"
                        R"("anyTarget":false,"frameCredential":""}})"));
  // The single wait lies between the running and the succeeded round; the refreshed link causes
  // none.
  EXPECT_EQ(waits_, (std::vector<Duration>{std::chrono::seconds(5)}));
}

// Runs without a submission key, which would fail if a task had to be created. The blanks around
// the resumed id are trimmed before it is queried.
TEST_F(ManagedLegacyVideoTest, ResumedTaskCreatesNothing) {
  script_->query_video = [](std::string_view id) -> LegacyVideoQuery {
    EXPECT_EQ(id, "vt-resumed");
    LegacyVideoTask t = Task("failed");
    // The message nested in the task state is what the final error must show.
    t.state = JsonMap(json::object{{"error", {{"message", "blocked"}}}});
    return {t, std::nullopt};
  };
  auto got = RunManagedLegacyVideo(Call(false, " vt-resumed "), Managed(), policy_);
  ASSERT_FALSE(got);
  EXPECT_TRUE(script_->legacy_creates.empty());
  const auto* task = got.error().As<failure::MediaTaskError>();
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(task->category, "async_failed");
  EXPECT_EQ(task->message, "blocked");
  // One query is enough: a failed task is final, even with retry_errors set in the policy.
  EXPECT_EQ(script_->legacy_queries, (std::vector<std::string>{"vt-resumed"}));
}

// Walks through the ways a creation fails. No key and a reference that was not uploaded count as
// preparation errors, since nothing was submitted; a 502 leaves open whether the task exists.
TEST_F(ManagedLegacyVideoTest, CreationFailuresAreSorted) {
  auto unkeyed = RunManagedLegacyVideo(Call(false), Managed(), policy_);
  ASSERT_FALSE(unkeyed);
  EXPECT_NE(unkeyed.error().As<failure::RequestPreparationError>(), nullptr);
  EXPECT_EQ(unkeyed.error().Cause()->Text(), "视频任务缺少持久化提交编号");
  EXPECT_TRUE(script_->legacy_creates.empty());

  script_->create_video = [](const LegacyVideoInput&) -> zolvex::Result<std::string> {
    // Wrapped on purpose: the sorting must recognize the cause beneath the added text.
    return Fail(Error::Wrap("参考图片 1", kErrLegacyVideoReferenceNotUploaded));
  };
  auto unsent = RunManagedLegacyVideo(Call(), Managed(), policy_);
  ASSERT_FALSE(unsent);
  EXPECT_NE(unsent.error().As<failure::RequestPreparationError>(), nullptr);
  EXPECT_EQ(unsent.error().As<failure::SubmissionUnknownError>(), nullptr);

  script_->create_video = [](const LegacyVideoInput&) -> zolvex::Result<std::string> {
    failure::MediaHTTPError e;
    e.status_code = 502;
    e.body = "bad gateway";
    return Fail(failure::NewMediaHTTPError(e));
  };
  auto unknown = RunManagedLegacyVideo(Call(), Managed(), policy_);
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().As<failure::SubmissionUnknownError>(), nullptr);
  // The HTTP error stays reachable inside the unknown-submission error, so its status code is not
  // lost.
  const auto* http = unknown.error().As<failure::HTTPError>();
  ASSERT_NE(http, nullptr);
  EXPECT_EQ(http->status_code, 502);
  // Holds for the three runs together: without a task id there is nothing to poll.
  EXPECT_TRUE(script_->legacy_queries.empty());
}

TEST_F(ManagedLegacyVideoTest, OneQueryReportsStateAndDownloadsTheContentRoute) {
  script_->query_video = [](std::string_view) -> LegacyVideoQuery {
    return {Task("queued"), std::nullopt};
  };
  // An unfinished task yields neither result nor error, just its state and billing fields.
  LegacyVideoAnswer running = QueryManagedLegacyVideo(Call(), "vt-1", Managed());
  EXPECT_FALSE(running.result);
  EXPECT_FALSE(running.error);
  EXPECT_EQ(running.status, "queued");
  EXPECT_EQ(running.usage_state, "reserved");
  EXPECT_EQ(running.reconcile_deadline, "2026-12-16T00:00:00Z");

  std::string folder;
  int64_t limit = 0;
  script_->query_video = [](std::string_view) -> LegacyVideoQuery {
    // "done" counts as finished as well as "succeeded". With no url set, the query takes the
    // content route.
    LegacyVideoTask t = Task("done");
    t.content_path = "/videos/vt-1/content";
    return {t, std::nullopt};
  };
  script_->video_content = [&](std::string_view path, std::string_view f,
                               int64_t max) -> zolvex::Result<LegacyVideoContent> {
    EXPECT_EQ(path, "/videos/vt-1/content");
    folder = std::string(f);
    limit = max;
    auto file = WriteFile("content.bin", "abc");
    return LegacyVideoContent{file->path, "video/mp4", 3};
  };
  LegacyVideoAnswer done = QueryManagedLegacyVideo(Call(), "vt-1", Managed());
  ASSERT_FALSE(done.error) << done.error->Text();
  ASSERT_TRUE(done.result);
  // The folder comes from the partial path "partial/t1.part" that Call sets up.
  EXPECT_EQ(folder, (dir_ / "partial").string());
  // No limit is configured in this test, and the client is told 64 * 1048576 = 67108864 bytes.
  EXPECT_EQ(limit, int64_t{64} << 20);
  // The content route goes through the client, so the delivery's link fetch must stay unused.
  EXPECT_TRUE(fetched_.empty());
  ASSERT_EQ(persisted_.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(persisted_[0]));

  // Without the delivery steps a finished task cannot be brought home.
  CallRuntime rt;
  rt.call.task_id = "t1";
  Context bare =
      WithMediaClientFactory(WithRuntime(Context::Background(), rt), ScriptedClients(script_));
  // The script still answers with a finished task, so the missing delivery is the one thing that
  // can fail here.
  LegacyVideoAnswer unwired = QueryManagedLegacyVideo(bare, "vt-1", Managed());
  ASSERT_TRUE(unwired.error);
  EXPECT_TRUE(unwired.error->Is(kErrManagedVideoDeliveryNotConnected));
}

}  // namespace
}  // namespace zolvex::generation

namespace zolvex::generation {
namespace {

// The delivery built over the video download code: attempts are retried by
// its download rules, and a file that is no video is refused before it could
// be stored.
// The provider's last frame reaches the stored video as a data URL; a frame
// that cannot be fetched leaves the video as it was.
TEST(ManagedLegacyVideoDelivery, AttachesTheLastFrameItCanFetch) {
  testing::FakeHttpServer frames;
  ASSERT_TRUE(frames.ok());
  // The explicit length keeps the zero bytes inside the literal; without it the string would end
  // at the first one.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  frames.Handle("/last.png", [&](const testing::FakeRequest&) {
    testing::FakeResponse r;
    r.headers = {{"Content-Type", "image/png"}};
    r.body = png;
    return r;
  });
  frames.Handle("/gone.png", [](const testing::FakeRequest&) {
    return testing::FakeResponse::Text(404, "gone");
  });
  testing::FakeClock clock;
  CallRuntime runtime;
  const Context ctx =
      WithProviderTransportEnv(WithRuntime(Context::Background(), runtime), {.clock = &clock});
  std::shared_ptr<const ManagedVideoDelivery> d = VideoDeliveryForManagedLegacy(Config{});

  json::object video{{"storageKey", "resource:r1"}};
  // `true` admits any target, which the plain HTTP address of the local test server needs.
  d->AttachLastFrame(ctx, video, frames.URL("/last.png"), true, Config{});
  ASSERT_TRUE(video.contains("lastFrame")) << json::serialize(video);
  EXPECT_EQ(video.at("lastFrame").at("mimeType").as_string(), "image/png");
  // Position 0 means that the data URL starts with this prefix.
  EXPECT_EQ(video.at("lastFrame").at("dataUrl").as_string().find("data:image/png;base64,"), 0u);

  json::object plain{{"storageKey", "resource:r1"}};
  // The 404 produces no error to check: comparing the whole object shows that nothing was added.
  d->AttachLastFrame(ctx, plain, frames.URL("/gone.png"), true, Config{});
  EXPECT_EQ(plain, (json::object{{"storageKey", "resource:r1"}})) << json::serialize(plain);
}

TEST(ManagedLegacyVideoDelivery, RetriesAttemptsAndChecksTheStoredFile) {
  testing::TempDir dir;
  testing::FakeClock clock;
  CallRuntime runtime;
  const Context ctx =
      WithProviderTransportEnv(WithRuntime(Context::Background(), runtime), {.clock = &clock});
  std::shared_ptr<const ManagedVideoDelivery> d = VideoDeliveryForManagedLegacy(Config{});
  ASSERT_NE(d, nullptr);

  VideoPollPolicy policy = DefaultVideoPollPolicy();
  std::vector<Duration> waits;
  // Records the waits and returns at once, so the retries take no real time.
  policy.sleep = [&](const Context&, Duration w) {
    waits.push_back(w);
    return Status();
  };
  const std::string page = (std::filesystem::path(dir.path()) / "result.bin").string();
  std::ofstream(page) << "<!doctype html><html><body>not a video</body></html>";
  int calls = 0;
  auto file = d->DownloadFile(
      ctx, "vt-1",
      [&](const Context&) -> zolvex::Result<DownloadedVideoFile> {
        // Calls 1 and 2 fail with a 500 and call 3 succeeds, which makes two waits between three
        // attempts.
        if (++calls < 3) {
          failure::HTTPError e;
          e.status_code = 500;
          e.status = "500";
          e.body = "{}";
          return Fail(failure::NewHTTPError(std::move(e)));
        }
        return DownloadedVideoFile{page, "text/html"};
      },
      policy);
  ASSERT_TRUE(file) << file.error().Text();
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(waits.size(), 2u);
  // The HTML page gets through the download step; its content is judged later, by Persist.
  EXPECT_EQ(file->path, page);

  calls = 0;
  auto exhausted = d->DownloadFile(
      ctx, "vt-1",
      [&](const Context&) -> zolvex::Result<DownloadedVideoFile> {
        ++calls;
        failure::HTTPError e;
        e.status_code = 500;
        e.status = "500";
        e.body = "{}";
        return Fail(failure::NewHTTPError(std::move(e)));
      },
      policy);
  ASSERT_FALSE(exhausted);
  // The default policy stops after three attempts, even though a 500 may be retried.
  EXPECT_EQ(calls, 3);
  EXPECT_NE(exhausted.error().Text().find("视频结果下载失败（任务 vt-1）"), std::string::npos)
      << exhausted.error().Text();

  // Stores the page downloaded above. It is refused as an invalid video result.
  auto stored = d->Persist(ctx, page, "text/html", "video");
  ASSERT_FALSE(stored);
  EXPECT_NE(stored.error().Text().find("视频结果无效"), std::string::npos) << stored.error().Text();
}

// A legacy task's result link is a link the service handed out for anyone
// holding it: it is fetched as it stands, and the channel's key and headers
// stay with the channel's own calls even when the link is on its origin.
TEST(ManagedLegacyVideoDelivery, FetchesTheResultLinkWithoutTheChannelsCredentials) {
  testing::FakeHttpServer service;
  ASSERT_TRUE(service.ok());
  // The literal is split because "f" is a hex digit and would be read as part of the escape before
  // it. The length of 24 keeps the embedded zero bytes.
  const std::string clip(
      "\0\0\0\x18"
      "ftypmp42\0\0\0\0mp42isom",
      24);
  service.Handle("/files/vt-1.mp4", [&](const testing::FakeRequest&) {
    testing::FakeResponse r;
    r.headers = {{"Content-Type", "video/mp4"}};
    r.body = clip;
    return r;
  });
  // Declared before the network that gets a pointer to it, so it is destroyed after it. The
  // Context holds a plain pointer to the network in turn.
  outbound::OwnPorts ports;
  std::unique_ptr<outbound::Network> network = LoopbackNetwork(&ports);
  testing::FakeClock clock;
  CallRuntime runtime;
  const Context ctx = WithProviderTransportEnv(WithRuntime(Context::Background(), runtime),
                                               {.network = network.get(), .clock = &clock});
  Config config;
  // The channel's base address is on the same server as the link, the case in which its key and
  // header could most easily slip into the fetch.
  config.base_url = service.URL("/v1");
  config.api_key = "sk-managed";
  config.headers = {{"X-Channel", "channel-secret"}};
  std::shared_ptr<const ManagedVideoDelivery> d = VideoDeliveryForManagedLegacy(config);

  auto file = d->FetchFile(ctx, service.URL("/files/vt-1.mp4"));
  ASSERT_TRUE(file) << file.error().Text();
  std::ifstream in(file->path, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
            clip);
  // FetchFile leaves the file to its caller. In the flow the query removes it; here the test has
  // to.
  std::filesystem::remove(file->path);
  const std::vector<testing::FakeRequest> seen = service.Requests();
  // A single request rules out a first try that did carry credentials.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].HasHeader("Authorization"));
  EXPECT_FALSE(seen[0].HasHeader("X-Channel"));
}

}  // namespace
}  // namespace zolvex::generation
