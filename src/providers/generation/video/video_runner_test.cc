#include "providers/generation/video/video_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <filesystem>
#include <mutex>

#include "base/kernel/files.h"
#include "base/testing/fake_http_server.h"
#include "base/testing/media_fixtures.h"
#include "providers/failure/errors.h"
#include "providers/failure/stored.h"
#include "providers/generation/delivery/video_test_support.h"
#include "providers/generation/replies/video_replies.h"
#include "providers/generation/transport/http.h"
#include "providers/generation/transport/loopback_test_support.h"

namespace zolvex::generation {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testing::FakeHttpServer;
using testing::FakeRequest;
using testing::FakeResponse;

FakeResponse JSONReply(int status, const std::string& body) {
  FakeResponse r = FakeResponse::Text(status, body);
  r.headers = {{"Content-Type", "application/json"}};
  return r;
}

Media LinkedMedia(std::string url) {
  Media m;
  m.url = std::move(url);
  return m;
}

Media InlineDataMedia(std::string data_url) {
  Media m;
  m.data_url = std::move(data_url);
  return m;
}

// The value of one named part of a multipart body.
std::string FormField(const std::string& body, const std::string& name) {
  size_t at = body.find("name=\"" + name + "\"");
  if (at == std::string::npos) at = body.find("name=" + name + "\r\n");
  if (at == std::string::npos) return "<absent>";
  size_t start = body.find("\r\n\r\n", at);
  size_t end = body.find("\r\n--", start + 4);
  return body.substr(start + 4, end - start - 4);
}

// Provider V and storage S on loopback; results go to the asset Service on
// a real SQLite file; waits are recorded instead of slept.
class VideoRunnerTest : public asset::ServiceTest {
 public:
  void SetUp() override {
    ServiceTest::SetUp();
    network_ = LoopbackNetwork(&own_ports_);
    store_ = std::make_shared<VideoStoreResources>(service_.get());
    clip_path_ = (dir_ / "clip.mp4").string();
    ASSERT_EQ(testing::MakeVideoFixture(clip_path_, 1.0, 320, 240, 25, "libx264", false), "");
    clip_ = *ReadFile(clip_path_);
    FreshInput();
    policy_ = DefaultVideoPollPolicy();
    policy_.sleep = [this](const Context&, Duration d) {
      std::lock_guard lock(mu_);
      waits_.push_back(d);
      return Status();
    };
  }

  void FreshInput() {
    input_ = Input();
    input_.mode = "video";
    input_.prompt = "  a cat on a roof  ";
    input_.config.base_url = "http://" + provider_->HostPort();
    input_.config.api_key = "sk-video";
    input_.config.model = "sora-2";
  }

  Context Call(std::string resumed = "",
               std::shared_ptr<const VideoDownloadCachePort> cache = nullptr) {
    CallRuntime rt;
    rt.download_cache = std::move(cache);
    rt.resources = store_;
    rt.call.user_id = "u";
    rt.call.task_id = "t1";
    rt.call.provider_request_id = std::move(resumed);
    Context ctx = WithRuntime(Context::Background(), rt);
    return WithProviderTransportEnv(ctx, {.network = network_.get(), .clock = &clock_});
  }

  zolvex::Result<JsonMap> Run(const Context& ctx) {
    return RunVideoTaskWithPolicy(ctx, input_, policy_, steps_);
  }

  std::vector<Duration> waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }

  std::string StoredBytes(const json::object& video) {
    std::string bytes = StoredVideoBytes(*service_, "u", video);
    EXPECT_FALSE(bytes.empty());
    return bytes;
  }

  // The provider answers the submission with `submitted` and then the
  // scripted status replies, the last one repeated.
  void ScriptProvider(std::string submitted, std::vector<FakeResponse> statuses) {
    provider_->Handle("/v1/videos",
                      [submitted](const FakeRequest&) { return JSONReply(200, submitted); });
    auto next = std::make_shared<std::atomic<size_t>>(0);
    provider_->SetDefault([statuses = std::move(statuses), next](const FakeRequest&) {
      size_t i = std::min(next->fetch_add(1), statuses.size() - 1);
      return statuses[i];
    });
  }

  std::vector<FakeRequest> Posts() {
    std::vector<FakeRequest> out;
    for (const FakeRequest& r : provider_->Requests())
      if (r.method == "POST") out.push_back(r);
    return out;
  }

  outbound::OwnPorts own_ports_;
  std::unique_ptr<outbound::Network> network_;
  std::shared_ptr<VideoStoreResources> store_;
  std::string clip_path_;
  std::string clip_;
  Input input_;
  VideoRunnerSteps steps_;
  VideoPollPolicy policy_;
  std::mutex mu_;
  std::vector<Duration> waits_;
  std::unique_ptr<FakeHttpServer> provider_ = std::make_unique<FakeHttpServer>();
  FakeHttpServer storage_;
};

TEST_F(VideoRunnerTest, VideosTaskIsSubmittedPolledAndStored) {
  storage_.Handle("/obj.mp4", [&](const FakeRequest& r) { return RangedVideo(r, clip_, "\"c\""); });
  FakeResponse limited = JSONReply(429, R"({"error":{"message":"slow down"}})");
  limited.headers.push_back({"Retry-After", "120"});
  ScriptProvider(R"({"id":"vid_1"})",
                 {JSONReply(404, R"({"error":{"message":"not yet"}})"), limited,
                  JSONReply(200, R"({"id":"vid_1","status":"processing"})"),
                  JSONReply(200, R"({"id":"vid_1","status":"completed","video_url":")" +
                                     storage_.URL("/obj.mp4?sig=s3cr3t") + R"("})")});
  auto out = Run(Call());
  ASSERT_TRUE(out) << out.error().Text();
  const json::object& result = *out->get();
  EXPECT_EQ(result.at("mode").as_string(), "video");
  const json::object& video = result.at("video").as_object();
  std::string id(video.at("resourceId").as_string());
  EXPECT_EQ(video.at("storageKey").as_string(), "resource:" + id);
  EXPECT_EQ(video.at("mimeType").as_string(), "video/mp4");
  EXPECT_EQ(StoredBytes(video), clip_);

  auto posts = Posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].Header("Authorization"), "Bearer sk-video");
  EXPECT_EQ(FormField(posts[0].body, "model"), "sora-2");
  EXPECT_EQ(FormField(posts[0].body, "prompt"), "a cat on a roof");
  EXPECT_EQ(FormField(posts[0].body, "seconds"), "6");
  EXPECT_EQ(FormField(posts[0].body, "preset"), "normal");
  EXPECT_EQ(FormField(posts[0].body, "size"), "<absent>");
  for (const FakeRequest& r : provider_->Requests()) {
    if (r.method == "GET") {
      EXPECT_EQ(r.path, "/v1/videos/vid_1");
    }
  }
  for (const FakeRequest& r : storage_.Requests()) EXPECT_FALSE(r.HasHeader("Authorization"));
  // Initial delay, after the 404, after the 429 (its Retry-After), after
  // "processing".
  const std::vector<Duration> expected = {std::chrono::seconds(30), std::chrono::seconds(30),
                                          std::chrono::seconds(120), std::chrono::seconds(30)};
  auto seen = waits();
  ASSERT_GE(seen.size(), expected.size());
  EXPECT_EQ(std::vector<Duration>(seen.begin(), seen.begin() + 4), expected);
}

TEST_F(VideoRunnerTest, SuccessWithoutLinkFetchesTheContentEndpoint) {
  provider_->Handle("/v1/videos/vid%2F7/content",
                    [&](const FakeRequest& r) { return RangedVideo(r, clip_, "\"c\""); });
  ScriptProvider(R"({"data":{"task_id":" vid/7 "}})",
                 {JSONReply(200, R"({"id":"vid/7","status":"SUCCEEDED"})")});
  auto out = Run(Call());
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(StoredBytes(out->get()->at("video").as_object()), clip_);
  bool polled = false;
  for (const FakeRequest& r : provider_->Requests()) {
    if (r.method == "GET" && r.target == "/v1/videos/vid%2F7") polled = true;
  }
  EXPECT_TRUE(polled);
}

TEST_F(VideoRunnerTest, AResumedTaskSkipsTheSubmissionAndAsksAtOnce) {
  storage_.Handle("/obj.mp4", [&](const FakeRequest& r) { return RangedVideo(r, clip_, "\"c\""); });
  ScriptProvider(R"({"id":"other"})", {JSONReply(200, R"({"id":"vid_9","status":"done","url":")" +
                                                          storage_.URL("/obj.mp4") + R"("})")});
  auto out = Run(Call("vid_9"));
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_TRUE(Posts().empty());
  // The job is asked at once: the run was claimed when its poll was due.
  EXPECT_EQ(waits(), std::vector<Duration>{});
}

TEST_F(VideoRunnerTest, FailuresOfTheVideosProtocol) {
  struct Case {
    std::string name;
    std::function<void(VideoRunnerTest&)> setup;
    std::string message;  // the error text begins with it
    size_t posts;
    bool submission_unknown;
  };
  const std::vector<Case> cases = {
      {"reference video",
       [](VideoRunnerTest& t) {
         t.input_.reference_videos.push_back(LinkedMedia("https://cdn.example/ref.mp4"));
         t.ScriptProvider(R"({"id":"vid_1"})", {JSONReply(200, "{}")});
       },
       "OpenAI 风格视频接口不支持参考视频或参考音频，请切换到 Seedance / Agent Plan 渠道", 0,
       false},
      {"reply lost after the send",
       [](VideoRunnerTest& t) {
         t.provider_->Handle("/v1/videos", [](const FakeRequest&) {
           FakeResponse r = JSONReply(200, R"({"id":"vid_1"})");
           r.cut_after = 3;
           return r;
         });
       },
       "提交结果尚未确认：", 1, true},
      {"no task id", [](VideoRunnerTest& t) { t.ScriptProvider(R"({"data":{}})", {}); },
       "提交结果尚未确认：视频接口没有返回任务 ID", 1, true},
      {"dot-dot task id", [](VideoRunnerTest& t) { t.ScriptProvider(R"({"id":".."})", {}); },
       "提交结果尚未确认：视频接口没有返回任务 ID", 1, true},
      {"numeric task id", [](VideoRunnerTest& t) { t.ScriptProvider(R"({"id":42})", {}); },
       "提交结果尚未确认：视频接口任务 ID 无效：", 1, true},
      {"canceled job",
       [](VideoRunnerTest& t) {
         t.ScriptProvider(R"({"id":"vid_1"})",
                          {JSONReply(200, R"({"id":"vid_1","status":"canceled"})")});
       },
       "视频生成失败", 1, false},
      {"reply for another task",
       [](VideoRunnerTest& t) {
         t.ScriptProvider(R"({"id":"vid_1"})",
                          {JSONReply(200, R"({"id":"vid_1","data":{"taskId":"vid_2"}})")});
       },
       "上游返回的任务 ID 与原视频任务不一致", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    provider_ = std::make_unique<FakeHttpServer>();
    store_ = std::make_shared<VideoStoreResources>(service_.get());
    FreshInput();
    c.setup(*this);
    auto out = Run(Call());
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().Text().starts_with(c.message)) << out.error().Text();
    EXPECT_EQ(Posts().size(), c.posts);
    EXPECT_EQ(out.error().As<failure::SubmissionUnknownError>() != nullptr, c.submission_unknown);
    // Only the job the provider itself ended is reported as ended.
    const auto* ended = out.error().As<failure::ProviderTaskEndedError>();
    EXPECT_EQ(ended != nullptr, c.name == "canceled job");
    if (ended != nullptr) {
      EXPECT_EQ(ended->task_id, "vid_1");
    }
    EXPECT_TRUE(store_->stored().empty());
  }
}

TEST_F(VideoRunnerTest, AJobTheProviderEndedIsStoredWithTheProvidersWords) {
  struct Case {
    const char* reply;   // the status answer of the ended job
    const char* stored;  // the task's error, as its readers see it
  };
  const Case cases[] = {
      {R"({"id":"vid_1","status":"failed","error":{"code":"render_failed",)"
       R"("message":"The scene could not be rendered."}})",
       // One sentence loses its closing mark, as every stored message does.
       "视频生成失败：The scene could not be rendered"},
      {R"({"id":"vid_1","status":"failed","error":{"code":"render_failed"}})",
       "视频生成失败：render_failed"},
      {R"({"id":"vid_1","status":"expired","message":"job expired after 24h"})",
       "视频生成失败：job expired after 24h"},
      // A refusal of the content keeps the failure model's own words.
      {R"({"id":"vid_1","status":"failed","error":{"message":"Your request was blocked by )"
       R"(our safety system."}})",
       "提示词或参考素材未通过内容安全审核。请调整提示词或参考素材后重新生成。"},
      // Nothing said: the fixed words alone.
      {R"({"id":"vid_1","status":"failed"})", "视频生成失败"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    provider_ = std::make_unique<FakeHttpServer>();
    FreshInput();
    ScriptProvider(R"({"id":"vid_1"})", {JSONReply(200, c.reply)});
    auto out = Run(Call());
    ASSERT_FALSE(out);
    ASSERT_NE(out.error().As<failure::ProviderTaskEndedError>(), nullptr) << out.error().Text();
    EXPECT_EQ(failure::PersistableTaskFailureMessage(out.error()), c.stored);
  }
}

TEST_F(VideoRunnerTest, HtmlServedAsTheResultIsRefusedAndNothingIsStored) {
  storage_.Handle("/page", [](const FakeRequest&) {
    FakeResponse r = FakeResponse::Text(200, "<!DOCTYPE html><html><body>login</body></html>");
    r.headers = {{"Content-Type", "text/html"}};
    return r;
  });
  ScriptProvider(R"({"id":"vid_1"})",
                 {JSONReply(200, R"({"id":"vid_1","status":"completed","video_url":")" +
                                     storage_.URL("/page") + R"("})")});
  auto out = Run(Call());
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().Text().find("视频结果无效：text/html"), std::string::npos)
      << out.error().Text();
  EXPECT_TRUE(store_->stored().empty());
  auto rows = service_->Resources("u", 10);
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
}

TEST_F(VideoRunnerTest, GrokModelsSendTheJSONBody) {
  storage_.Handle("/obj.mp4", [&](const FakeRequest& r) { return RangedVideo(r, clip_, "\"c\""); });
  ScriptProvider(R"({"request_id":"g1"})",
                 {JSONReply(200, R"({"id":"g1","status":"completed","video_url":")" +
                                     storage_.URL("/obj.mp4") + R"("})")});
  input_.config.model = "Grok-Imagine-Video";
  input_.config.size = "1280x720";
  auto out = Run(Call());
  ASSERT_TRUE(out) << out.error().Text();
  auto posts = Posts();
  ASSERT_EQ(posts.size(), 1u);
  json::object body = json::parse(posts[0].body).as_object();
  EXPECT_EQ(body.at("model").as_string(), "Grok-Imagine-Video");
  EXPECT_EQ(body.at("duration").as_int64(), 6);
  EXPECT_EQ(body.at("seconds").as_string(), "6");
  EXPECT_TRUE(body.contains("size"));
}

TEST_F(VideoRunnerTest, CutResultResumesAndFailingStorageEndsInADownloadError) {
  // Phase 0 cuts the first answer; phase 1 cuts its first answer and then
  // fails everything; phase 2 serves ranges.
  std::atomic<int> phase = 0;
  std::atomic<int> calls = 0;
  storage_.Handle("/obj.mp4", [&](const FakeRequest& r) {
    const int n = ++calls;
    if (phase == 1 && n > 1) return FakeResponse::Text(500, "down");
    FakeResponse resp = RangedVideo(r, clip_, "\"clip\"");
    if (phase < 2 && n == 1) resp.cut_after = clip_.size() / 2;
    return resp;
  });
  const std::string done = R"({"id":"vid_1","status":"completed","video_url":")" +
                           storage_.URL("/obj.mp4?sig=abc") + R"("})";
  ScriptProvider(R"({"id":"vid_1"})", {JSONReply(200, done)});
  auto out = Run(Call());
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(StoredBytes(out->get()->at("video").as_object()), clip_);
  auto seen = storage_.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].Header("Range"), "bytes=" + std::to_string(clip_.size() / 2) + "-");
  EXPECT_EQ(seen[1].Header("If-Range"), "\"clip\"");
  for (const GeneratedVideoFile& f : store_->stored()) {
    std::string partial = f.path.substr(0, f.path.find(".complete-"));
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_FALSE(fs::exists(partial + ".json"));
  }

  // With the runtime's partial: a run that fails after the third attempt
  // keeps what it got, and the next run resumes from there.
  const std::string partial = (dir_ / "runtime.part").string();
  auto cache = std::make_shared<FixedPartial>(partial);
  phase = 1;
  calls = 0;
  provider_ = std::make_unique<FakeHttpServer>();
  FreshInput();
  ScriptProvider(R"({"id":"vid_1"})", {JSONReply(200, done)});
  auto failed = Run(Call("", cache));
  ASSERT_FALSE(failed);
  const auto* download = failed.error().As<failure::VideoDownloadError>();
  ASSERT_NE(download, nullptr) << failed.error().Text();
  EXPECT_EQ(download->task_id, "vid_1");
  EXPECT_TRUE(failed.error().Text().starts_with("视频结果下载失败（任务 vid_1）："))
      << failed.error().Text();
  EXPECT_EQ(failed.error().Text().find("视频结果下载失败", 3), std::string::npos);
  ASSERT_TRUE(fs::exists(partial));
  const auto kept = fs::file_size(partial);
  EXPECT_GT(kept, 0u);

  phase = 2;
  calls = 0;
  const size_t before = storage_.RequestCount();
  provider_ = std::make_unique<FakeHttpServer>();
  FreshInput();
  ScriptProvider(R"({"id":"vid_1"})", {JSONReply(200, done)});
  auto resumed = Run(Call("", cache));
  ASSERT_TRUE(resumed) << resumed.error().Text();
  EXPECT_EQ(StoredBytes(resumed->get()->at("video").as_object()), clip_);
  ASSERT_GT(storage_.RequestCount(), before);
  EXPECT_EQ(storage_.Requests()[before].Header("Range"), "bytes=" + std::to_string(kept) + "-");
}

TEST_F(VideoRunnerTest, BoundRunnerHandsManagedTasksToTheTablesRunner) {
  std::vector<std::string> calls;
  // Notes the envelope's decision and the managed task; `use` is the answer.
  struct Managed final : ManagedEnvelopeChoice, ManagedVideoRunner {
    explicit Managed(std::vector<std::string>& c) : calls(c) {}
    zolvex::Result<ManagedEnvelope> ChooseEnvelope(const Context&, std::string_view kind,
                                                   const Config&) const override {
      calls.push_back("envelope:" + std::string(kind));
      return ManagedEnvelope{.client = nullptr, .use = use};
    }
    zolvex::Result<JsonMap> RunManagedVideo(const Context&,
                                            std::shared_ptr<const ManagedMediaClient>,
                                            Input&) const override {
      calls.push_back("managed_video");
      return JsonMap(json::object{{"mode", "video"}});
    }
    std::vector<std::string>& calls;
    bool use = true;
  } managed(calls);
  const ManagedLegacyVideo legacy_video;
  const ProviderVideoRunner runner({.managed_media_envelope = &managed,
                                    .managed_video = &managed,
                                    .managed_legacy_video = &legacy_video});
  input_.config.credential_ref = "zolvex";
  auto out = runner.RunVideo(Call(), input_);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(calls, (std::vector<std::string>{"envelope:video", "managed_video"}));
  EXPECT_EQ(provider_->RequestCount(), 0u);

  // Without the envelope the task takes the legacy managed road, which asks
  // the managed client (none is installed here) before anything is sent.
  managed.use = false;
  auto legacy = runner.RunVideo(WithSubmissionKey(Call(), "task-1:attempt-1"), input_);
  ASSERT_FALSE(legacy);
  EXPECT_NE(legacy.error().Text().find("托管媒体客户端尚未接入"), std::string::npos)
      << legacy.error().Text();
  EXPECT_EQ(provider_->RequestCount(), 0u);
}

TEST(GrokVideoBodyTest, SecondsAndReferenceImages) {
  struct Case {
    std::string seconds;
    std::string operation;
    int64_t duration;
    bool images;
  };
  for (const Case& c : std::vector<Case>{{"", "", 6, true},
                                         {"10", "image_to_video", 10, true},
                                         {" 8", "", 6, true},
                                         {"-3", "", 6, true},
                                         {"abc", "", 6, true},
                                         {"5", "  text_to_video ", 5, false}}) {
    SCOPED_TRACE(c.seconds + "/" + c.operation);
    Input in;
    in.prompt = " go ";
    in.config.model = "grok-video";
    in.config.video_seconds = c.seconds;
    if (!c.operation.empty()) {
      in.metadata = JsonMap(json::object{{"videoEditOperation", c.operation}});
    }
    in.reference_images = {InlineDataMedia("data:image/png;base64,AAAA"),
                           LinkedMedia("https://cdn.example/b.png")};
    auto body = GrokVideoBody(in);
    ASSERT_TRUE(body) << body.error().Text();
    EXPECT_EQ(body->at("prompt").as_string(), "go");
    EXPECT_EQ(body->at("duration").as_int64(), c.duration);
    EXPECT_EQ(body->at("seconds").as_string(), std::to_string(c.duration));
    EXPECT_EQ(body->contains("image"), c.images);
    if (c.images) {
      EXPECT_EQ(body->at("images").as_array().size(), 2u);
      EXPECT_EQ(body->at("image"), body->at("images").as_array()[0]);
    }
  }
}

TEST_F(VideoRunnerTest, FamiliesWithoutTheirRunnerFailByName) {
  struct Case {
    std::string model;
    std::string base;
    std::string credential;
    std::string step;
  };
  for (const Case& c : std::vector<Case>{
           {"doubao-seedance-1-0-pro", "", "", "seedance_videos"},
           {"sora-2", "", "zolvex", "managed_media_envelope"},
       }) {
    SCOPED_TRACE(c.step);
    input_.config.model = c.model;
    input_.config.credential_ref = c.credential;
    auto out = Run(Call());
    ASSERT_FALSE(out);
    EXPECT_NE(out.error().As<failure::RequestPreparationError>(), nullptr);
    EXPECT_NE(out.error().Text().find(c.step), std::string::npos) << out.error().Text();
  }
  EXPECT_EQ(provider_->RequestCount(), 0u);
}

TEST(VideoRepliesTest, TaskStateKeepsToTheAskedTask) {
  struct Case {
    std::string reply;
    bool ok;
    std::string status;  // of the innermost object
  };
  for (const Case& c : std::vector<Case>{
           {R"({"id":"t1","status":"COMPLETED","data":{"task_id":" t1 ","status":"processing"}})",
            true, "processing"},
           {R"({"id":"t1","data":{"taskId":"t2"}})", false, ""},
           {R"({"id":7})", false, ""},
           {R"({"id":null,"task_id":"","status":"queued"})", true, "queued"},
           {R"([1])", false, ""},
       }) {
    SCOPED_TRACE(c.reply);
    auto task = ValidateVideoTaskState("t1", json::parse(c.reply));
    ASSERT_EQ(bool(task), c.ok);
    if (!c.ok) {
      EXPECT_EQ(task.error().Text(), "上游返回的任务 ID 与原视频任务不一致");
      continue;
    }
    EXPECT_EQ(task->at("status").as_string(), c.status);
  }
}

TEST(VideoRepliesTest, ResultLinkSearch) {
  struct Case {
    std::string reply;
    std::string url;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"url":"https://a/top.mp4","data":{"url":"https://a/data.mp4"}})",
            "https://a/data.mp4"},
           {R"({"data":{"result":{"video":{"url":"https://a/deep.mp4"}}}})", ""},
           {R"({"result_url":"https://a/top.mp4"})", ""},
           {R"({"result":{"resultUrl":" https://a/r.mp4 "}})", "https://a/r.mp4"},
           {R"({"video_url":"data:video/mp4;base64,AAAA","videoUrl":7,"url":"http://a/u.mp4"})",
            "http://a/u.mp4"},
       }) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(NewAPIVideoResultURL(json::parse(c.reply).as_object()), c.url);
  }
}

TEST(VideoRepliesTest, ProviderTextsAndLastFrame) {
  EXPECT_EQ(SeedanceErrorMessage(
                json::parse(R"({"error":{"code":"Blocked","message":"nope"}})").as_object()),
            R"({"error":{"code":"Blocked","message":"nope"}})");
  EXPECT_EQ(SeedanceErrorMessage(json::parse(R"({"error":{"message":"bad"}})").as_object()), "bad");
  EXPECT_EQ(SeedanceErrorMessage(json::parse(R"({"error_code":"E1","error":3})").as_object()),
            "E1");
  EXPECT_EQ(
      SeedanceLastFrameURL(
          json::parse(R"({"content":[{"x":1},{"lastFrameUrl":"https://f/l.png"}]})").as_object()),
      "https://f/l.png");
  auto [status, url] = SeedancePollStatusAndURL(
      json::parse(R"({"status":"RUNNING","metadata":{"generation_status":"Succeeded","url":"u"}})")
          .as_object());
  EXPECT_EQ(status, "succeeded");
  EXPECT_EQ(url, "u");
  for (std::string_view id : {"", " ", ".", ".."}) EXPECT_FALSE(VideoTaskPathSegment(id));
  EXPECT_EQ(*VideoTaskPathSegment("a/b?c"), "a%2Fb%3Fc");
}

TEST_F(VideoRunnerTest, StatusQueryOfAKnownTask) {
  storage_.Handle("/obj.mp4", [&](const FakeRequest& r) { return RangedVideo(r, clip_, "\"c\""); });
  std::atomic<int> asked = 0;
  provider_->Handle("/v1/videos/vid_5", [&](const FakeRequest&) {
    if (++asked == 1) return JSONReply(200, R"({"id":"vid_5","status":"in_progress"})");
    if (asked == 2) {
      return JSONReply(200, R"({"id":"vid_5","status":"completed","video_url":")" +
                                storage_.URL("/obj.mp4") + R"("})");
    }
    return JSONReply(200, R"({"id":"vid_5","status":"failed","error":{"message":"flagged"}})");
  });
  HandwrittenVideoQuery running = QueryHandwrittenVideoTask(Call(), "vid_5", input_);
  EXPECT_FALSE(running.result);
  EXPECT_FALSE(running.err);
  EXPECT_EQ(running.status, "in_progress");

  HandwrittenVideoQuery done = QueryHandwrittenVideoTask(Call(), " vid_5 ", input_);
  ASSERT_TRUE(done.result) << (done.err ? done.err->Text() : "");
  EXPECT_EQ(StoredBytes(done.result->get()->at("video").as_object()), clip_);

  HandwrittenVideoQuery failed = QueryHandwrittenVideoTask(Call(), "vid_5", input_);
  ASSERT_TRUE(failed.err);
  EXPECT_EQ(failed.err->Text(), "flagged");
  EXPECT_EQ(failed.status, "failed");

  EXPECT_EQ(QueryHandwrittenVideoTask(Call(), "  ", input_).err->Text(),
            "该任务没有可恢复的上游任务 ID");
  input_.config.interface_type = "openai-video";
  EXPECT_EQ(QueryHandwrittenVideoTask(Call(), "vid_5", input_).err->Text(),
            "该任务的请求协议不支持安全查询上游状态");
}

}  // namespace
}  // namespace zolvex::generation
