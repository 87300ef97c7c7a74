/*
 * Runs the upscale calls end to end against a fake managed service that answers by scripted route
 * and a fake storage host that holds sources and results. The fixture builds the inputs and a
 * context that ties a resource port, a fake clock and the media client together, while a
 * background thread moves that clock so that waits between polls end at once. A test scripts its
 * routes before the run, then checks the answer or the kind of error, and often the recorded
 * requests too, since sending nothing twice matters as much as the result. Later tests swap parts
 * of the context's runtime, such as the resource store or the record of what was sent.
 */
#include "tasks/managed/media_upscale.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/kernel/temp_folder.h"
#include "base/testing/fake_clock.h"
#include "base/testing/fake_managed_service.h"
#include "base/testing/media_fixtures.h"
#include "base/testing/temp_dir.h"
#include "library/asset/body.h"
#include "media/mediatools/probe.h"
#include "providers/failure/errors.h"
#include "providers/failure/stored.h"
#include "providers/generation/delivery/video_test_support.h"
#include "providers/generation/managed/managed_client.h"
#include "providers/generation/media.h"
#include "providers/generation/references/reference_test_support.h"
#include "providers/generation/runtime.h"
#include "providers/generation/transport/http.h"
#include "providers/generation/transport/transport.h"

namespace zolvex::managed {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testing::ManagedAnswer;

// Tests the sorting of create failures by itself, without a run. The run's own use of it is
// checked further down, where an open outcome has to surface as SubmissionUnknownError.
TEST(UpscaleSubmissionErrorTest, DefiniteRefusalsOnly) {
  struct Case {
    int status;
    const char* body;
    bool rejected;
  };
  // The rows differ in one point at a time. A 422 with "bad_factor" is a refusal, but the same
  // body with task "t9" beside it is not, because a job may exist. The code may stand under
  // "error" or at the top level. A 503 counts only under its two named codes, so "overloaded"
  // stays open, and so does a 422 whose body cannot be read.
  const Case cases[] = {
      {422, R"({"error":{"code":"bad_factor"}})", true},
      {400, R"({"code":"bad_model"})", true},
      {422, R"({"error":{"code":"bad_factor"},"task_id":"t9"})", false},
      {409, R"({"error":{"code":"conflict"}})", false},
      {503, R"({"error":{"code":"upscale_unavailable"}})", true},
      {503, R"({"error":{"code":"fal_billing_unavailable"}})", true},
      {503, R"({"error":{"code":"overloaded"}})", false},
      {422, "not json", false},
  };
  for (const Case& c : cases) {
    failure::HTTPError http;
    http.status_code = c.status;
    http.body = c.body;
    Error out = UpscaleSubmissionError(failure::NewHTTPError(http));
    EXPECT_EQ(out.As<failure::SubmissionRejectedError>() != nullptr, c.rejected)
        << c.status << " " << c.body;
  }
  // An error that carries no HTTP answer says nothing about what the service did, so it must not
  // come out as a refusal.
  Error plain = UpscaleSubmissionError(Error::New("boom"));
  EXPECT_EQ(plain.As<failure::SubmissionRejectedError>(), nullptr);
}

// The input builders always start from a video job and the image job is derived from it, so a
// setting added to VideoUpscale reaches the image tests as well.
class MediaUpscaleTest : public generation::ReferencePrepTest {
 protected:
  void SetUp() override {
    generation::ReferencePrepTest::SetUp();
    // The two clips differ only in their sound track. The one with sound serves as the source and
    // the silent one as the service's result, so sound found in a finished video can only have
    // come from the source.
    sound_ = (work_.path() / "sound.mp4").string();
    ASSERT_EQ(testing::MakeVideoFixture(sound_, 1, 64, 48, 10, "libx264", true), "");
    silent_ = (work_.path() / "silent.mp4").string();
    ASSERT_EQ(testing::MakeVideoFixture(silent_, 1, 64, 48, 10, "libx264", false), "");
    // The run waits on the fake clock in the test's own thread, so something else has to move time
    // or the first wait between polls would never end. Each step is 5 s of provider time, one poll
    // interval, and costs about 2 ms of real time.
    advancer_ = std::thread([this] {
      while (!stop_) {
        // Time moves only while something sleeps on the clock, so it stands still while the run is
        // busy uploading, downloading or probing.
        if (clock_.Sleepers() > 0) clock_.Advance(std::chrono::seconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  void TearDown() override {
    // The flag has to be set before the join, since the thread leaves its loop only on seeing it.
    // The join has to come before the members are destroyed, because the thread uses the clock and
    // a std::thread destroyed while joinable ends the program.
    stop_ = true;
    advancer_.join();
  }
  // Binary mode keeps media bytes unchanged on each platform. A file that cannot be opened reads
  // as an empty string and not as a failure.
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The argument chooses the kind of run. With an id such as "t1" the run takes up that job and
  // goes straight to polling; with the empty default it is a new job that uploads its source and
  // creates a task.
  Context Ctx(std::string provider_request_id = "") {
    generation::CallRuntime rt;
    rt.resources =
        std::make_shared<generation::AssetResourcePort>(service_.get(), true, "https://ws.example");
    // The user has to be the one the library files are kept under, as "u" is in the import and
    // open calls below. The task id shows up again in the key of a stored video, "task-1:video".
    rt.call.user_id = "u";
    rt.call.task_id = "task-1";
    rt.call.provider_request_id = std::move(provider_request_id);
    // The "/v1" here is why the scripted routes begin with it: a query for t1 arrives as "GET
    // /v1/media-upscale/tasks/t1".
    rt.endpoints.zolvex_video_base_url = managed_.Origin() + "/v1";
    Context ctx = generation::WithRuntime(Context::Background(), rt);
    // Puts the run's waits on the clock that the background thread advances. On a real clock each
    // poll would cost its full interval.
    ctx = generation::WithProviderTransportEnv(ctx, {.network = nullptr, .clock = &clock_});
    return generation::WithMediaClientFactory(ctx, MediaClientFactoryFor());
  }
  // Each call stores the clip with sound anew and refers to it as a library resource, so the run
  // has to find its source through the resource port.
  generation::Input VideoUpscale() {
    generation::Input in;
    in.mode = "video";
    in.config.model = "up-1";
    in.config.credential_ref = "zolvex";
    in.config.base_url = managed_.Origin() + "/v1";
    in.config.api_key = "sk-managed-test";
    // This is the value that the envelope test expects to see sent as "upscale_factor":2.
    in.upscale = generation::UpscaleOptions{.factor = 2};
    in.reference_videos.push_back(generation::ResourceMedia(Store(Read(sound_))));
    return in;
  }
  // A gray PNG made by ffmpeg.
  std::string PngBytes() {
    const std::string png = (work_.path() / "p.png").string();
    // The "-y" lets ffmpeg overwrite the picture. A single test may ask for it more than once, as
    // the test of results of the other kind does, and without the flag the second call would fail
    // on the existing file.
    EXPECT_EQ(testing::RunFFmpegForFixture(
                  {"-f", "lavfi", "-i", "color=c=gray:s=320x240", "-frames:v", "1", "-y", png}),
              "");
    return Read(png);
  }
  // The upload session and confirmation of one source file.
  void ScriptSourceUpload(const std::string& bytes, const std::string& kind,
                          const std::string& mime);
  generation::Input ImageUpscale(const std::string& bytes) {
    generation::Input in = VideoUpscale();
    in.mode = "image";
    // The video reference left by VideoUpscale has to go, so that the image is the job's only
    // source and agrees with the mode.
    in.reference_videos.clear();
    in.reference_images.push_back(generation::ResourceMedia(Store(bytes)));
    return in;
  }
  // A query answer for job t1 as a video job. The status is pasted into the JSON unescaped, so it
  // has to be a plain word such as "queued".
  static ManagedAnswer Task(const std::string& status) {
    return ManagedAnswer::Json(200, R"({"task_id":"t1","model":"up-1","status":")" + status +
                                        R"(","media_type":"video"})");
  }

  testing::TempDir work_;
  std::string sound_;
  std::string silent_;
  testing::FakeClock clock_;
  // Written by the test's thread and read by the advancing one, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread advancer_;
  testing::FakeManagedService managed_;
  testing::FakeStorageHost storage_;
};

TEST_F(MediaUpscaleTest, AResumedJobIsPolledDownloadedAndGetsItsSoundBack) {
  testing::FakeStorageHost::Object result;
  result.bytes = Read(silent_);
  result.content_type = "video/mp4";
  storage_.PutObject("/signed/up.mp4", result);
  // The four answers are met in turn. A 503 in the middle of polling must not end the run, since
  // the job goes on without it, and "cancelling" is not yet an end either: this job still
  // completes.
  managed_.Script("GET /v1/media-upscale/tasks/t1",
                  {Task("queued"), ManagedAnswer::Json(503, R"({"error":{"code":"busy"}})"),
                   Task("cancelling"), Task("completed")});
  // The content route gives no bytes itself but redirects to the storage host, so the download has
  // to follow the redirect to another origin.
  managed_.Script("GET /v1/media-upscale/tasks/t1/content",
                  {ManagedAnswer::Redirect(302, storage_.URL("/signed/up.mp4"))});
  generation::Input in = VideoUpscale();
  auto out = RunUpscaleTask(Ctx("t1"), in);
  ASSERT_TRUE(out) << out.error().Text();
  // With a job id at hand, an upload or a create would mean a second job for the same task.
  EXPECT_TRUE(managed_.Requests("POST /v1/media-upscale/tasks").empty());
  EXPECT_TRUE(managed_.Requests("POST /v1/media/uploads").empty());
  const json::object& video = out->get()->at("video").as_object();
  EXPECT_EQ(video.at("mimeType").as_string(), "video/mp4");
  // This resource port hands the video back inline as a data URL. The bytes are written out to a
  // file again because the probe takes a path.
  auto bytes = generation::DecodeProviderDataURL(std::string(video.at("dataUrl").as_string()));
  ASSERT_TRUE(bytes);
  const std::string stored = (work_.path() / "stored.mp4").string();
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the probe opens the file.
  std::ofstream(stored, std::ios::binary) << bytes->bytes;
  auto probed = mediatools::ProbeLocal(Context::Background(), stored);
  ASSERT_TRUE(probed) << probed.error().Text();
  EXPECT_TRUE(probed->has_audio);
  // One query for each scripted answer: queued, busy, cancelling and completed. A smaller count
  // would mean the run ended on one of the first three.
  EXPECT_GE(managed_.Requests("GET /v1/media-upscale/tasks/t1").size(), 4u);
}

TEST_F(MediaUpscaleTest, EndsOfAJobThatGivesNoVideo) {
  managed_.Script("GET /v1/media-upscale/tasks/t1", {Task("cancelled")});
  generation::Input in = VideoUpscale();
  auto cancelled = RunUpscaleTask(Ctx("t1"), in);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().Text(), "超分任务未完成，请查看任务详情");

  // The job is completed and the fetch succeeds, but what arrives is a web page. Only the check of
  // the downloaded file can notice this, as neither the job's status nor the transfer shows it.
  testing::FakeStorageHost::Object html;
  html.bytes = "<!doctype html><html><body>oops</body></html>";
  html.content_type = "text/html";
  storage_.PutObject("/signed/page.html", html);
  managed_.Script("GET /v1/media-upscale/tasks/t1", {Task("completed")});
  managed_.Script("GET /v1/media-upscale/tasks/t1/content",
                  {ManagedAnswer::Redirect(302, storage_.URL("/signed/page.html"))});
  auto page = RunUpscaleTask(Ctx("t1"), in);
  ASSERT_FALSE(page);
  EXPECT_NE(page.error().Text().find("超分结果不是有效视频"), std::string::npos)
      << page.error().Text();
  // This remains a download failure, unlike a real media file of the wrong kind, which the next
  // test expects to be settled.
  EXPECT_NE(page.error().As<failure::VideoDownloadError>(), nullptr);

  // The answer of the cancel call is dropped on purpose. What counts here is that exactly one
  // request leaves for the job's own cancel route.
  managed_.Script("POST /v1/media-upscale/tasks/t1/cancel", {ManagedAnswer::Json(200, "{}")});
  (void)CancelUpscale(Ctx(), "t1", in.config);
  EXPECT_EQ(managed_.Requests("POST /v1/media-upscale/tasks/t1/cancel").size(), 1u);
  managed_.Script("GET /v1/media-upscale/tasks/t1", {Task("in_progress")});
  auto status = QueryUpscaleStatus(Ctx(), "t1", in.config);
  ASSERT_TRUE(status) << status.error().Text();
  // The service's word is passed on unchanged, and a job that still runs is an answer and not an
  // error.
  EXPECT_EQ(*status, "in_progress");
}

TEST_F(MediaUpscaleTest, AFinishedJobOfTheOtherKindIsASettledFailure) {
  struct Case {
    const char* name;
    bool image;  // the source is an image
    std::string bytes;
    std::string content_type;
  };
  // The service's "media_type" below names the kind of the source in both rows, so only the
  // fetched file gives the mismatch away. In the first row the job says "image" while the content
  // is an MP4.
  const std::vector<Case> cases = {
      {"an image upscaled into a video", true, Read(silent_), "video/mp4"},
      {"a video upscaled into an image", false, PngBytes(), "image/png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string query = "GET /v1/media-upscale/tasks/t1";
    // The fake service keeps its requests for the whole test, so the counts before each case serve
    // as the base. The second case starts at 1 query and has to end at 2.
    const size_t queried = managed_.Requests(query).size();
    const size_t fetched = managed_.Requests(query + "/content").size();
    testing::FakeStorageHost::Object result;
    result.bytes = c.bytes;
    result.content_type = c.content_type;
    storage_.PutObject("/signed/other", result);
    managed_.Script("GET /v1/media-upscale/tasks/t1",
                    {ManagedAnswer::Json(200, std::string(R"({"task_id":"t1","model":"up-1",)") +
                                                  R"("status":"completed","media_type":")" +
                                                  (c.image ? "image" : "video") + R"("})")});
    managed_.Script("GET /v1/media-upscale/tasks/t1/content",
                    {ManagedAnswer::Redirect(302, storage_.URL("/signed/other"))});
    generation::Input in = c.image ? ImageUpscale(PngBytes()) : VideoUpscale();
    auto out = RunUpscaleTask(Ctx("t1"), in);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Text(), "超分结果与原素材类型不一致");
    // The job's own answer: settled, never a download to try again.
    EXPECT_TRUE(failure::IsTerminalMediaTaskError(out.error()));
    EXPECT_EQ(out.error().As<failure::VideoDownloadError>(), nullptr);
    // Exactly one more query and one more fetch: asking again would bring the same file, so a
    // wrong kind must not set off the download's retries.
    EXPECT_EQ(managed_.Requests(query).size(), queried + 1);
    EXPECT_EQ(managed_.Requests(query + "/content").size(), fetched + 1);
  }
}

// Gives the digest in lowercase hex, two digits a byte with the high half first: byte 0xAB has
// halves 10 and 11 and becomes "ab". SHA-256 fills 32 bytes, so the result has 64 characters.
std::string UpscaleSha256Hex(std::string_view bytes) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out.push_back(kHex[d[i] >> 4]);
    out.push_back(kHex[d[i] & 15]);
  }
  return out;
}

TEST_F(MediaUpscaleTest, ANewImageJobUploadsItsSourceAndIsCreatedUnderTheSubmissionKey) {
  const std::string png = (work_.path() / "p.png").string();
  ASSERT_EQ(testing::RunFFmpegForFixture(
                {"-f", "lavfi", "-i", "color=c=gray:s=320x240", "-frames:v", "1", png}),
            "");
  const std::string bytes = Read(png);
  const int64_t n = static_cast<int64_t>(bytes.size());
  // The session asks for one part as large as the whole source, so the upload is a single transfer
  // to "/ref/1" followed by the call that completes it.
  json::object session{
      {"ticket", "tk-1"},
      {"multipart",
       json::object{{"part_bytes", n},
                    {"parts", json::array{json::object{
                                  {"number", 1},
                                  {"bytes", n},
                                  {"upload_url", storage_.URL("/ref/1") + "?sig=x"}}}}}}};
  managed_.Script("POST /v1/media/uploads", {ManagedAnswer::Json(200, json::serialize(session))});
  json::object confirmed{{"url", storage_.URL("/ref/done")},
                         {"kind", "image"},
                         {"mime", "image/png"},
                         {"bytes", n},
                         {"sha256", UpscaleSha256Hex(bytes)}};
  managed_.Script("POST /v1/media/uploads/complete",
                  {ManagedAnswer::Json(200, json::serialize(confirmed))});
  // The create answers with t7 and only the routes of t7 are scripted, so the run has to poll the
  // id it was given. The confirmed source URL and the result live under different paths of the
  // storage host.
  managed_.Script("POST /v1/media-upscale/tasks",
                  {ManagedAnswer::Json(200, R"({"task_id":"t7","status":"queued"})")});
  managed_.Script(
      "GET /v1/media-upscale/tasks/t7",
      {ManagedAnswer::Json(
          200, R"({"task_id":"t7","model":"up-1","status":"completed","media_type":"image"})")});
  testing::FakeStorageHost::Object result;
  result.bytes = bytes;
  result.content_type = "image/png";
  storage_.PutObject("/signed/up.png", result);
  managed_.Script("GET /v1/media-upscale/tasks/t7/content",
                  {ManagedAnswer::Redirect(302, storage_.URL("/signed/up.png"))});

  generation::Input in = VideoUpscale();
  in.mode = "image";
  in.reference_videos.clear();
  in.reference_images.push_back(generation::ResourceMedia(Store(bytes)));
  Context ctx = Ctx();
  // The key travels in the context and not in the input. It has to arrive as the create's
  // "Idempotency-Key" header, by which the service can recognise the same submission.
  ctx = generation::WithSubmissionKey(ctx, "sub-key-1");
  auto out = RunUpscaleTask(ctx, in);
  ASSERT_TRUE(out) << out.error().Text();
  const auto creates = managed_.Requests("POST /v1/media-upscale/tasks");
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0].Header("Idempotency-Key"), "sub-key-1");
  // An image result comes back in the "images" list, where a video result stands as a single
  // object under "video".
  EXPECT_EQ(out->get()->at("images").as_array().at(0).as_object().at("mimeType").as_string(),
            "image/png");
}

// Scripts the two service calls around an upload; the transfer itself goes to the storage host
// between them. The size and digest are taken from the real bytes, and the caller names the kind
// and type, such as "video" and "video/mp4", so the confirmation describes the very source the run
// sends. Call it before each new run.
void MediaUpscaleTest::ScriptSourceUpload(const std::string& bytes, const std::string& kind,
                                          const std::string& mime) {
  const int64_t n = static_cast<int64_t>(bytes.size());
  json::object session{
      {"ticket", "tk-1"},
      {"multipart",
       json::object{{"part_bytes", n},
                    {"parts", json::array{json::object{
                                  {"number", 1},
                                  {"bytes", n},
                                  {"upload_url", storage_.URL("/ref/1") + "?sig=x"}}}}}}};
  managed_.Script("POST /v1/media/uploads", {ManagedAnswer::Json(200, json::serialize(session))});
  json::object confirmed{{"url", storage_.URL("/ref/done")},
                         {"kind", kind},
                         {"mime", mime},
                         {"bytes", n},
                         {"sha256", UpscaleSha256Hex(bytes)}};
  managed_.Script("POST /v1/media/uploads/complete",
                  {ManagedAnswer::Json(200, json::serialize(confirmed))});
}

TEST_F(MediaUpscaleTest, CreateAnswersEndTheRunAsRefusedOrAsOfUnknownOutcome) {
  const std::string bytes = PngBytes();
  struct Case {
    int status;
    const char* body;
    bool rejected;
  };
  // One row for each way of sorting: a refusal by its status, a 503 that is a refusal only because
  // of its code, and a 409, which does not settle whether the service holds a job.
  const Case cases[] = {
      {422, R"({"error":{"code":"bad_factor"}})", true},
      {503, R"({"error":{"code":"upscale_unavailable"}})", true},
      {409, R"({"error":{"code":"conflict"}})", false},
  };
  size_t creates = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    ScriptSourceUpload(bytes, "image", "image/png");
    managed_.Script("POST /v1/media-upscale/tasks", {ManagedAnswer::Json(c.status, c.body)});
    generation::Input in = ImageUpscale(bytes);
    // The key carries the status, as in "sub-422", so the header check below proves that the last
    // recorded create belongs to this case and not to the one before.
    Context ctx = generation::WithSubmissionKey(Ctx(), "sub-" + std::to_string(c.status));
    auto out = RunUpscaleTask(ctx, in);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().As<failure::SubmissionRejectedError>() != nullptr, c.rejected)
        << out.error().Text();
    // Each failure has to be exactly one of the two kinds. One that was neither would leave it
    // open whether the task may be sent again.
    EXPECT_EQ(out.error().As<failure::SubmissionUnknownError>() != nullptr, !c.rejected)
        << out.error().Text();
    const auto sent = managed_.Requests("POST /v1/media-upscale/tasks");
    // The count has to grow before back() is read, or the create of the previous case would be
    // checked once more.
    ASSERT_GT(sent.size(), creates);
    EXPECT_EQ(sent.back().Header("Idempotency-Key"), "sub-" + std::to_string(c.status));
    creates = sent.size();
  }
  // No job was ever polled: none was known to exist.
  EXPECT_TRUE(managed_.Requests("GET /v1/media-upscale/tasks/t1").empty());
}

TEST_F(MediaUpscaleTest, AFinishedVideoGoesIntoTheGeneratedVideoStoreWithItsSound) {
  testing::FakeStorageHost::Object result;
  result.bytes = Read(silent_);
  result.content_type = "video/mp4";
  storage_.PutObject("/signed/up.mp4", result);
  managed_.Script("GET /v1/media-upscale/tasks/t1", {Task("completed")});
  managed_.Script("GET /v1/media-upscale/tasks/t1/content",
                  {ManagedAnswer::Redirect(302, storage_.URL("/signed/up.mp4"))});
  auto store = std::make_shared<generation::VideoStoreResources>(service_.get());
  generation::Input in = VideoUpscale();
  Context ctx = Ctx("t1");
  // Takes the runtime out of the context, exchanges its resource port alone and puts it back, so
  // the user, the task id and the job id "t1" stay as Ctx set them.
  generation::CallRuntime rt = generation::RuntimeFromContext(ctx).first;
  rt.resources = store;
  ctx = generation::WithRuntime(ctx, rt);
  auto out = RunUpscaleTask(ctx, in);
  ASSERT_TRUE(out) << out.error().Text();
  const json::object& video = out->get()->at("video").as_object();
  // With a port that keeps videos, the answer names the stored resource in place of carrying its
  // bytes.
  EXPECT_FALSE(video.contains("dataUrl"));
  const std::string id(video.at("resourceId").as_string());
  EXPECT_EQ(video.at("storageKey").as_string(), "resource:" + id);
  EXPECT_EQ(video.at("mimeType").as_string(), "video/mp4");
  ASSERT_EQ(store->stored().size(), 1u);
  // The key joins the task's id and the kind of result, and one run stores exactly one video. The
  // silent download must not be stored beside the finished one.
  EXPECT_EQ(store->stored()[0].key, "task-1:video");
  auto opened = service_->Open("u", id);
  ASSERT_TRUE(opened) << opened.error().Text();
  std::string bytes;
  char buf[8192];
  // A read may give fewer bytes than the buffer holds, so only a count of 0 marks the end of the
  // body.
  for (;;) {
    auto n = opened->body->Read(buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    bytes.append(buf, *n);
  }
  const std::string kept = (work_.path() / "kept.mp4").string();
  std::ofstream(kept, std::ios::binary) << bytes;
  auto probed = mediatools::ProbeLocal(Context::Background(), kept);
  ASSERT_TRUE(probed) << probed.error().Text();
  EXPECT_TRUE(probed->has_audio);
}

// The durable send record of one envelope task, in memory.
class SentOnce final : public generation::MediaStatePort {
 public:
  // The exchange gives back the old value while setting the new one: the first call answers false,
  // for nothing sent before, and later calls answer true. As it is one atomic step, two calls at
  // once cannot both be told that they are the first.
  zolvex::Result<bool> Begin(const Context&, outbound::HttpRequest&) const override {
    return sent_.exchange(true);
  }
  zolvex::Result<bool> Sent(const Context&) const override { return sent_.load(); }

 private:
  // Mutable because the port's methods are const while the record has to change.
  mutable std::atomic<bool> sent_{false};
};

// The model offers one list of options for both kinds of source, so it is left to the run to pick
// the fitting ones: "output_format" and "face_enhancement" for an image, "H264_output" for a
// video.
ManagedAnswer EnvelopeDiscovery() {
  auto a = ManagedAnswer::Json(
      200, R"({"media_protocol":{"version":"managed-media-v1",)"
           R"("supported_media_types":["image","video","audio","upscale"],)"
           R"("task_submit_url":"/v1/media/tasks","task_query_url_template":)"
           R"("/v1/media/tasks/{task_ref}","uploads_url":"/v1/media/uploads"},"data":)"
           R"([{"id":"up-1","media_capabilities_version":"u1","media_capabilities":)"
           R"({"upscale":{"operations":["upscale"],)"
           R"("options":["upscale_factor","output_format","face_enhancement","H264_output"],)"
           R"("reference_kinds":["image","video"],"max_outputs":1}}}]})");
  // The version is announced in the header as well as in the body, and it equals the one that the
  // envelope tests put into the input's config.
  a.headers.emplace_back("X-NoltAPI-Media-Protocol", "managed-media-v1");
  return a;
}

// The job is completed in its very first answer, so these tests need no query route. The media
// type stays "upscale" whatever comes out; the kind of the result stands in the output itself.
ManagedAnswer EnvelopeTask(const std::string& ref, const std::string& kind,
                           const std::string& url) {
  json::object o{{"task_ref", ref},
                 {"media_type", "upscale"},
                 {"status", "completed"},
                 {"task_id", "env-1"},
                 {"outputs", json::array{json::object{{"kind", kind}, {"url", url}}}}};
  return ManagedAnswer::Json(200, json::serialize(o));
}

TEST_F(MediaUpscaleTest, TheEnvelopeRoadSendsTheOptionsOfTheSourceKindAndChecksTheResultKind) {
  struct Case {
    std::string mode;
    std::string options;
    std::string result_kind;
    std::string error;  // empty: succeeds
  };
  // The first row is the good case. In the second a video source gets an output of kind "image",
  // which has to fail although the service calls the job completed.
  const Case cases[] = {
      {"image", R"({"upscale_factor":2,"output_format":"png","face_enhancement":false})", "image",
       ""},
      {"video", R"({"upscale_factor":2,"H264_output":true})", "image",
       "超分结果与原素材类型不一致"},
  };
  size_t posts = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    managed_.Script("GET /v1/models", {EnvelopeDiscovery()});
    generation::Input in;
    if (c.mode == "image") {
      const std::string bytes = PngBytes();
      ScriptSourceUpload(bytes, "image", "image/png");
      in = ImageUpscale(bytes);
    } else {
      ScriptSourceUpload(Read(sound_), "video", "video/mp4");
      in = VideoUpscale();
    }
    in.config.media_protocol_version = "managed-media-v1";
    // The key serves twice: the run sends it as its submission key, and the scripted answer
    // returns it as the "task_ref". It is different for each mode, so an answer cannot be taken
    // for the other case's.
    const std::string key = "env-key-" + c.mode;
    managed_.Script("POST /v1/media/tasks",
                    {EnvelopeTask(key, c.result_kind, storage_.URL("/signed/out"))});
    Context ctx = Ctx();
    generation::CallRuntime rt = generation::RuntimeFromContext(ctx).first;
    // A fresh record for each case. One carried over from the first would tell the second that its
    // create had already been sent.
    rt.managed_media = std::make_shared<SentOnce>();
    ctx = generation::WithSubmissionKey(generation::WithRuntime(ctx, rt), key);
    auto out = RunUpscaleTask(ctx, in);
    if (c.error.empty()) {
      ASSERT_TRUE(out) << out.error().Text();
      EXPECT_EQ(out->get()->at("mode").as_string(), c.result_kind);
    } else {
      ASSERT_FALSE(out);
      EXPECT_NE(out.error().Text().find(c.error), std::string::npos) << out.error().Text();
    }
    const auto sent = managed_.Requests("POST /v1/media/tasks");
    ASSERT_EQ(sent.size(), posts + 1);
    posts = sent.size();
    const json::object body = json::parse(sent.back().body).as_object();
    // The options are compared as text, so the order of the keys matters as well as their values.
    // An option that belongs to the other kind of source would show up here.
    EXPECT_EQ(json::serialize(body.at("options")), c.options);
    EXPECT_EQ(body.at("media_type").as_string(), "upscale");
    EXPECT_EQ(sent.back().Header("Idempotency-Key"), key);
  }
  // The older endpoints were never asked.
  EXPECT_TRUE(managed_.Requests("POST /v1/media-upscale/tasks").empty());
}

// The create of either road is marked sent in the task's route attempt
// before it leaves, so a run killed while the service holds it is never
// taken for one that sent nothing; a mark that cannot be made sends
// nothing at all.
TEST_F(MediaUpscaleTest, EitherRoadMarksItsCreateSentBeforeItLeaves) {
  const std::string bytes = PngBytes();
  const std::string result = storage_.URL("/signed/marked.png");
  testing::FakeStorageHost::Object png;
  png.bytes = bytes;
  png.content_type = "image/png";
  storage_.PutObject("/signed/marked.png", png);
  // Four runs: each road once with a mark that succeeds and once with a mark that is refused.
  for (const bool envelope : {true, false}) {
    for (const bool mark_fails : {false, true}) {
      SCOPED_TRACE(std::string(envelope ? "envelope" : "legacy") +
                   (mark_fails ? ", mark refused" : ""));
      const std::string route = envelope ? "POST /v1/media/tasks" : "POST /v1/media-upscale/tasks";
      // Gives each run a key of its own: "mark-e", "mark-ef", "mark-l" and "mark-lf".
      const std::string key =
          std::string("mark-") + (envelope ? "e" : "l") + (mark_fails ? "f" : "");
      if (envelope) {
        managed_.Script("GET /v1/models", {EnvelopeDiscovery()});
        managed_.Script(route, {EnvelopeTask(key, "image", result)});
      } else {
        managed_.Script(route, {ManagedAnswer::Json(200, R"({"task_id":"t9","status":"queued"})")});
        managed_.Script(
            "GET /v1/media-upscale/tasks/t9",
            {ManagedAnswer::Json(200, R"({"task_id":"t9","model":"up-1",)"
                                      R"("status":"completed","media_type":"image"})")});
        managed_.Script("GET /v1/media-upscale/tasks/t9/content",
                        {ManagedAnswer::Redirect(302, result)});
      }
      ScriptSourceUpload(bytes, "image", "image/png");
      generation::Input in = ImageUpscale(bytes);
      if (envelope) in.config.media_protocol_version = "managed-media-v1";
      // Taken before the run, so that the creates of earlier rounds on the same route do not
      // count.
      const size_t creates = managed_.Requests(route).size();
      int marks = 0;
      size_t seen_at_mark = 0;
      Context ctx = Ctx();
      generation::CallRuntime rt = generation::RuntimeFromContext(ctx).first;
      rt.managed_media = std::make_shared<SentOnce>();
      ctx = generation::WithSubmissionKey(generation::WithRuntime(ctx, rt), key);
      // Called by the run when it is about to send. The hook notes how many creates had reached
      // the service by then; 0 proves the order, while a create that left before its mark would
      // show as 1.
      ctx = generation::WithSendClaim(ctx, [&]() -> Status {
        ++marks;
        seen_at_mark = managed_.Requests(route).size() - creates;
        if (mark_fails) return Fail(Error::New("mark refused"));
        return Ok();
      });
      auto out = RunUpscaleTask(ctx, in);
      // One mark for one create, also when it is refused: the run must not try the mark again and
      // then send after all.
      EXPECT_EQ(marks, 1);
      EXPECT_EQ(seen_at_mark, 0u);
      if (mark_fails) {
        ASSERT_FALSE(out);
        EXPECT_NE(out.error().Text().find("mark refused"), std::string::npos) << out.error().Text();
        EXPECT_EQ(managed_.Requests(route).size(), creates);
      } else {
        ASSERT_TRUE(out) << out.error().Text();
        ASSERT_EQ(managed_.Requests(route).size(), creates + 1);
        EXPECT_EQ(managed_.Requests(route).back().Header("Idempotency-Key"), key);
      }
    }
  }
}

// A state port that keeps the older endpoints' create in memory, as the
// task's attempt keeps it in the database.
class KeepsLegacyCreate final : public generation::MediaStatePort {
 public:
  // Both envelope answers stay false, so the kept create alone can tell a later run that something
  // was sent.
  zolvex::Result<bool> Begin(const Context&, outbound::HttpRequest&) const override {
    return false;
  }
  zolvex::Result<bool> Sent(const Context&) const override { return false; }
  // The first call keeps path, key and body; a later one gets the kept body back and its own is
  // ignored. After a create with key "k" and body "A", a call with "k" and "B" gives "A", while a
  // call with another key or path fails.
  zolvex::Result<std::string> KeepLegacyCreate(const Context&, std::string_view path,
                                               std::string_view key,
                                               std::string body) const override {
    std::lock_guard lock(mu_);
    if (!kept_) kept_ = std::string(path) + "\n" + std::string(key) + "\n" + body;
    // The closing newline is part of the comparison, so a key that is merely the beginning of the
    // kept one does not match. The body follows it and may contain newlines itself.
    const std::string head = std::string(path) + "\n" + std::string(key) + "\n";
    if (!kept_->starts_with(head)) return Fail(Error::New("another create"));
    return kept_->substr(head.size());
  }
  zolvex::Result<bool> LegacyCreateKept(const Context&) const override {
    std::lock_guard lock(mu_);
    return kept_.has_value();
  }

 private:
  // Guards kept_, which one method writes and both read.
  mutable std::mutex mu_;
  mutable std::optional<std::string> kept_;
};

// A run of the attempt after a restart (its create kept, its answer never
// read) uploads nothing and sends nothing: a service that ignored the key
// would make and charge a second job. It ends submitted and unconfirmed,
// offering the user's resend, on the road it first took, also when the
// service announces the managed media protocol by then.
TEST_F(MediaUpscaleTest, ARunAfterARestartNeverSendsTheKeptCreateAgain) {
  const std::string bytes = PngBytes();
  // The first run's create reaches the service, whose answer is lost.
  managed_.Script("POST /v1/media-upscale/tasks",
                  {ManagedAnswer::Json(502, R"({"error":{"message":"bad gateway"}})")});
  ScriptSourceUpload(bytes, "image", "image/png");
  // One state for all the runs of this test, as it stands for what outlives the restart. A new one
  // for each run would make the later runs look like first ones.
  auto state = std::make_shared<KeepsLegacyCreate>();
  Context ctx = Ctx();
  generation::CallRuntime rt = generation::RuntimeFromContext(ctx).first;
  rt.managed_media = state;
  ctx = generation::WithSubmissionKey(generation::WithRuntime(ctx, rt), "kept-key");
  generation::Input first = ImageUpscale(bytes);
  // A 502 does not tell whether the job was made, so this run has to fail with its create already
  // kept.
  EXPECT_FALSE(RunUpscaleTask(ctx, first));
  const size_t uploads = managed_.Requests("POST /v1/media/uploads").size();
  ASSERT_EQ(uploads, 1u);
  ASSERT_EQ(managed_.Requests("POST /v1/media-upscale/tasks").size(), 1u);

  managed_.Script("GET /v1/models", {EnvelopeDiscovery()});
  // The empty protocol is the task as it first ran. The other value would normally lead to the
  // envelope, now that discovery offers it, but the kept create has to hold the run on the older
  // road.
  for (const char* protocol : {"", "managed-media-v1"}) {
    SCOPED_TRACE(protocol);
    generation::Input again = ImageUpscale(bytes);
    again.config.media_protocol_version = protocol;
    auto out = RunUpscaleTask(ctx, again);
    ASSERT_FALSE(out);
    // The failure has to be of this type and offer the resend, which leaves a second job to the
    // user's choice.
    const auto* unanswered = out.error().As<failure::ImageRecoveryError>();
    ASSERT_NE(unanswered, nullptr) << out.error().Text();
    EXPECT_TRUE(unanswered->resend_offered);
  }
  // Compared with the counts after the first run: the two later runs add no upload and no create
  // on either road.
  EXPECT_EQ(managed_.Requests("POST /v1/media/uploads").size(), uploads);
  EXPECT_EQ(managed_.Requests("POST /v1/media-upscale/tasks").size(), 1u);
  EXPECT_TRUE(managed_.Requests("POST /v1/media/tasks").empty());
}

// A connection cut while the source goes up, on either road: nothing was
// created, so the run ends as not sent with the upload's own words, and
// the task may simply be generated again.
TEST_F(MediaUpscaleTest, ACutDuringTheSourceUploadIsNotSentOnEitherRoad) {
  const std::string bytes = PngBytes();
  for (const bool envelope : {true, false}) {
    SCOPED_TRACE(envelope ? "envelope" : "legacy");
    if (envelope) managed_.Script("GET /v1/models", {EnvelopeDiscovery()});
    ScriptSourceUpload(bytes, "image", "image/png");
    // The path is given without the "?sig=x" of the upload URL. Several drops are scripted in a
    // row so that a renewed attempt at the part is cut as well.
    storage_.ScriptPut("/ref/1",
                       std::vector<testing::StorageAnswer>(8, testing::StorageAnswer::Dropped()));
    generation::Input in = ImageUpscale(bytes);
    if (envelope) in.config.media_protocol_version = "managed-media-v1";
    Context ctx = Ctx();
    generation::CallRuntime rt = generation::RuntimeFromContext(ctx).first;
    rt.managed_media = std::make_shared<SentOnce>();
    ctx = generation::WithSubmissionKey(generation::WithRuntime(ctx, rt), "cut-key");
    auto out = RunUpscaleTask(ctx, in);
    ASSERT_FALSE(out);
    const Error& err = out.error();
    // The two kinds of error are checked apart, because a cut connection during a create would
    // leave the outcome open, while one during the upload comes before any create.
    EXPECT_EQ(err.As<failure::SubmissionUnknownError>(), nullptr) << err.Text();
    EXPECT_NE(err.As<failure::RequestNotSentError>(), nullptr) << err.Text();
    const failure::Failure f = failure::ClassifyTaskFailure(err);
    EXPECT_EQ(f.category, "request_not_sent") << err.Text();
    EXPECT_FALSE(f.uncertain) << err.Text();
    // The words "不要" ("do not") would warn the user against generating again, which is wrong for a
    // task that never reached the service.
    EXPECT_EQ(f.UserMessage().find("不要"), std::string::npos) << f.UserMessage();
  }
  EXPECT_TRUE(managed_.Requests("POST /v1/media/tasks").empty());
  EXPECT_TRUE(managed_.Requests("POST /v1/media-upscale/tasks").empty());
}

// The record of a library video whose facts were measured on import.
class MeasuredVideos final : public generation::AssetResourcePort {
 public:
  explicit MeasuredVideos(const asset::Service* service)
      : AssetResourcePort(service, true, "https://ws.example") {}
  // Looks the resource up as usual and passes a failure on, then replaces the facts. The stored
  // clip is really 64x48 and one second long, so 12.5 seconds in a request can only come from this
  // record.
  zolvex::Result<generation::ResourceInfo> Lookup(std::string_view user_id,
                                                  std::string_view id) const override {
    ZX_ASSIGN_OR_RETURN(generation::ResourceInfo info, AssetResourcePort::Lookup(user_id, id));
    info.mime_type = "video/mp4";
    info.width = 1280;
    info.height = 720;
    info.duration_ms = 12'500;
    return info;
  }
};

TEST_F(MediaUpscaleTest, AnEstimateSendsTheRecordedFactsAndRefusesAForeignCurrency) {
  generation::CallRuntime rt;
  rt.resources = std::make_shared<MeasuredVideos>(service_.get());
  rt.call.user_id = "u";
  rt.endpoints.zolvex_video_base_url = managed_.Origin() + "/v1";
  Context ctx = generation::WithMediaClientFactory(
      generation::WithRuntime(Context::Background(), rt), MediaClientFactoryFor());
  generation::Input in = VideoUpscale();
  // The two answers are alike except for the currency, so the second call can fail on nothing
  // else. They are used in turn, CNY first.
  managed_.Script(
      "POST /v1/media-upscale/estimate",
      {ManagedAnswer::Json(200, R"({"model":"up-1","currency":"CNY","reservation":3.5})"),
       ManagedAnswer::Json(200, R"({"model":"up-1","currency":"USD","reservation":3.5})")});
  auto priced = EstimateUpscale(ctx, in);
  ASSERT_TRUE(priced) << priced.error().Text();
  EXPECT_EQ(priced->estimate.reservation, 3.5);
  EXPECT_EQ(priced->metadata.duration_ms, 12'500);
  const json::object sent =
      json::parse(managed_.Requests("POST /v1/media-upscale/estimate").at(0).body).as_object();
  // The record counts milliseconds and the service seconds: 12'500 / 1000 = 12.5, with the
  // fraction kept.
  EXPECT_EQ(sent.at("duration_seconds").to_number<double>(), 12.5);
  // A fact that is not known is left out of the request, and a price is asked for without handing
  // over the video itself.
  EXPECT_FALSE(sent.contains("frame_rate"));
  EXPECT_FALSE(sent.contains("video_url"));

  // The price itself is a proper number here, yet it must not be shown as if it were in the
  // expected currency.
  auto foreign = EstimateUpscale(ctx, in);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().Text(), "超分预估费用无效，请重新获取");
}

// A phone clip coded landscape with a quarter turn, imported as a video
// through the real probe: the estimate sends and answers the portrait size.
TEST_F(MediaUpscaleTest, AnEstimateOfATurnedClipSendsItsShownSize) {
  const std::string turned = (work_.path() / "turned.mp4").string();
  // The stream is copied, so its pictures stay coded as 64x48 and only the rotation tag is added.
  // A size read from the coding alone would therefore be the wrong way round.
  ASSERT_EQ(testing::RunFFmpegForFixture(
                {"-i", silent_, "-c", "copy", "-metadata:s:v:0", "rotate=90", turned}),
            "");
  const std::string data = Read(turned);
  asset::BytesBody body(data);
  // Goes through the library's import, so that the recorded size is the one the real probe finds
  // and not one set by the test.
  auto imported = service_->IngestUpload(
      "u", Facts("video", "video/mp4", static_cast<int64_t>(data.size()), "phone.mp4"), &body, {});
  ASSERT_TRUE(imported) << imported.error().Text();
  generation::Input in = VideoUpscale();
  in.reference_videos = {generation::ResourceMedia(imported->id)};
  managed_.Script(
      "POST /v1/media-upscale/estimate",
      {ManagedAnswer::Json(200, R"({"model":"up-1","currency":"CNY","reservation":2})")});
  auto priced = EstimateUpscale(Ctx(), in);
  ASSERT_TRUE(priced) << priced.error().Text();
  // The quarter turn swaps the sides, so 64x48 becomes 48x64. The answer and the request have to
  // agree on it, or the price would be for another shape than the one shown.
  EXPECT_EQ(priced->metadata.width, 48);
  EXPECT_EQ(priced->metadata.height, 64);
  const json::object sent =
      json::parse(managed_.Requests("POST /v1/media-upscale/estimate").at(0).body).as_object();
  EXPECT_EQ(sent.at("width"), 48);
  EXPECT_EQ(sent.at("height"), 64);
}

}  // namespace
}  // namespace zolvex::managed
