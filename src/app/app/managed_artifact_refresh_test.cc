/*
 * Checks the link refresh and the audio restoration, first by direct calls and then through the
 * real artifact download against a local HTTP server. The fixture stores finished tasks for user
 * "u1" and answers the managed query from one mutable state, which a test sets before each call.
 * The download tests plug the real refresh into the delivery dependencies and count its calls, so
 * they show both what was stored and how often a new link was asked for.
 */
#include "app/app/managed_artifact_refresh.h"

#include <gtest/gtest.h>

#include <string>

#include "app/app/application.h"
#include "app/app/artifact_persistence.h"
#include "app/app/service_test_support.h"
#include "base/kernel/not_built.h"
#include "base/testing/fake_clock.h"
#include "base/testing/fake_http_server.h"
#include "library/asset/service.h"
#include "providers/generation/types.h"
#include "store/model/task_records.h"
#include "system/outbound/http.h"

namespace zolvex::app {
namespace {

using testing::FakeHttpServer;
using testing::FakeRequest;
using testing::FakeResponse;

// A 1x1 PNG.
constexpr char kRefreshPngBytes[] =
    "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89"
    "\0\0\0\rIDATx\x9c\x63\xf8\x0f\0\x01\x01\x01\0\x18\xdd\x8d\xb0\0\0\0\0IEND\xae\x42\x60\x82";
// Built with an explicit length because the bytes contain NULs, at which a plain C string
// conversion would stop. The subtracted one drops the literal's terminator.
const std::string kRefreshPng(kRefreshPngBytes, sizeof kRefreshPngBytes - 1);

// Holds the state shared by the query, the download dependencies and the assertions. The lambdas
// made here capture this, so they must not be used after the fixture is gone.
class ManagedArtifactRefreshTest : public testsupport::AppServiceTest {
 protected:
  void SetUp() override {
    AppServiceTest::SetUp();
    svc_ = Make();
  }

  // The default input "{}" is enough for the refresh tests, since the refresh looks at the task
  // row and the query's answer and does not decode the input. The restoration tests pass their
  // own.
  void PutTask(std::string id, std::string input_json = "{}") {
    model::Task t;
    t.id = std::move(id);
    t.user_id = "u1";
    t.type = "zadavu_image";
    t.status = std::string(model::kTaskStatusSucceeded);
    t.input_json = std::move(input_json);
    ASSERT_TRUE(repository::Create(repo_, t));
  }

  // A managed output fetched with the real refresh over `state`.
  DeliveryMediaDeps ManagedDeps() {
    // The result points at the fixture's clock and at the resource service inside svc_, so svc_
    // must be set up first and outlive the download.
    DeliveryMediaDeps d;
    d.data_dir = dir_.path();
    d.resources = &svc_->ResourceService();
    d.max_bytes = []() -> Result<int64_t> { return int64_t{64} << 20; };
    d.clock = &download_clock_;
    // Treats each delivery as managed, so these tests do not depend on how a task is recognised as
    // one.
    d.managed = [](std::string_view, std::string_view) -> Result<bool> { return true; };
    // The fake server's links do not meet the HTTPS rule for managed results, so without this
    // switch the downloads would be refused before a request.
    d.allow_http_for_test = true;
    d.refresh_managed_url = [this](const Context& ctx, std::string_view user, std::string_view key,
                                   std::string_view kind, const Error& failure) {
      // Counted before the call, so a refresh that fails or yields no link is counted too.
      ++refreshes_;
      return RefreshManagedArtifactURL(ctx, repo_, Query(), user, key, kind, failure);
    };
    return d;
  }

  ManagedTaskQuery Query() {
    // Reads state_ when the query runs, not when it is built, so a test may change the state
    // between calls with the same dependencies.
    return
        [this](const Context&, const model::Task&) -> Result<ManagedTaskState> { return state_; };
  }

  std::unique_ptr<Application> svc_;
  testing::FakeClock download_clock_;
  ManagedTaskState state_;
  int refreshes_ = 0;
  FakeHttpServer host_;
};

// Walks the decision table of the refresh: which failures and task states leave the download error
// standing, which give a link, and which give an error of their own.
TEST_F(ManagedArtifactRefreshTest, OnlyARefusedLinkOfAManagedTaskIsRefreshed) {
  PutTask("T");
  const Error forbidden = outbound::NewHTTPStatusError(403, "远程资源下载失败：403 Forbidden");
  const Error unauthorized = outbound::NewHTTPStatusError(401, "远程资源下载失败：401");
  const Error missing = outbound::NewHTTPStatusError(404, "远程资源下载失败：404 Not Found");
  // The outputs are chosen by position: index 0 has blanks around its link to show the trimming,
  // index 1 has another kind, and index 2 has the right kind but no link.
  const ManagedTaskState ready{.status = "completed",
                               .outputs = {{"image", " https://cdn.test/a.png "},
                                           {"video", "https://cdn.test/b.mp4"},
                                           {"image", ""}},
                               .managed = true,
                               .legacy = false};
  struct Case {
    const char* name;
    std::string key;
    std::string kind;
    Error failure;
    ManagedTaskState state;
    std::string want;  // the new link, "-" for none, else the error text
  };
  // Each variant changes one field of the ready state, so a different outcome can be put down to
  // that field.
  ManagedTaskState running = ready;
  running.status = "running";
  ManagedTaskState not_managed = ready;
  not_managed.managed = false;
  ManagedTaskState legacy = ready;
  legacy.legacy = true;
  // Shared by four cases, since a wrong kind, an empty link, an index past the end and an
  // unfinished job all end in the same failure.
  const std::string gone = "原任务结果暂不可用，请稍后继续取回";
  const Case cases[] = {
      {"refused", "T:0", "image", forbidden, ready, "https://cdn.test/a.png"},
      {"unauthorized", "T:1", "video", unauthorized, ready, "https://cdn.test/b.mp4"},
      {"not found", "T:0", "image", missing, ready, "-"},
      {"other failure", "T:0", "image", Error::New("connection reset"), ready, "-"},
      {"not managed", "T:0", "image", forbidden, not_managed, "-"},
      {"legacy", "T:0", "image", forbidden, legacy, "-"},
      {"another kind now", "T:1", "image", forbidden, ready, gone},
      {"no link", "T:2", "image", forbidden, ready, gone},
      {"past the outputs", "T:3", "image", forbidden, ready, gone},
      {"still running", "T:0", "image", forbidden, running, gone},
      {"no index", "T", "image", forbidden, ready, "生成结果身份无效"},
      {"not decimal", "T:x", "image", forbidden, ready, "生成结果身份无效"},
      {"negative", "T:-1", "image", forbidden, ready, "生成结果身份无效"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state_ = c.state;
    auto got = RefreshManagedArtifactURL(Context::Background(), repo_, Query(), "u1", c.key, c.kind,
                                         c.failure);
    // The form of the expected text picks the check: "-" means success without a link, an https
    // prefix means success with exactly that link, and other text must equal the error.
    if (c.want == "-") {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_FALSE(got->has_value());
    } else if (c.want.starts_with("https://")) {
      ASSERT_TRUE(got && got->has_value());
      EXPECT_EQ(**got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.want);
    }
  }

  // The query's own failure replaces the download's.
  auto failing = RefreshManagedArtifactURL(
      Context::Background(), repo_,
      [](const Context&, const model::Task&) -> Result<ManagedTaskState> {
        return Fail("managed service unreachable");
      },
      "u1", "T:0", "image", forbidden);
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().Text(), "managed service unreachable");
  // Without the managed client there is no query to ask: the seam says so.
  auto unbuilt =
      RefreshManagedArtifactURL(Context::Background(), repo_, {}, "u1", "T:0", "image", forbidden);
  // The empty braces become an empty std::function. The task exists and the failure is a 403, so
  // the call gets as far as the missing query.
  ASSERT_FALSE(unbuilt);
  EXPECT_TRUE(unbuilt.error().Is(kErrNotBuilt));
  // Another user's task is not found.
  EXPECT_FALSE(RefreshManagedArtifactURL(Context::Background(), repo_, Query(), "u2", "T:0",
                                         "image", forbidden));
}

// Runs the full download. The first part succeeds through the new link, the second receives a link
// that is refused again.
TEST_F(ManagedArtifactRefreshTest, ARefusedManagedDownloadIsFetchedOnceMoreFromTheNewLink) {
  PutTask("T");
  host_.Handle("/expired.png",
               [](const FakeRequest&) { return FakeResponse::Text(403, "expired"); });
  host_.Handle("/fresh.png", [](const FakeRequest&) {
    FakeResponse r;
    r.body = kRefreshPng;
    r.headers = {{"Content-Type", "image/png"}};
    return r;
  });
  // One output at index 0, matching the key "T:0" below; its link leads to the picture, while the
  // link being downloaded answers 403.
  state_ = {.status = "completed",
            .outputs = {{"image", host_.URL("/fresh.png")}},
            .managed = true,
            .legacy = false};
  auto stored = PersistRemoteGenerationArtifact("u1", "image", host_.URL("/expired.png"), "T:0",
                                                std::chrono::minutes(1), ManagedDeps());
  ASSERT_TRUE(stored) << stored.error().Text();
  // The stored size equals the picture's length, which shows that the body came from the new link
  // and not from the short "expired" answer.
  EXPECT_EQ(stored->size, static_cast<int64_t>(kRefreshPng.size()));
  EXPECT_EQ(refreshes_, 1);

  // A refreshed link that is refused too is not refreshed again.
  state_.outputs = {{"image", host_.URL("/fresh.png")}, {"image", host_.URL("/expired.png")}};
  // Reset so that the count below covers the second download alone.
  refreshes_ = 0;
  // Index 1 resolves to the same refused address, so the refresh itself succeeds and the second
  // fetch is what fails.
  auto refused = PersistRemoteGenerationArtifact("u1", "image", host_.URL("/expired.png"), "T:1",
                                                 std::chrono::minutes(1), ManagedDeps());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Text().starts_with("远程资源下载失败：403"))
      << refused.error().Text();
  // Still one call, although the download was refused twice.
  EXPECT_EQ(refreshes_, 1);
  size_t expired_gets = 0;
  for (const FakeRequest& r : host_.Requests()) expired_gets += r.path == "/expired.png";
  // One request came from the first download and two from the second, its original link and the
  // refreshed one; the host's request log is not reset in between.
  EXPECT_EQ(expired_gets, 3u);
}

// A page delivered in place of media must be an error that names the expected kind, and must leave
// no resource row behind.
TEST_F(ManagedArtifactRefreshTest, ManagedResultsMustBeWhatTheirKindSays) {
  PutTask("T");
  host_.Handle("/page", [](const FakeRequest&) {
    FakeResponse r;
    r.body = "<!doctype html><html><body>sign in</body></html>";
    r.headers = {{"Content-Type", "text/html"}};
    return r;
  });
  DeliveryMediaDeps deps = ManagedDeps();
  auto audio = PersistRemoteGenerationArtifact("u1", "audio", host_.URL("/page"), "T:0",
                                               std::chrono::minutes(1), deps);
  ASSERT_FALSE(audio);
  // A page is the link's refusal, whichever kind was due.
  EXPECT_EQ(audio.error().Text(), "音频结果无效：结果链接返回的是网页或文本，不是音频");
  auto video = PersistRemoteGenerationArtifact("u1", "video", host_.URL("/page"), "T:1",
                                               std::chrono::minutes(1), deps);
  ASSERT_FALSE(video);
  EXPECT_TRUE(video.error().Text().starts_with("视频结果无效")) << video.error().Text();
  // Nothing was stored under either key.
  auto stored = db_->QueryValue("SELECT COUNT(*) FROM resources");
  // Two layers are tested before the value is read: that the query succeeded and that it returned
  // a value.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->AsText(), "0");
}

// Shows which inputs reach a restoration port, and that the runtime is bound for those alone. The
// task ids double as labels in the assertions.
TEST_F(ManagedArtifactRefreshTest, OnlyVideoUpscalesAndErasesHaveTheirAudioRestored) {
  PutTask("plain", R"({"mode":"video"})");
  PutTask("image-upscale", R"({"mode":"image","upscale":{"factor":2}})");
  PutTask("upscale", R"({"mode":"video","upscale":{"factor":2}})");
  PutTask("erase", R"({"mode":"video","subtitleErase":{"eraseType":"subtitle"}})");
  ManagedAudioRestorePorts ports;
  ports.repo = repo_;
  // The stored inputs are plain JSON here, so opening them hands back the same text.
  ports.decrypt_task_input = [](std::string_view text) -> Result<std::string> {
    return std::string(text);
  };
  std::vector<std::string> bound;
  // Records user, task and type of each binding, which lets the test check both the identity
  // passed on and that no binding took place.
  ports.bind_runtime = [&](const Context& ctx, const generation::CallMeta& call) {
    bound.push_back(call.user_id + "/" + call.task_id + "/" + call.task_type);
    return ctx;
  };
  const std::filesystem::path video = dir_.path() / "result.mp4";

  for (const char* key : {"plain:0", "image-upscale:0"}) {
    auto same = RestoreManagedUpscaleAudioFile(Context::Background(), ports, "u1", key, video);
    ASSERT_TRUE(same) << same.error().Text();
    EXPECT_EQ(same->path, video) << key;
  }
  // Neither the plain video nor the image upscale reached the binding step.
  EXPECT_TRUE(bound.empty());
  // The restoration of the source's sound is not part of this program: a
  // result that needs it is refused rather than stored silent.
  auto unbuilt =
      RestoreManagedUpscaleAudioFile(Context::Background(), ports, "u1", "upscale:0", video);
  ASSERT_FALSE(unbuilt);
  EXPECT_TRUE(unbuilt.error().Is(kErrNotBuilt));
  // The runtime is bound before the missing port is noticed, so the refused call still leaves one
  // entry.
  EXPECT_EQ(bound, std::vector<std::string>{"u1/upscale/zadavu_image"});

  std::string restored_by;
  // Makes a port that notes its own name. The name is captured by value because the returned
  // lambda outlives this call's argument.
  auto restore = [&](std::string name) {
    return [&, name](const Context&, const std::filesystem::path& in,
                     const generation::Input&) -> Result<RestoredVideoFile> {
      restored_by = name;
      return RestoredVideoFile{.path = in.string() + ".restored", .cleanup = {}};
    };
  };
  ports.restore_upscale = restore("upscale");
  ports.restore_subtitle_erase = restore("erase");
  for (const char* task : {"upscale", "erase"}) {
    auto got = RestoreManagedUpscaleAudioFile(Context::Background(), ports, "u1",
                                              std::string(task) + ":0", video);
    ASSERT_TRUE(got) << got.error().Text();
    // Proves that each operation went to its own port and not to the other one, as both would
    // return the same path.
    EXPECT_EQ(restored_by, task);
    EXPECT_EQ(got->path, video.string() + ".restored");
  }
  // The task "upscale" exists and both ports are set by now, so the missing colon is the only
  // reason left to fail.
  auto no_colon =
      RestoreManagedUpscaleAudioFile(Context::Background(), ports, "u1", "upscale", video);
  ASSERT_FALSE(no_colon);
  EXPECT_EQ(no_colon.error().Text(), "生成结果身份无效");
}

}  // namespace
}  // namespace zolvex::app
