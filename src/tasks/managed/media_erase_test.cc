/*
 * Drives smart erase runs, single queries, cancellation, subtitles and the capability table
 * against a fake managed service and a fake storage host, checking both the outcome and the
 * requests that arrived. A test scripts the answers of the routes it will touch, builds an input
 * with Erase and a context with Ctx, makes the call, then reads what the fake service recorded.
 * The source clip has sound and the clip served as a job's result has none, so sound in a stored
 * video must come from the source. A side thread moves the fake clock whenever a run sleeps on it,
 * so long waits pass in milliseconds.
 */
#include "tasks/managed/media_erase.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/testing/fake_clock.h"
#include "base/testing/fake_managed_service.h"
#include "base/testing/media_fixtures.h"
#include "base/testing/temp_dir.h"
#include "media/mediatools/probe.h"
#include "providers/failure/errors.h"
#include "providers/generation/managed/managed_client.h"
#include "providers/generation/managed/managed_test_support.h"
#include "providers/generation/managed/smart_erase_requests.h"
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

// Lowercase hex digest, two digits a byte with the high half first: a byte 0xA7 becomes "a7".
// SHA-256 sets n to 32, so the text has 64 characters.
std::string EraseSourceSha256(std::string_view bytes) {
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

// Binary mode keeps the bytes as they are on disk, which the sizes and digests built from them
// depend on. A file that can't be opened gives an empty string, not an error.
std::string ReadEraseFixture(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Owns the clips, the clock, the state store and both fakes for one test. Scripts have to be in
// place before the call under test, since the fakes answer from them.
class MediaEraseTest : public generation::ReferencePrepTest {
 protected:
  void SetUp() override {
    generation::ReferencePrepTest::SetUp();
    sound_ = (work_.path() / "sound.mp4").string();
    ASSERT_EQ(testing::MakeVideoFixture(sound_, 1, 64, 48, 10, "libx264", true), "");
    silent_ = (work_.path() / "silent.mp4").string();
    ASSERT_EQ(testing::MakeVideoFixture(silent_, 1, 64, 48, 10, "libx264", false), "");
    state_ = std::make_shared<generation::SqliteMediaState>((work_.path() / "sends.db").string());
    // The poll and retry waits of the runs are whole seconds on the fake
    // clock; nothing else sleeps on it.
    advancer_ = std::thread([this] {
      while (!stop_) {
        // Moves time only while something sleeps, so the fake clock stands still between waits.
        // One step of 5 s covers a whole poll interval; longer waits take several rounds.
        if (clock_.Sleepers() > 0) clock_.Advance(std::chrono::seconds(5));
        // A real pause, not one on clock_: it keeps the loop from spinning and gives a woken run
        // time to reach its next wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  void TearDown() override {
    // Set before the join, or the loop would never end. The join has to come before the members
    // are destroyed, because the loop uses clock_ and a std::thread destroyed while still joinable
    // terminates the process.
    stop_ = true;
    advancer_.join();
  }
  // A non-empty provider_request_id turns a run into the resumption of that job, with no upload
  // and no create. with_state hands in state_, which contexts of one test then share; a different
  // task_id keeps their runs apart in it. The submission key is not set here: tests that need one
  // wrap the context in WithSubmissionKey.
  Context Ctx(std::string provider_request_id = "", bool with_state = false,
              std::string task_id = "task-1") {
    generation::CallRuntime rt;
    rt.resources =
        std::make_shared<generation::AssetResourcePort>(service_.get(), true, "https://ws.example");
    rt.call.user_id = "u";
    rt.call.task_id = std::move(task_id);
    rt.call.provider_request_id = std::move(provider_request_id);
    rt.endpoints.zolvex_video_base_url = managed_.Origin() + "/v1";
    if (with_state) rt.managed_media = state_;
    Context ctx = generation::WithRuntime(Context::Background(), rt);
    // Puts the runs' waits on clock_, the clock the advancer moves. On any other clock the poll
    // waits would not be released by it.
    ctx = generation::WithProviderTransportEnv(ctx, {.network = nullptr, .clock = &clock_});
    return generation::WithMediaClientFactory(ctx, MediaClientFactoryFor());
  }
  // Takes the options through the decoding and normalizing of a real request, so tests see
  // normalized values and not the JSON they wrote. Each call also stores the clip with sound anew
  // as the input's one video.
  generation::Input Erase(const char* options_json) {
    auto decoded = generation::DecodeSubtitleEraseRequest(json::parse(options_json));
    EXPECT_TRUE(decoded);
    auto options = generation::NormalizeSmartEraseOptions(decoded->options);
    EXPECT_TRUE(options) << options_json;
    generation::Input in;
    in.mode = "video";
    // The model follows from the options, so a watermark request ends up with
    // "video-watermark-erase". It must be set before the prompt below, which is resolved from the
    // options and this model together.
    in.config.model = generation::SmartEraseModelForOptions(*options);
    in.config.credential_ref = "zolvex";
    in.config.interface_type = "newapi";
    in.config.base_url = managed_.Origin() + "/v1";
    in.config.api_key = "sk-managed-test";
    in.subtitle_erase = *options;
    in.prompt = generation::ResolveSmartEraseSpec(*options, in.config.model).prompt;
    in.reference_videos.push_back(generation::ResourceMedia(Store(ReadEraseFixture(sound_))));
    return in;
  }
  // Builds a job answer for task e1. `extra` is pasted in as raw JSON members and must begin with
  // its own comma, as in `,"error":{...}`; nothing is escaped. The model matters to callers: tests
  // of a subtitle job pass its name instead of the default.
  static ManagedAnswer Job(const std::string& status, const std::string& extra = "",
                           const std::string& model = "video-watermark-erase") {
    return ManagedAnswer::Json(200, R"({"task_id":"e1","model":")" + model +
                                        R"(",)"
                                        R"("status":")" +
                                        status + R"(","media_type":"video")" + extra + "}");
  }
  // An upload session whose one part goes to the storage fake.
  void ScriptUpload(const std::string& bytes) {
    // The part size equals the whole size, so the session needs just one part. `bytes` should be
    // the clip that Erase stores, because the confirmation repeats its length and digest.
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
    // The confirmed URL is the service's copy of the source, and differs from the part's upload
    // URL. An older create has to name this one as its video_url.
    json::object confirmed{{"url", storage_.URL("/ref/done")},
                           {"kind", "video"},
                           {"mime", "video/mp4"},
                           {"bytes", n},
                           {"sha256", EraseSourceSha256(bytes)}};
    managed_.Script("POST /v1/media/uploads/complete",
                    {ManagedAnswer::Json(200, json::serialize(confirmed))});
  }
  void DeclareEraseModel(const std::string& operations) {
    // `operations` is raw JSON array text, such as ["watermark_erase"], and is the one part of the
    // answer that varies. Whether the erase operation stands in it decides the road of a run.
    auto a = ManagedAnswer::Json(
        200, R"({"media_protocol":{"version":"managed-media-v1",)"
             R"("supported_media_types":["image","video","audio","upscale"],)"
             R"("task_submit_url":"/v1/media/tasks","task_query_url_template":)"
             R"("/v1/media/tasks/{task_ref}","uploads_url":"/v1/media/uploads"},)"
             R"("data":[{"id":"video-watermark-erase","media_capabilities_version":"v1",)"
             R"("media_capabilities":{"video":{"operations":)" +
                 operations + R"(,"reference_kinds":["video"],"max_outputs":1}}}]})");
    // The protocol is announced twice, in this header and in the body's "version", and the two
    // carry the same value.
    a.headers.emplace_back("X-NoltAPI-Media-Protocol", "managed-media-v1");
    managed_.Script("GET /v1/models", {a});
  }
  void StoreResult(const std::string& path) {
    testing::FakeStorageHost::Object result;
    result.bytes = ReadEraseFixture(silent_);
    result.content_type = "video/mp4";
    storage_.PutObject(path, result);
  }

  // Declared before state_ and so destroyed after it: the store's database file lies in this
  // directory.
  testing::TempDir work_;
  std::string sound_;
  std::string silent_;
  testing::FakeClock clock_;
  // Atomic because the test's thread writes it while the advancer reads it.
  std::atomic<bool> stop_{false};
  std::thread advancer_;
  std::shared_ptr<generation::SqliteMediaState> state_;
  testing::FakeManagedService managed_;
  testing::FakeStorageHost storage_;
};

// The box touches the right and bottom edges: 0.5 + 0.5 and 0.9 + 0.1 both reach 1. Normalizing
// pulls such a box in by 0.0001, so the requests below carry a width of 0.4999 and a height of
// 0.0999.
constexpr const char* kWatermarkRegion = R"({"eraseType":"watermark","eraseMethod":"custom",)"
                                         R"("region":{"x":0.5,"y":0.9,"width":0.5,"height":0.1}})";

TEST_F(MediaEraseTest, AWatermarkTaskTakesTheEnvelopeOnlyWhereTheServiceOffersIt) {
  const std::string bytes = ReadEraseFixture(sound_);
  ScriptUpload(bytes);
  // Both roads end at their create, refused for good, which shows the
  // road and what it sent.
  managed_.Script("POST /v1/media/tasks",
                  {ManagedAnswer::Json(422, R"({"error":{"code":"bad_region"}})")});
  managed_.Script("POST /v1/video-subtitle-erase/tasks",
                  {ManagedAnswer::Json(422, R"({"error":{"code":"bad_region"}})")});

  DeclareEraseModel(R"(["watermark_erase"])");
  generation::Input in = Erase(kWatermarkRegion);
  // Stays set for the later rounds too, so what changes between the roads is the service's models
  // answer and not the input.
  in.config.media_protocol_version = "managed-media-v1";
  auto envelope = RunSubtitleEraseTask(generation::WithSubmissionKey(Ctx("", true), "sub-1"), in);
  ASSERT_FALSE(envelope);
  auto submitted = managed_.Requests("POST /v1/media/tasks");
  // Exactly one create: a 422 is a definite refusal and is not sent again.
  ASSERT_EQ(submitted.size(), 1u);
  EXPECT_TRUE(managed_.Requests("POST /v1/video-subtitle-erase/tasks").empty());
  const json::object body = json::parse(submitted[0].body).as_object();
  EXPECT_EQ(body.at("operation").as_string(), "watermark_erase");
  EXPECT_EQ(body.at("media_type").as_string(), "video");
  EXPECT_EQ(body.at("model").as_string(), "video-watermark-erase");
  const json::object& options = body.at("options").as_object();
  EXPECT_EQ(options.at("erase_type").as_string(), "watermark");
  EXPECT_EQ(options.at("erase_method").as_string(), "custom");
  EXPECT_EQ(options.at("region").as_object().at("width").as_double(), 0.4999);
  // The model stands beside the options in the envelope's body, and video_url is a field of the
  // older create; neither may leak into the options.
  EXPECT_FALSE(options.contains("model"));
  EXPECT_FALSE(options.contains("video_url"));

  // The model without the watermark operation, then a failing discovery:
  // the older endpoints, with the upload and the create.
  for (int round = 0; round < 2; ++round) {
    if (round == 0) {
      DeclareEraseModel(R"(["subtitle_erase"])");
    } else {
      managed_.Script("GET /v1/models", {ManagedAnswer::Bare(500)});
    }
    // The fake keeps its requests across rounds, so each round is measured against the count it
    // started with.
    const size_t before = managed_.Requests("POST /v1/video-subtitle-erase/tasks").size();
    // The rounds run as task-2 and task-3. The first run sent its envelope as task-1 with the same
    // state_, and a request already sent on the envelope keeps a run on that road whatever the
    // service now declares.
    auto legacy = RunSubtitleEraseTask(
        generation::WithSubmissionKey(Ctx("", true, "task-" + std::to_string(round + 2)), "sub-2"),
        in);
    ASSERT_FALSE(legacy) << round;
    // The type matters, not just the failure: a rejection says that no job exists, while a
    // submission of unknown outcome would leave that open.
    EXPECT_NE(legacy.error().As<failure::SubmissionRejectedError>(), nullptr)
        << round << ": " << legacy.error().Text();
    auto creates = managed_.Requests("POST /v1/video-subtitle-erase/tasks");
    ASSERT_EQ(creates.size(), before + 1) << round;
    // The submission key travels as the idempotency key, unchanged, so that a repeated create can
    // be recognized as the same one.
    EXPECT_EQ(creates.back().Header("Idempotency-Key"), "sub-2");
    const json::object sent = json::parse(creates.back().body).as_object();
    EXPECT_EQ(sent.at("erase_type").as_string(), "watermark");
    EXPECT_EQ(sent.at("video_url").as_string(), storage_.URL("/ref/done"));
    EXPECT_EQ(sent.at("region").as_object().at("height").as_double(), 0.0999);
    EXPECT_EQ(managed_.Requests("POST /v1/media/tasks").size(), 1u) << round;
  }
}

// Walks one resumed job through its waits. Queued, a 503 and cancelling each lead to another poll;
// completed leads to the content route, whose redirect points at the storage fake, and then to the
// subtitles.
TEST_F(MediaEraseTest, AResumedJobIsPolledStoredWithItsSoundAndGetsItsSubtitles) {
  StoreResult("/signed/e1.mp4");
  managed_.Script("GET /v1/video-subtitle-erase/tasks/e1",
                  {Job("queued", "", "video-subtitle-erase"),
                   ManagedAnswer::Json(503, R"({"error":{"code":"busy"}})"),
                   Job("cancelling", "", "video-subtitle-erase"),
                   Job("completed", "", "video-subtitle-erase")});
  managed_.Script("GET /v1/video-subtitle-erase/tasks/e1/content",
                  {ManagedAnswer::Redirect(302, storage_.URL("/signed/e1.mp4"))});
  managed_.Script("GET /v1/video-subtitle-erase/tasks/e1/subtitles",
                  {ManagedAnswer::Json(200, R"({"task_id":"e1","format":"",)"
                                            R"("origin_text":"1\n00:00 --> 00:01\n你好",)"
                                            R"("translated_text":"hello","target_lang":"en"})")});
  generation::Input in = Erase(R"({"translate":true})");
  // No submission key is set, and none is needed: the job e1 already exists, so nothing is
  // created. A new run on the older endpoints stops without one.
  auto out = RunSubtitleEraseTask(Ctx("e1"), in);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_TRUE(managed_.Requests("POST /v1/video-subtitle-erase/tasks").empty());
  EXPECT_TRUE(managed_.Requests("POST /v1/media/uploads").empty());
  // At least four, one for each scripted answer; a further read of the completed job would be
  // allowed.
  EXPECT_GE(managed_.Requests("GET /v1/video-subtitle-erase/tasks/e1").size(), 4u);
  const json::object& result = *out->get();
  const json::object& subtitles = result.at("metadata").at("subtitles").as_object();
  // The blank format became "srt", and the answer's task_id was left out of the stored block.
  EXPECT_EQ(json::serialize(subtitles),
            R"({"format":"srt","origin_text":"1\n00:00 --> 00:01\n你好",)"
            R"("translated_text":"hello","target_lang":"en"})");
  const json::object& video = result.at("video").as_object();
  auto bytes = generation::DecodeProviderDataURL(std::string(video.at("dataUrl").as_string()));
  ASSERT_TRUE(bytes);
  const std::string stored = (work_.path() / "stored.mp4").string();
  // The temporary stream closes at the end of this statement, so the file is fully written before
  // it is probed.
  std::ofstream(stored, std::ios::binary) << bytes->bytes;
  auto probed = mediatools::ProbeLocal(Context::Background(), stored);
  ASSERT_TRUE(probed) << probed.error().Text();
  EXPECT_TRUE(probed->has_audio);
}

TEST_F(MediaEraseTest, JobEndsThatGiveNoVideo) {
  generation::Input in = Erase(R"({"eraseType":"watermark"})");
  struct Case {
    ManagedAnswer job;
    std::string said;
    bool pending;
  };
  // In turn: the service's user_message wins over its plain message; with both blank, a general
  // text for the erase type is used; the unknown status "done" is no proof of an end, so it gives
  // a pending error; and a completed job whose media type is audio does not match the task and is
  // refused.
  for (const Case& c : {
           Case{Job("failed",
                    R"(,"error":{"code":"x","message":"m","user_message":"  水印太大  "})"),
                "水印太大", false},
           Case{Job("cancelled", R"(,"error":{"message":" ","user_message":""})"),
                "视频去水印未完成，请查看任务详情", false},
           Case{Job("done"), "", true},
           Case{ManagedAnswer::Json(200, R"({"task_id":"e1","status":"completed",)"
                                         R"("media_type":"audio"})"),
                "去字幕回执与原任务不一致", false},
       }) {
    managed_.Script("GET /v1/video-subtitle-erase/tasks/e1", {c.job});
    auto got = QuerySubtitleEraseResult(Ctx(), "e1", in);
    ASSERT_FALSE(got) << c.said;
    if (c.pending) {
      EXPECT_NE(got.error().As<failure::StatePendingError>(), nullptr) << got.error().Text();
    } else {
      EXPECT_NE(got.error().Text().find(c.said), std::string::npos) << got.error().Text();
    }
  }
  // A requested cancellation is not yet an end. The query succeeds with the bare status and an
  // empty result, so a caller can ask again.
  managed_.Script("GET /v1/video-subtitle-erase/tasks/e1", {Job("cancelling")});
  auto waiting = QuerySubtitleEraseResult(Ctx(), "e1", in);
  ASSERT_TRUE(waiting) << waiting.error().Text();
  EXPECT_EQ(waiting->status, "cancelling");
  EXPECT_FALSE(waiting->result);

  auto status = QuerySubtitleEraseStatus(Ctx(), "e1", in.config);
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(*status, "cancelling");
  managed_.Script("POST /v1/video-subtitle-erase/tasks/e1/cancel",
                  {ManagedAnswer::Json(200, R"({"task_id":"e1","cancellation_requested":true})")});
  EXPECT_TRUE(CancelSubtitleErase(Ctx(), "e1", in.config));
  EXPECT_EQ(managed_.Requests("POST /v1/video-subtitle-erase/tasks/e1/cancel").size(), 1u);
}

TEST_F(MediaEraseTest, SubtitlesComeFromTheResultOrTheServiceOnlyWhenAsked) {
  generation::Input extract = Erase(R"({"ocrExtract":true})");
  managed_.Script(
      "GET /v1/video-subtitle-erase/tasks/e1/subtitles",
      {ManagedAnswer::Json(200, R"({"task_id":"e1","format":"vtt","origin_text":"a"})")});
  struct Case {
    const char* result;
    const char* subtitles;  // "" for none
  };
  // The texts are compared with their key order. The first block keeps its order and gains
  // "format" at its end; the third comes out with "format" first and without its numeric "lines".
  // The second has text where an object belongs, which is replaced by an object holding the
  // service's subtitles.
  for (const Case& c : {
           Case{R"({"metadata":{"subtitles":{"origin_text":"hi"}}})",
                R"({"origin_text":"hi","format":"srt"})"},
           Case{R"({"metadata":"text"})", R"({"format":"vtt","origin_text":"a"})"},
           Case{R"({"metadata":{"subtitles":{"origin_text":"x","lines":3}}})",
                R"({"format":"srt","origin_text":"x"})"},
       }) {
    generation::JsonMap result(json::parse(c.result).as_object());
    // With no client and no job id, only subtitles already in the result can be attached, so this
    // call isolates that path.
    AttachSmartEraseSubtitles(Ctx(), nullptr, "", result, extract);
    if (!result.get()->at("metadata").is_object() ||
        !result.get()->at("metadata").as_object().contains("subtitles")) {
      auto client = std::dynamic_pointer_cast<MediaClient>(
          generation::NewManagedMediaClient(Ctx(), extract.config));
      // The scripted route holds the bare id, so this finds its answer only if the spaces around
      // the id are trimmed first.
      AttachSmartEraseSubtitles(Ctx(), client.get(), " e1 ", result, extract);
    }
    EXPECT_EQ(json::serialize(result.get()->at("metadata").at("subtitles")), c.subtitles)
        << c.result;
  }
  const size_t asked = managed_.Requests("GET /v1/video-subtitle-erase/tasks/e1/subtitles").size();
  // One request for three cases: just the second had to ask the service.
  EXPECT_EQ(asked, 1u);

  // Blank texts attach nothing; a request without extraction never asks.
  managed_.Script(
      "GET /v1/video-subtitle-erase/tasks/e1/subtitles",
      {ManagedAnswer::Json(200, R"({"task_id":"e1","format":"srt","origin_text":" "})")});
  auto client = std::dynamic_pointer_cast<MediaClient>(
      generation::NewManagedMediaClient(Ctx(), extract.config));
  generation::JsonMap blank(json::object{{"mode", "video"}});
  AttachSmartEraseSubtitles(Ctx(), client.get(), "e1", blank, extract);
  // A text of spaces counts as none, and then not even an empty "metadata" object may be left
  // behind.
  EXPECT_FALSE(blank.get()->contains("metadata"));
  generation::JsonMap plain(json::object{{"mode", "video"}});
  AttachSmartEraseSubtitles(Ctx(), client.get(), "e1", plain, Erase(R"({})"));
  EXPECT_FALSE(plain.get()->contains("metadata"));
  // The one extra request belongs to the blank answer. The input with default options asked for
  // neither extraction nor translation, so it added none.
  EXPECT_EQ(managed_.Requests("GET /v1/video-subtitle-erase/tasks/e1/subtitles").size(), asked + 1);
}

// Shows the order of the checks in a run: the account comes before the upload, the submission key
// after it but before the create. Both stops are preparation errors, as no job can exist yet.
TEST_F(MediaEraseTest, ALegacyRunWithoutASubmissionKeyUploadsAndThenStops) {
  ScriptUpload(ReadEraseFixture(sound_));
  generation::Input in = Erase(R"({"eraseType":"privacy"})");
  auto out = RunSubtitleEraseTask(Ctx(), in);
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().As<failure::RequestPreparationError>(), nullptr);
  EXPECT_NE(out.error().Text().find("视频隐私打码任务缺少持久操作 ID"), std::string::npos)
      << out.error().Text();
  EXPECT_EQ(managed_.Requests("POST /v1/media/uploads").size(), 1u);
  EXPECT_TRUE(managed_.Requests("POST /v1/video-subtitle-erase/tasks").empty());

  generation::Input foreign = Erase(R"({})");
  // The reference and the host both change, so nothing ties the input to the connected account.
  foreign.config.credential_ref = "";
  foreign.config.base_url = "https://api.example.com/v1";
  auto refused = RunSubtitleEraseTask(Ctx(), foreign);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().As<failure::RequestPreparationError>(), nullptr);
  EXPECT_NE(refused.error().Text().find("视频去字幕需要连接官方算力账号"), std::string::npos)
      << refused.error().Text();
  // Still the one upload of the first run: the second was refused before any bytes were sent.
  EXPECT_EQ(managed_.Requests("POST /v1/media/uploads").size(), 1u);
}

TEST_F(MediaEraseTest, TheVideoLimitOfARun) {
  generation::Input in = Erase(R"({})");
  // Zero means no limit was given and yields the default of 200 MiB: 200 × 1,048,576 =
  // 209,715,200.
  in.subtitle_erase->max_video_bytes = 0;
  EXPECT_EQ(SubtitleEraseVideoLimit(in), 209'715'200);
  // 5 GiB is cut to the ceiling of 1 GiB, 1,073,741,824. The int64_t is needed, since 5 << 30 does
  // not fit a 32-bit int.
  in.subtitle_erase->max_video_bytes = int64_t{5} << 30;
  EXPECT_EQ(SubtitleEraseVideoLimit(in), 1'073'741'824);
}

TEST_F(MediaEraseTest, TheCapabilityTableFollowsTheLiveAnswer) {
  // The fake service's key, and its capability answer as the package
  // fetches it.
  class FakeServiceParts final : public generation::ZolvexCredentialLookup,
                                 public generation::SubtitleEraseCapabilitySource {
   public:
    FakeServiceParts(std::string key, std::string origin)
        : key_(std::move(key)), origin_(std::move(origin)) {}
    zolvex::Result<generation::ZolvexCredential> Lookup() const override {
      // A missing key is a blank credential and not an error, which is how an unconnected account
      // looks to the table.
      if (key_.empty()) return generation::ZolvexCredential{};
      return generation::ZolvexCredential{
          .api_key = key_, .base_url = origin_, .account_id = "a1", .token_id = "t1"};
    }
    zolvex::Result<generation::SubtitleEraseCapabilityAnswer> Capabilities(
        const Context& ctx, const generation::Config& config) const override {
      // Goes through the real fetch, so the choice between the newer and the older route is tested
      // along with the table.
      return FetchSubtitleEraseCapabilities(ctx, config);
    }

   private:
    std::string key_;
    std::string origin_;
  };
  const FakeServiceParts parts("sk-managed-test", managed_.Origin());
  generation::SmartErasePorts ports;
  // The ports hold plain pointers, so the parts have to outlive each call made through them.
  ports.credentials = &parts;
  ports.capabilities = &parts;
  // Scripts the newer route each time but the older one only when answers are given, so an earlier
  // script of the older route can still be in place. The request counts below show that it isn't
  // used again.
  auto table = [&](std::vector<ManagedAnswer> newer, std::vector<ManagedAnswer> older = {}) {
    managed_.Script("GET /v1/video-smart-erase/capabilities", std::move(newer));
    if (!older.empty()) managed_.Script("GET /v1/video-subtitle-erase/capabilities", older);
    return generation::SubtitleEraseCapabilities(Ctx(), ports);
  };
  auto list = [](const json::object& t, const char* key) { return json::serialize(t.at(key)); };

  // The unknown model "mega" is dropped, and without type or model lists the table offers
  // subtitles alone. The 5 GiB limit is cut to 1 GiB, and 120 s become 120,000 ms.
  json::object t = table({ManagedAnswer::Json(
      200, R"({"erase_methods":["custom"],"subtitle_models":["standard","mega"],)"
           R"("max_video_seconds":120,"max_video_bytes":5368709120})")});
  EXPECT_EQ(list(t, "subtitleModels"), R"(["standard"])");
  EXPECT_EQ(list(t, "eraseTypes"), R"(["subtitle"])");
  EXPECT_EQ(t.at("capabilitiesLoaded"), true);
  EXPECT_EQ(t.at("available"), true);
  EXPECT_EQ(t.at("maxVideoBytes").to_number<int64_t>(), 1'073'741'824);
  EXPECT_EQ(t.at("maxVideoDurationMs").to_number<int64_t>(), 120'000);

  // The newer path missing: the older one answers.
  t = table({ManagedAnswer::Json(404, R"({"error":"not found"})")},
            {ManagedAnswer::Json(200, R"({"available_models":["video-watermark-erase"]})")});
  EXPECT_EQ(list(t, "eraseTypes"), R"(["watermark"])");
  EXPECT_EQ(list(t, "subtitleModels"), "[]");
  EXPECT_EQ(list(t, "availableModels"), R"(["video-watermark-erase"])");
  EXPECT_EQ(t.at("available"), true);
  EXPECT_EQ(managed_.Requests("GET /v1/video-subtitle-erase/capabilities").size(), 1u);

  // Targets are trimmed, lowercased and mapped to the table's own names: " Face" gives "face",
  // "license_plate" gives "plate", and "car" is dropped. Having targets is enough to offer the
  // privacy type.
  t = table({ManagedAnswer::Json(
      200, R"({"smart_erase":{"privacy_targets":[" Face","license_plate","car"]}})")});
  EXPECT_EQ(list(t, "privacyTargets"), R"(["face","plate"])");
  EXPECT_EQ(list(t, "eraseTypes"), R"(["privacy"])");

  // An empty model list inside "smart_erase" outweighs the types named beside it: nothing is
  // offered.
  t = table({ManagedAnswer::Json(
      200, R"({"smart_erase":{"available_models":[],"erase_types":["subtitle"]}})")});
  EXPECT_EQ(list(t, "eraseTypes"), "[]");
  EXPECT_EQ(t.at("available"), false);

  t = table({ManagedAnswer::Json(200, R"({"model":"video-privacy-protect"})")});
  EXPECT_EQ(list(t, "eraseTypes"), R"(["privacy"])");
  EXPECT_EQ(t.at("available"), true);
  // The same empty list at the top level behaves differently: the subtitle type stays listed and
  // no "availableModels" is written, yet the table is still unavailable.
  t = table({ManagedAnswer::Json(200, R"({"available_models":[]})")});
  EXPECT_EQ(list(t, "eraseTypes"), R"(["subtitle"])");
  EXPECT_EQ(t.at("available"), false);
  EXPECT_FALSE(t.contains("availableModels"));

  // A 500 of the newer path is not asked again elsewhere; a slow service
  // gives the defaults too.
  t = table({ManagedAnswer::Json(500, R"({"error":"boom"})")});
  // This key marks a table built from a live answer, so its absence shows that the defaults were
  // used.
  EXPECT_FALSE(t.contains("capabilitiesLoaded"));
  EXPECT_EQ(managed_.Requests("GET /v1/video-subtitle-erase/capabilities").size(), 1u);
  // The body is valid and would offer the watermark type. A table equal to the defaults therefore
  // shows that the answer came too late to count.
  ManagedAnswer slow = ManagedAnswer::Json(200, R"({"erase_types":["watermark"]})");
  slow.delay = std::chrono::seconds(3);
  t = table({slow});
  EXPECT_EQ(t, generation::DefaultSubtitleEraseCapabilities());

  // Without a connected account nothing is asked.
  const FakeServiceParts keyless("", "");
  // Only the credentials change; the capability source could still reach the service, so the
  // unchanged request count proves that the missing key stopped the question.
  ports.credentials = &keyless;
  const size_t asked = managed_.Requests("GET /v1/video-smart-erase/capabilities").size();
  t = generation::SubtitleEraseCapabilities(Ctx(), ports);
  EXPECT_EQ(t.at("available"), false);
  EXPECT_EQ(t.at("maxVideoBytes").to_number<int64_t>(), 209'715'200);
  EXPECT_EQ(t.at("maxVideoDurationMs").to_number<int64_t>(), 600'000);
  EXPECT_EQ(t.at("cloudProcessing"), true);
  EXPECT_FALSE(t.contains("capabilitiesLoaded"));
  EXPECT_EQ(managed_.Requests("GET /v1/video-smart-erase/capabilities").size(), asked);
}

}  // namespace
}  // namespace zolvex::managed
