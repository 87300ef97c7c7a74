/*
 * Tests the managed client's binding to a call, the choice of the envelope, the sorting of
 * submission failures and the unconnected client's legacy endpoints. Most cases build a call
 * context whose factory makes clients driven by one shared ClientScript: a test sets the answer or
 * error there first, runs the code, then reads discovery counts, error types and stored records.
 * Submission records go to a SQLite file in a temporary folder, so a test can open it again as a
 * later run would. Hooks are called directly through the client's settings, and what they report
 * is read from receipts or progress ports that keep it.
 */
#include "providers/generation/managed/managed_client.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/testing/temp_dir.h"
#include "providers/failure/errors.h"
#include "providers/generation/managed/managed_test_support.h"
#include "providers/generation/references/reference_test_support.h"
#include "providers/generation/references/reference_upload.h"
#include "providers/generation/transport/http.h"
#include "providers/generation/transport/receipt_test_support.h"

namespace zolvex::generation {
namespace {

namespace json = boost::json;

// Stands for a definite answer from the service. It has to be a MediaHTTPError, since the tests
// follow how that type passes through unchanged, fills an upload error's HTTP status or turns into
// an HTTPError for receipts.
Error HttpReply(int status, std::string body) {
  failure::MediaHTTPError e;
  e.status_code = status;
  e.body = std::move(body);
  return failure::NewMediaHTTPError(std::move(e));
}

Error TaskFailed(std::string code, std::string message) {
  failure::MediaTaskError e;
  e.code = std::move(code);
  e.message = std::move(message);
  return failure::NewMediaTaskError(std::move(e));
}

UploadMeta Step(std::string kind, int index, std::string stage) {
  UploadMeta m;
  m.kind = std::move(kind);
  m.index = index;
  m.stage = std::move(stage);
  return m;
}

// The fixture's configuration is one that reaches discovery: exact credential "zolvex", the
// envelope protocol, and by default no resumed provider request. Tests change one of these at a
// time to see the decision move.
class ManagedClientTest : public ::testing::Test {
 protected:
  ManagedClientTest()
      : state_(std::make_shared<SqliteMediaState>((dir_ / "state.db").string())),
        script_(std::make_shared<ClientScript>()),
        receipts_(std::make_shared<KeepingReceipts>()) {
    config_.credential_ref = "zolvex";
    config_.media_protocol_version = "managed-media-v1";
    config_.base_url = "https://managed.example/v1";
    config_.api_key = "sk-managed";
    script_->discovery.version = "managed-media-v1";
    // Video is left out on purpose: with the same discovery a "video" task is refused the envelope
    // while an "audio" task gets it.
    script_->discovery.supported_media_types = {"image", "audio"};
  }
  // Kept observations hold their request contexts, and those carry a runtime that points back to
  // receipts_. Clearing them breaks that ring of shared pointers, which would otherwise keep the
  // object alive after the test.
  ~ManagedClientTest() override { receipts_->Clear(); }

  // Each call gets a new context but the same state, receipts and script, so two calls with the
  // same task id see each other's stored records. The submission key stays "key-1" whatever the
  // task, equal to the task_ref in Request(). A non-empty `resumed` makes the call look like one
  // that already has a provider request.
  Context Call(std::string task = "t1", std::string resumed = "") {
    CallRuntime rt;
    rt.managed_media = state_;
    rt.receipts = receipts_;
    rt.call.user_id = "u";
    rt.call.task_id = std::move(task);
    rt.call.provider_request_id = std::move(resumed);
    Context ctx = WithSubmissionKey(WithRuntime(Context::Background(), rt), "key-1");
    return WithMediaClientFactory(ctx, ScriptedClients(script_));
  }

  MediaRequest Request() {
    MediaRequest r;
    r.task_ref = "key-1";
    r.media_type = "video";
    r.model = "m";
    r.operation = "generate";
    return r;
  }

  // dir_ must come before state_: members are initialised in declaration order and state_ opens
  // its file inside dir_. Destruction runs the other way, so the fixture drops its hold on the
  // database before the folder goes.
  testing::TempDir dir_;
  std::shared_ptr<SqliteMediaState> state_;
  std::shared_ptr<ClientScript> script_;
  std::shared_ptr<KeepingReceipts> receipts_;
  Config config_;
};

// A negative decision still hands back its client. Carried in the context, that client answers the
// next decisions from its cached discovery, so the video, video and audio questions cost one
// discovery together.
TEST_F(ManagedClientTest, VideoMissingFromDiscoveryGoesLegacyAndTheClientDiscoversOnce) {
  ASSERT_TRUE(state_->ok());
  Context ctx = Call();
  auto first = UseManagedMediaEnvelope(ctx, "video", config_);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_FALSE(first->use);
  ASSERT_NE(first->client, nullptr);
  EXPECT_EQ(script_->discoveries, 1);

  // The executor keeps the client of a negative decision in the call.
  Context later = WithManagedClient(ctx, first->client);
  auto second = UseManagedMediaEnvelope(later, "video", config_);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_FALSE(second->use);
  EXPECT_EQ(second->client, first->client);
  auto audio = UseManagedMediaEnvelope(later, "audio", config_);
  ASSERT_TRUE(audio);
  EXPECT_TRUE(audio->use);
  EXPECT_EQ(script_->discoveries, 1);
}

TEST_F(ManagedClientTest, DecisionsThatNeedNoDiscovery) {
  struct Case {
    const char* name;
    std::string credential;
    std::string protocol;
    std::string resumed;
    bool has_client;
  };
  // Each row breaks one condition of the fixture's configuration: "Zolvex" is not the exact
  // credential "zolvex", "job-7" is a provider request to resume, and the blank protocol does not
  // name the envelope. All are settled without a client, which the discovery count of 0 after the
  // loop confirms.
  const Case cases[] = {
      {"credential differing in case", "Zolvex", "managed-media-v1", "", false},
      {"resumed provider request", "zolvex", "managed-media-v1", "job-7", false},
      {"older protocol", "zolvex", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = config_;
    config.credential_ref = c.credential;
    config.media_protocol_version = c.protocol;
    auto got = UseManagedMediaEnvelope(Call("t1", c.resumed), "video", config);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_FALSE(got->use);
    EXPECT_EQ(got->client != nullptr, c.has_client);
  }
  EXPECT_EQ(script_->discoveries, 0);
}

TEST_F(ManagedClientTest, AnEarlierRunThatSentResumesOnTheEnvelope) {
  // The first run submitted; its record lives in the SQLite file.
  auto ran = ExecuteManagedMedia(Call(), *NewManagedMediaClient(Call(), config_), {}, Request());
  ASSERT_TRUE(ran) << ran.error().Text();
  // A second run opens the same file afresh; the configuration no longer
  // names the envelope protocol.
  auto reopened = std::make_shared<SqliteMediaState>((dir_ / "state.db").string());
  // Call() reads state_ when it builds the runtime, so the reopened database has to be put there
  // before the decision below. Only the file then links the two runs.
  state_ = reopened;
  Config config = config_;
  config.media_protocol_version = "";
  auto got = UseManagedMediaEnvelope(Call(), "video", config);
  ASSERT_TRUE(got) << got.error().Text();
  // The stored record of "t1" outweighs the blank protocol: a task that was already submitted
  // stays on the envelope, and no discovery is asked. The count of 1 further down shows that
  // deciding adds no record of its own.
  EXPECT_TRUE(got->use);
  EXPECT_NE(got->client, nullptr);
  EXPECT_EQ(script_->discoveries, 0);
  EXPECT_EQ(*reopened->Count("t1"), 1);
}

// Discovery comes before any submission, so its failure must be a RequestPreparationError, the
// type that says nothing was sent.
TEST_F(ManagedClientTest, DiscoveryFailureIsNotSent) {
  script_->discovery_error = Error::New("connection refused");
  auto got = UseManagedMediaEnvelope(Call(), "video", config_);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().As<failure::RequestPreparationError>(), nullptr);
}

TEST_F(ManagedClientTest, SubmissionFailuresAreSortedBySentState) {
  const Error ended = Error::New("context deadline exceeded");
  const Error rejected = HttpReply(422, "bad");
  struct Case {
    const char* name;
    bool sends;  // the failure comes after the send was claimed
    Error err;
    bool preparation;
    bool unknown;
    bool unchanged;
  };
  // The same error sorts differently by when it comes: the deadline error is a preparation error
  // before the send and an unknown submission after it. A 422 is a definite answer and passes
  // unchanged either way. After the send, a task error passes unchanged too ("content_policy"),
  // except for the code "media_result_unknown", which leaves the outcome open.
  const Case cases[] = {
      {"ended before sending", false, ended, true, false, false},
      {"ended while waiting", true, ended, false, true, false},
      {"422 before sending", false, rejected, false, false, true},
      {"422 after sending", true, rejected, false, false, true},
      {"open outcome", true, TaskFailed("media_result_unknown", "?"), false, true, false},
      {"task failed", true, TaskFailed("content_policy", "no"), false, false, true},
  };
  int task = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The script is shared by all rows, so both settings are reset first; otherwise the
    // before_send error of one row would still be set in the next. The lambda refers to the row
    // itself and is called only within that row's turn of the loop.
    script_->before_send.reset();
    script_->answer = nullptr;
    if (c.sends) {
      script_->answer = [&c](const Context&, const MediaRequest&) -> zolvex::Result<JsonMap> {
        return Fail(c.err);
      };
    } else {
      script_->before_send = c.err;
    }
    // A new task id per row ("task-1", "task-2", ...) keeps the send recorded for one row from
    // counting as an earlier send of the next.
    Context ctx = Call("task-" + std::to_string(++task));
    auto got = ExecuteManagedMedia(ctx, *NewManagedMediaClient(ctx, config_), {}, Request());
    ASSERT_FALSE(got);
    // Both types are checked in every row, so an error that carried both, or the wrong one, fails.
    // For unchanged errors neither may be found and the text must be the original.
    EXPECT_EQ(got.error().As<failure::RequestPreparationError>() != nullptr, c.preparation);
    EXPECT_EQ(got.error().As<failure::SubmissionUnknownError>() != nullptr, c.unknown);
    if (c.unchanged) {
      EXPECT_EQ(got.error().Text(), c.err.Text());
    }
  }
}

TEST_F(ManagedClientTest, MissingStateOrKeyAndTheUnconnectedClient) {
  // This runtime has no managed media state, so a send could not be recorded. The submission is
  // refused with a preparation error although the context does carry a submission key.
  CallRuntime portless;
  portless.call.task_id = "t1";
  Context bare = WithSubmissionKey(WithRuntime(Context::Background(), portless), "key-1");
  auto no_port = ExecuteManagedMedia(bare, MediaClient({}), {}, Request());
  ASSERT_FALSE(no_port);
  EXPECT_NE(no_port.error().As<failure::RequestPreparationError>(), nullptr);
  EXPECT_NE(no_port.error().Text().find("媒体请求缺少持久化提交标识"), std::string::npos);

  // Without an installed client package the call fails before sending.
  CallRuntime rt;
  rt.managed_media = state_;
  rt.call.task_id = "t1";
  Context ctx = WithRuntime(Context::Background(), rt);
  std::shared_ptr<MediaClient> client = NewManagedMediaClient(ctx, config_);
  EXPECT_TRUE(client->Discover(ctx).error().Is(kErrManagedMediaClientNotConnected));
  auto got = ExecuteManagedMedia(ctx, *client, {}, Request());
  ASSERT_FALSE(got);
  // One error answers to both checks: the preparation error wraps its cause, which callers can
  // still find with Is. The empty count shows that the failed call left no record that would make
  // a later run resume it.
  EXPECT_TRUE(got.error().Is(kErrManagedMediaClientNotConnected));
  EXPECT_NE(got.error().As<failure::RequestPreparationError>(), nullptr);
  EXPECT_EQ(*state_->Count("t1"), 0);
}

TEST_F(ManagedClientTest, UploadFailureBecomesAReferenceUploadError) {
  UploadError failed;
  failed.meta = Step("video", 2, "complete");
  failed.meta.attempt = 1;
  failed.dispatched = true;
  failed.phase = "response";
  // The upload error wraps an HTTP reply, and the two supply different parts of the result: kind,
  // index, stage, dispatched and phase come from the UploadError, the status 500 from its cause.
  // The result is still a preparation error, because the upload comes before the task's own
  // submission.
  script_->before_send = NewUploadError(failed, HttpReply(500, R"({"error":{"message":"boom"}})"));
  Context ctx = Call();
  auto got = ExecuteManagedMedia(ctx, *NewManagedMediaClient(ctx, config_), {}, Request());
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().As<failure::RequestPreparationError>(), nullptr);
  const auto* upload = got.error().As<failure::ReferenceUploadError>();
  ASSERT_NE(upload, nullptr);
  EXPECT_EQ(upload->meta.kind, "video");
  EXPECT_EQ(upload->meta.index, 2);
  EXPECT_EQ(upload->meta.stage, "complete");
  EXPECT_EQ(upload->http_status, 500);
  EXPECT_TRUE(upload->dispatched);
  EXPECT_EQ(upload->transport_phase, "response");
  EXPECT_NE(got.error().Text().find("参考视频 2"), std::string::npos) << got.error().Text();
}

// Kind and index already in the context win over the arguments, so "image" 3 stays and "video" 1
// is dropped. Stage and attempt come from the call, and the request kind follows the stage:
// "create" gives "reference_create".
TEST_F(ManagedClientTest, UploadMetaKeepsWhatTheContextAlreadyNames) {
  failure::ReferenceUploadMeta named;
  named.kind = "image";
  named.index = 3;
  Context ctx = WithReferenceUploadMeta(Call(), named);
  Context got = WithManagedUploadMeta(ctx, "video", 1, "create", 2);
  failure::ReferenceUploadMeta meta = ReferenceUploadMetaFromContext(got);
  EXPECT_EQ(meta.kind, "image");
  EXPECT_EQ(meta.index, 3);
  EXPECT_EQ(meta.stage, "create");
  EXPECT_EQ(meta.attempt, 2);
  EXPECT_EQ(CallMetaFromContext(got).first.request_kind, "reference_create");
}

TEST_F(ManagedClientTest, BindingFillsTheSettingsAndObserversReportReceipts) {
  config_.headers = {{"x-trace", "first"}, {"X-TRACE", "second"}};
  CallRuntime rt = RuntimeFromContext(Call()).first;
  rt.endpoints.zolvex_video_base_url = "http://127.0.0.1:9";
  Context ctx =
      WithMediaClientFactory(WithRuntime(Context::Background(), rt), ScriptedClients(script_));
  std::shared_ptr<MediaClient> client = NewManagedMediaClient(ctx, config_);
  const MediaClientSettings& s = client->Settings();
  EXPECT_EQ(s.base_url, config_.base_url);
  EXPECT_EQ(s.api_key, "sk-managed");
  // Two spellings of one header become a single canonical name with a single value, "second",
  // instead of a list of both.
  EXPECT_EQ(s.headers, (std::map<std::string, std::vector<std::string>>{{"X-Trace", {"second"}}}));
  // The plain http loopback address is set only in the runtime's endpoints; the client's own
  // base_url is https.
  EXPECT_TRUE(s.allow_http_test);
  EXPECT_EQ(s.state, state_);

  // A service request made during an upload step names that step; its
  // error is the converted HTTP error.
  outbound::HttpRequest request;
  request.method = "POST";
  request.url = "https://managed.example/v1/media/uploads";
  Context step = WithClientUploadMeta(ctx, Step("image", 1, "create"));
  outbound::HttpResponse response;
  response.status = 503;
  response.content_length = 4;
  s.hooks.observe(request, step, &response, "busy", TimePoint{}, HttpReply(503, "busy"));
  // Every storage request reports stage "put".
  UploadObservation put;
  put.request = std::make_shared<const outbound::HttpRequest>(request);
  put.request_context = WithClientUploadMeta(ctx, Step("image", 1, "parts"));
  put.dispatched = true;
  put.phase = "body";
  s.hooks.storage_observe(put);

  std::vector<TransportObservation> seen = receipts_->seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].status_code, 503);
  EXPECT_EQ(seen[0].response_limit_bytes, 4194304);
  EXPECT_EQ(seen[0].received_bytes, 4);
  EXPECT_TRUE(seen[0].dispatched);
  ASSERT_TRUE(seen[0].err);
  EXPECT_NE(seen[0].err->As<failure::HTTPError>(), nullptr);
  EXPECT_EQ(ReferenceUploadMetaFromContext(seen[0].request_context).stage, "create");
  EXPECT_EQ(seen[1].response_limit_bytes, 1048576);
  // The storage step was named "parts" in the context, yet its receipt says "put", while the
  // service request keeps its own stage "create". The two kinds of receipt also differ in response
  // limit: 4194304 bytes for the service, 1048576 for storage.
  EXPECT_EQ(seen[1].transport_phase, "body");
  EXPECT_EQ(ReferenceUploadMetaFromContext(seen[1].request_context).stage, "put");
}

// The port's methods are const, so what they keep is mutable. Reports are written under mu, and
// the test holds the same lock while it reads `seen`.
class KeptProgress final : public ReferenceProgressPort {
 public:
  void ReportReference(const ReferenceProgress& p) const override {
    std::lock_guard l(mu);
    seen.push_back(p);
  }
  void ClearReference() const override {
    std::lock_guard l(mu);
    ++clears;
  }
  mutable std::mutex mu;
  mutable std::vector<ReferenceProgress> seen;
  mutable int clears = 0;
};

TEST_F(ManagedClientTest, ProgressGoesToTheCallsReporterOrOneObserverPerLabel) {
  auto progress = std::make_shared<KeptProgress>();
  CallRuntime rt = RuntimeFromContext(Call()).first;
  rt.reference_progress = progress;
  Context base = WithRuntime(Context::Background(), rt);

  // A call that started a reporter: "resuming" shows as transferring.
  auto [reporting, reporter] = BeginReferenceProgress(base, "参考视频 1", 100);
  std::shared_ptr<MediaClient> client = NewManagedMediaClient(reporting, config_);
  // The label given here is dropped: the reporter begun in the context shows its own, "参考视频 1".
  client->Settings().hooks.progress("ignored", 40, 100, "resuming");
  client->Settings().hooks.progress("ignored", 60, 100, "transferring");
  {
    std::lock_guard l(progress->mu);
    ASSERT_EQ(progress->seen.size(), 3u);  // preparing, then the two reports
    EXPECT_EQ(progress->seen[1].state, "transferring");
    EXPECT_EQ(progress->seen[1].sent_bytes, 40);
    EXPECT_EQ(progress->seen[2].label, "参考视频 1");
    // Emptied so that the label set below holds only what the second client reports.
    progress->seen.clear();
  }

  // Without one, each label gets its own observer.
  std::shared_ptr<MediaClient> plain = NewManagedMediaClient(base, config_);
  plain->Settings().hooks.progress("参考图片 1", 10, 20, "transferring");
  plain->Settings().hooks.progress("参考图片 2", 5, 50, "transferring");
  {
    std::lock_guard l(progress->mu);
    std::set<std::string> labels;
    // Gathered into a set because only the labels matter here, not how many reports each observer
    // makes.
    for (const ReferenceProgress& p : progress->seen) labels.insert(p.label);
    EXPECT_EQ(labels, (std::set<std::string>{"参考图片 1", "参考图片 2"}));
  }

  // A task request ends the reference progress.
  outbound::HttpRequest task;
  task.url = "https://managed.example/v1/media/tasks/key-1";
  plain->Settings().hooks.observe(task, base, nullptr, "", TimePoint{}, std::nullopt);
  // The count covers the whole test, so exactly one clear is allowed across the progress reports
  // and the task request.
  EXPECT_EQ(progress->clears, 1);
}

class ManagedOpenerTest : public ReferencePrepTest {};

TEST_F(ManagedOpenerTest, OpenerReadsWorkspaceResources) {
  const std::string id = Store("stored-bytes");
  Context ctx = WithPorts(true);
  CallRuntime rt = RuntimeFromContext(ctx).first;
  rt.call.user_id = "u";
  ctx = WithRuntime(ctx, rt);
  Config config;
  config.credential_ref = "zolvex";
  std::shared_ptr<MediaClient> client = NewManagedMediaClient(ctx, config);
  auto opened = client->Settings().hooks.reference_source->Open(ctx, "resource:" + id);
  ASSERT_TRUE(opened) << opened.error().Text();
  // "stored-bytes" is 12 bytes long; the 64-byte buffer leaves room to notice extra ones. Without
  // the "resource:" prefix the same id is refused below, with the error for an unconnected
  // resource port.
  EXPECT_EQ(opened->size, 12);
  std::string read(64, '\0');
  auto n = opened->body->Read(read.data(), read.size());
  ASSERT_TRUE(n);
  EXPECT_EQ(read.substr(0, *n), "stored-bytes");
  auto bare = client->Settings().hooks.reference_source->Open(ctx, id);
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().Text(), "参考素材资源端口未接入");
}

TEST(ManagedLegacyEndpoints, TheUnconnectedClientSendsNothing) {
  MediaClient client(MediaClientSettings{});
  const Context ctx = Context::Background();
  const std::vector<std::optional<Error>> errors = {
      client.CreateLegacyVideo(ctx, "k", LegacyVideoInput{}).error(),
      client.QueryLegacyVideo(ctx, "id").error,
      client.LegacyVideoContentToFile(ctx, "/videos/id/content", "", 1).error(),
      client.LegacyImageJob(ctx, "job").error,
      client.LegacySpeech(ctx, JsonMap(json::object{})).error(),
  };
  for (const auto& err : errors) {
    ASSERT_TRUE(err.has_value());
    EXPECT_TRUE(err->Is(kErrManagedMediaClientNotConnected));
  }
  // This method returns a plain string and has no error to give, so the unconnected client answers
  // with the empty id.
  EXPECT_EQ(client.LastTaskID(), "");
}

TEST(ManagedLegacyEndpoints, VideoTaskStatuses) {
  struct Case {
    std::string status;
    std::string reply;
    bool done;
    std::string code;  // of the failure, "-" for none
    std::string message;
  };
  // Only "succeeded" is done, and "queued" is neither done nor failed. A service message is kept
  // with whatever code the reply has, here none. An empty message, or an error that is text and
  // not an object, brings in the fallback code and message together.
  const Case cases[] = {
      {"succeeded", "{}", true, "-", ""},
      {"queued", "{}", false, "-", ""},
      {"failed", R"({"error":{"message":"blocked by review"}})", false, "", "blocked by review"},
      {"cancelled", R"({"error":{"message":""}})", false, "video_task_failed",
       "原视频任务未成功，请查询原任务结果与扣费"},
      {"expired", R"({"error":"text only"})", false, "video_task_failed",
       "原视频任务未成功，请查询原任务结果与扣费"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    LegacyVideoTask task;
    task.id = "vt-1";
    task.status = c.status;
    task.state = JsonMap(json::parse(c.reply).as_object());
    EXPECT_EQ(task.Done(), c.done);
    auto failed = task.Failure();
    if (c.code == "-") {
      EXPECT_FALSE(failed.has_value());
      continue;
    }
    ASSERT_TRUE(failed.has_value());
    const auto* e = failed->As<failure::MediaTaskError>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->category, "async_failed");
    EXPECT_EQ(e->task_id, "vt-1");
    EXPECT_EQ(e->code, c.code);
    EXPECT_EQ(e->message, c.message);
  }
}

TEST(ManagedLegacyEndpoints, SpeechPayloadByModelFamily) {
  struct Case {
    const char* name;
    std::string model, voice, format, speed, instructions;
    std::string want_body;
    std::string want_format;
  };
  // The rows trace the defaults: a blank voice becomes "alloy", a blank format "mp3", and the
  // speeds "0", "x" and "" become 1, while "1.5" is kept. Instructions are trimmed, and left out
  // when blank. A speech model swaps the generic "Nova" for its own default voice but keeps
  // "female-1". A music model sends no voice and turns the requested "wav" into "mp3".
  const Case cases[] = {
      {"plain model", "tts-1", "", "wav", "1.5", " calm ",
       R"({"model":"tts-1","input":"hi","response_format":"wav","speed":1.5,"voice":"alloy","instructions":"calm"})",
       "wav"},
      {"unparsable and zero speed", "tts-1", "echo", "", "0", "",
       R"({"model":"tts-1","input":"hi","response_format":"mp3","speed":1,"voice":"echo"})", "mp3"},
      {"speech model, generic voice", "MiniMax-Speech-02", "Nova", "mp3", "x", "",
       R"({"model":"MiniMax-Speech-02","input":"hi","response_format":"mp3","speed":1,"voice":"male-qn-qingse"})",
       "mp3"},
      {"speech model, own voice", "minimax-speech-02", "female-1", "mp3", "", "",
       R"({"model":"minimax-speech-02","input":"hi","response_format":"mp3","speed":1,"voice":"female-1"})",
       "mp3"},
      {"music model", "minimax-music-2.0", "alloy", "wav", "", "",
       R"({"model":"minimax-music-2.0","input":"hi","response_format":"mp3","speed":1,)"
       R"("metadata":{"audio_setting":{"sample_rate":44100,"bitrate":256000,"format":"mp3"}}})",
       "mp3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LegacySpeechRequest got =
        LegacySpeechPayload(c.model, "hi", c.voice, c.format, c.speed, c.instructions);
    // Boost.JSON compares objects without regard to key order, but an integer never equals a
    // double. A speed of 1 must therefore be stored as a whole number; 1.0 would fail here.
    EXPECT_EQ(json::value(*got.payload.get()), json::parse(c.want_body))
        << json::serialize(*got.payload.get());
    EXPECT_EQ(got.format, c.want_format);
  }
}

}  // namespace
}  // namespace zolvex::generation
